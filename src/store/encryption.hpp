// File-level operations on the SQLCipher database: opening with or without a
// passphrase (each proved by a probe query), telling whether a file is
// encrypted, and converting a file (encrypt, re-key, decrypt) through a
// staging copy and a verified swap. They open connections of their own, never
// touch the shared Db and take no lock: callers that convert the live file
// close it first and hold the database lock throughout.
//
// Keys reach SQLCipher only through sqlite3_key_v2 and bound ATTACH
// parameters, never through SQL text. SQLCipher 4 defaults throughout.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include "store/sqlite.hpp"

namespace crypto {

inline constexpr const char* kNulInPassphrase = "passphrase must not contain U+0000";

// Opens the file with the passphrase as its key and probes it. A wrong key
// fails the probe with the database's "file is not a database".
base::Result<sql::Connection> open_encrypted(const std::filesystem::path& path, const std::string& passphrase);

// Opens the file without a key and probes it.
base::Result<sql::Connection> open_unencrypted(const std::filesystem::path& path);

// Sets the key of an open connection; the key never goes into SQL text.
base::Status apply_key(sql::Connection& conn, const std::string& passphrase);

// True when the file exists and is not a readable plain SQLite database
// (a damaged file counts as encrypted). Never creates the file.
bool check_db_encrypted(const std::filesystem::path& path);

// The file steps of a conversion. Tests substitute failures and kills.
class ConversionFiles {
 public:
  virtual ~ConversionFiles() = default;
  // Renames, replacing `to` when it exists.
  virtual std::error_code rename(const std::filesystem::path& from, const std::filesystem::path& to);
  // Renames only when nothing is at `to` (EEXIST otherwise).
  virtual std::error_code rename_noreplace(const std::filesystem::path& from, const std::filesystem::path& to);
  // Best effort; failures are ignored.
  virtual void remove(const std::filesystem::path& path);
};

ConversionFiles& real_files();

// Companions of the database file: P with its extension replaced.
std::filesystem::path staging_encrypted_path(const std::filesystem::path& db_path);  // vurorov.db.encrypted
std::filesystem::path staging_rekeyed_path(const std::filesystem::path& db_path);    // vurorov.db.rekeyed
std::filesystem::path backup_path(const std::filesystem::path& db_path);             // vurorov.db.bak

// Encrypts the plain file at path with the passphrase. On any failure the
// source stays at path, readable as before. A backup left beside the file by
// an earlier conversion is never replaced or deleted: it is moved aside to
// "vurorov.db.bak-<ms>" first.
base::Status migrate_to_encrypted(const std::filesystem::path& path, const std::string& passphrase,
                                  ConversionFiles& files = real_files());

// Re-keys the encrypted file from `current` to `next`; no `next` decrypts.
// Failure guarantees as for migrate_to_encrypted.
base::Status rekey_file(const std::filesystem::path& path, const std::string& current,
                        const std::optional<std::string>& next, ConversionFiles& files = real_files());

// Before the database is opened: when the file is missing and its backup is
// beside it, a conversion was cut short between its two renames; moves the
// backup back. Answers whether it did.
bool restore_interrupted_conversion(const std::filesystem::path& db_path);

}  // namespace crypto
