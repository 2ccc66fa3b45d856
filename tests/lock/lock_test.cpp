/*
 * Drives the passphrase commands in-process against a real journal file in a temporary
 * environment, then checks the answer, the file on disk, the settings and recorded operations, and
 * the key store. Most cases start from a plain journal with two pages, run commands through one
 * shared database reference that the commands switch between journal and locked state, and read
 * back through that same reference. The locked path, the startup failure and the remembered
 * passphrase are process-wide, so they are reset around each journal. Key store results are read
 * after the mirror is drained. Locked launches are imitated by a placeholder database and hand-set
 * globals.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>

#include "base/failure_code.hpp"
#include "lock/account_lock.hpp"
#include "store/crypto_fixture.hpp"
#include "store/encryption.hpp"
#include "lock/lock.hpp"
#include "store/lock_state.hpp"
#include "store/open.hpp"

using crypto_test::drain_mirror;
using crypto_test::KeyringEnv;
using crypto_test::read_file;
using crypto_test::set_env;

namespace {

// Both passphrases carry quote characters, single in one and double in the other, so a command
// that put them into SQL text without escaping would fail here. Both are also longer than the
// eight characters a new passphrase needs.
const std::string kPass = "first 'pass' phrase";
const std::string kNext = "second \"pass\" phrase";

// These values outlive a journal object, so a value left by one case would make the next one look
// locked or already opened with a key.
void reset_process_state() {
  commands::LOCKED_DB_PATH.clear();
  commands::STARTUP_FAILURE.clear();
  account_lock::remember_opened_with(std::nullopt);
}

// A plain journal with two seeded pages and the engine its commands record into. Members are
// destroyed in reverse order, so the engine and the database reference go before the environment
// that holds the directory.
struct Journal {
  KeyringEnv env;
  db::DbRef db;
  op_log::OpLogEngine engine{op_log::HlcGenerator()};

  // The reset comes before the journal is opened as well as in the destructor, because a test
  // without this struct can return early from a failed assertion and leave its state behind.
  Journal() {
    reset_process_state();
    env.secrets = {kPass, kNext};
    auto opened = db::init_db(env.data_dir(), std::nullopt);
    EXPECT_TRUE(opened.ok()) << opened.error();
    db = *opened;
    auto g = *db->lock();
    crypto_test::seed_journal(g.conn());
  }
  ~Journal() { reset_process_state(); }

  // The journal's page count, or the error of reading it.
  std::string pages() {
    // The guard lives for this one call, so a command can run between two reads. While the journal
    // is locked the answer is the text "no such table: pages", which callers compare with to see
    // that no journal content is reachable.
    auto g = *db->lock();
    auto n = g->query_row("SELECT count(*) FROM pages", [](const sql::Row& r) { return r.i64(0); });
    return n.ok() ? std::to_string(*n) : n.error();
  }
  // Answers nullopt for a missing row and equally for a failed read, so it cannot tell an unset
  // key from a locked journal.
  std::optional<std::string> setting(const std::string& key) {
    auto g = *db->lock();
    auto v = g->query_row(
        "SELECT value FROM settings WHERE key = ?", [](const sql::Row& r) { return r.text(0); }, key);
    return v.ok() ? std::optional<std::string>(*v) : std::nullopt;
  }
  // Values of the recorded setting operations for `key`, oldest first.
  std::vector<std::string> setting_ops(const std::string& key) {
    auto g = *db->lock();
    // The payload is stored as a blob, and the cast hands the JSON functions text to parse.
    // Sorting by the clock stamp lets callers compare the whole history as an ordered list.
    auto rows = g->query_all<std::string>(
        "SELECT json_extract(CAST(payload_blob AS TEXT), '$.value') FROM op_log WHERE op_kind = 'setting_op' AND "
        "json_extract(CAST(payload_blob AS TEXT), '$.key') = ? ORDER BY hlc_ts",
        [](const sql::Row& r) { return r.text(0); }, key);
    EXPECT_TRUE(rows.ok()) << rows.error();
    return rows.ok() ? *rows : std::vector<std::string>{};
  }
};

// Both result kinds are flattened to one string, so a table can hold "ok", "true", "false" or an
// exact error text in the same column.
std::string outcome(const base::Status& st) { return st.ok() ? "ok" : st.error(); }
std::string outcome(const base::Result<bool>& r) { return r.ok() ? (*r ? "true" : "false") : r.error(); }

}  // namespace

TEST(LockCommands, EachCommandInEachState) {
  // The values index the expected answers below: Plain is 0, Open is 1 and Locked is 2. Reordering
  // them would silently pair answers with the wrong state.
  enum State { Plain, Open, Locked };
  using Run = std::function<std::string(Journal&)>;
  struct Row {
    const char* command;
    Run run;
    const char* expected[3];
  } rows[] = {
      {"setup_encryption", [](Journal& j) { return outcome(commands::setup_encryption(j.db, j.engine, kNext)); },
       {"ok", "the lock is already on", "unlock the app first"}},
      {"change_passphrase",
       [](Journal& j) { return outcome(commands::change_passphrase(j.db, j.engine, kPass, kNext)); },
       {"that is not the current passphrase", "ok", "unlock the app first"}},
      {"remove_encryption", [](Journal& j) { return outcome(commands::remove_encryption(j.db, j.engine, kPass)); },
       {"that is not the current passphrase", "ok", "unlock the app first"}},
      {"lock", [](Journal& j) { return outcome(commands::lock(j.db)); }, {"ok", "ok", "ok"}},
      {"unlock", [](Journal& j) { return outcome(commands::unlock(j.db, j.engine, kPass)); },
       {"false", "true", "true"}},
      {"check_encryption_status", [](Journal& j) { return outcome(commands::check_encryption_status(j.db)); },
       {"false", "true", "true"}},
  };
  for (const auto& row : rows) {
    for (State state : {Plain, Open, Locked}) {
      SCOPED_TRACE(std::string(row.command) + " in state " + std::to_string(state));
      // A new journal for each pair of command and state, since the commands convert the file. Six
      // commands in three states make 18 journals.
      Journal j;
      // Locked is reached through Open: the journal is encrypted with kPass first, and only then
      // locked. This is why setup_encryption tries kNext and is still refused, while
      // change_passphrase and remove_encryption give kPass as the current one.
      if (state != Plain) {
        ASSERT_EQ(outcome(commands::setup_encryption(j.db, j.engine, kPass)), "ok");
      }
      if (state == Locked) {
        ASSERT_EQ(outcome(commands::lock(j.db)), "ok");
      }
      EXPECT_EQ(row.run(j), row.expected[state]);
    }
  }
}

TEST(LockCommands, SetupEncryptionEncryptsAndRecordsTheLock) {
  Journal j;
  ASSERT_EQ(outcome(commands::setup_encryption(j.db, j.engine, kPass)), "ok");
  EXPECT_TRUE(crypto::check_db_encrypted(j.env.db_path()));
  EXPECT_FALSE(crypto::open_unencrypted(j.env.db_path()).ok());
  EXPECT_EQ(j.pages(), "2");
  EXPECT_EQ(j.setting("encryption_enabled"), "true");
  // The same serialized row must appear in the settings table and as the single recorded
  // operation. The encryption_enabled flag, in contrast, is set in the file without an operation
  // of its own.
  const std::string row = account_lock::LockRow::on(kPass).to_value();
  EXPECT_EQ(j.setting("account_lock"), row);
  EXPECT_EQ(j.setting_ops("account_lock"), std::vector<std::string>{row});
  EXPECT_TRUE(j.setting_ops("encryption_enabled").empty());
  EXPECT_EQ(account_lock::OPENED_WITH.get(), kPass);
  // Waits for pending key store work; without it the entry and the state file could be read too
  // early.
  drain_mirror();
  EXPECT_EQ(j.env.store.entry(j.env.account()), kPass);
  EXPECT_EQ(read_file(j.env.state_file()), "in-step");
}

TEST(LockCommands, NewPassphraseRules) {
  const std::string three_bytes = "\xE2\x82\xAC";  // U+20AC, three bytes in UTF-8
  // Seven of these characters take 21 bytes and eight take 24. Refusing the seven although they
  // are well over eight bytes shows that the rule counts characters.
  std::string eight_wide, seven_wide;
  for (int i = 0; i < 8; ++i) eight_wide += three_bytes;
  for (int i = 0; i < 7; ++i) seven_wide += three_bytes;
  // The entry with a NUL is built with an explicit length of 8. From a plain literal it would end
  // after "eight", five characters, and be refused for its length before the NUL mattered.
  struct Case {
    std::string passphrase;
    const char* setup_answer;
    const char* change_answer;
  } cases[] = {
      {"seven77", "the passphrase needs at least 8 characters", "the new passphrase needs at least 8 characters"},
      {seven_wide, "the passphrase needs at least 8 characters", "the new passphrase needs at least 8 characters"},
      {std::string("eight\0ch", 8), crypto::kNulInPassphrase, crypto::kNulInPassphrase},
      {"eight888", "ok", "ok"},
      {eight_wide, "ok", "ok"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.passphrase);
    {
      Journal j;
      j.env.secrets.push_back(c.passphrase);
      EXPECT_EQ(outcome(commands::setup_encryption(j.db, j.engine, c.passphrase)), c.setup_answer);
      // A refused passphrase must also leave the file plain, not merely return the error.
      EXPECT_EQ(crypto::check_db_encrypted(j.env.db_path()), std::string(c.setup_answer) == "ok");
    }
    {
      Journal j;
      j.env.secrets.push_back(c.passphrase);
      // The current passphrase is correct here, so the answer that follows depends on the new one
      // alone. The two commands word the length error differently but share the one for NUL.
      ASSERT_EQ(outcome(commands::setup_encryption(j.db, j.engine, kPass)), "ok");
      EXPECT_EQ(outcome(commands::change_passphrase(j.db, j.engine, kPass, c.passphrase)), c.change_answer);
    }
  }
}

TEST(LockCommands, LockAndUnlockKeepTheStoredKey) {
  Journal j;
  ASSERT_EQ(outcome(commands::setup_encryption(j.db, j.engine, kPass)), "ok");
  ASSERT_EQ(outcome(commands::lock(j.db)), "ok");
  // The reference stays usable after locking but no longer reaches the journal's tables. The saved
  // path is what still names the file to open again.
  EXPECT_EQ(j.pages(), "no such table: pages");
  EXPECT_EQ(commands::LOCKED_DB_PATH.get(), j.env.db_path());
  EXPECT_EQ(outcome(commands::check_encryption_status(j.db)), "true");

  // A wrong passphrase is an ordinary "false", not an error, and it leaves the journal locked so
  // another attempt can follow.
  EXPECT_EQ(outcome(commands::unlock(j.db, j.engine, "not the passphrase")), "false");
  EXPECT_EQ(j.pages(), "no such table: pages");
  EXPECT_EQ(outcome(commands::unlock(j.db, j.engine, kPass)), "true");
  EXPECT_EQ(j.pages(), "2");
  EXPECT_EQ(commands::LOCKED_DB_PATH.get(), std::nullopt);
  drain_mirror();
  EXPECT_EQ(j.env.store.entry(j.env.account()), kPass);  // lock leaves the key for the next launch
}

TEST(LockCommands, LockOnAPlainJournalChangesNothing) {
  Journal j;
  ASSERT_EQ(outcome(commands::lock(j.db)), "ok");
  EXPECT_EQ(j.pages(), "2");
  EXPECT_EQ(commands::LOCKED_DB_PATH.get(), std::nullopt);
  EXPECT_EQ(outcome(commands::check_encryption_status(j.db)), "false");
}

// After a launch that found no usable key: the placeholder with the full
// schema stands in, the clock was loaded from it, the full-text rebuild ran
// on it and no worker runs.
TEST(LockCommands, UnlockAfterALockedLaunch) {
  KeyringEnv env;
  env.secrets = {kPass};
  reset_process_state();
  int64_t stored_clock = 0;
  {
    auto file = db::init_db(env.data_dir(), std::nullopt);
    ASSERT_TRUE(file.ok());
    op_log::OpLogEngine engine{op_log::HlcGenerator()};
    ASSERT_EQ(outcome(commands::setup_encryption(*file, engine, kPass)), "ok");
    // Taken after the set-up has recorded its operation, so it is a stamp that the journal already
    // contains.
    stored_clock = engine.clock().last().packed();
  }
  // The order matters: a key write still pending could otherwise land after the entries are
  // cleared, and the launch below would no longer be one without a key.
  drain_mirror();
  env.store.state->entries.clear();
  auto placeholder = db::init_placeholder();
  ASSERT_TRUE(placeholder.ok());
  db::DbRef db = *placeholder;
  op_log::OpLogEngine engine{op_log::HlcGenerator()};
  commands::LOCKED_DB_PATH.set(env.db_path());
  commands::STARTUP_FAILURE.set({"database appears to be encrypted", env.db_path().string(), true});

  int spawned = 0;
  // Fails on purpose. The unlock must still answer "true", with the failure going to the log as a
  // warning.
  auto spawn = [&]() -> base::Status {
    ++spawned;
    return base::Err{"no sync keys"};
  };
  // A wrong passphrase starts no worker and keeps the startup failure, so the next attempt still
  // counts as the first unlock after a locked launch.
  EXPECT_EQ(outcome(commands::unlock(db, engine, "wrong passphrase", spawn)), "false");
  EXPECT_EQ(spawned, 0);
  EXPECT_TRUE(commands::STARTUP_FAILURE.get().has_value());

  EXPECT_EQ(outcome(commands::unlock(db, engine, kPass, spawn)), "true");
  EXPECT_EQ(spawned, 1);
  EXPECT_TRUE(env.log.contains("warning|unlock: sync worker spawn failed: no sync keys"));
  EXPECT_EQ(commands::STARTUP_FAILURE.get(), std::nullopt);
  EXPECT_EQ(commands::LOCKED_DB_PATH.get(), std::nullopt);
  EXPECT_EQ(account_lock::OPENED_WITH.get(), kPass);
  // This engine began with a fresh clock. Unlocking has to bring it at least up to the journal's
  // stamp, or new operations could sort before those already recorded.
  EXPECT_GE(engine.clock().last().packed(), stored_clock);
  {
    auto g = *db->lock();
    auto marker = g->query_row("SELECT value FROM settings WHERE key = 'fts_reindex_v2_block_titles'",
                               [](const sql::Row& r) { return r.text(0); });
    EXPECT_TRUE(marker.ok()) << marker.error();
  }
  drain_mirror();
  EXPECT_EQ(env.store.entry(env.account()), kPass);

  // A later unlock of the same run is no locked launch: nothing is started.
  EXPECT_EQ(outcome(commands::unlock(db, engine, kPass, spawn)), "true");
  EXPECT_EQ(spawned, 1);
  reset_process_state();
}

// The store is asked once per set-up: one that did not keep the key then
// (the desktop's prompt refused) is not asked again by the unlocks of later
// locked launches; one that lost an entry it had kept is.
TEST(LockCommands, UnlockAfterALockedLaunchAsksTheStoreOnlyIfItDidNotDecline) {
  // The count of sets is for each unlock, not for the whole case; the final check doubles it for
  // the two launches.
  struct Case {
    const char* name;
    std::optional<std::string> set_error;
    int sets_by_unlock;
    std::optional<std::string> state_after;
  };
  const std::vector<Case> cases = {
      {"declined", "prompt dismissed", 0, "unavailable"},
      {"kept, then lost", std::nullopt, 1, "in-step"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    KeyringEnv env;
    env.secrets = {kPass};
    reset_process_state();
    env.store.state->set_error = c.set_error;
    {
      auto file = db::init_db(env.data_dir(), std::nullopt);
      ASSERT_TRUE(file.ok());
      op_log::OpLogEngine engine{op_log::HlcGenerator()};
      ASSERT_EQ(outcome(commands::setup_encryption(*file, engine, kPass)), "ok");
    }
    drain_mirror();
    // From here the store would accept a key. In the declined case an unchanged count therefore
    // means that it was not asked, rather than that it refused again.
    env.store.state->set_error.reset();
    env.store.state->entries.clear();
    // Read in a lambda so the mutex is released at once; holding it further would block later work
    // on the store.
    const int sets = [&] {
      std::lock_guard lock(env.store.state->mu);
      return env.store.state->sets;
    }();
    EXPECT_EQ(sets, 1);  // the set-up asked once
    // Two launches that find no key, each unlocked with the passphrase.
    for (int launch = 0; launch < 2; ++launch) {
      auto placeholder = db::init_placeholder();
      ASSERT_TRUE(placeholder.ok());
      op_log::OpLogEngine engine{op_log::HlcGenerator()};
      commands::LOCKED_DB_PATH.set(env.db_path());
      commands::STARTUP_FAILURE.set({"database appears to be encrypted", env.db_path().string(), true});
      EXPECT_EQ(outcome(commands::unlock(*placeholder, engine, kPass)), "true");
      drain_mirror();
      // Drops the key the unlock has just stored, so the second launch starts from a lost entry
      // too.
      if (c.sets_by_unlock) env.store.state->entries.clear();
    }
    std::lock_guard lock(env.store.state->mu);
    // Only calls after the set-up count: 2 * 0 = 0 when the store declined, 2 * 1 = 2 when it had
    // kept the key and lost it.
    EXPECT_EQ(env.store.state->sets - sets, 2 * c.sets_by_unlock);
    EXPECT_EQ(read_file(env.state_file()), c.state_after);
  }
  reset_process_state();
}

// A data directory that cannot be written fails every open of a journal in
// WAL mode; that is the directory's fault, never a wrong passphrase.
TEST(LockCommands, AReadOnlyDataDirectoryIsNoWrongPassphrase) {
  KeyringEnv env;
  env.secrets = {kPass};
  reset_process_state();
  {
    auto file = db::init_db(env.data_dir(), std::nullopt);
    ASSERT_TRUE(file.ok());
    op_log::OpLogEngine engine{op_log::HlcGenerator()};
    ASSERT_EQ(outcome(commands::setup_encryption(*file, engine, kPass)), "ok");
  }
  drain_mirror();

  // The child gives up root (which writes anywhere) before it looks.
  pid_t pid = ::fork();
  // The drop of rights cannot be undone, so it happens in a child, and the parent keeps what it
  // needs to restore the directory.
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    const auto dir = env.data_dir();
    if (::geteuid() == 0) {
      // The new user needs search permission on each parent directory to reach the journal at all.
      // The walk stops at /tmp or at the root.
      for (auto p = dir.parent_path(); p.has_relative_path() && p != "/tmp"; p = p.parent_path())
        ::chmod(p.c_str(), 0711);
      // The files are handed over as well, so that the directory's mode is what stands in the way
      // and not the ownership of the files.
      for (const auto& e : std::filesystem::directory_iterator(dir)) (void)::chown(e.path().c_str(), 65534, 65534);
      // The group is changed before the user, because after setuid the process may no longer
      // change its group. Exit code 77 tells the parent to skip. The mode 0500 set next works
      // because the new user now owns the directory.
      if (::chown(dir.c_str(), 65534, 65534) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(77);
    }
    ::chmod(dir.c_str(), 0500);
    // A failed expectation in the child would not reach the parent's test result, so the child
    // reports by exit code. _exit also skips destructors, which leaves the environment to the
    // parent.
    auto fail = [](const char* what, const std::string& got) {
      std::fprintf(stderr, "%s: %s\n", what, got.c_str());
      ::_exit(1);
    };
    auto with_key = db::init_db(dir, kPass);
    if (with_key.ok()) fail("open with the key", "opened");
    // Two conditions: the error must not begin with the marker that asks for a passphrase, and it
    // must name the directory as the cause.
    if (with_key.error().rfind(std::string(db::kNeedsPassphrase), 0) == 0 ||
        with_key.error().find("cannot be written") == std::string::npos)
      fail("open with the key", with_key.error());

    auto placeholder = db::init_placeholder();
    if (!placeholder.ok()) fail("placeholder", placeholder.error());
    op_log::OpLogEngine engine{op_log::HlcGenerator()};
    commands::LOCKED_DB_PATH.set(env.db_path());
    // The two attempts must differ: the wrong passphrase is still recognized as wrong, while the
    // right one gets the directory's error instead of "false".
    auto wrong = commands::unlock(*placeholder, engine, "wrong passphrase");
    if (outcome(wrong) != "false") fail("unlock with a wrong passphrase", outcome(wrong));
    auto right = commands::unlock(*placeholder, engine, kPass);
    if (right.ok() || right.error().find("cannot be written") == std::string::npos)
      fail("unlock with the passphrase", outcome(right));
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // Comes before the assertions that can return early, since entries cannot be removed from a
  // directory without write permission.
  std::filesystem::permissions(env.data_dir(), std::filesystem::perms::owner_all);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "cannot give up root here";
  EXPECT_EQ(WEXITSTATUS(status), 0);
  reset_process_state();
}

TEST(LockCommands, ChangePassphrase) {
  Journal j;
  ASSERT_EQ(outcome(commands::setup_encryption(j.db, j.engine, kPass)), "ok");
  EXPECT_EQ(outcome(commands::change_passphrase(j.db, j.engine, "not it at all", kNext)),
            "that is not the current passphrase");
  // The refused change must leave the file as it was, still opening with the old passphrase.
  EXPECT_TRUE(crypto::open_encrypted(j.env.db_path(), kPass).ok());

  ASSERT_EQ(outcome(commands::change_passphrase(j.db, j.engine, kPass, kNext)), "ok");
  EXPECT_FALSE(crypto::open_encrypted(j.env.db_path(), kPass).ok());
  EXPECT_TRUE(crypto::open_encrypted(j.env.db_path(), kNext).ok());
  EXPECT_EQ(j.pages(), "2");
  const std::vector<std::string> ops = {account_lock::LockRow::on(kPass).to_value(),
                                        account_lock::LockRow::on(kNext).to_value()};
  EXPECT_EQ(j.setting_ops("account_lock"), ops);  // older operations are left as they are
  EXPECT_EQ(account_lock::OPENED_WITH.get(), kNext);
  drain_mirror();
  EXPECT_EQ(j.env.store.entry(j.env.account()), kNext);
}

TEST(LockCommands, RemoveEncryption) {
  Journal j;
  ASSERT_EQ(outcome(commands::setup_encryption(j.db, j.engine, kPass)), "ok");
  ASSERT_EQ(outcome(commands::remove_encryption(j.db, j.engine, kPass)), "ok");
  EXPECT_TRUE(db::looks_plaintext(j.env.db_path()));
  EXPECT_EQ(j.pages(), "2");
  EXPECT_EQ(j.setting("encryption_enabled"), "false");
  EXPECT_EQ(j.setting("account_lock"), R"({"on":false})");
  // Set-up recorded a row with the passphrase and removal added one saying off. Two equal values
  // mean the older operation was rewritten in place, not deleted; a change of passphrase leaves it
  // alone.
  const std::vector<std::string> ops = {R"({"on":false})", R"({"on":false})"};
  EXPECT_EQ(j.setting_ops("account_lock"), ops);  // the passphrase is scrubbed from the first
  EXPECT_EQ(account_lock::OPENED_WITH.get(), std::nullopt);
  drain_mirror();
  EXPECT_EQ(j.env.store.entry(j.env.account()), std::nullopt);
  EXPECT_FALSE(std::filesystem::exists(j.env.state_file()));
}

TEST(LockCommands, SetupWhenTheKeyCannotBeKept) {
  Journal j;
  set_env("FLATPAK_ID", "app.quorvel.Quorvel");
  auto st = commands::setup_encryption(j.db, j.engine, kPass);
  // Cleared before the first assertion, because an early return would leave the variable set for
  // later tests.
  set_env("FLATPAK_ID", std::nullopt);
  ASSERT_FALSE(st.ok());
  // An error here does not mean the conversion was undone: the file is encrypted and the pages
  // stay readable through the open reference. Callers have to tell this case from a real failure.
  EXPECT_EQ(st.error().rfind("encryption succeeded but failed to store key in keyring: ", 0), 0u) << st.error();
  EXPECT_EQ(st.code(), base::code::kKeyNotKept);  // the page tells this apart by it
  EXPECT_TRUE(crypto::check_db_encrypted(j.env.db_path()));
  EXPECT_EQ(j.pages(), "2");
}

TEST(LockCommands, FailedConversionReopensTheJournalAsItWas) {
  Journal j;
  // A staging path held by a non-empty directory cannot take the copy.
  auto block = [](const std::filesystem::path& staging) {
    std::filesystem::create_directories(staging);
    // The file inside matters: an empty directory could be removed like a stale file, and the
    // conversion would then go through.
    crypto_test::write_file(staging / "in the way", "x");
  };
  block(crypto::staging_encrypted_path(j.env.db_path()));
  auto st = commands::setup_encryption(j.db, j.engine, kPass);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().rfind("failed to attach encrypted db: ", 0), 0u) << st.error();
  EXPECT_EQ(j.pages(), "2");
  // No flag and no remembered passphrase may be left from the failed attempt, or the plain journal
  // would claim to be locked.
  EXPECT_EQ(j.setting("encryption_enabled"), std::nullopt);
  EXPECT_EQ(account_lock::OPENED_WITH.get(), std::nullopt);
  EXPECT_EQ(outcome(commands::check_encryption_status(j.db)), "false");

  // With the obstacle gone the same journal converts, so the failure left nothing behind that
  // blocks a retry. The change of passphrase stages its copy under another path, which is blocked
  // next.
  std::filesystem::remove_all(crypto::staging_encrypted_path(j.env.db_path()));
  ASSERT_EQ(outcome(commands::setup_encryption(j.db, j.engine, kPass)), "ok");
  block(crypto::staging_rekeyed_path(j.env.db_path()));
  st = commands::change_passphrase(j.db, j.engine, kPass, kNext);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(j.pages(), "2");
  // The live file still opens with the old passphrase, so the failed change did not replace it.
  EXPECT_TRUE(crypto::open_encrypted(j.env.db_path(), kPass).ok());
}
