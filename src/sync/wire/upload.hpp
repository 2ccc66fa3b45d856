// Op upload: announcing a batch of sealed ops by their metadata and sending
// one op's sealed bytes. Signed, blocking, on the caller's thread; called by
// the sync engine's upload pass and snapshot publishing.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "sync/keys.hpp"
#include "sync/secret.hpp"
#include "sync/wire/wire.hpp"

inline namespace quorvel {
namespace sync::wire::upload {

struct OpMetadata {
  std::string blob_hash;
  uint64_t blob_size = 0;
  std::string doc_id_ct;
  std::string op_kind;
  int32_t stream_id = 0;
  int64_t epoch = 0;
};

struct OpAck {
  std::string blob_hash;
  int64_t user_seq = 0;
  bool operator==(const OpAck&) const = default;
};

struct PostOpsResponse {
  std::vector<std::string> need_upload;
  std::vector<OpAck> ack;
  bool operator==(const PostOpsResponse&) const = default;
};

// The compact body {"ops":[...]} with each record's keys in declaration order.
std::string post_ops_body(const std::vector<OpMetadata>& ops);
WireResult<PostOpsResponse> parse_post_ops_response(std::string_view body);
WireResult<int64_t> parse_put_blob_response(std::string_view body);

WireResult<PostOpsResponse> post_ops(std::string_view relay_url, const keys::DeviceKeys& device,
                                     std::string_view user_id, const std::vector<OpMetadata>& ops);

// Sends `sealed` unchanged under `blob_hash`; answers the relay's user_seq.
WireResult<int64_t> put_blob(std::string_view relay_url, const keys::DeviceKeys& device, std::string_view user_id,
                             std::string_view blob_hash, Bytes sealed);

}  // namespace sync::wire::upload
}  // namespace quorvel
