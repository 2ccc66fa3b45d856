#include "lock/lock.hpp"

#include "base/log.hpp"
#include "base/failure_code.hpp"
#include "lock/account_lock.hpp"
#include "store/encryption.hpp"
#include "store/keystore.hpp"
#include "store/lock_state.hpp"
#include "store/open.hpp"
#include "store/search.hpp"

namespace commands {
namespace {

auto logger() { return base::log::get("quorvel_lib::commands"); }

constexpr const char* kUnlockFirst = "unlock the app first";
constexpr const char* kNotCurrent = "that is not the current passphrase";

base::Status check_new_passphrase(const std::string& passphrase, const char* too_short_prefix) {
  if (scalar_count(passphrase) < kMinPassphraseChars)
    return base::Err{std::string(too_short_prefix) + std::to_string(kMinPassphraseChars) + " characters"};
  if (passphrase.find('\0') != std::string::npos) return base::Err{crypto::kNulInPassphrase};
  return {};
}

// The launch ran its one-time rebuild against the placeholder; run it on the
// real file now.
void rebuild_search_index(sql::Connection& conn) {
  auto rebuilt = search::reindex_once(conn);
  if (!rebuilt.ok())
    logger()->warn("fts reindex failed: {}", rebuilt.error());
  else if (*rebuilt)
    logger()->info("fts reindex: rewrote {} page(s)", **rebuilt);
}

base::Result<sql::Connection> open_file(const std::string& path, const std::optional<std::string>& key) {
  return key ? crypto::open_encrypted(path, *key) : crypto::open_unencrypted(path);
}

// Re-keys the live file from `current` to `next` (none decrypts); `prepare`
// writes into the new copy before it replaces the file.
base::Status rekey_inner(const db::DbRef& db, const std::string& current, const std::optional<std::string>& next,
                         const crypto::PrepareStaged& prepare) {
  QV_ASSIGN(db::Db::Guard guard, db->lock());
  QV_ASSIGN(std::string path, main_db_path(guard.conn()));
  if (path.empty()) return base::Err{kUnlockFirst, base::code::kLocked};
  if (!crypto::open_encrypted(path, current).ok()) return base::Err{kNotCurrent, base::code::kWrongPassphrase};
  return convert_live_file(
      guard, path, [&] { return crypto::rekey_file(path, current, next, crypto::real_files(), prepare); }, next,
      current, false);
}

// True when the file is open with the passphrase and in place.
base::Result<bool> unlock_inner(const db::DbRef& db, op_log::OpLogEngine& engine, const std::string& passphrase,
                                bool locked_launch) {
  std::string path;
  {
    QV_ASSIGN(db::Db::Guard guard, db->lock());
    QV_ASSIGN(path, main_db_path(guard.conn()));
  }
  if (path.empty()) {
    auto locked = LOCKED_DB_PATH.get();
    if (!locked) return false;
    path = locked->string();
  }
  auto opened = crypto::open_encrypted(path, passphrase);
  if (!opened.ok()) {
    // Only a key that does not fit means "wrong passphrase"; a file or
    // directory that cannot be used would fail any passphrase.
    if (crypto::is_wrong_key_error(opened.error())) return false;
    return base::Err{crypto::open_failure_text(path, opened.error())};
  }
  sql::Connection conn = std::move(opened).value();
  QV_TRY(conn.exec("PRAGMA journal_mode=WAL;"));
  QV_TRY(db::run_migrations(conn));

  QV_ASSIGN(db::Db::Guard guard, db->lock());
  (void)guard.replace(std::move(conn));
  // The file opened, so it is the good copy: what a cut-short conversion
  // left beside it goes (under the lock, so no conversion of ours runs).
  crypto::remove_conversion_leftovers(path, true);
  // The clock may have been loaded from the placeholder: it must never issue
  // a value at or below one the real file already holds.
  if (auto st = engine.clock().absorb_stored(guard.conn()); !st.ok())
    logger()->warn("unlock: could not read the stored clock: {}", st.error());
  if (locked_launch) rebuild_search_index(guard.conn());
  account_lock::remember_opened_with(passphrase);
  LOCKED_DB_PATH.clear();
  STARTUP_FAILURE.clear();
  return true;
}

}  // namespace

base::Result<std::string> main_db_path(sql::Connection& conn) {
  return conn.query_row("PRAGMA database_list", [](const sql::Row& r) { return r.text(2); });
}

size_t scalar_count(const std::string& text) {
  size_t n = 0;
  for (unsigned char c : text)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

base::Status convert_live_file(db::Db::Guard& guard, const std::string& path, const std::function<base::Status()>& step,
                               const std::optional<std::string>& key_on_success,
                               const std::optional<std::string>& key_on_failure, bool wal_error_is_reopen_error) {
  QV_ASSIGN(sql::Connection placeholder, sql::Connection::open(":memory:"));
  // It stays in place when the reopen fails; a write must fail, not vanish.
  QV_TRY(placeholder.exec("PRAGMA query_only = ON;"));
  (void)guard.replace(std::move(placeholder));  // the file connection closes here

  base::Status result = step();
  auto reopened = open_file(path, result.ok() ? key_on_success : key_on_failure);
  if (!reopened.ok()) return base::Err{"failed to reopen the db: " + reopened.error()};
  if (auto st = reopened->exec("PRAGMA journal_mode=WAL;"); !st.ok()) {
    if (wal_error_is_reopen_error) return base::Err{"failed to reopen the db: " + st.error()};
    return st;
  }
  (void)guard.replace(std::move(reopened).value());
  return result;
}

base::Status setup_encryption(const db::DbRef& db, op_log::OpLogEngine& engine, const std::string& passphrase) {
  QV_TRY(check_new_passphrase(passphrase, "the passphrase needs at least "));
  {
    QV_ASSIGN(db::Db::Guard guard, db->lock());
    QV_ASSIGN(std::string path, main_db_path(guard.conn()));
    if (path.empty()) return base::Err{kUnlockFirst, base::code::kLocked};
    if (crypto::check_db_encrypted(path)) return base::Err{"the lock is already on"};
    // The flag and the account-lock row go into the encrypted copy before it
    // replaces the file: a kill leaves either the plain file as it was or
    // the encrypted one saying it is on.
    auto prepare = [&](sql::Connection& staged) -> base::Status {
      QV_TRY(account_lock::set_flag(staged, true));
      return account_lock::write_row(staged, &engine, account_lock::LockRow::on(passphrase));
    };
    QV_TRY(convert_live_file(
        guard, path, [&] { return crypto::migrate_to_encrypted(path, passphrase, crypto::real_files(), prepare); },
        passphrase, std::nullopt, false));
    account_lock::remember_opened_with(passphrase);
  }
  if (auto st = crypto::store_key(passphrase); !st.ok())
    return base::Err{"encryption succeeded but failed to store key in keyring: " + st.error(), base::code::kKeyNotKept};
  return {};
}

std::string keyring_outcome() {
  switch (crypto::last_store_outcome()) {
    case crypto::StoreOutcome::Pending:
      return "pending";
    case crypto::StoreOutcome::Kept:
      return "kept";
    case crypto::StoreOutcome::NotKept:
      return "not kept";
    case crypto::StoreOutcome::None:
      break;
  }
  return "none";
}

base::Result<bool> check_encryption_status(const db::DbRef& db) {
  std::string path;
  {
    QV_ASSIGN(db::Db::Guard guard, db->lock());
    QV_ASSIGN(path, main_db_path(guard.conn()));
  }
  if (path.empty()) {
    auto locked = LOCKED_DB_PATH.get();
    if (!locked) return false;
    path = locked->string();
  }
  return crypto::check_db_encrypted(path);
}

base::Status lock(const db::DbRef& db) {
  QV_ASSIGN(db::Db::Guard guard, db->lock());
  QV_ASSIGN(std::string path, main_db_path(guard.conn()));
  if (path.empty() || !crypto::check_db_encrypted(path)) return {};
  LOCKED_DB_PATH.set(path);
  QV_ASSIGN(sql::Connection placeholder, sql::Connection::open(":memory:"));
  // A writer the table does not refuse fails here instead of writing nowhere.
  QV_TRY(placeholder.exec("PRAGMA query_only = ON;"));
  (void)guard.replace(std::move(placeholder));
  return {};
}

base::Result<bool> unlock(const db::DbRef& db, op_log::OpLogEngine& engine, const std::string& passphrase,
                          const std::function<base::Status()>& start_sync_worker) {
  const bool locked_launch = STARTUP_FAILURE.get().has_value();
  QV_ASSIGN(bool opened, unlock_inner(db, engine, passphrase, locked_launch));
  if (!opened || !locked_launch) return opened;

  // The set-up asked the store once; a store that did not keep the key then
  // is not asked again at every unlock (the desktop would prompt each time).
  if (crypto::store_declined())
    logger()->info("unlock: the system keyring did not keep the key; each launch asks for the passphrase");
  else if (auto st = crypto::store_key(passphrase); !st.ok())
    logger()->warn("unlock: could not save the key that opened the file: {}", st.error());
  if (start_sync_worker) {
    if (auto st = start_sync_worker(); !st.ok()) logger()->warn("unlock: sync worker spawn failed: {}", st.error());
  }
  return true;
}

base::Status change_passphrase(const db::DbRef& db, op_log::OpLogEngine& engine, const std::string& current,
                               const std::string& next) {
  QV_TRY(check_new_passphrase(next, "the new passphrase needs at least "));
  // The row travels inside the re-keyed copy, as in setup_encryption.
  QV_TRY(rekey_inner(db, current, next, [&](sql::Connection& staged) {
    return account_lock::write_row(staged, &engine, account_lock::LockRow::on(next));
  }));
  account_lock::remember_opened_with(next);
  if (auto st = crypto::store_key(next); !st.ok())
    return base::Err{"the passphrase changed, but it could not be kept for the next launch, which will ask for it: " +
                     st.error()};
  return {};
}

base::Status remove_encryption(const db::DbRef& db, op_log::OpLogEngine& engine, const std::string& current) {
  // The plain copy says it is off and forgets the old passphrase before it
  // replaces the encrypted file; secure_delete zeroes what the scrub replaced.
  QV_TRY(rekey_inner(db, current, std::nullopt, [&](sql::Connection& staged) -> base::Status {
    QV_TRY(account_lock::set_flag(staged, false));
    QV_TRY(account_lock::write_row(staged, &engine, account_lock::LockRow::off()));
    QV_ASSIGN(int64_t scrubbed, account_lock::scrub_old_passphrases(staged));
    (void)scrubbed;
    return {};
  }));
  account_lock::remember_opened_with(std::nullopt);
  {
    QV_ASSIGN(db::Db::Guard guard, db->lock());
    if (auto st = crypto::compact_free_space(guard.conn()); !st.ok())
      logger()->warn("remove_encryption: could not compact the file: {}", st.error());
  }
  crypto::delete_key();
  return {};
}

}  // namespace commands
