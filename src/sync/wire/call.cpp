/*
 * Carries one relay request from description to typed reply for the call families. A family fills
 * a Call, send_call turns it into an HTTP request, signs it if a signer is set, and returns the
 * response whatever its status. The family then checks the status: a failed answer goes to
 * extract_wire_error, a good body to read_body and on to Fields for its members. A Call borrows
 * its method, body, content type and signer, so their owners must live until send_call returns.
 */
#include "sync/wire/call.hpp"

#include "sync/signing.hpp"
#include "sync/strict_json.hpp"

inline namespace quorvel {
namespace sync::wire::detail {
namespace {

std::string type_error(std::string_view key, std::string_view expected) {
  return "invalid type for `" + std::string(key) + "`: expected " + std::string(expected);
}

}  // namespace

// Leaves the body, has_body and content type at their defaults; a caller with a body sets all
// three afterwards. The timeout covers the response head only, and body reads are given theirs
// separately.
Call call_of(std::string_view method, std::string path, const keys::DeviceKeys* signer, Millis timeout,
             bool content_type_first) {
  Call c;
  c.method = method;
  c.path = std::move(path);
  c.signer = signer;
  c.content_type_first = content_type_first;
  c.options.head_timeout = timeout;
  return c;
}

// The span borrows the string's memory, so the string must stay alive and unchanged while the span
// is in use; a temporary would leave it dangling.
std::span<const uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

WireResult<ResponsePtr> send_call(std::string_view relay_url, const Call& call) {
  http::Request req;
  req.method = std::string(call.method);
  req.url = normalize_base_url(relay_url) + call.path;
  req.body = call.body;
  req.has_body = call.has_body;
  const auto add_ct = [&] {
    if (!call.content_type.empty()) req.headers.push_back({"Content-Type", std::string(call.content_type)});
  };
  if (call.content_type_first) add_ct();
  if (call.signer) {
    // The signature takes the same path and body that go into the request, and not the base URL,
    // so neither may change between here and the send.
    signing::SignedHeaders s = signing::sign_request(*call.signer, call.method, call.path, call.body);
    req.headers.push_back({std::string(signing::kDeviceIdHeader), std::move(s.device_id)});
    req.headers.push_back({std::string(signing::kTimestampHeader), std::move(s.timestamp)});
    req.headers.push_back({std::string(signing::kNonceHeader), std::move(s.nonce)});
    req.headers.push_back({std::string(signing::kSignatureHeader), std::move(s.signature)});
  }
  // The flag is tested once before and once after the signed headers, so the content type is added
  // at most once.
  if (!call.content_type_first) add_ct();
  auto sent = http::send(req, call.options);
  if (!sent.ok()) return WireError::transport(sent.error());
  // An answer such as 404 is still a success at this level, so callers must test the status before
  // reading the body as a reply.
  return std::move(sent).value();
}

base::Result<std::string> read_body(http::Response& response, Millis timeout, uint64_t cap) {
  // The deadline starts here, not at the send: with a 10 s timeout, a head that took 9 s still
  // leaves 10 s for the body.
  return http::read_all(response, cap, http::Clock::now() + timeout);
}

WireError extract_wire_error(http::Response& response, Millis timeout) {
  const uint16_t status = response.status();
  // Throttling is settled from the headers alone, before any body is read.
  if (status == 429 || status == 503) return WireError::throttled(parse_retry_after(response.headers()));
  auto body = read_body(response, timeout, kMaxSmallBody);
  // A failed read becomes empty text so that the status still reaches the caller; the read error
  // itself is dropped.
  std::string text = body.ok() ? lossy_utf8(*body) : std::string();
  if (auto env = read_error_envelope(text)) return WireError::relay(status, std::move(env->first), std::move(env->second));
  return WireError::unparseable(status, std::move(text));
}

// Null means absent. A member holding JSON null gives a non-null pointer, which lets the readers
// below treat the two cases differently. The pointer reaches into the caller's document and dies
// with it.
const base::json* Fields::find(std::string_view key) const {
  const auto it = obj_.find(key);
  return it == obj_.end() ? nullptr : &*it;
}

base::Result<std::string> Fields::str(std::string_view key) const {
  const base::json* v = find(key);
  if (!v) return base::err(strict_json::missing_field(key));
  return strict_json::as_string(*v, key);
}

base::Result<std::optional<std::string>> Fields::opt_str(std::string_view key) const {
  const base::json* v = find(key);
  // Null and absent both become none, but any other non-string value is still handed to the strict
  // reader instead of being hidden as none.
  if (!v || v->is_null()) return std::optional<std::string>();
  QV_ASSIGN(std::string s, strict_json::as_string(*v, key));
  return std::optional<std::string>(std::move(s));
}

base::Result<std::string> Fields::str_or(std::string_view key, std::string fallback) const {
  const base::json* v = find(key);
  // The fallback replaces an absent member only; null goes on to the strict reader, unlike in
  // opt_str.
  if (!v) return fallback;
  return strict_json::as_string(*v, key);
}

base::Result<int64_t> Fields::i64(std::string_view key) const {
  const base::json* v = find(key);
  if (!v) return base::err(strict_json::missing_field(key));
  return strict_json::as_i64(*v, key);
}

base::Result<int64_t> Fields::i64_or(std::string_view key, int64_t fallback) const {
  const base::json* v = find(key);
  if (!v) return fallback;
  return strict_json::as_i64(*v, key);
}

base::Result<int32_t> Fields::i32_or(std::string_view key, int32_t fallback) const {
  const base::json* v = find(key);
  if (!v) return fallback;
  return strict_json::as_i32(*v, key);
}

base::Result<std::optional<int64_t>> Fields::opt_i64(std::string_view key) const {
  const base::json* v = find(key);
  if (!v || v->is_null()) return std::optional<int64_t>();
  QV_ASSIGN(int64_t n, strict_json::as_i64(*v, key));
  return std::optional<int64_t>(n);
}

base::Result<bool> Fields::boolean(std::string_view key) const {
  const base::json* v = find(key);
  if (!v) return base::err(strict_json::missing_field(key));
  return strict_json::as_bool(*v, key);
}

base::Result<bool> Fields::bool_or(std::string_view key, bool fallback) const {
  const base::json* v = find(key);
  if (!v) return fallback;
  return strict_json::as_bool(*v, key);
}

base::Result<const base::json*> Fields::array(std::string_view key, bool required) const {
  // Static because its address is returned; a local array would be gone by the time the caller
  // looped over it.
  static const base::json kEmpty = base::json::array();
  const base::json* v = find(key);
  if (!v) {
    if (required) return base::err(strict_json::missing_field(key));
    return &kEmpty;
  }
  // Null counts as present, so it fails here even when the member is not required.
  if (!v->is_array()) return base::err(type_error(key, "an array"));
  return v;
}

base::Result<std::string> Fields::uuid(std::string_view key) const {
  // A missing or non-string member keeps the error from str; only a real string gets the UUID
  // check, and it is returned unchanged.
  QV_ASSIGN(std::string s, str(key));
  if (!is_hyphenated_uuid(s)) return base::err("invalid value for `" + std::string(key) + "`: expected a UUID");
  return s;
}

base::Result<std::optional<std::string>> Fields::opt_uuid(std::string_view key) const {
  QV_ASSIGN(std::optional<std::string> s, opt_str(key));
  if (s && !is_hyphenated_uuid(*s)) return base::err("invalid value for `" + std::string(key) + "`: expected a UUID");
  return s;
}

// For array elements the callers pass the array's name, so a number inside "devices" gives
// "invalid type for `devices`: expected an object", without its index.
base::Status want_object(const base::json& v, std::string_view what) {
  if (!v.is_object()) return base::err(type_error(what, "an object"));
  return {};
}

}  // namespace sync::wire::detail
}  // namespace quorvel
