// Capture and apply of snapshots over the caller's locked connection.
// Capture copies the synchronised tables; apply writes a snapshot into a
// device that holds nothing but blank placeholder pages, in one transaction,
// inserting only missing rows, and moves the pull cursor to the snapshot's
// number. Neither takes a lock or talks to the relay.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "store/sqlite.hpp"
#include "engine/snapshot/record.hpp"

inline namespace quorvel {
namespace sync::snapshot {

inline constexpr const char* kRefusedText =
    "snapshot refused: this device already holds writing; ops merge, snapshots do not";

// Tables in the order both directions handle them. The first four are always
// written; attachments leave out their device-local columns; field_stamps
// is carried when this schema has it. Readers skip tables they do not know.
const std::vector<std::string>& carried_tables();

// Columns of attachments that describe this device's copy only.
bool is_local_attachment_column(std::string_view column);

// The settings keys that belong to one device.
bool is_device_local_key(std::string_view key);

// The local column names of `table` in column order (none when the table is
// missing).
base::Result<std::vector<std::string>> columns_of(sql::Connection& conn, std::string_view table);

// Reads the carried tables into a record standing for `user_seq`.
base::Result<Snapshot> capture(sql::Connection& conn, int64_t user_seq);

// Answers the number of rows inserted. Also rebuilds the full-text and
// reference rows of the inserted pages, and raises the persisted clock to
// the largest plausible stamp it brought, inside the same transaction.
base::Result<uint64_t> apply(sql::Connection& conn, const Snapshot& snapshot);

}  // namespace sync::snapshot
}  // namespace quorvel
