/*
 * Binds a device to a user account by posting a JSON body with both parties' public keys and the
 * user's signature over the device's signing key. The four public calls differ in path, in body
 * and in how a 409 is reported; all pass through run. There post_bootstrap returns status and body
 * for any answer it could read, and parse_bootstrap_response turns them into ids or an error. No
 * signed headers are sent, since the proof is in the body.
 */
#include "sync/wire/enroll.hpp"

#include "sync/codec.hpp"
#include "sync/strict_json.hpp"
#include "sync/wire/call.hpp"

inline namespace quorvel {
namespace sync::wire::enroll {
namespace {

WireError transport(std::string text) { return WireError::transport(std::move(text)); }

base::json common_body(const keys::UserKeys& user, const keys::DeviceKeys& device, std::string_view label) {
  const PublicKey32 device_pub = device.sign.public_key();
  // The user's key signs the raw 32 bytes of the device key, not the base64 text sent below.
  // Signature and device_sign_pub must come from the same device_pub, or they would not match.
  const Signature64 sig = user.sign.sign(device_pub);
  base::json o = base::json::object();
  o["user_kex_pub"] = codec::base64_encode(x25519_public_key(user.kex));
  o["device_sign_pub"] = codec::base64_encode(device_pub);
  o["device_kex_pub"] = codec::base64_encode(x25519_public_key(device.kex));
  o["device_id"] = device.device_id.to_string();
  o["device_label"] = std::string(label);
  o["authorized_sig"] = codec::base64_encode(sig);
  return o;
}

EnrollResult<EnrollResponse> run(std::string_view relay_url, std::string_view path, const base::json& body,
                                 bool fixed_conflict) {
  auto posted = post_bootstrap(normalize_base_url(relay_url) + std::string(path), body);
  if (!posted.ok()) return posted.error();
  // Must come before the parser, which would report a 409 with the relay's own code and message or
  // as unparseable. With the flag set, the 409 body is ignored in favour of this fixed error.
  if (fixed_conflict && posted.value().status == 409) {
    return EnrollError{EnrollError::Kind::Relay, 409, "relay_already_claimed",
                       "this relay already has a registered user", {}};
  }
  return parse_bootstrap_response(posted.value().status, posted.value().body);
}

}  // namespace

base::json build_self_enroll_body(const keys::UserKeys& user, const keys::DeviceKeys& device,
                                  std::string_view label) {
  base::json o = common_body(user, device, label);
  // This is the public half of the key that made authorized_sig; the token body leaves it out.
  o["user_sign_pub"] = codec::base64_encode(user.sign.public_key());
  return o;
}

base::json build_enroll_body(const keys::UserKeys& user, const keys::DeviceKeys& device, std::string_view token,
                             std::string_view label) {
  base::json o = common_body(user, device, label);
  // The token takes the place of user_sign_pub and goes in exactly as given.
  o["enrollment_token"] = std::string(token);
  return o;
}

EnrollResult<Bootstrap> post_bootstrap(std::string_view url, const base::json& body) {
  // Owns the bytes that req.body views, so it must outlive the send. Invalid UTF-8, for instance
  // in a label, is replaced instead of making dump throw.
  const std::string text = body.dump(-1, ' ', false, base::json::error_handler_t::replace);
  http::Request req;
  req.method = "POST";
  req.url = std::string(url);
  req.headers.push_back({"Content-Type", "application/json"});
  req.body = detail::bytes_of(text);
  req.has_body = true;
  http::Options opt;
  opt.head_timeout = tuning().enroll;
  auto sent = http::send(req, opt);
  if (!sent.ok()) return transport(sent.error());
  http::Response& r = *sent.value();
  const bool success = r.status() >= 200 && r.status() <= 299;
  // The status only picks the size cap here. A body that can't be read is a transport error even
  // on a failed status, so a 500 with a broken body loses its 500, unlike in extract_wire_error.
  auto read = detail::read_body(r, tuning().enroll, success ? kMaxJsonReply : kMaxSmallBody);
  if (!read.ok()) return transport(read.error());
  // Headers are dropped here, so a 429 or 503 ends up as Relay or RelayUnparseable, not Throttled
  // with a retry delay.
  return Bootstrap{r.status(), std::move(read).value()};
}

// Works on plain values and needs no connection. Any 2xx must carry both ids as UUIDs, and other
// members are not looked at.
EnrollResult<EnrollResponse> parse_bootstrap_response(uint16_t status, std::string_view body) {
  if (status >= 200 && status <= 299) {
    auto parsed = [&]() -> base::Result<EnrollResponse> {
      QV_ASSIGN(base::json doc, strict_json::read_document(body));
      detail::Fields f(doc);
      EnrollResponse out;
      QV_ASSIGN(out.user_id, f.uuid("user_id"));
      QV_ASSIGN(out.device_id, f.uuid("device_id"));
      return out;
    }();
    // The error carries status 0, not the 2xx received, along with the reader's text.
    if (!parsed.ok()) return EnrollError{EnrollError::Kind::Malformed, 0, {}, {}, parsed.error()};
    return std::move(parsed).value();
  }
  const std::string text = lossy_utf8(body);
  if (auto env = read_error_envelope(text)) {
    return EnrollError{EnrollError::Kind::Relay, status, std::move(env->first), std::move(env->second), {}};
  }
  // Without a readable envelope, the body text itself is kept in the error beside the status.
  return EnrollError{EnrollError::Kind::RelayUnparseable, status, {}, {}, text};
}

EnrollResult<EnrollResponse> self_enroll(std::string_view relay_url, const keys::UserKeys& user,
                                         const keys::DeviceKeys& device, std::string_view label) {
  // The only call that passes true, so a 409 here means the relay is already claimed.
  return run(relay_url, "/v1/devices/self-enroll", build_self_enroll_body(user, device, label), true);
}

EnrollResult<EnrollResponse> init(std::string_view relay_url, const keys::UserKeys& user,
                                  const keys::DeviceKeys& device, std::string_view label) {
  // Sends the same body as self_enroll and recover; the path alone tells the relay which is meant.
  // A 409 keeps the relay's own wording.
  return run(relay_url, "/v1/devices/init", build_self_enroll_body(user, device, label), false);
}

EnrollResult<EnrollResponse> recover(std::string_view relay_url, const keys::UserKeys& user,
                                     const keys::DeviceKeys& device, std::string_view label) {
  return run(relay_url, "/v1/devices/recover", build_self_enroll_body(user, device, label), false);
}

EnrollResult<EnrollResponse> enroll(std::string_view relay_url, const keys::UserKeys& user,
                                    const keys::DeviceKeys& device, std::string_view token, std::string_view label) {
  // The one call whose body is built around a token.
  return run(relay_url, "/v1/devices/enroll", build_enroll_body(user, device, token, label), false);
}

}  // namespace sync::wire::enroll
}  // namespace quorvel
