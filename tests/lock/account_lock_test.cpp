/*
 * Checks the account lock on real journals in temporary directories: after each step the file's
 * encryption, the lock row, the key store and the process-wide OPENED_WITH must show the expected
 * state. Parsing and the decision table are tested as plain functions, then the reconcile tests
 * build a Device, set up its row and keys, and call tick(). OPENED_WITH outlives a single test, so
 * Device clears it at both ends, and a test that wants a known passphrase sets it after building
 * its Device. Guards from db->lock() are released before a helper or command that takes the lock
 * itself.
 */
#include <gtest/gtest.h>

#include "lock/account_lock.hpp"
#include "store/crypto_fixture.hpp"
#include "store/encryption.hpp"
#include "store/open.hpp"

using account_lock::LockAction;
using account_lock::LockRow;
namespace action = account_lock::action;
using testing_support::TempDir;

namespace {

// Both passphrases contain an apostrophe, so pasting one unescaped into a quoted SQL literal would
// end the literal early and fail the conversion.
const std::string kOld = "device's old pass";
const std::string kAccount = "the account's pass";

// The passphrase store, in memory.
struct FakeKeys : account_lock::KeyStore {
  std::optional<std::string> held;
  // When set, put() fails with this text and leaves held as it was.
  std::optional<std::string> put_error;
  // Counts lookups, so a test can show that the store was not consulted at all.
  int gets = 0;
  // The argument is ignored: one passphrase is held, whatever is asked for.
  std::optional<std::string> get(const std::string&) override {
    ++gets;
    return held;
  }
  base::Status put(const std::string& p) override {
    if (put_error) return base::Err{*put_error};
    held = p;
    return {};
  }
  base::Status remove() override {
    held.reset();
    return {};
  }
};

// Member order matters. The log capture exists before the constructor body runs, so it covers the
// setup too, and members go in reverse order, so the database reference is dropped before the
// directory it lives in.
struct Device {
  TempDir dir;
  db::DbRef db;
  op_log::OpLogEngine engine{op_log::HlcGenerator()};
  FakeKeys keys;
  testing_support::LogCapture log;

  // A seeded journal, encrypted with `key` when given.
  explicit Device(const std::optional<std::string>& key) {
    account_lock::remember_opened_with(std::nullopt);
    {
      // The journal is seeded while plain, and this scope drops the connection before the
      // migration below replaces the file's contents.
      auto plain = db::init_db(dir.path(), std::nullopt);
      auto g = *(*plain)->lock();
      crypto_test::seed_journal(g.conn());
    }
    if (key) {
      EXPECT_TRUE(crypto::migrate_to_encrypted(path(), *key).ok());
    }
    // Opening with a key is not treated as knowing it: tests that need a known passphrase still
    // call remember_opened_with themselves.
    auto opened = db::init_db(dir.path(), key);
    EXPECT_TRUE(opened.ok()) << opened.error();
    db = *opened;
  }
  // Every test that builds a Device also gets this check: no captured log line may contain either
  // passphrase. It runs in the destructor body, while the log member is still alive.
  ~Device() {
    account_lock::remember_opened_with(std::nullopt);
    for (const auto& line : log.lines()) {
      EXPECT_EQ(line.find(kOld), std::string::npos) << line;
      EXPECT_EQ(line.find(kAccount), std::string::npos) << line;
    }
  }

  std::filesystem::path path() const { return dir.path() / "vurorov.db"; }
  void set_row(const LockRow& row) {
    auto g = *db->lock();
    // Passes no engine; the test that needs logged lock changes calls write_row with one. A failed
    // ASSERT here returns from this helper only, so the calling test carries on.
    ASSERT_TRUE(account_lock::write_row(g.conn(), nullptr, row).ok());
  }
  std::optional<LockRow> row() {
    auto g = *db->lock();
    return account_lock::read_row(g.conn());
  }
  std::optional<std::string> setting(const std::string& key) {
    auto g = *db->lock();
    auto v = g->query_row(
        "SELECT value FROM settings WHERE key = ?", [](const sql::Row& r) { return r.text(0); }, key);
    // A missing row and a failed query both come back as nullopt.
    return v.ok() ? std::optional<std::string>(*v) : std::nullopt;
  }
  std::string pages() {
    auto g = *db->lock();
    auto n = g->query_row("SELECT count(*) FROM pages", [](const sql::Row& r) { return r.i64(0); });
    // The error text takes the place of the count, so a failed comparison with "2" prints the
    // reason.
    return n.ok() ? std::to_string(*n) : n.error();
  }
  base::Result<LockAction> tick() { return account_lock::reconcile(db, &engine, keys); }
};

// Opens the file afresh instead of asking the live connection, so it shows what is on disk. A key
// of nullopt means the file must open as plain.
bool opens_with(const std::filesystem::path& p, const std::optional<std::string>& key) {
  return (key ? crypto::open_encrypted(p, *key) : crypto::open_unencrypted(p)).ok();
}

}  // namespace

// A false "on" is enough for off, even with a passphrase beside it, while on needs a real boolean
// and a non-empty string. Anything else must give nullopt and not off: in the table below an
// encrypted file with a known passphrase is published when there is no row, but decrypted when the
// row is off.
TEST(AccountLock, ParseRows) {
  struct Case {
    const char* text;
    std::optional<LockRow> row;
  } cases[] = {
      {R"({"on":false})", LockRow::off()},
      {R"({"on":false,"passphrase":"x"})", LockRow::off()},
      {R"({"on":true,"passphrase":"pw"})", LockRow::on("pw")},
      {R"({"passphrase":"pw","on":true,"extra":[1]})", LockRow::on("pw")},
      {R"({"on":true})", std::nullopt},
      {R"({"on":true,"passphrase":""})", std::nullopt},
      {R"({"on":true,"passphrase":7})", std::nullopt},
      {R"({"on":"true","passphrase":"pw"})", std::nullopt},
      {R"([true])", std::nullopt},
      {"not json", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(LockRow::parse(c.text), c.row) << c.text;
  EXPECT_EQ(LockRow::off().to_value(), R"({"on":false})");
  EXPECT_EQ(LockRow::on("a \"b\"").to_value(), R"({"on":true,"passphrase":"a \"b\""})");
}

// The row is the wish, the other two columns are the state of the file. An encrypted file whose
// passphrase is unknown is left alone whatever the row says, since it can be neither published,
// decrypted nor rekeyed. With the row on "acct" and the file known to open with "mine", the answer
// is Rekey from "mine" to "acct"; if "acct" already opens it, there is nothing to do.
TEST(AccountLock, LockActionTable) {
  const std::optional<LockRow> none, off = LockRow::off(), on = LockRow::on("acct");
  const std::optional<std::string> unknown, same = "acct", other = "mine";
  struct Case {
    std::optional<LockRow> row;
    bool encrypted;
    std::optional<std::string> known;
    LockAction expected;
  } cases[] = {
      {none, false, unknown, action::Nothing{}},
      {none, true, other, action::Publish{"mine"}},
      {none, true, unknown, action::Nothing{}},
      {off, false, unknown, action::Nothing{}},
      {off, true, other, action::Decrypt{"mine"}},
      {off, true, unknown, action::Nothing{}},
      {on, false, unknown, action::Encrypt{"acct"}},
      {on, true, same, action::Nothing{}},
      {on, true, other, action::Rekey{"mine", "acct"}},
      {on, true, unknown, action::Nothing{}},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    EXPECT_EQ(account_lock::lock_action(c.row, c.encrypted, c.known), c.expected) << "row " << i + 1;
  }
}

// The row asks for a lock, which on a plain journal file would mean Encrypt. The placeholder must
// be recognised before that, and before the key store is read, hence the zero lookups.
TEST(AccountLock, ReconcileDoesNothingOnTheInMemoryStandIn) {
  auto ph = db::init_placeholder();
  {
    auto g = *(*ph)->lock();
    ASSERT_TRUE(account_lock::write_row(g.conn(), nullptr, LockRow::on(kAccount)).ok());
  }
  FakeKeys keys;
  auto r = account_lock::reconcile(*ph, nullptr, keys);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(*r, LockAction{action::Nothing{}});
  EXPECT_EQ(keys.gets, 0);
}

TEST(AccountLock, ReconcileLeavesMatchingFilesAlone) {
  struct Case {
    const char* name;
    std::optional<std::string> file_key;
    std::optional<LockRow> row;
    bool known_in_this_run;
  } cases[] = {
      {"plain, no row", std::nullopt, std::nullopt, false},
      {"plain, row off", std::nullopt, LockRow::off(), false},
      {"encrypted with the account's passphrase", kAccount, LockRow::on(kAccount), true},
      {"encrypted, no row, passphrase unknown", kOld, std::nullopt, false},
      {"encrypted, row on, passphrase unknown", kOld, LockRow::on(kAccount), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Device d(c.file_key);
    if (c.row) d.set_row(*c.row);
    // Has to follow the construction of the Device, which clears the remembered passphrase.
    if (c.known_in_this_run) account_lock::remember_opened_with(c.file_key);
    // This passphrase opens none of the files. In the last case, taking it as known without trying
    // it on the file would turn Nothing into a Rekey from a wrong passphrase.
    d.keys.held = "a stale passphrase";
    auto r = d.tick();
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(*r, LockAction{action::Nothing{}});
    EXPECT_TRUE(opens_with(d.path(), c.file_key));
    EXPECT_EQ(d.row(), c.row);
    EXPECT_EQ(d.pages(), "2");
  }
}

TEST(AccountLock, ReconcileEncryptsAPlainFile) {
  Device d(std::nullopt);
  d.set_row(LockRow::on(kAccount));
  auto r = d.tick();
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(*r, LockAction{action::Encrypt{kAccount}});
  EXPECT_TRUE(opens_with(d.path(), kAccount));
  EXPECT_FALSE(opens_with(d.path(), std::nullopt));
  // Counted through the same DbRef as before the tick, so the handle must still work after the
  // file was converted under it.
  EXPECT_EQ(d.pages(), "2");
  EXPECT_EQ(d.keys.held, kAccount);
  EXPECT_EQ(account_lock::OPENED_WITH.get(), kAccount);
  EXPECT_EQ(d.setting("encryption_enabled"), "true");
  // The next tick finds nothing to do.
  EXPECT_EQ(*d.tick(), LockAction{action::Nothing{}});
}

TEST(AccountLock, ReconcileRekeysWithTheStoredPassphrase) {
  Device d(kOld);
  d.set_row(LockRow::on(kAccount));
  d.keys.held = kOld;  // nothing known in this run: the store's passphrase opens it
  auto r = d.tick();
  ASSERT_TRUE(r.ok()) << r.error();
  // The extra parentheses keep the macro from splitting its arguments at the comma inside the
  // braces.
  EXPECT_EQ(*r, (LockAction{action::Rekey{kOld, kAccount}}));
  EXPECT_TRUE(opens_with(d.path(), kAccount));
  EXPECT_EQ(d.pages(), "2");
  EXPECT_EQ(d.keys.held, kAccount);
  EXPECT_EQ(account_lock::OPENED_WITH.get(), kAccount);
}

TEST(AccountLock, ReconcileDecryptsAndScrubs) {
  Device d(kOld);
  account_lock::remember_opened_with(kOld);
  d.keys.held = kOld;
  {
    auto g = *d.db->lock();
    // Turning the lock on and then off through the engine leaves an older logged change that
    // carried the passphrase, which the decrypting tick has to clean out.
    ASSERT_TRUE(account_lock::write_row(g.conn(), &d.engine, LockRow::on(kOld)).ok());
    ASSERT_TRUE(account_lock::write_row(g.conn(), &d.engine, LockRow::off()).ok());
  }
  auto r = d.tick();
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(*r, LockAction{action::Decrypt{kOld}});
  EXPECT_TRUE(db::looks_plaintext(d.path()));
  EXPECT_EQ(d.pages(), "2");
  EXPECT_EQ(d.keys.held, std::nullopt);
  EXPECT_EQ(account_lock::OPENED_WITH.get(), std::nullopt);
  EXPECT_EQ(d.setting("encryption_enabled"), "false");
  auto g = *d.db->lock();
  // The payload is a blob, so it is cast for a text search. Nothing in kOld needs escaping in
  // JSON, so a leftover would appear unchanged even inside the nested value.
  auto leaks = g->query_row("SELECT count(*) FROM op_log WHERE instr(CAST(payload_blob AS TEXT), ?) > 0",
                            [](const sql::Row& row) { return row.i64(0); }, kOld);
  EXPECT_EQ(*leaks, 0);
}

TEST(AccountLock, ReconcilePublishesThisDevicesLock) {
  Device d(kOld);
  account_lock::remember_opened_with(kOld);
  auto r = d.tick();
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(*r, LockAction{action::Publish{kOld}});
  EXPECT_EQ(d.row(), LockRow::on(kOld));
  EXPECT_TRUE(opens_with(d.path(), kOld));
  // Publishing writes the row and one op but does not fill the key store, which this test left
  // empty.
  EXPECT_EQ(d.keys.held, std::nullopt);
  auto g = *d.db->lock();
  auto ops = g->query_row("SELECT count(*) FROM op_log WHERE op_kind = 'setting_op'",
                          [](const sql::Row& row) { return row.i64(0); });
  EXPECT_EQ(*ops, 1);
}

TEST(AccountLock, FailedRekeyIsRetriedNextTick) {
  Device d(kOld);
  d.set_row(LockRow::on(kAccount));
  account_lock::remember_opened_with(kOld);
  // A non-empty directory on the staging path makes the copy fail.
  const auto staging = crypto::staging_rekeyed_path(d.path());
  std::filesystem::create_directories(staging);
  crypto_test::write_file(staging / "in the way", "x");
  auto r = d.tick();
  ASSERT_FALSE(r.ok());
  // rfind with position 0 can match only at the start, so this is a prefix test; the rest of the
  // message is left open.
  EXPECT_EQ(r.error().rfind("failed to attach the new db: ", 0), 0u) << r.error();
  EXPECT_TRUE(opens_with(d.path(), kOld));
  EXPECT_EQ(d.pages(), "2");
  // The old passphrase must stay remembered after the failure, as the next tick needs it to arrive
  // at the same Rekey.
  EXPECT_EQ(account_lock::OPENED_WITH.get(), kOld);

  std::filesystem::remove_all(staging);
  auto again = d.tick();
  ASSERT_TRUE(again.ok()) << again.error();
  EXPECT_EQ(*again, (LockAction{action::Rekey{kOld, kAccount}}));
}

// The store fails only after the file has been converted, so the tick reports an error although
// the file now opens with the account's passphrase, and the live handle must go on reading it.
TEST(AccountLock, KeyStoreFailureAfterEncryptLeavesTheFileOpen) {
  Device d(std::nullopt);
  d.set_row(LockRow::on(kAccount));
  d.keys.put_error = "keyring locked";
  auto r = d.tick();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "keyring locked");
  EXPECT_TRUE(opens_with(d.path(), kAccount));
  EXPECT_EQ(d.pages(), "2");
  // Neither this nor the setting below is recorded when put() fails; both belong after the key
  // store in the order of steps.
  EXPECT_EQ(account_lock::OPENED_WITH.get(), std::nullopt);
  EXPECT_EQ(d.setting("encryption_enabled"), std::nullopt);
}

TEST(AccountLock, ScrubRewritesOnlyLocksThatCarryAPassphrase) {
  Device d(std::nullopt);
  auto g = *d.db->lock();
  // Only the first op meets all conditions: a setting_op, for the account_lock key, whose value
  // carries a passphrase. The others each miss one, and the unparsable one must be passed over
  // without failing the scrub.
  struct Op {
    const char* id;
    const char* kind;
    std::string payload;
  } ops[] = {
      {"on", "setting_op",
       R"({"hlc_ts":9,"key":"account_lock","op":"set","value":"{\"on\":true,\"passphrase\":\"x\"}"})"},
      {"off", "setting_op", R"({"hlc_ts":9,"key":"account_lock","op":"set","value":"{\"on\":false}"})"},
      {"other", "setting_op", R"({"key":"theme","op":"set","value":"{\"on\":true,\"passphrase\":\"x\"}"})"},
      {"kind", "page_blob", R"({"key":"account_lock","value":"{\"on\":true,\"passphrase\":\"x\"}"})"},
      {"junk", "setting_op", "not json"},
  };
  // BlobRef gets a pointer and a length into op.payload, which stays valid because ops outlives
  // the statements.
  for (const auto& op : ops)
    ASSERT_TRUE(g->execute("INSERT INTO op_log (op_id, op_kind, payload_blob, hlc_ts, state, applied_at, created_at) "
                           "VALUES (?, ?, ?, 9, 'committed', 1, 1)",
                           op.id, op.kind, sql::BlobRef{op.payload.data(), op.payload.size()})
                    .ok());
  auto n = account_lock::scrub_old_passphrases(g.conn());
  ASSERT_TRUE(n.ok()) << n.error();
  EXPECT_EQ(*n, 1);
  // Joins payload, state and hlc_ts into one string, so a single comparison also shows that the
  // scrub leaves the op's state and time as they were.
  auto payload = [&](const char* id) {
    auto text = g->query_row(
        "SELECT CAST(payload_blob AS TEXT) || '|' || state || '|' || hlc_ts FROM op_log WHERE op_id = ?",
        [](const sql::Row& r) { return r.text(0); }, id);
    return *text;
  };
  EXPECT_EQ(payload("on"), R"({"hlc_ts":9,"key":"account_lock","op":"set","value":"{\"on\":false}"}|committed|9)");
  for (const auto& op : ops)
    if (std::string(op.id) != "on") {
      EXPECT_EQ(payload(op.id), op.payload + "|committed|9");
    }
}

TEST(AccountLock, FollowsTheLocalChange) {
  Device d(std::nullopt);
  ASSERT_TRUE(commands::account_lock_follows(d.db, d.engine, LockRow::on(kAccount)).ok());
  EXPECT_EQ(d.row(), LockRow::on(kAccount));
  EXPECT_EQ(account_lock::OPENED_WITH.get(), kAccount);
  ASSERT_TRUE(commands::account_lock_follows(d.db, d.engine, LockRow::off()).ok());
  EXPECT_EQ(d.row(), LockRow::off());
  EXPECT_EQ(account_lock::OPENED_WITH.get(), std::nullopt);
  auto g = *d.db->lock();
  auto values = g->query_all<std::string>(
      "SELECT json_extract(CAST(payload_blob AS TEXT), '$.value') FROM op_log WHERE op_kind = 'setting_op' "
      "ORDER BY hlc_ts",
      [](const sql::Row& r) { return r.text(0); });
  // The first op was logged with the passphrase. It reads as off here because the second call,
  // turning the lock off, also scrubs the earlier op.
  EXPECT_EQ(*values, (std::vector<std::string>{R"({"on":false})", R"({"on":false})"}));
}

// A stored value counts only if the whole text is one optional sign and digits that fit in 64
// bits. So "+5" gives 5, while "5 " and the number one above INT64_MAX give no value; that is
// still a successful result, not an error.
TEST(LockTimeout, ReadAndWrite) {
  Device d(std::nullopt);
  struct Case {
    std::optional<std::string> stored;
    std::optional<int64_t> answer;
  } cases[] = {
      {std::nullopt, std::nullopt}, {"abc", std::nullopt},       {"", std::nullopt},
      {"+5", 5},                    {"-3", -3},                  {"15", 15},
      {"+-3", std::nullopt},        {" 5", std::nullopt},        {"5 ", std::nullopt},
      {"+", std::nullopt},          {"9223372036854775807", INT64_MAX}, {"9223372036854775808", std::nullopt},
  };
  for (const auto& c : cases) {
    {
      auto g = *d.db->lock();
      // Clears the previous case's value, so the case without one really has no row. The guard's
      // scope ends before get_lock_timeout is called.
      ASSERT_TRUE(g->execute("DELETE FROM settings WHERE key = 'lock_timeout_minutes'").ok());
      if (c.stored) {
        ASSERT_TRUE(g->execute("INSERT INTO settings (key, value) VALUES ('lock_timeout_minutes', ?)", *c.stored).ok());
      }
    }
    auto r = commands::get_lock_timeout(d.db);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(*r, c.answer) << c.stored.value_or("(no row)");
  }

  int wakes = 0;
  // A negative timeout is stored as given. The callback must run exactly once, and the change must
  // reach both the settings table and the op log.
  ASSERT_TRUE(commands::set_lock_timeout(d.db, d.engine, -1, [&](sql::Connection&) { ++wakes; }).ok());
  EXPECT_EQ(wakes, 1);
  EXPECT_EQ(d.setting("lock_timeout_minutes"), "-1");
  EXPECT_EQ(*commands::get_lock_timeout(d.db), -1);
  auto g = *d.db->lock();
  auto op = g->query_row(
      "SELECT json_extract(CAST(payload_blob AS TEXT), '$.value') FROM op_log WHERE op_kind = 'setting_op'",
      [](const sql::Row& r) { return r.text(0); });
  EXPECT_EQ(*op, "-1");
}
