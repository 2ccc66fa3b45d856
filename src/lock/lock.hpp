// The lock and encryption commands: turn encryption on, check it, lock the
// journal (the encrypted file closes and an empty in-memory database stands
// in), unlock it, change the passphrase, turn encryption off. The dispatcher
// binds them; each answers one error string on failure.
//
// The converting commands hold the database lock for the whole conversion,
// so nothing else sees the placeholder that stands in meanwhile. The stored
// passphrase is written or deleted only after that lock is released.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "base/result.hpp"
#include "op_log/op_log.hpp"
#include "store/db.hpp"

namespace commands {

inline constexpr int kMinPassphraseChars = 8;

// Path of the connection's main database file; "" when it is in memory.
base::Result<std::string> main_db_path(sql::Connection& conn);

// Number of Unicode scalar values in UTF-8 text.
size_t scalar_count(const std::string& text);

// Closes the live file (an empty in-memory connection takes its place), runs
// `step` on the file and reopens it in WAL mode with `key_on_success` or
// `key_on_failure` by the step's outcome (none opens it plain). Answers the
// step's result, or the reopen's failure, in which case the placeholder stays.
// A failed WAL switch answers "failed to reopen the db: {}" when
// `wal_error_is_reopen_error`, else the database's message.
base::Status convert_live_file(db::Db::Guard& guard, const std::string& path, const std::function<base::Status()>& step,
                               const std::optional<std::string>& key_on_success,
                               const std::optional<std::string>& key_on_failure, bool wal_error_is_reopen_error);

// setup_encryption {passphrase}: encrypts the plain live file, records the
// account lock, keeps the passphrase for the next launch.
base::Status setup_encryption(const db::DbRef& db, op_log::OpLogEngine& engine, const std::string& passphrase);

// keyring_outcome: how this launch's last hand-over of the passphrase to the
// system keyring ended: "none", "pending", "kept" or "not kept".
std::string keyring_outcome();

// check_encryption_status: whether the live (or the locked) file is encrypted.
base::Result<bool> check_encryption_status(const db::DbRef& db);

// lock: closes an encrypted live file; a plain journal stays open.
base::Status lock(const db::DbRef& db);

// unlock {passphrase}: opens the locked (or the live) file with the
// passphrase; false when it does not open or nothing is locked. The clock
// takes the larger of its value and the file's; after a locked launch the
// one-time full-text rebuild runs on the real file, the passphrase is kept
// for the next launch (unless the credential store already declined it) and `start_sync_worker` runs with no lock held (it
// starts the worker when none runs; its failure is logged, never answered).
base::Result<bool> unlock(const db::DbRef& db, op_log::OpLogEngine& engine, const std::string& passphrase,
                          const std::function<base::Status()>& start_sync_worker = {});

// change_passphrase {current, next}: re-keys the live file.
base::Status change_passphrase(const db::DbRef& db, op_log::OpLogEngine& engine, const std::string& current,
                               const std::string& next);

// remove_encryption {current}: decrypts the live file and forgets the key.
base::Status remove_encryption(const db::DbRef& db, op_log::OpLogEngine& engine, const std::string& current);

}  // namespace commands
