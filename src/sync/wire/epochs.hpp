// Epoch secrets on the relay: publishing an epoch with its wrapped copies
// and attestations, fetching the copies wrapped for this device or for the
// recovery key, and publishing the recovery key. Signed, blocking, on the
// caller's thread (key rotation, adoption, phrase recovery, the sync tick).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sync/keys.hpp"
#include "sync/secret.hpp"
#include "sync/wire/wire.hpp"

inline namespace quorvel {
namespace sync::wire::epochs {

using WrappedRows = std::vector<std::pair<int64_t, Bytes>>;

struct EpochKeys {
  int64_t current_epoch = 0;
  WrappedRows rows;
  std::optional<std::string> recovery_kex_pub;
  bool operator==(const EpochKeys&) const = default;
};

std::string post_epochs_body(int64_t epoch, const std::vector<std::pair<std::string, Bytes>>& wrapped_keys,
                             const std::vector<std::pair<std::string, Bytes>>& attestations);
WireResult<int64_t> parse_post_epochs_response(std::string_view body);
WireResult<EpochKeys> parse_epoch_keys_response(std::string_view body);
WireResult<WrappedRows> parse_recovery_keys_response(std::string_view body);

WireResult<int64_t> post_epochs(std::string_view relay_url, const keys::DeviceKeys& device, std::string_view user_id,
                                int64_t epoch, std::vector<std::pair<std::string, Bytes>> wrapped_keys,
                                std::vector<std::pair<std::string, Bytes>> attestations);
WireResult<EpochKeys> get_epoch_keys(std::string_view relay_url, const keys::DeviceKeys& device,
                                     std::string_view user_id);
WireResult<Unit> put_recovery_key(std::string_view relay_url, const keys::DeviceKeys& device,
                                  std::string_view user_id, std::string_view recovery_kex_pub);
WireResult<WrappedRows> get_recovery_keys(std::string_view relay_url, const keys::DeviceKeys& device,
                                          std::string_view user_id);

}  // namespace sync::wire::epochs
}  // namespace quorvel
