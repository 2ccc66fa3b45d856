// The lock and encryption commands, the lock timeout and delete_all_data,
// called by name through the real table over a journal in a throwaway data
// directory, with the in-memory credential store in place of the system one.
#include <gtest/gtest.h>

#include "app_fixture.hpp"
#include "lock/account_lock.hpp"
#include "store/crypto_fixture.hpp"
#include "store/encryption.hpp"
#include "store/open.hpp"

namespace {

using app_testing::AppFixture;
using sync::worker::WorkerHandle;

// Quote characters sit in both phrases, single here and double in kNext, so SQL or JSON text built
// from them without escaping would break and fail the tests that pass them.
const std::string kPass = "first 'pass' phrase";
const std::string kNext = "second \"pass\" phrase";

// The app objects come from AppFixture while env is a member of this class, and C++ destroys
// members before bases. Without the resets in TearDown the journal would still be open when its
// data directory goes.
class LockCommandsTest : public ::testing::Test, public AppFixture {
 protected:
  void SetUp() override {
    env.secrets = {kPass, kNext};
    // What remember_opened_with keeps belongs to no fixture object, so it outlives a test.
    // Clearing it before and after keeps one test's passphrase from unlocking the launch of the
    // next.
    account_lock::remember_opened_with(std::nullopt);
  }
  void TearDown() override {
    // The dispatcher was built over *state and has to go first. The spawner is cleared because a
    // launch hook may capture locals of a test body that has already returned, as the one in
    // UnlockAfterALockedLaunch does.
    dispatcher.reset();
    state.reset();
    sync::worker::set_app_spawner({});
    account_lock::remember_opened_with(std::nullopt);
  }

  // Starts the app over the key store's data directory.
  void launch(app::StartupHooks hooks = app_testing::settled_hooks()) {
    // A second launch in one test first drops the running app in the same order as TearDown, so
    // two states do not hold the one journal file together.
    dispatcher.reset();
    state.reset();
    state = std::make_unique<app::AppState>(app::fixed_platform(env.data_dir()));
    ASSERT_TRUE(app::run_startup(*state, hooks).ok());
    dispatcher = std::make_unique<command::Dispatcher>(app::command_table(), *state, 2);
  }

  // Building the object through base::json escapes the quotes in the phrases. The key differs by
  // command: `passphrase` for setup_encryption and unlock, `current` for remove_encryption.
  static std::string pass_args(const std::string& key, const std::string& value) {
    return base::json{{key, value}}.dump();
  }

  // The answer as JSON text, or its error text.
  std::string answer(std::string_view name, const std::string& args = "{}") {
    // One string covers both outcomes, so a single comparison checks either: a null answer reads
    // `null`, a stored text reads `"dark"` with its quotes, and a failure starts with `error: `.
    command::Answer a = call(name, args);
    return a.ok() ? a->dump() : "error: " + a.error();
  }

  // The theme row is the witness for the journal's content: it is written before the file is
  // encrypted, so reading `"dark"` later proves that the rows came through and that the real
  // journal is open.
  std::string theme() { return answer("get_setting", R"({"key":"theme"})"); }

  // The code the failure carries beside its text.
  std::string code_of(std::string_view name, const std::string& args) {
    // The `answered ` prefix keeps a command that wrongly succeeds from matching an expected code,
    // and shows its answer in the failure message.
    command::Answer a = call(name, args);
    return a.ok() ? "answered " + a->dump() : a.code();
  }

  crypto_test::KeyringEnv env;
};

TEST_F(LockCommandsTest, TheTableHoldsTheCommandsOfThisArea) {
  for (const char* name : {"change_passphrase", "check_encryption_status", "delete_all_data", "get_lock_timeout",
                           "lock", "remove_encryption", "set_lock_timeout", "setup_encryption", "unlock"}) {
    const command::CommandRow* row = app::command_table().find(name);
    ASSERT_NE(row, nullptr) << name;
    EXPECT_EQ(row->mode, command::Mode::Sync) << name;
    EXPECT_TRUE(row->byte_keys.empty()) << name;
  }
}

// The steps form one chain over a single launch: plain, encrypted, locked, then open again. Later
// checks rely on the theme row and the blob file made at the start, so the order cannot be changed
// freely.
TEST_F(LockCommandsTest, SetUpLockAndUnlock) {
  launch();
  ASSERT_EQ(answer("set_setting", R"({"key":"theme","value":"dark"})"), "null");
  const auto blobs = env.data_dir() / "blobs";
  std::filesystem::create_directories(blobs);
  crypto_test::write_file(blobs / "a", "attachment");

  // A plain journal: lock changes nothing.
  EXPECT_EQ(answer("check_encryption_status"), "false");
  EXPECT_EQ(answer("lock"), "null");
  EXPECT_EQ(theme(), R"("dark")");

  // `seven c` has 7 characters, one short of the minimum of 8, so this tests the edge of the rule.
  EXPECT_EQ(answer("setup_encryption", R"({"passphrase":"seven c"})"),
            "error: the passphrase needs at least 8 characters");
  EXPECT_EQ(answer("setup_encryption", "{}"),
            "error: invalid args `passphrase` for command `setup_encryption`: command setup_encryption missing "
            "required key passphrase");
  ASSERT_EQ(answer("setup_encryption", pass_args("passphrase", kPass)), "null");
  // Three sources have to agree after set-up: the file on disk, the status command and the
  // settings row.
  EXPECT_TRUE(crypto::check_db_encrypted(env.db_path()));
  EXPECT_EQ(answer("check_encryption_status"), "true");
  EXPECT_EQ(answer("get_setting", R"({"key":"encryption_enabled"})"), R"("true")");
  EXPECT_EQ(answer("setup_encryption", pass_args("passphrase", kPass)), "error: the lock is already on");

  // Locked: the placeholder has no tables, and nothing acts on it.
  ASSERT_EQ(answer("lock"), "null");
  // rfind with position 0 is a starts-with test, which leaves room for further text after the
  // table name.
  EXPECT_EQ(theme().rfind("error: no such table: settings", 0), 0u) << theme();
  // The status stays true although the placeholder has no settings table, so it cannot come from
  // the encryption_enabled row of the database that is open at this moment.
  EXPECT_EQ(answer("check_encryption_status"), "true");
  EXPECT_EQ(answer("delete_all_data"), "error: unlock the app first");
  // A refused delete must also leave the attachments alone, not just the journal it cannot reach.
  EXPECT_TRUE(std::filesystem::exists(blobs / "a"));
  EXPECT_EQ(answer("setup_encryption", pass_args("passphrase", kPass)), "error: unlock the app first");
  EXPECT_EQ(answer("change_passphrase", base::json{{"current", kPass}, {"next", kNext}}.dump()),
            "error: unlock the app first");
  EXPECT_EQ(answer("remove_encryption", pass_args("current", kPass)), "error: unlock the app first");
  // The same three requests again, now for the code: they share the code `locked`, whatever
  // passphrase they carry, even the right one.
  for (const auto& [name, args] : std::vector<std::pair<std::string, std::string>>{
           {"setup_encryption", pass_args("passphrase", kPass)},
           {"change_passphrase", base::json{{"current", kPass}, {"next", kNext}}.dump()},
           {"remove_encryption", pass_args("current", kPass)}})
    EXPECT_EQ(code_of(name, args), "locked") << name;
  // Locking twice must not lose track of the real journal. If the second lock recorded the
  // placeholder as the file to reopen, the unlock further down would fail.
  EXPECT_EQ(answer("lock"), "null");

  EXPECT_EQ(answer("unlock", R"({"passphrase":12345678})"),
            "error: invalid args `passphrase` for command `unlock`: invalid type: integer, expected a "
            "string");
  // A wrong passphrase is an ordinary answer, false, while an argument of the wrong type is an
  // error. The failed try has to leave the placeholder in place, which the next line checks.
  EXPECT_EQ(answer("unlock", pass_args("passphrase", kNext)), "false");
  EXPECT_EQ(theme().rfind("error: no such table", 0), 0u);
  EXPECT_EQ(answer("unlock", pass_args("passphrase", kPass)), "true");
  EXPECT_EQ(theme(), R"("dark")");
  // A leftover path here would mean the app still counts itself as locked with the real journal
  // open.
  EXPECT_EQ(commands::LOCKED_DB_PATH.get(), std::nullopt);

  // Open: unlock simply reopens the file.
  EXPECT_EQ(answer("unlock", pass_args("passphrase", kPass)), "true");
  // A wrong passphrase on an open journal answers false but does not lock it: the theme can still
  // be read.
  EXPECT_EQ(answer("unlock", pass_args("passphrase", kNext)), "false");
  EXPECT_EQ(theme(), R"("dark")");
}

// Takes the passphrase through its life: refused on a plain journal, set, changed, proven by a
// lock and unlock, then removed.
TEST_F(LockCommandsTest, ChangeAndRemoveThePassphrase) {
  launch();
  ASSERT_EQ(answer("set_setting", R"({"key":"theme","value":"dark"})"), "null");
  auto change = [&](const std::string& current, const std::string& next) {
    return answer("change_passphrase", base::json{{"current", current}, {"next", next}}.dump());
  };
  EXPECT_EQ(change(kPass, kNext), "error: that is not the current passphrase");  // still plain
  EXPECT_EQ(answer("remove_encryption", pass_args("current", kPass)), "error: that is not the current passphrase");
  EXPECT_EQ(code_of("remove_encryption", pass_args("current", kPass)), "wrong_passphrase");
  ASSERT_EQ(answer("setup_encryption", pass_args("passphrase", kPass)), "null");

  // With the right current passphrase the length of the new one decides. In the next line the new
  // one is long enough, so the wrong current one is what gets reported.
  EXPECT_EQ(change(kPass, "short"), "error: the new passphrase needs at least 8 characters");
  EXPECT_EQ(change(kNext, kNext), "error: that is not the current passphrase");
  EXPECT_EQ(code_of("change_passphrase", base::json{{"current", kNext}, {"next", kNext}}.dump()), "wrong_passphrase");
  ASSERT_EQ(change(kPass, kNext), "null");
  // Opening the file directly, past the commands, proves that the file itself was given the new
  // key and no longer opens with the old one.
  EXPECT_TRUE(crypto::open_encrypted(env.db_path(), kNext).ok());
  EXPECT_FALSE(crypto::open_encrypted(env.db_path(), kPass).ok());
  ASSERT_EQ(answer("lock"), "null");
  EXPECT_EQ(answer("unlock", pass_args("passphrase", kPass)), "false");
  EXPECT_EQ(answer("unlock", pass_args("passphrase", kNext)), "true");
  EXPECT_EQ(theme(), R"("dark")");

  EXPECT_EQ(answer("remove_encryption", pass_args("current", kPass)), "error: that is not the current passphrase");
  ASSERT_EQ(answer("remove_encryption", pass_args("current", kNext)), "null");
  EXPECT_FALSE(crypto::check_db_encrypted(env.db_path()));
  EXPECT_EQ(answer("check_encryption_status"), "false");
  // Removing encryption writes `false` instead of dropping the row. account_lock holds JSON as
  // text, which is why its answer below is a string with escaped quotes.
  EXPECT_EQ(answer("get_setting", R"({"key":"encryption_enabled"})"), R"("false")");
  EXPECT_EQ(answer("get_setting", R"({"key":"account_lock"})"), R"("{\"on\":false}")");
  EXPECT_EQ(theme(), R"("dark")");
  // The credential store is read after drain_mirror, here and in the next test; keep that order in
  // new checks. No entry may remain once the journal is plain.
  crypto_test::drain_mirror();
  EXPECT_EQ(env.store.entry(env.account()), std::nullopt);
}

// A launch that found no key runs on the placeholder; unlock opens the file,
// keeps the key for the next launch and starts the sync worker the launch's
// way, once the real journal is open.
TEST_F(LockCommandsTest, UnlockAfterALockedLaunch) {
  {
    // The block ends before the migration below, releasing the guard and then the connection, so
    // the file is not open here while it is being rewritten.
    auto opened = db::init_db(env.data_dir(), std::nullopt);
    ASSERT_TRUE(opened.ok()) << opened.error();
    auto g = *(*opened)->lock();
    ASSERT_TRUE(g->exec("INSERT INTO settings (key, value) VALUES ('theme', 'dark')").ok());
  }
  // The file is encrypted outside the app and its passphrase is not put in the store, so the
  // launch finds a journal it has no key for.
  ASSERT_TRUE(crypto::migrate_to_encrypted(env.db_path(), kPass).ok());

  struct Spawn {
    std::string db_path;
    std::chrono::milliseconds tick;
  };
  std::vector<Spawn> spawns;
  bool stopped = false;
  app::StartupHooks hooks = app_testing::settled_hooks();
  // This hook replaces the real worker and records the database it was handed. The path is read
  // under the journal's lock, and an empty path yields success without a handle, so the slot stays
  // empty.
  hooks.spawn_worker = [&](db::DbRef db, op_log::EngineRef, std::chrono::milliseconds tick,
                           std::optional<sync::worker::WorkerCallbacks>)
      -> base::Result<std::optional<WorkerHandle>> {
    auto g = db->lock();
    const std::string path = g.ok() ? g->conn().main_path() : "";
    spawns.push_back({path, tick});
    if (path.empty()) return std::optional<WorkerHandle>();  // nothing to sync on the placeholder
    // The second argument is the handle's stop callback; the flag it sets shows at the end when
    // the worker was stopped.
    return std::optional<WorkerHandle>(std::in_place, std::make_shared<sync::worker::WakeState>(),
                                       [&] { stopped = true; });
  };
  launch(hooks);
  ASSERT_EQ(spawns.size(), 1u);
  EXPECT_NE(answer("startup_failure").find(R"("needs_passphrase":true)"), std::string::npos);
  EXPECT_EQ(answer("check_encryption_status"), "true");
  EXPECT_EQ(answer("delete_all_data"), "error: unlock the app first");

  EXPECT_EQ(answer("unlock", pass_args("passphrase", kNext)), "false");
  // The failed unlock must not reach the spawner: the single entry is still the launch's own call
  // on the placeholder.
  EXPECT_EQ(spawns.size(), 1u);
  EXPECT_FALSE(state->worker_slot.get()->handle.has_value());

  ASSERT_EQ(answer("unlock", pass_args("passphrase", kPass)), "true");
  EXPECT_EQ(answer("startup_failure"), "null");
  EXPECT_EQ(theme(), R"("dark")");
  // Entry 0 is the launch on the placeholder, entry 1 the unlock. The path of entry 1 shows that
  // the journal was swapped in before the spawner ran; the other way round it would be empty.
  ASSERT_EQ(spawns.size(), 2u);
  EXPECT_EQ(std::filesystem::path(spawns[1].db_path), env.db_path());
  EXPECT_EQ(spawns[1].tick, std::chrono::seconds(30));
  EXPECT_TRUE(state->worker_slot.get()->handle.has_value());
  crypto_test::drain_mirror();
  EXPECT_EQ(env.store.entry(env.account()), kPass);

  // Not a locked launch any more: a lock and unlock start nothing new.
  ASSERT_EQ(answer("lock"), "null");
  ASSERT_EQ(answer("unlock", pass_args("passphrase", kPass)), "true");
  EXPECT_EQ(spawns.size(), 2u);
  EXPECT_FALSE(stopped);
  // The handle lives in the state's worker slot, so the stop callback runs when the state is
  // destroyed, not at the lock above. TearDown resets the same pointers again, which does nothing.
  dispatcher.reset();
  state.reset();
  EXPECT_TRUE(stopped);
}

TEST_F(LockCommandsTest, LockTimeoutIsStoredRecordedAndWakesSync) {
  launch();
  auto wake = std::make_shared<sync::worker::WakeState>();
  {
    // The block gives up slot->mu before a command runs, since waking the worker goes through this
    // same slot.
    auto slot = state->worker_slot.get();
    std::lock_guard lock(slot->mu);
    slot->handle.emplace(wake, [] {});
  }
  EXPECT_EQ(answer("get_lock_timeout"), "null");
  for (const auto& [minutes, stored] : std::vector<std::pair<int64_t, std::string>>{{15, "15"}, {0, "0"}, {-1, "-1"}}) {
    // Set back to zero in each round; otherwise the wake left by the first write would satisfy the
    // check for the later ones.
    wake->wake_at_ms = 0;
    ASSERT_EQ(answer("set_lock_timeout", base::json{{"minutes", minutes}}.dump()), "null");
    EXPECT_EQ(answer("get_lock_timeout"), std::to_string(minutes));
    // The same value has two forms: get_lock_timeout answers the number 15, while the settings row
    // holds the text `15`.
    EXPECT_EQ(answer("get_setting", R"({"key":"lock_timeout_minutes"})"), "\"" + stored + "\"");
    EXPECT_GT(wake->wake_at_ms.load(), 0);
  }
  // One operation for each of the three writes in the loop, 0 and -1 included.
  EXPECT_EQ(count("SELECT COUNT(*) FROM op_log WHERE op_kind = 'setting_op' AND "
                  "json_extract(CAST(payload_blob AS TEXT), '$.key') = 'lock_timeout_minutes'"),
            3);
  EXPECT_EQ(answer("set_lock_timeout", R"({"minutes":"5"})"),
            "error: invalid args `minutes` for command `set_lock_timeout`: invalid type: string, expected i64");
  EXPECT_EQ(answer("set_lock_timeout", R"({"minutes":1.5})"),
            "error: invalid args `minutes` for command `set_lock_timeout`: invalid type: floating point, "
            "expected i64");
  // The two refused calls changed nothing, so the last value of the loop still stands.
  EXPECT_EQ(answer("get_lock_timeout"), "-1");
}

TEST_F(LockCommandsTest, DeleteAllDataEmptiesTheJournalAndItsBlobFolder) {
  launch();
  ASSERT_EQ(answer("set_setting", R"({"key":"theme","value":"dark"})"), "null");
  const auto blobs = env.data_dir() / "blobs";
  std::filesystem::create_directories(blobs / "ab");
  crypto_test::write_file(blobs / "ab" / "c", "attachment");
  crypto_test::write_file(env.data_dir() / "keep.txt", "other file");

  // The second run meets an empty journal and no blob folder, and has to succeed just the same.
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    ASSERT_EQ(answer("delete_all_data"), "null");
    // Null, not a missing-table error: the rows are gone but the tables remain, and the operation
    // log shows no trace of the deletion itself.
    EXPECT_EQ(theme(), "null");
    EXPECT_EQ(count("SELECT COUNT(*) FROM settings"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM op_log"), 0);
    EXPECT_FALSE(std::filesystem::exists(blobs));
    EXPECT_TRUE(std::filesystem::exists(env.data_dir() / "keep.txt"));
  }
}

// Argument errors name the key and the expected type, never the value: a
// passphrase sent malformed or mistyped must not come back in the error.
TEST_F(LockCommandsTest, ArgumentErrorsNeverEchoAPassphrase) {
  launch();
  // The secret has 29 bytes. After the 15 bytes of `{"passphrase":"` the cut text is 44 bytes
  // long, and the last check expects the break at byte 45, one past its end.
  const std::string secret = "hunter2-correct-horse-battery";
  // 1 MiB of filler: an error that repeated the key or value would far exceed the 1024 bytes
  // allowed below.
  const std::string big(1 << 20, 'x');
  struct Case {
    const char* command;
    std::string args;
  };
  const std::vector<Case> cases = {
      {"unlock", "{\"passphrase\":\"" + secret},                       // cut short
      {"unlock", "{\"passphrase\":\"" + secret + "\" junk}"},          // trailing text
      {"unlock", "{\"passphrase\":" + secret + "}"},                   // unquoted
      {"unlock", "{\"passphrase\":\"" + secret + "\xFF\"}"},           // not UTF-8
      {"unlock", "{\"passphrase\":[\"" + secret + "\"]}"},             // wrong type
      {"unlock", "{\"passphrase\":{\"p\":\"" + secret + "\"}}"},
      {"unlock", "{\"passphrase\":12345678901234}"},
      {"setup_encryption", "{\"passphrase\":\"" + secret + "\\u12\"}"},  // bad escape
      {"change_passphrase", "{\"current\":1,\"next\":\"" + secret + "\"}"},
      {"change_passphrase", "{\"current\":\"" + secret + "\",\"next\":false}"},
      {"remove_encryption", "{\"current\":\"" + secret + "\",}"},
      {"set_lock_timeout", "{\"minutes\":\"" + secret + "\"}"},
      {"set_setting", "{\"key\":\"k\",\"value\":[\"" + secret + "\"]}"},
      {"get_setting", "{\"key\":\"" + big + "\"\"}"},
      {"set_lock_timeout", "{\"minutes\":\"" + big + "\"}"},
      {"save_line", "{\"pageId\":\"p\",\"input\":{\"text\":\"" + secret + "\",\"state\":7}}"},
      {"save_line", "{\"pageId\":\"p\",\"input\":\"" + secret + "\"}"},
      {"save_line", "{\"pageId\":\"p\",\"input\":[\"" + secret + "\",\"s\",\"" + big + "\"]}"},
      {"save_image_bytes", "{\"bytes\":[1,\"" + secret + "\"],\"ext\":\"png\"}"},
  };
  for (const Case& c : cases) {
    command::Answer a = call(c.command, c.args);
    ASSERT_FALSE(a.ok()) << c.command << " " << c.args.substr(0, 80);
    EXPECT_EQ(a.error().find("hunter2"), std::string::npos) << a.error();
    // Catches an echo of the numeric passphrase in the list, which does not contain the word
    // searched for above.
    EXPECT_EQ(a.error().find("1234567890"), std::string::npos) << a.error();
    EXPECT_LE(a.error().size(), 1024u) << a.error().substr(0, 200);
    EXPECT_EQ(a.error().rfind("invalid args `", 0), 0u) << a.error();
  }
  // A malformed text answers where it broke: here, at the end of the text.
  EXPECT_EQ(answer("unlock", "{\"passphrase\":\"" + secret),
            "error: invalid args `passphrase` for command `unlock`: malformed JSON at byte " +
                std::to_string(15 + secret.size() + 1));
}

}  // namespace
