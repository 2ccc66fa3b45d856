// Sync configuration read from the journal database: numeric settings and
// the current key epoch. Callers hold the database lock on the connection.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "base/result.hpp"
#include "store/sqlite.hpp"

// Inside the inline namespace quorvel so that `sync::` does not collide
// with POSIX ::sync().
inline namespace quorvel {
namespace sync::config {

// The settings value of `key` as a signed 64-bit decimal ("+"/"-" and digits
// only). None when there is no row, the read fails or the text is not such a
// number; never an error.
std::optional<int64_t> get_setting_i64(sql::Connection& conn, std::string_view key);

// current_epoch of sync_state row 1, creating the row with its defaults
// first when it is missing.
base::Result<int64_t> get_current_epoch(sql::Connection& conn);

}  // namespace sync::config
}  // namespace quorvel
