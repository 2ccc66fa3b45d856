// Op pull: one page of op records after a relay sequence number, and one
// op's sealed bytes. Signed, blocking, on the caller's thread (the pull pass
// and its prefetch threads, snapshot bootstrap, the history probe).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sync/keys.hpp"
#include "sync/secret.hpp"
#include "sync/wire/wire.hpp"

inline namespace quorvel {
namespace sync::wire::pull {

struct RemoteOp {
  int64_t user_seq = 0;
  std::string blob_hash;
  int64_t blob_size = 0;
  std::string doc_id_ct;
  std::string op_kind;
  int32_t stream_id = 0;
  std::string device_id;  // a hyphenated UUID
  int64_t created_at = 0;
  int64_t epoch = 0;
  bool operator==(const RemoteOp&) const = default;
};

struct GetOpsResponse {
  std::vector<RemoteOp> ops;
  bool has_more = false;
  bool operator==(const GetOpsResponse&) const = default;
};

// "since=N[&limit=N][&stream=N]".
std::string ops_query(int64_t since, std::optional<int64_t> limit, std::optional<int32_t> stream);
WireResult<GetOpsResponse> parse_get_ops_response(std::string_view body);

WireResult<GetOpsResponse> get_ops(std::string_view relay_url, const keys::DeviceKeys& device,
                                   std::string_view user_id, int64_t since, std::optional<int64_t> limit,
                                   std::optional<int32_t> stream);

// The body bytes exactly as received (up to 256 MiB).
WireResult<Bytes> get_blob(std::string_view relay_url, const keys::DeviceKeys& device, std::string_view user_id,
                           std::string_view blob_hash);

}  // namespace sync::wire::pull
}  // namespace quorvel
