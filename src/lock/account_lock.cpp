/*
 * Brings this device's database file in line with the synced lock setting. reconcile gathers three
 * facts under the database lock (the stored row, whether the file is encrypted, a passphrase that
 * opens it), lock_action turns them into one action, and reconcile carries that out. Conversions
 * run first; the key store, the remembered passphrase and the local flag follow only once the file
 * has reopened in its new state. The lock-timeout functions share the settings table and the
 * operation log but take no part in this.
 */
#include "lock/account_lock.hpp"

#include <charconv>

#include "base/json.hpp"
#include "store/encryption.hpp"
#include "store/keystore.hpp"
#include "lock/lock.hpp"

namespace account_lock {
namespace {

// Written for an off row and also over scrubbed operations. parse reads it as off, so a scrubbed
// operation is not picked up again.
constexpr const char* kOffValue = R"({"on":false})";

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

// A missing passphrase counts as one that does not open the file. The connection opened for the
// test is dropped at once.
bool opens(const std::string& path, const std::optional<std::string>& passphrase) {
  return passphrase && crypto::open_encrypted(path, *passphrase).ok();
}

// The passphrase known to open the file: the one that opened it in this run,
// else the stored one.
std::optional<std::string> known_passphrase(const std::string& path, KeyStore& keys) {
  // Each candidate is tried on the file itself, so a stale one falls through to the next instead
  // of being returned.
  if (auto c = OPENED_WITH.get(); opens(path, c)) return c;
  if (auto c = keys.get(path); opens(path, c)) return c;
  return std::nullopt;
}

}  // namespace

std::optional<LockRow> LockRow::parse(std::string_view text) {
  auto parsed = base::parse_json(text);
  if (!parsed.ok() || !parsed->is_object()) return std::nullopt;
  const base::json& obj = *parsed;
  auto on = obj.find("on");
  if (on == obj.end() || !on->is_boolean()) return std::nullopt;
  // An off row ends here, so a passphrase stored beside "on":false is ignored and not carried into
  // the object.
  if (!on->get<bool>()) return LockRow::off();
  auto pass = obj.find("passphrase");
  if (pass == obj.end() || !pass->is_string()) return std::nullopt;
  std::string p = pass->get<std::string>();
  // LockRow::on does not check for an empty passphrase; this refusal keeps such a row from coming
  // out of stored text.
  if (p.empty()) return std::nullopt;
  return LockRow::on(std::move(p));
}

std::string LockRow::to_value() const {
  if (!on_) return kOffValue;
  base::json obj = {{"on", true}, {"passphrase", *passphrase_}};
  return obj.dump();
}

const char* action_text(const LockAction& a) {
  // std::visit needs an overload for every alternative, so a new action without a text here does
  // not compile.
  return std::visit(Overloaded{
                        [](const action::Nothing&) { return ""; },
                        [](const action::Encrypt&) { return "locked this device's file"; },
                        [](const action::Rekey&) { return "re-keyed this device's file"; },
                        [](const action::Decrypt&) { return "unlocked this device's file"; },
                        [](const action::Publish&) { return "shared this device's lock with the account"; },
                    },
                    a);
}

std::optional<std::string> AppKeys::get(const std::string& db_path) { return crypto::retrieve_key(db_path); }
base::Status AppKeys::put(const std::string& passphrase) { return crypto::store_key(passphrase); }
base::Status AppKeys::remove() {
  crypto::delete_key();
  return {};
}

std::optional<LockRow> read_row(sql::Connection& conn) {
  auto value = conn.query_row(
      "SELECT value FROM settings WHERE key = ?1", [](const sql::Row& r) { return r.text(0); }, kSettingKey);
  if (!value.ok()) return std::nullopt;
  return LockRow::parse(*value);
}

base::Status write_row(sql::Connection& conn, op_log::OpLogEngine* engine, const LockRow& row) {
  std::string value;
  try {
    // Serialising comes before the first write, so a passphrase that cannot be encoded leaves both
    // the settings table and the log untouched.
    value = row.to_value();
  } catch (const std::exception&) {
    return base::Err{"the passphrase is not valid UTF-8"};
  }
  QV_TRY(conn.execute("INSERT OR REPLACE INTO settings (key, value) VALUES (?1, ?2)", kSettingKey, value));
  if (engine) op_log::emit_setting(*engine, conn, kSettingKey, value);
  return {};
}

// Unlike write_row this emits no operation, which keeps the flag out of the log.
base::Status set_flag(sql::Connection& conn, bool enabled) {
  QV_TRY(conn.execute("INSERT OR REPLACE INTO settings (key, value) VALUES ('encryption_enabled', ?1)",
                      enabled ? "true" : "false"));
  return {};
}

base::Result<int64_t> scrub_old_passphrases(sql::Connection& conn) {
  struct Stored {
    std::string id;
    sql::Bytes payload;
  };
  // All rows are collected before the first UPDATE, so the table is not changed while the select
  // is still walking it.
  QV_ASSIGN(sql::Statement select,
            conn.prepare("SELECT op_id, payload_blob FROM op_log WHERE op_kind = 'setting_op'"));
  std::vector<Stored> rows;
  while (true) {
    QV_ASSIGN(bool more, select.step());
    if (!more) break;
    auto id = select.row().text(0);
    auto payload = select.row().blob(1);
    if (id.ok() && payload.ok()) rows.push_back({std::move(*id), std::move(*payload)});
  }

  int64_t count = 0;
  for (Stored& row : rows) {
    const std::string_view stored(reinterpret_cast<const char*>(row.payload.data()), row.payload.size());
    auto parsed = base::parse_json(stored);
    if (!parsed.ok() || !parsed->is_object()) continue;
    base::json& payload = *parsed;
    auto key = payload.find("key");
    auto value = payload.find("value");
    if (key == payload.end() || !key->is_string() || *key != kSettingKey) continue;
    if (value == payload.end() || !value->is_string()) continue;
    // The value is JSON held inside a JSON string, so it is parsed a second time. A value of
    // {"on":true,"passphrase":"abc"} becomes {"on":false}, and the payload's other fields stay as
    // they were.
    auto lock = LockRow::parse(value->get_ref<const std::string&>());
    if (!lock || !lock->is_on()) continue;

    *value = kOffValue;
    const std::string text = base::canonical_dump(payload);
    QV_TRY(conn.execute("UPDATE op_log SET payload_blob = ?1 WHERE op_id = ?2", sql::BlobRef{text.data(), text.size()},
                        row.id));
    ++count;
  }
  return count;
}

// Example for an encrypted file opened by "a": a row on with "b" gives Rekey from "a" to "b", a
// row on with "a" gives Nothing, an off row gives Decrypt and no row gives Publish.
LockAction lock_action(const std::optional<LockRow>& row, bool encrypted, const std::optional<std::string>& known) {
  if (!encrypted) {
    if (row && row->is_on()) return action::Encrypt{*row->passphrase()};
    return action::Nothing{};
  }
  // Every conversion of an encrypted file starts from a passphrase that opens it, so without one
  // the file is left alone whatever the row says.
  if (!known) return action::Nothing{};
  if (!row) return action::Publish{*known};
  if (!row->is_on()) return action::Decrypt{*known};
  if (*row->passphrase() == *known) return action::Nothing{};
  return action::Rekey{*known, *row->passphrase()};
}

base::Result<LockAction> reconcile(const db::DbRef& db, op_log::OpLogEngine* engine, KeyStore& keys) {
  QV_ASSIGN(db::Db::Guard guard, db->lock());
  QV_ASSIGN(std::string path, commands::main_db_path(guard.conn()));
  // An in-memory connection has no path. This is the case while the journal is locked, and there
  // is no open file to convert.
  if (path.empty()) return LockAction{action::Nothing{}};

  const std::optional<LockRow> row = read_row(guard.conn());
  const bool encrypted = crypto::check_db_encrypted(path);
  const std::optional<std::string> known = encrypted ? known_passphrase(path, keys) : std::nullopt;
  LockAction decided = lock_action(row, encrypted, known);

  using commands::convert_live_file;
  if (auto* a = std::get_if<action::Encrypt>(&decided)) {
    const std::string& p = a->passphrase;
    // On failure the file is reopened without a key, because it was plain before the step.
    QV_TRY(convert_live_file(
        guard, path, [&] { return crypto::migrate_to_encrypted(path, p, crypto::real_files()); }, p, std::nullopt,
        true));
    QV_TRY(keys.put(p));
    remember_opened_with(p);
    // The connection is asked for again because the conversion replaced the one that read the row.
    QV_TRY(set_flag(guard.conn(), true));
  } else if (auto* r = std::get_if<action::Rekey>(&decided)) {
    QV_TRY(convert_live_file(
        guard, path, [&] { return crypto::rekey_file(path, r->from, r->to, crypto::real_files()); }, r->to,
        r->from, true));
    // Stored only after the file has reopened with the new passphrase; a failed re-key returns
    // earlier and leaves the old one in the store.
    QV_TRY(keys.put(r->to));
    remember_opened_with(r->to);
  } else if (auto* d = std::get_if<action::Decrypt>(&decided)) {
    // The scrub happens in the plain copy before it replaces the encrypted
    // file, with secure_delete on: the old passphrases never reach the
    // plain file's free space.
    auto prepare = [](sql::Connection& staged) -> base::Status {
      QV_ASSIGN(int64_t scrubbed, scrub_old_passphrases(staged));
      (void)scrubbed;
      return {};
    };
    // A target of none makes rekey_file write a plain file. The old passphrase is the key for
    // reopening if that fails.
    QV_TRY(convert_live_file(
        guard, path,
        [&] { return crypto::rekey_file(path, d->passphrase, std::nullopt, crypto::real_files(), prepare); },
        std::nullopt, d->passphrase, true));
    QV_TRY(keys.remove());
    remember_opened_with(std::nullopt);
    QV_TRY(set_flag(guard.conn(), false));
  } else if (auto* p = std::get_if<action::Publish>(&decided)) {
    // The file already opens with this passphrase, so only the row is written, plus its operation
    // when there is an engine.
    QV_TRY(write_row(guard.conn(), engine, LockRow::on(p->passphrase)));
  }
  return decided;
}

}  // namespace account_lock

namespace commands {

base::Status account_lock_follows(const db::DbRef& db, op_log::OpLogEngine& engine, const account_lock::LockRow& row) {
  QV_ASSIGN(db::Db::Guard guard, db->lock());
  QV_TRY(account_lock::write_row(guard.conn(), &engine, row));
  // An off row has no passphrase, so this also clears the remembered one.
  account_lock::remember_opened_with(row.passphrase());
  if (!row.is_on()) {
    QV_ASSIGN(int64_t scrubbed, account_lock::scrub_old_passphrases(guard.conn()));
    (void)scrubbed;
  }
  return {};
}

// No row, a null value and text that is not a whole number all answer none; only database errors
// are returned as errors.
base::Result<std::optional<int64_t>> get_lock_timeout(const db::DbRef& db) {
  QV_ASSIGN(db::Db::Guard guard, db->lock());
  QV_ASSIGN(sql::Statement st, guard->prepare("SELECT value FROM settings WHERE key = 'lock_timeout_minutes'"));
  QV_ASSIGN(bool has, st.step());
  if (!has) return std::optional<int64_t>{};
  QV_ASSIGN(std::optional<std::string> text, st.row().opt_text(0));
  if (!text) return std::optional<int64_t>{};

  std::string_view digits = *text;
  // std::from_chars takes a minus but no plus, so one plus is removed by hand: "+15" reads as 15.
  // "+-5" is refused here, since the remaining "-5" would otherwise parse.
  if (!digits.empty() && digits.front() == '+') {
    digits.remove_prefix(1);
    if (!digits.empty() && digits.front() == '-') return std::optional<int64_t>{};
  }
  int64_t minutes = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), minutes);
  // The whole text must be used up: "15m" stops at the m and answers none, as do empty text and a
  // number too large for int64_t.
  if (ec != std::errc{} || end != digits.data() + digits.size() || digits.empty()) return std::optional<int64_t>{};
  return std::optional<int64_t>{minutes};
}

base::Status set_lock_timeout(const db::DbRef& db, op_log::OpLogEngine& engine, int64_t minutes,
                              const std::function<void(sql::Connection&)>& wake) {
  QV_ASSIGN(db::Db::Guard guard, db->lock());
  const std::string text = std::to_string(minutes);
  QV_TRY(guard->execute("INSERT OR REPLACE INTO settings (key, value) VALUES ('lock_timeout_minutes', ?)", text));
  op_log::emit_setting(engine, guard.conn(), "lock_timeout_minutes", text);
  // Runs after the operation is emitted, so the callback's connection already sees the new
  // setting.
  if (wake) wake(guard.conn());
  return {};
}

}  // namespace commands
