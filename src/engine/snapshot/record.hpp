// The snapshot record: a copy of the synchronised tables at a known relay
// sequence number, carried as gzip (fixed header, level 6) around compact
// JSON with sorted members. Pure functions of their input; the database is
// never touched here.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"
#include "sync/secret.hpp"

inline namespace quorvel {
namespace sync::snapshot {

inline constexpr uint32_t kVersion = 1;
// Decompression stops with an error once the text would pass this size.
inline constexpr std::size_t kMaxJsonBytes = std::size_t{1} << 30;

struct Snapshot {
  uint32_t v = kVersion;
  int64_t user_seq = 0;
  int64_t taken_at_ms = 0;
  // Table name to row objects (column name to value; BLOBs as {"$b64": ...}).
  std::map<std::string, std::vector<base::json>> tables;
};

// The compact JSON text of the record, members of tables and rows sorted.
std::string to_json_text(const Snapshot& snapshot);

// gzip of the JSON text: header 1F 8B 08 00 00000000 00 FF, deflate level 6.
base::Result<Bytes> encode(const Snapshot& snapshot);

// Refuses what is not one gzip member of a version-1 record with canonical
// base64 in every "$b64" string; the texts name the failing step.
base::Result<Snapshot> decode(ByteView bytes);

// The gzip wrapping alone (exposed for tests and the decoder).
base::Result<Bytes> gzip(std::string_view text);
base::Result<std::string> gunzip(ByteView bytes, std::size_t max_out = kMaxJsonBytes);

}  // namespace sync::snapshot
}  // namespace quorvel
