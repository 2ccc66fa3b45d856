/*
 * Sends quota and account requests, made with the device keys, to the relay and turns the answers
 * into typed results. Calls that need an answer go through fetch, which reads the body and hands
 * it to a parser; calls that need only success go through no_body. In both, a status outside 200
 * to 299 becomes a wire error. The parsers take plain text, so they work without a request.
 */
#include "sync/wire/account.hpp"

#include "base/json.hpp"
#include "sync/secret.hpp"
#include "sync/strict_json.hpp"
#include "sync/wire/call.hpp"
#include "sync/wire/quota.hpp"

inline namespace quorvel {
namespace sync::wire {
namespace {

detail::Call call_of(std::string_view method, std::string path, const keys::DeviceKeys& device, Millis timeout) {
  return detail::call_of(method, std::move(path), &device, timeout);
}

// `parse` returns a finished WireResult, so its errors reach the caller unchanged. `name` labels
// only a failure to read the body.
template <class T, class Parse>
WireResult<T> fetch(std::string_view relay_url, const detail::Call& c, std::string_view name, Parse parse) {
  auto sent = detail::send_call(relay_url, c);
  if (!sent.ok()) return sent.error();
  http::Response& r = *sent.value();
  if (r.status() < 200 || r.status() > 299) return detail::extract_wire_error(r, c.options.head_timeout);
  auto body = detail::read_body(r, c.options.head_timeout);
  if (!body.ok()) return WireError::transport("decode " + std::string(name) + ": " + body.error());
  return parse(*body);
}

// Success is judged by the status alone: the body of a 2xx answer is not read, so nothing in it
// can make the call fail.
WireResult<Unit> no_body(std::string_view relay_url, const detail::Call& c) {
  auto sent = detail::send_call(relay_url, c);
  if (!sent.ok()) return sent.error();
  http::Response& r = *sent.value();
  if (r.status() < 200 || r.status() > 299) return detail::extract_wire_error(r, c.options.head_timeout);
  return Unit{};
}

}  // namespace

namespace quota {

WireResult<QuotaResponse> parse_quota_response(std::string_view text) {
  auto parsed = detail::read_record<QuotaResponse>(text, [](const detail::Fields& f, QuotaResponse& q) -> base::Status {
    QV_ASSIGN(q.used, f.i64("used"));
    QV_ASSIGN(q.cap, f.opt_i64("cap"));
    QV_ASSIGN(q.tier, f.str("tier"));
    return {};
  });
  // Uses the same error kind and "decode" prefix as fetch does for an unreadable body, so callers
  // handle both alike.
  if (!parsed.ok()) return WireError::transport("decode quota: " + parsed.error());
  return std::move(parsed).value();
}

WireResult<QuotaResponse> get_quota(std::string_view relay_url, const keys::DeviceKeys& device,
                                    std::string_view user_id) {
  return fetch<QuotaResponse>(
      relay_url, call_of("GET", "/v1/users/" + percent_encode(user_id) + "/quota", device, tuning().quota), "quota",
      parse_quota_response);
}

}  // namespace quota

namespace account {

WireResult<EmailStatus> parse_email_status(std::string_view text) {
  auto parsed = detail::read_record<EmailStatus>(text, [](const detail::Fields& f, EmailStatus& s) -> base::Status {
    QV_ASSIGN(s.email, f.opt_str("email"));
    QV_ASSIGN(s.verified, f.boolean("verified"));
    return {};
  });
  if (!parsed.ok()) return WireError::transport("decode email-status: " + parsed.error());
  return std::move(parsed).value();
}

std::string set_email_body(std::string_view email, std::string_view password) {
  base::ordered_json o;
  o["email"] = std::string(email);
  o["password"] = std::string(password);
  // The replace handler substitutes U+FFFD for invalid UTF-8, where the default handler would
  // throw.
  std::string out = o.dump(-1, ' ', false, base::ordered_json::error_handler_t::replace);
  // Overwrites the JSON object's own copy before it is freed. The length is unchanged, so the
  // existing buffer is reused. The returned text still holds the password and is the caller's to
  // wipe.
  o["password"].get_ref<std::string&>().assign(password.size(), '\0');
  return out;
}

WireResult<EmailStatus> email_status(std::string_view relay_url, const keys::DeviceKeys& device) {
  return fetch<EmailStatus>(relay_url, call_of("GET", "/v1/account/email-status", device, tuning().account),
                            "email-status", parse_email_status);
}

WireResult<Unit> set_email(std::string_view relay_url, const keys::DeviceKeys& device, std::string_view email,
                           std::string_view password) {
  std::string body = set_email_body(email, password);
  detail::Call c = call_of("POST", "/v1/account/email", device, tuning().account);
  c.body = detail::bytes_of(body);
  c.has_body = true;
  c.content_type = "application/json";
  // The result is kept in `out` so that the body can be wiped after the send has finished with it,
  // whether the relay accepted the request or not.
  auto out = no_body(relay_url, c);
  wipe(body.data(), body.size());
  return out;
}

WireResult<Unit> delete_account(std::string_view relay_url, const keys::DeviceKeys& device,
                                std::string_view user_id) {
  // Deletion has a timeout setting of its own, apart from the other account calls.
  return no_body(relay_url,
                 call_of("DELETE", "/v1/users/" + percent_encode(user_id), device, tuning().delete_account));
}

}  // namespace account
}  // namespace sync::wire
}  // namespace quorvel
