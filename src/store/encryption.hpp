// File-level operations on the SQLCipher database: opening with or without a
// passphrase (each proved by a probe query), telling whether a file is
// encrypted, and converting a file (encrypt, re-key, decrypt) through a
// staging copy that one rename puts over it once it is verified. They open
// connections of their own, never touch the shared Db and take no lock:
// callers that convert the live file close it first and hold the database
// lock throughout.
//
// Keys reach SQLCipher only through sqlite3_key_v2 and bound ATTACH
// parameters, never through SQL text. SQLCipher 4 defaults throughout.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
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

// Whether an open's error says the key does not fit the file (a wrong
// passphrase, or a key given to a plain file or none to an encrypted one),
// rather than that the file or its directory could not be used at all.
bool is_wrong_key_error(const std::string& error);

// The text of an open that failed for another reason than the key: the
// database's message, and what is wrong with the directory when it cannot
// be written (SQLite needs to create the -wal and -shm files there).
std::string open_failure_text(const std::filesystem::path& db_path, const std::string& error);

// True when the file exists and is not a readable plain SQLite database
// (a damaged file counts as encrypted). Never creates the file.
bool check_db_encrypted(const std::filesystem::path& path);

// Keeps the cipher library set up until the process is gone. Its own exit
// handler frees it, and a background thread still reading the encrypted
// journal then crashes the exit. Called first in main, before any use.
void keep_ciphers_through_exit();

// The file steps of a conversion. Tests substitute failures and kills.
class ConversionFiles {
 public:
  virtual ~ConversionFiles() = default;
  // Called as a conversion passes a named point: "exported" (the staging
  // copy is complete), "prepared" (it took its rows) and "verified" (it is
  // on disk and opens with its new key).
  virtual void reached(std::string_view point);
  // Renames, replacing `to` when it exists.
  virtual std::error_code rename(const std::filesystem::path& from, const std::filesystem::path& to);
  // Renames only when nothing is at `to` (EEXIST otherwise).
  virtual std::error_code rename_noreplace(const std::filesystem::path& from, const std::filesystem::path& to);
  // Best effort; failures are ignored.
  virtual void remove(const std::filesystem::path& path);
  // Flushes a file or a folder (its names) to the disk.
  virtual std::error_code sync(const std::filesystem::path& path);
};

// The file steps conversions use when none is given: the real ones, or the
// ones a test put in place with set_files_for_tests (nullptr puts the real
// ones back).
ConversionFiles& real_files();
void set_files_for_tests(ConversionFiles* files);

// Writes rows into the converted copy before it replaces the journal, so
// that the file and what it says of itself change together. It runs on the
// staging file opened with its new key, with secure_delete on.
using PrepareStaged = std::function<base::Status(sql::Connection&)>;

// Companions of the database file: P with its extension replaced.
std::filesystem::path staging_encrypted_path(const std::filesystem::path& db_path);  // vurorov.db.encrypted
std::filesystem::path staging_rekeyed_path(const std::filesystem::path& db_path);    // vurorov.db.rekeyed
std::filesystem::path backup_path(const std::filesystem::path& db_path);             // vurorov.db.bak

// Encrypts the plain file at path with the passphrase. The copy is written
// to a 0600 staging file beside it, synced with its folder and opened with
// the passphrase; then the journal's write-ahead log is folded in and
// removed, and one rename puts the copy over the journal. The journal is in
// place at every moment, and no plaintext copy of it is made. On any failure
// the journal stays as it was (plain, in rollback-journal mode once its log
// was folded in) and the copy is removed. A backup an older build left beside
// the file is not touched.
base::Status migrate_to_encrypted(const std::filesystem::path& path, const std::string& passphrase,
                                  ConversionFiles& files = real_files(), const PrepareStaged& prepare = {});

// Re-keys the encrypted file from `current` to `next`; no `next` decrypts.
// Steps and failure guarantees as for migrate_to_encrypted; a decrypting copy
// is plaintext, so until its rename it is a plain copy beside the encrypted
// journal (remove_unfinished_copies removes one that a kill left).
base::Status rekey_file(const std::filesystem::path& path, const std::string& current,
                        const std::optional<std::string>& next, ConversionFiles& files = real_files(),
                        const PrepareStaged& prepare = {});

// Before the database is opened: when the file is missing and its backup is
// beside it, a conversion of an older build was cut short between its two
// renames; moves the backup back. Answers whether it did.
bool restore_interrupted_conversion(const std::filesystem::path& db_path);

// Before the database is opened, with the journal in place: removes the
// staging copies of a conversion that did not finish. They are never the
// only copy (the journal is replaced only by renaming a finished one over
// it), and a decrypting one is plaintext beside a journal still encrypted,
// which must not wait for the key to go.
void remove_unfinished_copies(const std::filesystem::path& db_path);

// Once the journal at db_path has opened (so it is the good copy): removes
// what an interrupted conversion left beside it. Staging copies always go;
// a backup (also one moved aside as "vurorov.db.bak-<ms>") goes when it is
// plaintext beside an encrypted journal or not newer than the journal.
// Its removals, as remove_unfinished_copies' do, reach the disk (the folder
// is synced) before it answers, so a power cut cannot bring a plaintext
// copy back.
void remove_conversion_leftovers(const std::filesystem::path& db_path, bool journal_encrypted);

// Rewrites the open database without its free space (VACUUM) and empties
// its write-ahead log, so text deleted or replaced before (a passphrase, the
// writing of a deleted journal) no longer sits in unused pages.
base::Status compact_free_space(sql::Connection& conn);

// Removes every staging copy and backup of the journal, whatever they hold.
// Answers the first failure's text; the rest are still tried.
base::Status remove_all_conversion_files(const std::filesystem::path& db_path);

}  // namespace crypto
