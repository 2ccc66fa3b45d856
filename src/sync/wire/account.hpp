// The hosted account on the relay: its e-mail state, setting its e-mail
// address and password, and deleting the account. Signed, blocking, on the
// caller's thread (the account commands). The password travels only in
// the request body; it is never logged nor put in an error text.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "sync/keys.hpp"
#include "sync/wire/wire.hpp"

inline namespace quorvel {
namespace sync::wire::account {

struct EmailStatus {
  std::optional<std::string> email;
  bool verified = false;
  bool operator==(const EmailStatus&) const = default;
};

// An undecodable body is Transport "decode email-status: {}".
WireResult<EmailStatus> parse_email_status(std::string_view body);
std::string set_email_body(std::string_view email, std::string_view password);

WireResult<EmailStatus> email_status(std::string_view relay_url, const keys::DeviceKeys& device);
WireResult<Unit> set_email(std::string_view relay_url, const keys::DeviceKeys& device, std::string_view email,
                           std::string_view password);
WireResult<Unit> delete_account(std::string_view relay_url, const keys::DeviceKeys& device,
                                std::string_view user_id);

}  // namespace sync::wire::account
}  // namespace quorvel
