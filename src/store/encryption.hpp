// File-level operations on the SQLCipher database: opening with or without a
// passphrase, each proved by a probe query. They open connections of their
// own and never touch the shared Db.
#pragma once

#include <filesystem>
#include <string>

#include "store/sqlite.hpp"

namespace crypto {

// Opens the file with the passphrase as its key and probes it. A wrong key
// fails the probe with the database's "file is not a database".
base::Result<sql::Connection> open_encrypted(const std::filesystem::path& path, const std::string& passphrase);

// Opens the file without a key and probes it.
base::Result<sql::Connection> open_unencrypted(const std::filesystem::path& path);

// Sets the key of an open connection; the key never goes into SQL text.
base::Status apply_key(sql::Connection& conn, const std::string& passphrase);

}  // namespace crypto
