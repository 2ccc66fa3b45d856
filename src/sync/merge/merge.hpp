// The merge of one operation another device recorded into this device's
// tables: last-writer-wins by clock stamp per row (per field for pages),
// Yjs documents folded without a gate. The caller holds the database lock
// and has already stored the op as a received row of op_log.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "store/sqlite.hpp"
#include "sync/outcome.hpp"

inline namespace quorvel {
namespace sync::merge {

enum class MergeOutcome { Applied, UnknownKind, UnknownSubOp, Malformed, NotApplied };

// A database failure during the merge; its statements are rolled back.
struct MergeError {
  std::string message;
  std::string display() const { return "merge db error: " + message; }
};

using MergeResult = Outcome<MergeOutcome, MergeError>;

MergeResult apply(sql::Connection& conn, std::string_view kind, std::span<const uint8_t> payload);

// The same, for a caller that has already read `payload` as `parsed`.
MergeResult apply(sql::Connection& conn, std::string_view kind, std::span<const uint8_t> payload,
                  const base::json& parsed);

}  // namespace sync::merge
}  // namespace quorvel
