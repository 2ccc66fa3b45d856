// How the command-line programs find and open the journal: the default path,
// and the opening of an encrypted file with one passphrase, asked on the
// terminal or read from standard input. quorvel-cli and logwarden both open
// through unlock_journal. Only quorvel-cli's `seed` may create a missing
// journal; every other command answers "no database at {path}" instead.
#pragma once

#include <filesystem>
#include <string>

#include "base/result.hpp"
#include "store/sqlite.hpp"

namespace qcli {

inline constexpr const char* kAppIdentifier = "app.quorvel.Quorvel";
inline constexpr const char* kPrompt = "database is encrypted. passphrase: ";
inline constexpr const char* kNotAJournal = "not a quorvel journal";

// The desktop program's own journal: $XDG_DATA_HOME, else ~/.local/share,
// then app.quorvel.Quorvel/vurorov.db (only absolute variables count, as in
// the desktop program); with neither, ./app.quorvel.Quorvel/vurorov.db.
std::filesystem::path default_db_path();

// "no database at {path}"
std::string no_database_at(const std::filesystem::path& path);

// Where the passphrase of an encrypted journal comes from.
enum class Passphrase {
  Prompt,  // kPrompt on stderr, then one line of stdin (not echoed at a terminal)
  Stdin,   // one line of stdin and no prompt: --passphrase-stdin, for scripts
};

// An open journal; `encrypted` when it opened with a passphrase.
struct Journal {
  sql::Connection conn;
  bool encrypted = false;
};

// Proves `plain` (the file at `path` opened without a key) with a probe.
// When the probe fails, a file that cannot be a SQLCipher journal answers
// kNotAJournal (and a damaged plain SQLite file "failed to open database:
// {e}") without asking; otherwise one passphrase is read as `how` says and
// tried trimmed, then as typed, each on a fresh connection. Keys go only
// through sqlite3_key_v2; the passphrase is wiped once tried. Errors:
// "failed to read passphrase: {e}", "failed to set encryption key: {e}",
// "wrong passphrase or corrupt database: {e}".
base::Result<Journal> unlock_journal(sql::Connection plain, const std::filesystem::path& path, Passphrase how);

enum class Missing { Refuse, Create };

// quorvel-cli's open: read-write, never creating the file (with
// Missing::Create a missing file is first made with its folders 0700 and the
// file 0600, plain, with the full schema), then unlock_journal. Busy wait
// 5000 ms.
base::Result<Journal> open_database(const std::filesystem::path& path, Missing missing, Passphrase how);

}  // namespace qcli
