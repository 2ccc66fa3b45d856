// The account's device list on the relay: listing, revoking, publishing a
// device's key-exchange key, and the backfill that makes sure the relay
// holds this device's current key. Signed, blocking, on the caller's thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sync/keys.hpp"
#include "sync/wire/wire.hpp"

inline namespace quorvel {
namespace sync::wire::devices {

struct DeviceInfo {
  std::string id;  // a hyphenated UUID, as the relay gives it
  std::optional<std::string> label;
  int64_t created_at = 0;
  std::optional<int64_t> revoked_at;
  std::optional<std::string> device_kex_pub;
  std::string device_sign_pub;
  bool operator==(const DeviceInfo&) const = default;
};

// An undecodable body is Transport "decode list_devices: {}".
WireResult<std::vector<DeviceInfo>> parse_list_devices_response(std::string_view body);

WireResult<std::vector<DeviceInfo>> list_devices(std::string_view relay_url, const keys::DeviceKeys& device,
                                                 std::string_view user_id);
WireResult<Unit> revoke_device(std::string_view relay_url, const keys::DeviceKeys& device, std::string_view user_id,
                               std::string_view target_device_id);
WireResult<Unit> put_device_kex(std::string_view relay_url, const keys::DeviceKeys& device, std::string_view user_id,
                                std::string_view device_id, std::string_view kex_pub_b64);

// Publishes this device's key-exchange key when the relay's entry for it
// has none or a different one; true when it published.
WireResult<bool> backfill_device_kex_if_needed(std::string_view relay_url, const keys::DeviceKeys& device,
                                               std::string_view user_id);

}  // namespace sync::wire::devices
}  // namespace quorvel
