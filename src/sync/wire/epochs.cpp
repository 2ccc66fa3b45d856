/*
 * Publishes epoch secrets to the relay in wrapped form and fetches them back, along with the
 * recovery key. Requests are signed; those that need a reply body go through fetch, which returns
 * the text of a 2xx answer, and then to the matching parser. Parsing has two stages: JSON into Row
 * values that still hold base64, then decode_wrapped_rows into bytes. Each stage has its own error
 * prefix, which tells a malformed reply from a bad wrapped key. The body builder and the parsers
 * work without a connection.
 */
#include "sync/wire/epochs.hpp"

#include "base/json.hpp"
#include "sync/codec.hpp"
#include "sync/strict_json.hpp"
#include "sync/wire/call.hpp"

inline namespace quorvel {
namespace sync::wire::epochs {
namespace {

// A reply row between the two stages: wrapped_es is still base64 text here.
struct Row {
  int64_t epoch;
  std::string wrapped_es;
};

detail::Call call_of(std::string_view method, std::string path, const keys::DeviceKeys& device, Millis timeout) {
  // The last argument puts the content type after the signed headers. The device's address is kept
  // in the Call, so the device must outlive the send.
  return detail::call_of(method, std::move(path), &device, timeout, false);
}

std::string user_path(std::string_view user_id) { return "/v1/users/" + percent_encode(user_id); }

base::Result<std::vector<Row>> read_rows(const detail::Fields& f) {
  // An absent "keys" member reads as no rows, while null or any other non-array is an error.
  QV_ASSIGN(const base::json* arr, f.array("keys", false));
  std::vector<Row> rows;
  for (const base::json& v : *arr) {
    QV_TRY(detail::want_object(v, "keys"));
    detail::Fields rf(v);
    Row r;
    QV_ASSIGN(r.epoch, rf.i64("epoch"));
    // The text is held by the row itself, so the rows stay valid after the document they came from
    // is gone.
    QV_ASSIGN(r.wrapped_es, rf.str("wrapped_es"));
    rows.push_back(std::move(r));
  }
  return rows;
}

// Keeps the order and any repeated epochs: a row of 3 and "AQI=" becomes 3 with the bytes 1, 2.
// One undecodable row fails the whole reply, so callers never get a partial set.
WireResult<WrappedRows> decode_wrapped_rows(std::vector<Row> rows) {
  WrappedRows out;
  for (Row& r : rows) {
    auto bytes = codec::base64_decode(r.wrapped_es);
    if (!bytes.ok()) return WireError::transport("wrapped_es base64: " + bytes.error());
    out.emplace_back(r.epoch, std::move(bytes).value());
  }
  return out;
}

// Sends, maps a failed answer, reads the body; unreadable is "decode {name}: {}".
WireResult<std::string> fetch(std::string_view relay_url, const detail::Call& c, std::string_view name) {
  auto sent = detail::send_call(relay_url, c);
  if (!sent.ok()) return sent.error();
  http::Response& r = *sent.value();
  // The Call's head time-out is used again for the body, each with its own start, so a slow answer
  // can take about twice that value.
  if (r.status() < 200 || r.status() > 299) return detail::extract_wire_error(r, c.options.head_timeout);
  auto body = detail::read_body(r, c.options.head_timeout);
  // The name shows up only in body read failures; send errors and relay errors pass through
  // without it.
  if (!body.ok()) return WireError::transport("decode " + std::string(name) + ": " + body.error());
  return std::move(body).value();
}

}  // namespace

// Members keep the order in which they are added. Epoch 5 with one key for "a" of bytes 1, 2 and
// no attestations gives
// {"epoch":5,"wrapped_keys":[{"recipient_id":"a","wrapped_es":"AQI="}],"attestations":[]}.
std::string post_epochs_body(int64_t epoch, const std::vector<std::pair<std::string, Bytes>>& wrapped_keys,
                             const std::vector<std::pair<std::string, Bytes>>& attestations) {
  base::ordered_json body;
  body["epoch"] = epoch;
  // Created before the loop so that an empty list is sent as [] and not left out; attestations get
  // the same treatment.
  body["wrapped_keys"] = base::ordered_json::array();
  for (const auto& [id, bytes] : wrapped_keys) {
    base::ordered_json o;
    o["recipient_id"] = id;
    o["wrapped_es"] = codec::base64_encode(bytes);
    body["wrapped_keys"].push_back(std::move(o));
  }
  body["attestations"] = base::ordered_json::array();
  for (const auto& [id, sig] : attestations) {
    base::ordered_json o;
    o["device_id"] = id;
    o["authorized_sig"] = codec::base64_encode(sig);
    body["attestations"].push_back(std::move(o));
  }
  // An indent of -1 gives compact text, and invalid UTF-8 in an id is replaced instead of
  // throwing.
  return body.dump(-1, ' ', false, base::ordered_json::error_handler_t::replace);
}

// Returns the epoch the relay reports as current. It is not compared with the one posted, so that
// is left to the caller.
WireResult<int64_t> parse_post_epochs_response(std::string_view text) {
  auto parsed = [&]() -> base::Result<int64_t> {
    QV_ASSIGN(base::json doc, strict_json::read_document(text));
    return detail::Fields(doc).i64("current_epoch");
  }();
  if (!parsed.ok()) return WireError::transport("decode post_epochs: " + parsed.error());
  return *parsed;
}

WireResult<EpochKeys> parse_epoch_keys_response(std::string_view text) {
  EpochKeys out;
  std::vector<Row> rows;
  // The lambda returns only a status, so it fills out and rows by reference; on failure the
  // half-filled values are dropped with the error.
  auto parsed = [&]() -> base::Status {
    QV_ASSIGN(base::json doc, strict_json::read_document(text));
    detail::Fields f(doc);
    QV_ASSIGN(out.current_epoch, f.i64("current_epoch"));
    QV_ASSIGN(out.recovery_kex_pub, f.opt_str("recovery_kex_pub"));
    QV_ASSIGN(rows, read_rows(f));
    return {};
  }();
  if (!parsed.ok()) return WireError::transport("decode get_epoch_keys: " + parsed.error());
  // Done outside the lambda because a base64 failure already has its own message and must not get
  // the get_epoch_keys prefix.
  auto decoded = decode_wrapped_rows(std::move(rows));
  if (!decoded.ok()) return decoded.error();
  out.rows = std::move(decoded).value();
  return out;
}

// Reads the same row form as the epoch keys reply, but takes no current epoch or recovery key from
// it.
WireResult<WrappedRows> parse_recovery_keys_response(std::string_view text) {
  auto parsed = [&]() -> base::Result<std::vector<Row>> {
    QV_ASSIGN(base::json doc, strict_json::read_document(text));
    return read_rows(detail::Fields(doc));
  }();
  if (!parsed.ok()) return WireError::transport("decode get_recovery_keys: " + parsed.error());
  return decode_wrapped_rows(std::move(parsed).value());
}

WireResult<int64_t> post_epochs(std::string_view relay_url, const keys::DeviceKeys& device, std::string_view user_id,
                                int64_t epoch, std::vector<std::pair<std::string, Bytes>> wrapped_keys,
                                std::vector<std::pair<std::string, Bytes>> attestations) {
  // Must stay in scope until fetch returns, since the Call only views these bytes and they are
  // both signed and sent.
  const std::string body = post_epochs_body(epoch, wrapped_keys, attestations);
  detail::Call c = call_of("POST", user_path(user_id) + "/epochs", device, tuning().epochs);
  c.body = detail::bytes_of(body);
  c.has_body = true;
  c.content_type = "application/json";
  auto text = fetch(relay_url, c, "post_epochs");
  if (!text.ok()) return text.error();
  return parse_post_epochs_response(text.value());
}

WireResult<EpochKeys> get_epoch_keys(std::string_view relay_url, const keys::DeviceKeys& device,
                                     std::string_view user_id) {
  auto text = fetch(relay_url, call_of("GET", user_path(user_id) + "/epochs/keys", device, tuning().epochs),
                    "get_epoch_keys");
  if (!text.ok()) return text.error();
  return parse_epoch_keys_response(text.value());
}

WireResult<Unit> put_recovery_key(std::string_view relay_url, const keys::DeviceKeys& device,
                                  std::string_view user_id, std::string_view recovery_kex_pub) {
  base::ordered_json o;
  o["recovery_kex_pub"] = std::string(recovery_kex_pub);
  const std::string body = o.dump(-1, ' ', false, base::ordered_json::error_handler_t::replace);
  detail::Call c = call_of("PUT", user_path(user_id) + "/recovery-key", device, tuning().recovery_key);
  c.body = detail::bytes_of(body);
  c.has_body = true;
  c.content_type = "application/json";
  // Sends directly instead of through fetch, because success is judged by status alone and a 2xx
  // body is not read. A failed answer's body gets this call's own time-out.
  auto sent = detail::send_call(relay_url, c);
  if (!sent.ok()) return sent.error();
  http::Response& r = *sent.value();
  if (r.status() < 200 || r.status() > 299) return detail::extract_wire_error(r, tuning().recovery_key);
  return Unit{};
}

WireResult<WrappedRows> get_recovery_keys(std::string_view relay_url, const keys::DeviceKeys& device,
                                          std::string_view user_id) {
  auto text = fetch(relay_url,
                    call_of("GET", user_path(user_id) + "/epochs/recovery-keys", device, tuning().epochs),
                    "get_recovery_keys");
  if (!text.ok()) return text.error();
  return parse_recovery_keys_response(text.value());
}

}  // namespace sync::wire::epochs
}  // namespace quorvel
