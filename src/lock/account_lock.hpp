// The account lock: one synced setting `account_lock` that says whether the
// account's journals are locked and with which passphrase. The sync tick calls
// reconcile to make this device's file follow it; the lock commands write it
// through account_lock_follows. Also the lock-timeout setting's commands.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/result.hpp"
#include "op_log/op_log.hpp"
#include "store/db.hpp"
#include "store/lock_state.hpp"

namespace account_lock {

inline constexpr const char* kSettingKey = "account_lock";

// A row that is on always carries a non-empty passphrase; one that is off
// carries none.
class LockRow {
 public:
  static LockRow on(std::string passphrase) { return LockRow(true, std::move(passphrase)); }
  static LockRow off() { return LockRow(false, std::nullopt); }
  // The row stored in `text`, or none when the text is not a valid row.
  static std::optional<LockRow> parse(std::string_view text);
  // Compact JSON, keys sorted: {"on":false} or {"on":true,"passphrase":"…"}.
  // Throws nlohmann's type_error for a passphrase that is not UTF-8.
  std::string to_value() const;

  bool is_on() const { return on_; }
  const std::optional<std::string>& passphrase() const { return passphrase_; }
  bool operator==(const LockRow&) const = default;

 private:
  LockRow(bool on, std::optional<std::string> passphrase) : on_(on), passphrase_(std::move(passphrase)) {}
  bool on_;
  std::optional<std::string> passphrase_;
};

namespace action {
struct Nothing {
  bool operator==(const Nothing&) const = default;
};
struct Encrypt {
  std::string passphrase;
  bool operator==(const Encrypt&) const = default;
};
struct Rekey {
  std::string from, to;
  bool operator==(const Rekey&) const = default;
};
struct Decrypt {
  std::string passphrase;
  bool operator==(const Decrypt&) const = default;
};
struct Publish {
  std::string passphrase;
  bool operator==(const Publish&) const = default;
};
}  // namespace action

using LockAction = std::variant<action::Nothing, action::Encrypt, action::Rekey, action::Decrypt, action::Publish>;

// What the sync tick logs after "account lock: " for a carried-out action;
// "" for Nothing.
const char* action_text(const LockAction& action);

// The store of the database passphrase reconcile works with.
class KeyStore {
 public:
  virtual ~KeyStore() = default;
  virtual std::optional<std::string> get(const std::string& db_path) = 0;
  virtual base::Status put(const std::string& passphrase) = 0;
  virtual base::Status remove() = 0;
};

// The device's key store (crypto::retrieve_key, store_key, delete_key).
class AppKeys : public KeyStore {
 public:
  std::optional<std::string> get(const std::string& db_path) override;
  base::Status put(const std::string& passphrase) override;
  base::Status remove() override;
};

// The stored row; none for no row, any read error or text that is no row.
std::optional<LockRow> read_row(sql::Connection& conn);

// Stores the row and, with an engine, records its setting operation.
base::Status write_row(sql::Connection& conn, op_log::OpLogEngine* engine, const LockRow& row);

// The device-local `encryption_enabled` flag.
base::Status set_flag(sql::Connection& conn, bool enabled);

// Rewrites stored account-lock operations that carry a passphrase to
// {"on":false}; answers how many it rewrote.
base::Result<int64_t> scrub_old_passphrases(sql::Connection& conn);

// The decision for these three facts; reads and writes nothing. Passphrases
// compare byte for byte.
LockAction lock_action(const std::optional<LockRow>& row, bool encrypted, const std::optional<std::string>& known);

// Makes this device's file follow the account lock, holding the database
// lock throughout (the file rewrite included). Answers the action carried out.
base::Result<LockAction> reconcile(const db::DbRef& db, op_log::OpLogEngine* engine, KeyStore& keys);

}  // namespace account_lock

namespace commands {

// The account-lock step of change_passphrase (a row on with the new
// passphrase) and remove_encryption (a row off, then the scrub).
base::Status account_lock_follows(const db::DbRef& db, op_log::OpLogEngine& engine, const account_lock::LockRow& row);

// get_lock_timeout: the stored whole number of minutes, or none.
base::Result<std::optional<int64_t>> get_lock_timeout(const db::DbRef& db);

// set_lock_timeout {minutes}: stores and records the setting, then calls
// `wake` (the sync wake) with the connection while the lock is still held.
base::Status set_lock_timeout(const db::DbRef& db, op_log::OpLogEngine& engine, int64_t minutes,
                              const std::function<void(sql::Connection&)>& wake);

}  // namespace commands
