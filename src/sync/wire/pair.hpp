// The relay's pairing mailbox: the existing device's signed calls (start,
// fetch the joining device's key, deposit the wrapped bundle, finalise) and
// the joining device's unsigned ones (deposit its key, fetch the bundle,
// read the status). Never Throttled. Blocking, on the caller's thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "sync/keys.hpp"
#include "sync/wire/wire.hpp"

inline namespace quorvel {
namespace sync::wire::pair {

struct PairStartResponse {
  std::string pair_token;  // hyphenated UUID
  int64_t expires_at = 0;
  bool operator==(const PairStartResponse&) const = default;
};

struct PairStatusResponse {
  std::string status;
  std::optional<std::string> device_id;  // hyphenated UUIDs when present
  std::optional<std::string> user_id;
  bool operator==(const PairStatusResponse&) const = default;
};

// The joining device's key and, from a joining build that vouches for it,
// the MAC it sent beside the key (base64, passed through by the relay).
struct PairEphemeralResponse {
  std::string ephemeral_pub;
  std::optional<std::string> ephemeral_mac;
  bool operator==(const PairEphemeralResponse&) const = default;
};

struct FinalizeRequest {
  std::string device_sign_pub;
  std::string device_id;
  std::string device_label;
  std::string authorized_sig;
};

WireResult<PairStartResponse> parse_pair_start(std::string_view body);
WireResult<PairStatusResponse> parse_pair_status(std::string_view body);
WireResult<PairEphemeralResponse> parse_pair_ephemeral(std::string_view body);

WireResult<PairStartResponse> pair_start(std::string_view relay_url, const keys::DeviceKeys& device,
                                         std::string_view user_id, uint32_t ttl_seconds);
// With `ephemeral_mac` the body carries it as a third member after the key;
// without, the body is the two-member form.
WireResult<Unit> pair_upload_ephemeral(std::string_view relay_url, std::string_view user_id,
                                       std::string_view pair_token, std::string_view ephemeral_pub,
                                       std::optional<std::string_view> ephemeral_mac = std::nullopt);
// The key alone; pair_ephemeral_with_mac also answers the MAC beside it.
WireResult<std::string> pair_ephemeral(std::string_view relay_url, const keys::DeviceKeys& device,
                                       std::string_view user_id, std::string_view pair_token);
WireResult<PairEphemeralResponse> pair_ephemeral_with_mac(std::string_view relay_url, const keys::DeviceKeys& device,
                                                          std::string_view user_id, std::string_view pair_token);
WireResult<Unit> pair_upload_wrapped(std::string_view relay_url, const keys::DeviceKeys& device,
                                     std::string_view user_id, std::string_view pair_token, std::string_view wrapped);
WireResult<Unit> pair_finalize(std::string_view relay_url, const keys::DeviceKeys& device, std::string_view user_id,
                               std::string_view pair_token, const FinalizeRequest& joining);
WireResult<std::string> pair_fetch_wrapped(std::string_view relay_url, std::string_view user_id,
                                           std::string_view pair_token);
WireResult<PairStatusResponse> pair_status(std::string_view relay_url, std::string_view user_id,
                                           std::string_view pair_token);

}  // namespace sync::wire::pair
}  // namespace quorvel
