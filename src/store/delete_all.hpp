// Erasing the journal on this device: every table of writing, pins, trails,
// settings, the operation log, the clock and the attachment index is
// emptied, the pull cursor rewound and the blob folder removed. The sync
// identity, its keys, the database file, its encryption and its key stay.
#pragma once

#include <filesystem>
#include <optional>

#include "base/result.hpp"
#include "store/db.hpp"

namespace commands {

// delete_all_data: holds the database lock from the first statement until
// the blob folder is gone. `data_dir` is the directory that holds
// vurorov.db (none when it cannot be resolved: the folder is left). Refuses
// while the journal is locked or the live connection is a stand-in, since
// the blob folder belongs to the file that is not open.
base::Status delete_all_data(const db::DbRef& db, const std::optional<std::filesystem::path>& data_dir);

// The deletion on a locked connection; a failing statement is skipped.
base::Status delete_all_data_inner(sql::Connection& conn, const std::optional<std::filesystem::path>& blob_dir);

}  // namespace commands
