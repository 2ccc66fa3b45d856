// The account's storage quota on the relay. Signed, blocking, on the
// caller's thread (the quota command).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "sync/keys.hpp"
#include "sync/wire/wire.hpp"

inline namespace quorvel {
namespace sync::wire::quota {

struct QuotaResponse {
  int64_t used = 0;
  std::optional<int64_t> cap;
  std::string tier;
  bool operator==(const QuotaResponse&) const = default;
};

// An undecodable body is Transport "decode quota: {}".
WireResult<QuotaResponse> parse_quota_response(std::string_view body);
WireResult<QuotaResponse> get_quota(std::string_view relay_url, const keys::DeviceKeys& device,
                                    std::string_view user_id);

}  // namespace sync::wire::quota
}  // namespace quorvel
