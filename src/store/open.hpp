// Opening the journal's database file: encrypted or plain, write-ahead log,
// migrations on every open. Also the stand-by in-memory database used when
// the real file cannot be opened. Callers: the start-up step, unlock, the
// command-line companion.
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "store/db.hpp"

namespace db {

inline constexpr const char* kDbFileName = "vurorov.db";
// Prefix the start-up step matches to ask for a passphrase; never change it.
inline constexpr std::string_view kNeedsPassphrase = "database appears to be encrypted — passphrase required";

// Opens (creating when missing) data_dir/vurorov.db and migrates it.
base::Result<DbRef> init_db(const std::filesystem::path& data_dir,
                            const std::optional<std::string>& passphrase);

// Creates a new plain database at exactly `path` (which must not exist yet):
// the file is made with mode 0600 before SQLite writes to it, then set to
// WAL and given every migration. The handle is closed again. Never follows
// an existing file: a path that exists fails with "failed to create
// database: ...". The path is a plain file name, never a URI.
base::Status create_database(const std::filesystem::path& path);

// An empty in-memory database with the full schema.
base::Result<DbRef> init_placeholder();

// True when the file starts with the plain SQLite header.
bool looks_plaintext(const std::filesystem::path& path);

// Runs every migration, then the shared_objects rebuild when still needed.
base::Status run_migrations(sql::Connection& conn);

// The runner over a given list (tests inject failing lists). Each migration
// runs in its own transaction: one that fails with an error other than the
// two ignored ones is rolled back whole, leaving the previous complete state.
base::Status run_migration_list(sql::Connection& conn, std::span<const std::string_view> migrations);

}  // namespace db
