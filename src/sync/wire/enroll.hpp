// Enrolment: binding a device to an account on the relay (claiming a
// single-user relay, creating or recovering a hosted account, joining with
// an operator's token). Unsigned: each body carries the user's signature
// over the device's signing key. Blocking, on the caller's thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "sync/keys.hpp"
#include "sync/wire/wire.hpp"

inline namespace quorvel {
namespace sync::wire::enroll {

struct EnrollResponse {
  std::string user_id;    // hyphenated UUID
  std::string device_id;  // hyphenated UUID
  bool operator==(const EnrollResponse&) const = default;
};

// The relay client's error, built as enrolment builds it: a malformed
// answer is named as the enrolment response.
struct EnrollError : WireError {
  EnrollError(Kind kind, uint16_t status, std::string code, std::string message, std::string text)
      : WireError{kind, status, std::move(code), std::move(message), std::move(text), {},
                  kind == Kind::Malformed ? "enroll response" : "response"} {}
};

template <class T>
using EnrollResult = WireResult<T>;

struct Bootstrap {
  uint16_t status = 0;
  std::string body;
};

base::json build_self_enroll_body(const keys::UserKeys& user, const keys::DeviceKeys& device,
                                  std::string_view label);
base::json build_enroll_body(const keys::UserKeys& user, const keys::DeviceKeys& device, std::string_view token,
                             std::string_view label);
// POSTs the compact body; the status and the whole body, read before the
// status is looked at.
EnrollResult<Bootstrap> post_bootstrap(std::string_view url, const base::json& body);
EnrollResult<EnrollResponse> parse_bootstrap_response(uint16_t status, std::string_view body);

EnrollResult<EnrollResponse> self_enroll(std::string_view relay_url, const keys::UserKeys& user,
                                         const keys::DeviceKeys& device, std::string_view label);
EnrollResult<EnrollResponse> init(std::string_view relay_url, const keys::UserKeys& user,
                                  const keys::DeviceKeys& device, std::string_view label);
EnrollResult<EnrollResponse> recover(std::string_view relay_url, const keys::UserKeys& user,
                                     const keys::DeviceKeys& device, std::string_view label);
EnrollResult<EnrollResponse> enroll(std::string_view relay_url, const keys::UserKeys& user,
                                    const keys::DeviceKeys& device, std::string_view token, std::string_view label);

}  // namespace sync::wire::enroll
}  // namespace quorvel
