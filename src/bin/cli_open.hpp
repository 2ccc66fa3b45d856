// How quorvel-cli finds and opens the journal: the default path, and
// open_database, which asks on the terminal for the passphrase of an
// encrypted file. Only `seed` may create a missing journal; every other
// command answers "no database at {path}" instead.
#pragma once

#include <filesystem>
#include <string>

#include "base/result.hpp"
#include "store/sqlite.hpp"

namespace qcli {

inline constexpr const char* kAppIdentifier = "app.quorvel.Quorvel";
inline constexpr const char* kPrompt = "database is encrypted. passphrase: ";

// The desktop program's own journal: $XDG_DATA_HOME, else ~/.local/share,
// then app.quorvel.Quorvel/vurorov.db (only absolute variables count, as in
// the desktop program); with neither, ./app.quorvel.Quorvel/vurorov.db.
std::filesystem::path default_db_path();

// "no database at {path}"
std::string no_database_at(const std::filesystem::path& path);

enum class Missing { Refuse, Create };

// Opens the file read-write, never creating it (with Missing::Create a missing
// file is first made with its folders 0700 and the file 0600, plain, with
// the full schema). A file that fails the probe gets one prompt on stderr;
// the answer is tried trimmed, then as typed. Busy wait 5000 ms.
base::Result<sql::Connection> open_database(const std::filesystem::path& path, Missing missing);

// Read-write without creating and without a key: the backup's open.
base::Result<sql::Connection> open_existing(const std::filesystem::path& path);

}  // namespace qcli
