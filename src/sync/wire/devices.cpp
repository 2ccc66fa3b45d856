/*
 * Lists, revokes and updates an account's devices on the relay through signed requests. Each
 * request goes through the local call_of and detail::send_call; listing then parses the body,
 * while revoking and key publishing keep only the outcome through no_body. The backfill chains the
 * two kinds: it lists first, then publishes if its own entry differs. One setting,
 * tuning().devices, limits the wait for the head and, separately, each body read.
 */
#include "sync/wire/devices.hpp"

#include "base/json.hpp"
#include "sync/codec.hpp"
#include "sync/strict_json.hpp"
#include "sync/wire/call.hpp"

inline namespace quorvel {
namespace sync::wire::devices {
namespace {

// The id is encoded before it is joined, so the path that gets signed is already the text placed
// in the URL.
std::string devices_path(std::string_view user_id) { return "/v1/users/" + percent_encode(user_id) + "/devices"; }

// Takes the device by reference, so these calls are signed without exception. The Call keeps its
// address, and the device must outlive the send. The content type follows the signed headers in
// this family.
detail::Call call_of(std::string_view method, std::string path, const keys::DeviceKeys& device) {
  detail::Call c;
  c.method = method;
  c.path = std::move(path);
  c.signer = &device;
  c.content_type_first = false;
  c.options.head_timeout = tuning().devices;
  return c;
}

// A 2xx answer is accepted on its status alone and its body is left unread; other answers go
// through the shared error mapping.
WireResult<Unit> no_body(WireResult<detail::ResponsePtr> sent) {
  if (!sent.ok()) return sent.error();
  http::Response& r = *sent.value();
  if (r.status() < 200 || r.status() > 299) return detail::extract_wire_error(r, tuning().devices);
  return Unit{};
}

// The first bad member fails the entry, and with it the whole list. The id and created_at must be
// present; label, revoked_at and device_kex_pub may be null or absent.
base::Result<DeviceInfo> read_device(const base::json& v) {
  QV_TRY(detail::want_object(v, "devices"));
  detail::Fields f(v);
  DeviceInfo d;
  QV_ASSIGN(d.id, f.uuid("id"));
  QV_ASSIGN(d.label, f.opt_str("label"));
  QV_ASSIGN(d.created_at, f.i64("created_at"));
  QV_ASSIGN(d.revoked_at, f.opt_i64("revoked_at"));
  QV_ASSIGN(d.device_kex_pub, f.opt_str("device_kex_pub"));
  // An absent signing key becomes empty text, while null is refused.
  QV_ASSIGN(d.device_sign_pub, f.str_or("device_sign_pub", ""));
  return d;
}

}  // namespace

WireResult<std::vector<DeviceInfo>> parse_list_devices_response(std::string_view text) {
  // The lambda gives the early returns of QV_ASSIGN a base::Result to leave through, so every
  // decoding failure gets the same prefix below.
  auto parsed = [&]() -> base::Result<std::vector<DeviceInfo>> {
    QV_ASSIGN(base::json doc, strict_json::read_document(text));
    // The array pointer reaches into doc, not into the temporary Fields, so doc must stay in scope
    // for the loop.
    QV_ASSIGN(const base::json* arr, detail::Fields(doc).array("devices", true));
    std::vector<DeviceInfo> out;
    out.reserve(arr->size());
    for (const base::json& v : *arr) {
      QV_ASSIGN(DeviceInfo d, read_device(v));
      out.push_back(std::move(d));
    }
    return out;
  }();
  if (!parsed.ok()) return WireError::transport("decode list_devices: " + parsed.error());
  return std::move(parsed).value();
}

WireResult<std::vector<DeviceInfo>> list_devices(std::string_view relay_url, const keys::DeviceKeys& device,
                                                 std::string_view user_id) {
  auto sent = detail::send_call(relay_url, call_of("GET", devices_path(user_id), device));
  if (!sent.ok()) return sent.error();
  http::Response& r = *sent.value();
  if (r.status() < 200 || r.status() > 299) return detail::extract_wire_error(r, tuning().devices);
  auto body = detail::read_body(r, tuning().devices);
  if (!body.ok()) return WireError::transport("decode list_devices: " + body.error());
  return parse_list_devices_response(*body);
}

WireResult<Unit> revoke_device(std::string_view relay_url, const keys::DeviceKeys& device, std::string_view user_id,
                               std::string_view target_device_id) {
  return no_body(detail::send_call(
      relay_url, call_of("DELETE", devices_path(user_id) + "/" + percent_encode(target_device_id), device)));
}

WireResult<Unit> put_device_kex(std::string_view relay_url, const keys::DeviceKeys& device, std::string_view user_id,
                                std::string_view device_id, std::string_view kex_pub_b64) {
  base::ordered_json o;
  o["device_kex_pub"] = std::string(kex_pub_b64);
  // This string owns the bytes that c.body views, so it must live until send_call returns. The
  // replace handler substitutes invalid UTF-8 instead of throwing.
  const std::string body = o.dump(-1, ' ', false, base::ordered_json::error_handler_t::replace);
  detail::Call c = call_of("PUT", devices_path(user_id) + "/" + percent_encode(device_id) + "/kex", device);
  c.body = detail::bytes_of(body);
  c.has_body = true;
  c.content_type = "application/json";
  return no_body(detail::send_call(relay_url, c));
}

// False means nothing was published: either the relay's key already matches, or the list has no
// entry with this device's id. A failed listing or publish is returned as the error.
WireResult<bool> backfill_device_kex_if_needed(std::string_view relay_url, const keys::DeviceKeys& device,
                                               std::string_view user_id) {
  auto listed = list_devices(relay_url, device, user_id);
  if (!listed.ok()) return listed.error();
  const std::string own_id = device.device_id.to_string();
  // Keys are compared as base64 text, so the same key written in another base64 form counts as
  // different and is published again.
  const std::string own_kex = codec::base64_encode(x25519_public_key(device.kex));
  for (const DeviceInfo& d : listed.value()) {
    if (d.id != own_id) continue;
    // A key the relay holds that is not ours (a replaced secret, an empty
    // text) would have every later epoch wrapped to a key this device lacks.
    if (d.device_kex_pub && *d.device_kex_pub == own_kex) return false;
    auto put = put_device_kex(relay_url, device, user_id, own_id, own_kex);
    if (!put.ok()) return put.error();
    // The first entry with this id settles the result, so at most one publish happens per call.
    return true;
  }
  return false;
}

}  // namespace sync::wire::devices
}  // namespace quorvel
