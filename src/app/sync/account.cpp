// The account and device commands, and the relay health check.
#include <chrono>

#include <fmt/format.h>

#include "app/sync/account.hpp"
#include "app/sync/refusal.hpp"
#include "base/failure_code.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "sync_config/config.hpp"
#include "sync/key_store.hpp"
#include "sync/rotation.hpp"
#include "sync/wire/account.hpp"
#include "sync/wire/devices.hpp"
#include "sync/wire/http.hpp"
#include "sync/wire/quota.hpp"

namespace commands::sync_cmd {

using base::ordered_json;

// Strips the six ASCII whitespace characters from both ends and returns a view into the caller's
// buffer, so the result is valid only while that buffer lives. Inner whitespace stays: " ab c\n"
// becomes "ab c", and text made only of whitespace becomes empty.
std::string_view trim(std::string_view text) {
  // The set is written out because std::isspace depends on the locale and is undefined for a
  // negative char.
  auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!text.empty() && ws(text.front())) text.remove_prefix(1);
  while (!text.empty() && ws(text.back())) text.remove_suffix(1);
  return text;
}

// Keys come out in the order they are set here. A missing cap is written as null and not left out,
// so a reader can tell "no cap" from a cap of 0.
ordered_json QuotaDto::to_json() const {
  ordered_json j = ordered_json::object();
  j["used"] = used;
  // Both arms are wrapped in ordered_json because a number and nullptr have no common type for the
  // conditional.
  j["cap"] = cap ? ordered_json(*cap) : ordered_json(nullptr);
  j["tier"] = tier;
  return j;
}

ordered_json DeviceDto::to_json() const {
  // Generic, so that one helper serves the optional strings and the optional integers; an empty
  // one becomes null and its key stays present.
  auto o = [](const auto& v) { return v ? ordered_json(*v) : ordered_json(nullptr); };
  ordered_json j = ordered_json::object();
  j["id"] = id;
  j["label"] = o(label);
  j["created_at"] = created_at;
  j["revoked_at"] = o(revoked_at);
  j["device_kex_pub"] = o(device_kex_pub);
  j["device_sign_pub"] = device_sign_pub;
  j["last_seen_ms"] = o(last_seen_ms);
  return j;
}

ordered_json EmailStatusDto::to_json() const {
  ordered_json j = ordered_json::object();
  j["email"] = email ? ordered_json(*email) : ordered_json(nullptr);
  j["verified"] = verified;
  return j;
}

// Checks run in a fixed order (device keys, relay address, user id) and the first missing item
// decides the error. The guard ends with this function, so a caller makes its relay call with the
// lock released.
base::Result<Preflight> relay_preflight(db::Db& db, bool need_user) {
  QV_ASSIGN(auto guard, db.lock());
  sql::Connection& conn = guard.conn();
  QV_ASSIGN(sync::config::SyncConfig cfg, sync::config::load(conn));
  QV_ASSIGN(auto device, sync::keys::load_device_keys(conn));
  if (!device) return base::Err{kDeviceNotConfigured, base::code::kDeviceNotConfigured};
  if (!cfg.relay_url) return base::Err{kAccountRelayUnset, base::code::kRelayUrlUnset};
  // The e-mail commands pass false, as their relay calls take only the device keys; the
  // account-bound commands pass true and can rely on a present user_id.
  if (need_user && !cfg.user_id) return base::Err{kAccountNotEnrolled};
  return Preflight{*cfg.relay_url, cfg.user_id.value_or(""), std::move(*device)};
}

base::Result<QuotaDto> sync_quota(db::Db& db) {
  QV_ASSIGN(Preflight p, relay_preflight(db, true));
  auto r = sync::wire::quota::get_quota(p.relay_url, p.device, p.user_id);
  if (!r.ok()) return relay_refusal(r.error(), "quota failed: ");
  return QuotaDto{r.value().used, r.value().cap, r.value().tier};
}

base::Result<std::vector<DeviceDto>> sync_list_devices(db::Db& db) {
  QV_ASSIGN(Preflight p, relay_preflight(db, true));
  auto r = sync::wire::devices::list_devices(p.relay_url, p.device, p.user_id);
  if (!r.ok()) return relay_refusal(r.error(), "list devices failed: ");
  // A second lock hold, for the local lookups only. The first ended when relay_preflight returned,
  // so the two do not nest.
  QV_ASSIGN(auto guard, db.lock());
  std::vector<DeviceDto> out;
  for (const auto& d : r.value()) {
    // A failed lookup leaves this one device's last_seen_ms null; it does not fail the whole list.
    auto seen = sync::device_view::last_seen_ms(guard.conn(), d.id);
    out.push_back(DeviceDto{d.id, d.label, d.created_at, d.revoked_at, d.device_kex_pub, d.device_sign_pub,
                            seen.ok() ? *seen : std::nullopt});
  }
  return out;
}

// Works in two stages: the relay revokes the device, then the epoch keys are rotated. An error
// from the second stage does not undo the first.
base::Status sync_revoke_device(db::Db& db, const std::string& target) {
  QV_ASSIGN(Preflight p, relay_preflight(db, true));
  // The id goes into the signed DELETE's path: anything but a UUID (such as
  // "..", which survives percent-encoding and dot-segment removal) could
  // address the account's own path.
  if (!sync::codec::Uuid::parse(target).ok())
    return base::Err{fmt::format("target device id is not a uuid: {}", target)};
  auto r = sync::wire::devices::revoke_device(p.relay_url, p.device, p.user_id, target);
  if (!r.ok()) return relay_refusal(r.error(), "revoke failed: ");
  // A device that revokes itself is done here; no rotation is started from it.
  if (target == p.device.device_id.to_string()) return {};
  auto rotated = sync::rotation::rotate_after_revoke(db, p.device, p.relay_url, p.user_id, target);
  // The revocation already stands at the relay by now, so the message reports both facts and does
  // not read as a failed revocation.
  if (!rotated.ok()) return base::Err{"device revoked, but key rotation failed: " + rotated.error()};
  return {};
}

// Needs no stored user id: the device keys alone go with the request.
base::Result<EmailStatusDto> sync_account_email_status(db::Db& db) {
  QV_ASSIGN(Preflight p, relay_preflight(db, false));
  auto r = sync::wire::account::email_status(p.relay_url, p.device);
  if (!r.ok()) return relay_refusal(r.error(), "email_status failed: ");
  return EmailStatusDto{r.value().email, r.value().verified};
}

base::Status sync_set_account_email(db::Db& db, const std::string& email, const std::string& password) {
  QV_ASSIGN(Preflight p, relay_preflight(db, false));
  auto r = sync::wire::account::set_email(p.relay_url, p.device, email, password);
  if (r.ok()) return {};
  // A refusal by the relay itself passes on its bare code as both message and code, so the caller
  // can match on it. Other failures, such as transport errors, get the prefixed text from
  // relay_refusal.
  if (r.error().kind == sync::wire::WireError::Kind::Relay) return base::Err{r.error().code, r.error().code};
  return relay_refusal(r.error(), "set_email failed: ");
}

// The relay goes first: if it refuses or can't be reached, the worker keeps running and the local
// data is untouched. The local reset follows only a confirmed deletion.
base::Status sync_delete_account_body(db::Db& db, sync::worker::WorkerSlot& slot) {
  QV_ASSIGN(Preflight p, relay_preflight(db, true));
  auto r = sync::wire::account::delete_account(p.relay_url, p.device, p.user_id);
  if (!r.ok()) {
    // Caught before relay_refusal, which would put the "delete failed: " prefix in front; the
    // caller gets the bare code.
    if (r.error().kind == sync::wire::WireError::Kind::Relay && r.error().code == "endpoint_disabled")
      return base::Err{"endpoint_disabled", "endpoint_disabled"};
    return relay_refusal(r.error(), "delete failed: ");
  }
  // The account is gone: stop the worker before the reset, so a tick in
  // flight cannot write an old cursor after it.
  QV_TRY(stop_worker(slot));
  // Reached only once the worker has stopped; a failed stop returns above and leaves the local
  // rows in place.
  return sync_reset_inner(db);
}

// ---- Relay health ----

std::string_view reason_phrase(int status) {
  // The returned views point at string literals, so they stay valid after the call. Codes without
  // an entry, such as 306 or 509, take the default.
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    // An empty view means "no known phrase"; sync_relay_health tests for it and turns 599, for
    // instance, into "relay returned 599 <unknown status code>".
    default: return {};
  }
}

// Takes the address from its caller and reads neither database nor keys, so it works before any
// set-up. Once the address has passed validation, each failure carries kRelayUnreachable, and the
// message tells the causes apart.
base::Result<base::json> sync_relay_health(const std::string& relay_url) {
  // Trimmed here and then freed of trailing slashes, so that an address ending in "//" still gives
  // a single slash before "healthz".
  std::string url(trim(relay_url));
  while (!url.empty() && url.back() == '/') url.pop_back();
  // Validated after the clean-up, so the text that was checked is the text the request uses.
  QV_TRY(sync::config::validate_relay_url(url));
  namespace http = sync::wire::http;
  using namespace std::chrono_literals;
  http::Request req;
  req.method = "GET";
  req.url = url + "/healthz";
  http::Options options;
  options.head_timeout = 5000ms;
  options.max_redirects = 5;
  // One fixed point in time for the whole body, set before the request is sent: time spent waiting
  // for the headers counts too, and a relay that trickles bytes cannot extend it.
  const auto deadline = http::Clock::now() + 5s;
  auto sent = http::send(req, options);
  if (!sent.ok()) return base::Err{fmt::format("can't reach {}: {}", url, sent.error()), base::code::kRelayUnreachable};
  auto& response = *sent.value();
  std::string body;
  uint8_t buf[16384];
  for (;;) {
    auto read = response.read(buf, sizeof buf, deadline);
    if (read.kind == http::ReadResult::Kind::Data) {
      body.append(reinterpret_cast<const char*>(buf), read.n);
      // Checked after the append, so the buffer can pass the limit by at most one read of 16384
      // bytes before the reply is refused. A body of exactly the limit is accepted.
      if (body.size() > sync::wire::kMaxJsonReply)
        return base::Err{fmt::format("can't reach {}: reply larger than {} bytes", url, sync::wire::kMaxJsonReply),
                         base::code::kRelayUnreachable};
      continue;
    }
    if (read.kind == http::ReadResult::Kind::End) break;
    return base::Err{fmt::format("can't reach {}: {}", url, read.error.empty() ? "body not read" : read.error),
                     base::code::kRelayUnreachable};
  }
  // The status is judged only after the body was read, so a broken or oversized body is reported
  // ahead of a bad status.
  const int status = response.status();
  // Only 2xx counts as healthy; a 3xx that is still the final answer fails here as well.
  if (status < 200 || status > 299) {
    std::string_view reason = reason_phrase(status);
    return base::Err{reason.empty() ? fmt::format("relay returned {} <unknown status code>", status)
                                    : fmt::format("relay returned {} {}", status, reason),
                     base::code::kRelayUnreachable};
  }
  // Within the depth limit: nlohmann recurses on nesting, and a deep body ends the process.
  auto parsed = base::parse_json(body);
  if (!parsed.ok()) return base::Err{fmt::format("decode healthz: {}", parsed.error()), base::code::kRelayUnreachable};
  return std::move(parsed).value();
}

}  // namespace commands::sync_cmd
