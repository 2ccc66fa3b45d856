/*
 * Each public call builds a path, adds a JSON body or a token query, and hands the request to one
 * of two finishers. with_record reads a 2xx body and parses it; interpret_empty takes a 2xx status
 * alone as success. Both pass any other status to failed_answer, so the whole family words its
 * refusals the same way. No state is kept between calls: the caller carries the pair token from
 * one step to the next.
 */
#include "sync/wire/pair.hpp"

#include "base/json.hpp"
#include "sync/strict_json.hpp"
#include "sync/wire/call.hpp"

inline namespace quorvel {
namespace sync::wire::pair {
namespace {

// Only user_id is percent-encoded, so "a/b" stays one segment as "a%2Fb". The tail is appended as
// it stands and must already be a plain path segment, as the literals passed below are.
std::string pair_path(std::string_view user_id, std::string_view tail) {
  return "/v1/users/" + percent_encode(user_id) + "/devices/pair/" + std::string(tail);
}

// Encoding keeps characters such as '&' or '+' inside the token from changing the query: "a+b" is
// sent as "a%2Bb". The leading '?' is included, so the result goes straight after pair_path.
std::string token_query(std::string_view token) { return "?pair_token=" + percent_encode(token); }

// The signing device is a pointer because the joining device's calls have none to give and pass
// nullptr. The pairing time limit is read afresh for each call.
detail::Call call_of(std::string_view method, std::string path, const keys::DeviceKeys* device) {
  return detail::call_of(method, std::move(path), device, tuning().pair);
}

// A failed answer of this family: body read first (unreadable is Transport
// whatever the status), then the envelope; 429 and 503 are not special.
WireError failed_answer(http::Response& r) {
  // The body is held to the small-body limit, as an error answer needs little room. A 409 carrying
  // {"error":{"code":"x","message":"y"}} becomes a Relay error with 409, x and y; a 502 carrying
  // an HTML page becomes an unparseable one that keeps the page's text.
  auto body = detail::read_body(r, tuning().pair, kMaxSmallBody);
  if (!body.ok()) return WireError::transport(body.error());
  std::string text = lossy_utf8(*body);
  if (auto env = read_error_envelope(text)) return WireError::relay(r.status(), env->first, env->second);
  return WireError::unparseable(r.status(), std::move(text));
}

// T is named by the caller and Parse is deduced, so both the parse functions and small lambdas
// fit. The parser gets a view of a body that dies when this function returns, so its result must
// own its strings.
template <class T, class Parse>
WireResult<T> with_record(std::string_view relay_url, const detail::Call& c, Parse parse) {
  auto sent = detail::send_call(relay_url, c);
  if (!sent.ok()) return sent.error();
  // The reference points into what `sent` holds, so `sent` has to stay in scope until the body has
  // been read.
  http::Response& r = *sent.value();
  const bool success = r.status() >= 200 && r.status() <= 299;
  if (!success) return failed_answer(r);
  auto body = detail::read_body(r, tuning().pair);
  // A body that cannot be read is a Transport error, while one that arrives but does not parse is
  // Malformed, worded by the parser. Callers can tell a broken connection from a wrong answer.
  if (!body.ok()) return WireError::transport(body.error());
  return parse(*body);
}

// For calls whose success carries no data. The body of a 2xx answer is not read, so whatever it
// holds cannot turn the success into an error.
WireResult<Unit> interpret_empty(std::string_view relay_url, const detail::Call& c) {
  auto sent = detail::send_call(relay_url, c);
  if (!sent.ok()) return sent.error();
  http::Response& r = *sent.value();
  if (r.status() >= 200 && r.status() <= 299) return Unit{};
  return failed_answer(r);
}

// Takes one required string member out of an answer and ignores the others. The answer must still
// be a document that strict_json accepts as a whole.
WireResult<std::string> one_text(std::string_view text, std::string_view field) {
  // The lambda gives QV_ASSIGN a base::Result to return early with. Syntax errors and field errors
  // thus meet in one place and become Malformed together.
  auto parsed = [&]() -> base::Result<std::string> {
    QV_ASSIGN(base::json doc, strict_json::read_document(text));
    return detail::Fields(doc).str(field);
  }();
  if (!parsed.ok()) return WireError::malformed(parsed.error());
  return std::move(parsed).value();
}

// An indent of -1 writes the JSON on one line without spaces, and ordered_json keeps the keys in
// insertion order. The replace handler puts U+FFFD in place of invalid UTF-8, where the default
// handler would throw.
std::string compact(const base::ordered_json& o) {
  return o.dump(-1, ' ', false, base::ordered_json::error_handler_t::replace);
}

}  // namespace

// Both members are required, and the token must read as a UUID. The first field that fails ends
// the read, so a half-filled record is not returned.
WireResult<PairStartResponse> parse_pair_start(std::string_view text) {
  auto parsed =
      detail::read_record<PairStartResponse>(text, [](const detail::Fields& f, PairStartResponse& out) -> base::Status {
        QV_ASSIGN(out.pair_token, f.uuid("pair_token"));
        QV_ASSIGN(out.expires_at, f.i64("expires_at"));
        return {};
      });
  if (!parsed.ok()) return WireError::malformed(parsed.error());
  return std::move(parsed).value();
}

// Only the status is required. Its text is passed on without being checked against a list of known
// states, so the caller must cope with a word it does not know.
WireResult<PairStatusResponse> parse_pair_status(std::string_view text) {
  auto parsed =
      detail::read_record<PairStatusResponse>(text, [](const detail::Fields& f, PairStatusResponse& out) -> base::Status {
        QV_ASSIGN(out.status, f.str("status"));
        QV_ASSIGN(out.device_id, f.opt_uuid("device_id"));
        QV_ASSIGN(out.user_id, f.opt_uuid("user_id"));
        return {};
      });
  if (!parsed.ok()) return WireError::malformed(parsed.error());
  return std::move(parsed).value();
}

// The key is required and the MAC optional, which lets an answer from a joining device that sent
// no MAC still parse.
WireResult<PairEphemeralResponse> parse_pair_ephemeral(std::string_view text) {
  auto parsed = detail::read_record<PairEphemeralResponse>(
      text, [](const detail::Fields& f, PairEphemeralResponse& out) -> base::Status {
        QV_ASSIGN(out.ephemeral_pub, f.str("ephemeral_pub"));
        QV_ASSIGN(out.ephemeral_mac, f.opt_str("ephemeral_mac"));
        return {};
      });
  if (!parsed.ok()) return WireError::malformed(parsed.error());
  return std::move(parsed).value();
}

// The lifetime is sent as given, zero included; no range is applied on this side.
WireResult<PairStartResponse> pair_start(std::string_view relay_url, const keys::DeviceKeys& device,
                                         std::string_view user_id, uint32_t ttl_seconds) {
  base::ordered_json o;
  o["ttl_seconds"] = ttl_seconds;
  // The text is a named local so that its bytes outlive the call that refers to them, until the
  // answer has been handled. The other POST calls here do the same.
  const std::string body = compact(o);
  detail::Call c = call_of("POST", pair_path(user_id, "start"), &device);
  c.body = detail::bytes_of(body);
  c.has_body = true;
  c.content_type = "application/json";
  return with_record<PairStartResponse>(relay_url, c, parse_pair_start);
}

WireResult<Unit> pair_upload_ephemeral(std::string_view relay_url, std::string_view user_id,
                                       std::string_view pair_token, std::string_view ephemeral_pub,
                                       std::optional<std::string_view> ephemeral_mac) {
  base::ordered_json o;
  o["pair_token"] = std::string(pair_token);
  o["ephemeral_pub"] = std::string(ephemeral_pub);
  // Presence decides, not content: an empty MAC that was passed is still sent as a member, while
  // an absent one leaves the key out altogether, not as null.
  if (ephemeral_mac) o["ephemeral_mac"] = std::string(*ephemeral_mac);
  const std::string body = compact(o);
  detail::Call c = call_of("POST", pair_path(user_id, "upload"), nullptr);
  c.body = detail::bytes_of(body);
  c.has_body = true;
  c.content_type = "application/json";
  return interpret_empty(relay_url, c);
}

// Makes the same request as pair_ephemeral_with_mac and differs only in the parser, which takes
// the key and nothing else.
WireResult<std::string> pair_ephemeral(std::string_view relay_url, const keys::DeviceKeys& device,
                                       std::string_view user_id, std::string_view pair_token) {
  return with_record<std::string>(relay_url,
                                  call_of("GET", pair_path(user_id, "ephemeral") + token_query(pair_token), &device),
                                  [](std::string_view t) { return one_text(t, "ephemeral_pub"); });
}

WireResult<PairEphemeralResponse> pair_ephemeral_with_mac(std::string_view relay_url, const keys::DeviceKeys& device,
                                                          std::string_view user_id, std::string_view pair_token) {
  return with_record<PairEphemeralResponse>(
      relay_url, call_of("GET", pair_path(user_id, "ephemeral") + token_query(pair_token), &device),
      parse_pair_ephemeral);
}

// The wrapped text goes into the body as an opaque string; it is neither decoded nor checked here.
WireResult<Unit> pair_upload_wrapped(std::string_view relay_url, const keys::DeviceKeys& device,
                                     std::string_view user_id, std::string_view pair_token, std::string_view wrapped) {
  base::ordered_json o;
  o["pair_token"] = std::string(pair_token);
  o["wrapped"] = std::string(wrapped);
  const std::string body = compact(o);
  detail::Call c = call_of("POST", pair_path(user_id, "wrapped"), &device);
  c.body = detail::bytes_of(body);
  c.has_body = true;
  c.content_type = "application/json";
  return interpret_empty(relay_url, c);
}

WireResult<Unit> pair_finalize(std::string_view relay_url, const keys::DeviceKeys& device, std::string_view user_id,
                               std::string_view pair_token, const FinalizeRequest& joining) {
  base::ordered_json o;
  o["pair_token"] = std::string(pair_token);
  o["device_sign_pub"] = joining.device_sign_pub;
  o["device_id"] = joining.device_id;
  o["device_label"] = joining.device_label;
  o["authorized_sig"] = joining.authorized_sig;
  // This is a constant, not a parameter: making the call is itself the statement that the
  // confirmation took place. The caller must have settled that before calling.
  o["sas_confirmed"] = true;
  const std::string body = compact(o);
  detail::Call c = call_of("POST", pair_path(user_id, "finalize"), &device);
  c.body = detail::bytes_of(body);
  c.has_body = true;
  c.content_type = "application/json";
  return interpret_empty(relay_url, c);
}

// Reads from the same "wrapped" path that pair_upload_wrapped posts to, but without a signer, so
// the pair token in the query is what names the pairing.
WireResult<std::string> pair_fetch_wrapped(std::string_view relay_url, std::string_view user_id,
                                           std::string_view pair_token) {
  return with_record<std::string>(relay_url,
                                  call_of("GET", pair_path(user_id, "wrapped") + token_query(pair_token), nullptr),
                                  [](std::string_view t) { return one_text(t, "wrapped"); });
}

WireResult<PairStatusResponse> pair_status(std::string_view relay_url, std::string_view user_id,
                                           std::string_view pair_token) {
  return with_record<PairStatusResponse>(
      relay_url, call_of("GET", pair_path(user_id, "status") + token_query(pair_token), nullptr), parse_pair_status);
}

}  // namespace sync::wire::pair
}  // namespace quorvel
