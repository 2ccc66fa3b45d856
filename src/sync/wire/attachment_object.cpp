/*
 * Stores, fetches and deletes sealed attachment objects on the relay, limiting both the size and
 * the duration of each body it reads. Requests are built by call_of with the options from
 * build_client and sent through detail::send_call. A fetched object comes back as raw bytes from
 * read_bounded, while the answers to storing and deleting go through control_answer, which parses
 * them as JSON. Failed statuses go to bounded_wire_error, which reads its body through
 * read_bounded too.
 */
#include "sync/wire/attachment_object.hpp"

#include <algorithm>

#include "base/json.hpp"
#include "base/log.hpp"
#include "sync/strict_json.hpp"
#include "sync/wire/call.hpp"

inline namespace quorvel {
namespace sync::wire::attachment_object {
namespace {

constexpr const char* kTarget = "quorvel_lib::sync::wire::attachment_object";

// Tuning may supply its own clock. Only differences between two readings are used, so the starting
// point of that clock does not matter.
std::chrono::nanoseconds monotonic_now() {
  const auto clock = tuning().monotonic;
  if (clock) return clock();
  return std::chrono::steady_clock::now().time_since_epoch();
}

// GET and PUT carry the object itself and share one timeout; other methods use the second.
Millis request_timeout(std::string_view method) {
  const Tuning t = tuning();
  return method == "GET" || method == "PUT" ? t.object_get_put : t.object_other;
}

std::string object_path(std::string_view user_id, std::string_view key) {
  return "/v1/users/" + percent_encode(user_id) + "/attachments/" + percent_encode(key);
}

detail::Call call_of(std::string_view method, std::string path, const keys::DeviceKeys& device) {
  detail::Call c;
  c.method = method;
  c.path = std::move(path);
  // The call borrows the keys, so `device` must stay alive until the request has been sent.
  c.signer = &device;
  c.content_type_first = true;
  c.options = build_client(method);
  return c;
}

// Shared by PUT and DELETE. A body that arrives whole but does not parse is a malformed error,
// unlike a failed read, whose error is passed on as it is. The text given to `parse` lives only
// inside this function, so its result must not point into it.
template <class T, class Parse>
WireResult<T> control_answer(WireResult<detail::ResponsePtr> sent, std::string_view method, Parse parse) {
  if (!sent.ok()) return sent.error();
  http::Response& r = *sent.value();
  const Millis timeout = request_timeout(method);
  if (r.status() < 200 || r.status() > 299) return bounded_wire_error(r, timeout);
  auto body = read_bounded(r, kControlCap, tuning().control_budget_s, "control response", timeout);
  if (!body.ok()) return body.error();
  const Bytes& b = body.value();
  auto parsed = parse(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
  if (!parsed.ok()) return WireError::malformed(parsed.error());
  return std::move(parsed).value();
}

}  // namespace

http::Options build_client(std::string_view method) {
  const Tuning t = tuning();
  http::Options o;
  o.head_timeout = request_timeout(method);
  o.connect_timeout = t.object_connect;
  o.keepalive = t.object_keepalive;
  o.max_redirects = 5;
  return o;
}

WireResult<Bytes> read_bounded(http::Response& response, uint64_t cap, uint64_t budget_s, std::string_view label,
                               Millis read_timeout) {
  const auto declared = response.content_length();
  // Refuses an oversized body before reading any of it, and keeps the reserve below within the
  // cap. Without a declared length, the loop's own count is the limit.
  if (declared && *declared > cap) {
    return WireError::malformed("attachment content-length " + std::to_string(*declared) + " exceeds max " +
                                std::to_string(cap) + " bytes");
  }
  const auto start = monotonic_now();
  const auto budget = std::chrono::seconds(budget_s);
  Bytes out;
  out.reserve(static_cast<std::size_t>(declared ? *declared : 0));
  std::vector<uint8_t> buf(65536);
  // One byte more than the cap is allowed in, to tell a full body from an oversized one. With a
  // cap of 65536, a body of that size is followed by a 1-byte read: End returns the body, data
  // makes 65537 and breaks out to the error. `cap` must be below the largest uint64_t, or this sum
  // wraps to 0.
  const uint64_t limit = cap + 1;
  for (;;) {
    const uint64_t left = limit - out.size();
    const std::size_t want = static_cast<std::size_t>(std::min<uint64_t>(buf.size(), left));
    if (want == 0) break;
    // The deadline starts afresh for each read, so a relay sending a byte now and then would never
    // reach it. The budget below limits the total.
    const http::ReadResult r = response.read(buf.data(), want, http::Clock::now() + read_timeout);
    if (r.kind == http::ReadResult::Kind::End) return out;
    if (r.kind != http::ReadResult::Kind::Data) return WireError::transport(r.error);
    out.insert(out.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(r.n));
    // Size is tested before time, so a body that is both too large and too late is reported as too
    // large.
    if (out.size() > cap) break;
    const auto elapsed = monotonic_now() - start;
    // The last piece is tested as well: a body whose final bytes arrive after the budget fails,
    // even though it is complete. Using exactly the budget is still accepted.
    if (elapsed > budget) {
      const std::string stall = std::string(label) + " stalled: " + std::to_string(out.size()) + " bytes in " +
                                format_seconds(elapsed) + ", past the " + format_seconds(budget) +
                                " budget (floor rate " + std::to_string(kFloorRate) + " B/s)";
      base::log::get(kTarget)->warn("attachment object: {}", stall);
      return WireError::transport(stall);
    }
  }
  return WireError::malformed("attachment body exceeded max " + std::to_string(cap) + " bytes");
}

WireError bounded_wire_error(http::Response& response, Millis read_timeout) {
  const uint16_t status = response.status();
  // Decided from the status and headers alone; the body is left unread.
  if (status == 503 || status == 429) return WireError::throttled(parse_retry_after(response.headers()));
  auto body = read_bounded(response, kControlCap, tuning().control_budget_s, "error response", read_timeout);
  // A failure while reading the error body does not hide the relay's status: the status stays in
  // the returned error, with the read failure as its text.
  if (!body.ok()) {
    const std::string shown = body.error().display();
    base::log::get(kTarget)->warn("attachment object: unreadable {} error body: {}", status, shown);
    return WireError::unparseable(status, "error body was not readable within " + std::to_string(kControlCap) +
                                              " bytes / " + format_seconds(std::chrono::seconds(tuning().control_budget_s)) +
                                              " and was discarded: " + shown);
  }
  const Bytes& b = body.value();
  std::string text = lossy_utf8(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
  // Text that is not an error envelope is kept in the unparseable error, so the caller can still
  // see what the relay answered.
  if (auto env = read_error_envelope(text)) return WireError::relay(status, env->first, env->second);
  return WireError::unparseable(status, std::move(text));
}

WireResult<Bytes> get_attachment(std::string_view relay_url, const keys::DeviceKeys& device,
                                 std::string_view user_id, std::string_view object_key) {
  auto sent = detail::send_call(relay_url, call_of("GET", object_path(user_id, object_key), device));
  if (!sent.ok()) return sent.error();
  http::Response& r = *sent.value();
  const Millis timeout = request_timeout("GET");
  if (r.status() < 200 || r.status() > 299) return bounded_wire_error(r, timeout);
  // The bytes are returned as received, still sealed; opening them is left to the caller.
  return read_bounded(r, kObjectCap, tuning().object_budget_s, "object body", timeout);
}

WireResult<int64_t> put_attachment(std::string_view relay_url, const keys::DeviceKeys& device,
                                   std::string_view user_id, std::string_view object_key, Bytes sealed) {
  detail::Call c = call_of("PUT", object_path(user_id, object_key), device);
  // `sealed` is taken by value, so the bytes stay alive in this function until the send is over.
  c.body = sealed;
  c.has_body = true;
  c.content_type = "application/octet-stream";
  return control_answer<int64_t>(detail::send_call(relay_url, c), "PUT",
                                 [](std::string_view text) -> base::Result<int64_t> {
                                   // The relay has already answered with a 2xx status when this
                                   // runs, so an error from here does not mean that the object was
                                   // not stored.
                                   QV_ASSIGN(base::json doc, strict_json::read_document(text));
                                   return detail::Fields(doc).i64("stored_bytes");
                                 });
}

WireResult<std::pair<bool, int64_t>> delete_attachment(std::string_view relay_url, const keys::DeviceKeys& device,
                                                       std::string_view user_id, std::string_view object_key) {
  return control_answer<std::pair<bool, int64_t>>(
      detail::send_call(relay_url, call_of("DELETE", object_path(user_id, object_key), device)), "DELETE",
      [](std::string_view text) -> base::Result<std::pair<bool, int64_t>> {
        QV_ASSIGN(base::json doc, strict_json::read_document(text));
        detail::Fields f(doc);
        // Both members are needed: if either cannot be read, the whole answer counts as malformed,
        // even though the relay reported success.
        QV_ASSIGN(bool deleted, f.boolean("deleted"));
        QV_ASSIGN(int64_t freed, f.i64("freed_bytes"));
        return std::make_pair(deleted, freed);
      });
}

}  // namespace sync::wire::attachment_object
}  // namespace quorvel
