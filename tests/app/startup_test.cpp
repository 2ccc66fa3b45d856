// The headless start-up step against temp data directories.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <thread>

#include "app_fixture.hpp"
#include "store/encryption.hpp"
#include "store/open.hpp"

namespace {

using app_testing::AppFixture;
using app_testing::settled_hooks;
namespace fs = std::filesystem;

// Prepares a data directory, picks start-up hooks, runs the start-up and judges it by what
// dispatcher commands answer, which states are published and what the log captured. The fixture
// owns the state and the dispatcher, so a test can drop both and start again over the same
// directory to see what one launch leaves for the next. Hooks are plain functions that a test
// swaps before the start, either to count calls or to make a step fail. Whatever the start-up is
// meant to find on disk has to be written before it runs. The closing test builds its states by
// hand, because there the start-up has to return an error.
class StartupTest : public ::testing::Test, public AppFixture {
 protected:
  // An encrypted journal in place of the data directory's database.
  void make_encrypted_db(const std::string& passphrase) {
    // The directory has to exist before a database file can be created inside it; one that already
    // exists is not an error.
    fs::create_directories(data_dir());
    auto conn = crypto::open_encrypted(data_dir() / db::kDbFileName, passphrase);
    ASSERT_TRUE(conn.ok()) << conn.error();
    // SQLite may leave a new file empty until something is written, so a table is created to put
    // real encrypted content on disk.
    ASSERT_TRUE(conn->exec("CREATE TABLE t (x INTEGER);").ok());
  }

  // Tears down the running app and starts another on the same directory. The dispatcher goes
  // before the state, and both are gone before the second start, so the new run knows only what
  // the files hold. ASSERT returns from the function it stands in, which is why this helper is
  // void.
  void restart(app::StartupHooks hooks = settled_hooks()) {
    dispatcher.reset();
    state.reset();
    ASSERT_TRUE(start(std::move(hooks)).ok());
  }
};

TEST_F(StartupTest, FreshDirectoryCreatesTheJournalAndPublishesEveryState) {
  // The capture has to be alive before the start, because the lines checked below are written
  // during it.
  testing_support::LogCapture logs;
  ASSERT_TRUE(start().ok());
  EXPECT_TRUE(fs::exists(data_dir() / "vurorov.db"));
  struct stat st {};
  ASSERT_EQ(::stat(data_dir().c_str(), &st), 0);
  // The mask drops the file-type bits of st_mode and leaves the permissions. 0700 means that only
  // the owner can list, enter or change the directory.
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  EXPECT_NE(state->pending.get(), nullptr);
  EXPECT_NE(state->close_to_tray.get(), nullptr);
  EXPECT_NE(state->engine.get(), nullptr);
  EXPECT_NE(state->sessions.get(), nullptr);
  EXPECT_NE(state->db.get(), nullptr);
  ASSERT_NE(state->worker_slot.get(), nullptr);
  // The slot is published even when no worker runs, so code that wants the worker has to test the
  // handle and not only the slot.
  EXPECT_FALSE(state->worker_slot.get()->handle.has_value());
  EXPECT_FALSE(state->close_to_tray.get()->on);

  // Commands answer in JSON text: null here means that no failure was recorded, and on the next
  // line that the key has no value.
  EXPECT_EQ(ok("startup_failure"), "null");
  EXPECT_EQ(ok("get_setting", R"({"key":"k"})"), "null");
  EXPECT_TRUE(logs.contains("quorvel_lib|info|op_log_stats total=0 "));
  EXPECT_TRUE(logs.contains("quorvel_lib|info|fts reindex: rewrote 0 page(s)"));
  EXPECT_FALSE(logs.contains("sync worker"));

  // The rebuild runs once per database.
  testing_support::LogCapture second;
  // The second capture was opened after the first start, so it can hold only lines of this run,
  // over the database the first run left behind.
  restart();
  EXPECT_FALSE(second.contains("fts reindex"));
}

// A pull cut short after a run committed leaves its pages' full-text and
// reference rows owed (marks in owed_page_upkeep): the next launch works
// them off off the way to the first screen. A page gone meanwhile is not
// indexed again, and a page whose document does not parse loses its mark.
TEST_F(StartupTest, PageRowsAPullLeftOwedAreWorkedOffAfterTheLaunch) {
  ASSERT_TRUE(start().ok());
  // Each call makes a new page and returns its id; the shared date does not merge them.
  const auto page = [&] { return answer("create_new_page", R"({"date":"2026-03-01"})")["page"]["id"].get<std::string>(); };
  const std::string pulled = page(), broken = page(), other = page();
  // Builds the smallest document that carries searchable text: a doc holding one paragraph holding
  // one text node.
  const auto doc = [](const std::string& text) {
    return base::json{{"type", "doc"},
                      {"content", base::json::array({{{"type", "paragraph"},
                                                      {"content", base::json::array({{{"type", "text"},
                                                                                       {"text", text}}})}}})}}
        .dump();
  };
  // Saving through the command gives the page search rows for its old words. Without this step the
  // later search for "stale" would come back empty whatever the start-up did.
  ok("save_page_content", base::json{{"pageId", pulled}, {"contentJson", doc("stale words")}}.dump());
  ok("save_page_content", base::json{{"pageId", other}, {"contentJson", doc("other words")}}.dump());
  {
    // What the killed pass committed: the pages' columns without their
    // rows, and the marks.
    auto guard = state->db.get()->lock();
    ASSERT_TRUE(guard.ok());
    sql::Connection& conn = guard->conn();
    ASSERT_TRUE(conn.execute("UPDATE pages SET content_json = ? WHERE id = ?", doc("pulled words"), pulled).ok());
    // The text stops right after a colon, so it cannot be parsed as JSON. This page is the one
    // that must lose its mark without being indexed.
    ASSERT_TRUE(conn.execute("UPDATE pages SET content_json = '{\"type\": ' WHERE id = ?", broken).ok());
    // Three kinds of mark: a page to index, a page that cannot be parsed and an id with no page
    // behind it. The page in `other` gets none, so its existing rows must survive the work.
    for (const std::string& id : {pulled, broken, std::string("00000000-0000-4000-8000-00000000dead")})
      ASSERT_TRUE(conn.execute("INSERT INTO owed_page_upkeep (page_id) VALUES (?)", id).ok());
  }
  // The guard's block has ended, so the connection is no longer locked when the restart drops the
  // state that owns it.
  restart();
  // Takes the lock anew for each count and gives it back on return, which lets the background work
  // reach the connection between two polls. A failed query yields -1, which is not 0, so it cannot
  // pass for finished work.
  const auto owed = [&] {
    auto guard = state->db.get()->lock();
    auto n = guard->conn().query_row("SELECT COUNT(*) FROM owed_page_upkeep",
                                     [](const sql::Row& r) { return r.i64(0); });
    return n.ok() ? *n : -1;
  };
  // Thirty seconds is a ceiling, not a wait: the loop leaves at the first count of 0. After a
  // timeout the check below it fails with the number still owed. The steady clock keeps changes of
  // the system time out of this.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (owed() != 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(owed(), 0);
  // Returns the page ids in the order the search gives them, so comparing with a whole vector also
  // rules out extra or repeated hits.
  const auto found = [&](const char* query) {
    std::vector<std::string> ids;
    for (const auto& hit : answer("search_pages", base::json{{"query", query}}.dump()))
      ids.push_back(hit["id"].get<std::string>());
    return ids;
  };
  EXPECT_EQ(found("pulled"), std::vector<std::string>{pulled});
  EXPECT_EQ(found("stale"), std::vector<std::string>{});
  EXPECT_EQ(found("other"), std::vector<std::string>{other});
  // Reads the full-text content table itself, since a search might not show rows whose page is
  // gone. c0 is its first indexed column, which holds the page id here.
  auto guard = state->db.get()->lock();
  auto gone = guard->conn().query_row(
      "SELECT COUNT(*) FROM pages_fts_content WHERE c0 = '00000000-0000-4000-8000-00000000dead'",
      [](const sql::Row& r) { return r.i64(0); });
  ASSERT_TRUE(gone.ok()) << gone.error();
  EXPECT_EQ(*gone, 0);
}

// The desktop program writes the statistics line on a thread of its own:
// the start-up returns without it, and the log gets the same line.
TEST_F(StartupTest, StatisticsLineInTheBackgroundIsTheSameLine) {
  testing_support::LogCapture logs;
  app::StartupHooks hooks = settled_hooks();
  hooks.op_log_stats_line = app::StartupHooks::StatsLine::InBackground;
  ASSERT_TRUE(start(std::move(hooks)).ok());
  // The journal answers as soon as the start returns, whether or not the statistics line has been
  // written yet.
  EXPECT_EQ(ok("get_setting", R"({"key":"k"})"), "null");
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // Waits only for the part before the number. If the counts are wrong, the full comparison below
  // fails at once instead of after thirty seconds.
  while (!logs.contains("quorvel_lib|info|op_log_stats total=") && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(logs.contains("quorvel_lib|info|op_log_stats total=0 local_only=0 pending_upload=0 failed=0 "));

  testing_support::LogCapture off;
  // The earlier hooks were moved into the start, so a fresh set is taken before one field is
  // changed.
  hooks = settled_hooks();
  hooks.op_log_stats_line = app::StartupHooks::StatsLine::Off;
  restart(std::move(hooks));
  EXPECT_EQ(ok("get_setting", R"({"key":"k"})"), "null");
  EXPECT_FALSE(off.contains("op_log_stats"));
}

// A locked journal does not stop the launch: the start returns ok and the trouble is reported
// through startup_failure.
TEST_F(StartupTest, EncryptedJournalWithoutItsKeyRunsOnThePlaceholder) {
  make_encrypted_db("correct horse");
  testing_support::LogCapture logs;
  ASSERT_TRUE(start().ok());

  command::Answer failure = call("startup_failure");
  ASSERT_TRUE(failure.ok());
  std::vector<std::string> keys;
  // Collects the keys in the order the answer carries them, so the comparison pins both the set of
  // members and their order.
  for (auto it = failure->begin(); it != failure->end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"message", "db_path", "needs_passphrase"}));
  EXPECT_EQ((*failure)["db_path"], (data_dir() / "vurorov.db").string());
  EXPECT_EQ((*failure)["needs_passphrase"], true);
  const std::string message = (*failure)["message"];
  // The text begins with a fixed marker and may go on after it, so only the beginning is compared
  // here; the log line below has to carry the whole of it.
  EXPECT_TRUE(message.starts_with(db::kNeedsPassphrase)) << message;
  EXPECT_EQ(commands::LOCKED_DB_PATH.get(), data_dir() / "vurorov.db");
  EXPECT_TRUE(logs.contains("quorvel_lib|error|could not open the database at launch: " + message));

  // The stand-by answers reads like an empty journal, refuses writes, and the
  // file is untouched.
  EXPECT_EQ(ok("get_setting", R"({"key":"k"})"), "null");
  EXPECT_EQ(error_of("set_setting", R"({"key":"k","value":"v"})"), "unlock the app first");
  // Opening with the same passphrase again shows that neither the start nor the refused write
  // replaced or re-keyed the file.
  EXPECT_TRUE(crypto::open_encrypted(data_dir() / "vurorov.db", "correct horse").ok());
}

TEST_F(StartupTest, TheRememberedKeyOpensTheEncryptedJournal) {
  make_encrypted_db("correct horse");
  app::StartupHooks hooks = settled_hooks();
  fs::path asked;
  // The hook stands for the key store: it notes which path it was asked about and hands back the
  // passphrase. An empty optional would mean that no key is remembered.
  hooks.retrieve_key = [&](const fs::path& p) -> std::optional<std::string> {
    asked = p;
    return "correct horse";
  };
  ASSERT_TRUE(start(hooks).ok());
  // The key is looked up by the full path of the database file, not by its directory.
  EXPECT_EQ(asked, data_dir() / "vurorov.db");
  EXPECT_EQ(ok("startup_failure"), "null");
  // This value is not part of the app state, so it is checked on its own: a start that opened the
  // journal must leave it empty.
  EXPECT_FALSE(commands::LOCKED_DB_PATH.get().has_value());
}

// The database path cannot exist below a regular file, so opening fails for a reason that no
// passphrase could cure. The failure is still reported and the placeholder still answers reads.
TEST_F(StartupTest, AJournalThatCannotBeOpenedForAnotherReasonNeedsNoPassphrase) {
  // The data directory's place is taken by a file.
  std::ofstream(data_dir()) << "not a directory";
  ASSERT_TRUE(start().ok());
  command::Answer failure = call("startup_failure");
  ASSERT_TRUE(failure.ok());
  // Without a failure the answer would be null, so its kind is settled before members are read
  // from it.
  ASSERT_TRUE(failure->is_object()) << failure->dump();
  EXPECT_EQ((*failure)["needs_passphrase"], false);
  EXPECT_EQ((*failure)["db_path"], (data_dir() / "vurorov.db").string());
  // The path is kept for a locked database only, although the failure answer names it in both
  // cases.
  EXPECT_FALSE(commands::LOCKED_DB_PATH.get().has_value());
  EXPECT_EQ(ok("get_setting", R"({"key":"k"})"), "null");
}

TEST_F(StartupTest, AnUnreadableDirectoryNeedsNoPassphrase) {
  // Permission bits do not hold root back, so the start would open the journal and there would be
  // no failure to look at.
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every directory";
  fs::create_directories(data_dir());
  fs::permissions(data_dir(), fs::perms::none);
  ASSERT_TRUE(start().ok());
  // Access comes back before the checks that follow, so that one of them failing does not leave a
  // directory the clean-up cannot enter.
  fs::permissions(data_dir(), fs::perms::owner_all);
  command::Answer failure = call("startup_failure");
  ASSERT_TRUE(failure.ok() && failure->is_object());
  EXPECT_EQ((*failure)["needs_passphrase"], false);
}

TEST_F(StartupTest, ThePreviousIdentifiersDirectoryMovesIntoPlaceOnlyAlone) {
  const fs::path old_dir = dir.path() / "com.quorvel.app";
  fs::create_directories(old_dir);
  // The marker tells a moved directory from a newly created one: it can only turn up under the new
  // path if the old contents came along.
  std::ofstream(old_dir / "marker") << "old";
  {
    testing_support::LogCapture logs;
    ASSERT_TRUE(start().ok());
    EXPECT_TRUE(fs::exists(data_dir() / "marker"));
    EXPECT_FALSE(fs::exists(old_dir));
    EXPECT_TRUE(logs.contains("quorvel_lib|info|migrated data dir: " + old_dir.string() + " -> " + data_dir().string()));
  }
  // Both present: neither is touched.
  fs::create_directories(old_dir);
  // This file has a name of its own because "marker" already lies in the data directory and would
  // prove nothing about a second move.
  std::ofstream(old_dir / "second") << "old";
  restart();
  EXPECT_TRUE(fs::exists(old_dir / "second"));
  EXPECT_FALSE(fs::exists(data_dir() / "second"));
}

TEST_F(StartupTest, CloseToTrayIsOnOnlyForExactlyTrue) {
  ASSERT_TRUE(start().ok());
  const std::vector<std::pair<std::optional<std::string>, bool>> cases = {
      {"true", true}, {"True", false}, {"1", false}, {" true", false}, {"true ", false}, {std::nullopt, false},
  };
  // The row is written straight into the table, past the commands, so a new start is what has to
  // pick it up. For example " true" with its leading space must leave the flag off, as must a
  // missing row.
  for (const auto& [value, on] : cases) {
    {
      auto guard = state->db.get()->lock();
      // Clearing the row first keeps the insert from meeting the row of the case before, and makes
      // the case without a value a real absence.
      ASSERT_TRUE(guard->conn().execute("DELETE FROM settings WHERE key = 'close_to_tray'").ok());
      if (value) {
        ASSERT_TRUE(
            guard->conn().execute("INSERT INTO settings (key, value) VALUES ('close_to_tray', ?)", *value).ok());
      }
    }
    restart();
    EXPECT_EQ(state->close_to_tray.get()->on.load(), on) << value.value_or("(none)");
  }
}

TEST_F(StartupTest, StatesArePublishedInStages) {
  std::vector<std::string> seen;
  // Appends the name of each state that is published at the moment of the call. The names come in
  // the order of these tests, not of publication; the progress shows in the difference between one
  // entry and the next.
  auto snapshot = [&](const char* step) {
    std::string s = step;
    s += ":";
    if (state->pending.get()) s += " pending";
    if (state->close_to_tray.get()) s += " tray";
    if (state->engine.get()) s += " engine";
    if (state->worker_slot.get()) s += " slot";
    if (state->sessions.get()) s += " sessions";
    if (state->db.get()) s += " db";
    seen.push_back(s);
  };
  app::StartupHooks hooks = settled_hooks();
  hooks.add_logging = [&] {
    snapshot("logging");
    return base::Status();
  };
  hooks.add_global_shortcut_plugin = [&] {
    snapshot("shortcut plugin");
    return base::Status();
  };
  hooks.retrieve_key = [&](const fs::path&) {
    snapshot("key");
    return std::optional<std::string>();
  };
  hooks.install_fetched_callback = [&] { snapshot("fetched callback"); };
  // The original hook is copied out before the field is overwritten, so the wrapper can note the
  // step and still do the real work.
  auto backfill = hooks.start_backfill;
  hooks.start_backfill = [&](db::DbRef db, op_log::EngineRef engine) {
    snapshot("backfill");
    backfill(db, engine);
  };
  hooks.start_attachment_threads = [&](app::AppState&, db::DbRef, op_log::EngineRef) { snapshot("attachments"); };
  // An empty optional inside an ok result means that the start succeeded and there is no worker to
  // hold.
  hooks.spawn_worker = [&](db::DbRef, op_log::EngineRef, std::chrono::milliseconds,
                           std::optional<sync::worker::WorkerCallbacks>)
      -> base::Result<std::optional<sync::worker::WorkerHandle>> {
    snapshot("worker");
    return std::optional<sync::worker::WorkerHandle>();
  };
  hooks.register_stored_shortcut = [&] { snapshot("stored shortcut"); };
  // The snapshots read `state` while the start-up is running, so it has to be assigned before
  // run_startup is called.
  state = std::make_unique<app::AppState>(app::fixed_platform(data_dir()));
  ASSERT_TRUE(app::run_startup(*state, hooks).ok());
  // The database is not yet published when the backfill, the attachment threads and the worker
  // begin, which is why they receive it as an argument. The engine appears just before the worker
  // step. Code moved into an earlier hook must not expect to find either in the state.
  EXPECT_EQ(seen, (std::vector<std::string>{
                      "logging: pending",
                      "shortcut plugin: pending tray",
                      "key: pending tray",
                      "fetched callback: pending tray",
                      "backfill: pending tray",
                      "attachments: pending tray",
                      "worker: pending tray engine",
                      "stored shortcut: pending tray engine slot sessions db",
                  }));
}

// The desktop program holds the backfill, the attachment threads and the
// statistics line until its first screen: none starts inside the start-up,
// each starts once the held work runs, and the journal answers before.
TEST_F(StartupTest, HeldHousekeepingStartsOnlyWhenItRuns) {
  testing_support::LogCapture logs;
  std::vector<std::string> started;
  std::function<void()> held;
  app::StartupHooks hooks = settled_hooks();
  auto backfill = hooks.start_backfill;
  hooks.start_backfill = [&](db::DbRef db, op_log::EngineRef engine) {
    started.push_back("backfill");
    backfill(db, engine);
  };
  hooks.start_attachment_threads = [&](app::AppState&, db::DbRef, op_log::EngineRef) {
    started.push_back("attachments");
  };
  hooks.op_log_stats_line = app::StartupHooks::StatsLine::InBackground;
  // All the held work arrives as one function. The check inside catches a start-up that hands it
  // over in several pieces, where the last would overwrite the others.
  hooks.defer_housekeeping = [&](std::function<void()> work) {
    EXPECT_FALSE(held) << "handed over twice";
    held = std::move(work);
  };
  ASSERT_TRUE(start(std::move(hooks)).ok());
  // Calling an empty std::function throws, so the test stops here if nothing was handed over.
  ASSERT_TRUE(held);
  EXPECT_TRUE(started.empty());
  EXPECT_EQ(ok("get_setting", R"({"key":"k"})"), "null");
  // Gives a thread started too early time to write its line before the log is checked for its
  // absence.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(logs.contains("op_log_stats"));

  // Runs on the test's own thread, so both starts are recorded when it returns. The statistics
  // line comes from another thread and has to be waited for.
  held();
  EXPECT_EQ(started, (std::vector<std::string>{"backfill", "attachments"}));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!logs.contains("quorvel_lib|info|op_log_stats total=") && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(logs.contains("quorvel_lib|info|op_log_stats total="));
}

TEST_F(StartupTest, TheSyncWorkerHookGetsTheIntervalAndTheInstalledCallbacks) {
  int pulled = 0;
  app::StartupHooks hooks = settled_hooks();
  hooks.worker_callbacks = [&] {
    sync::worker::WorkerCallbacks cb;
    cb.pulled = [&](const sync::PulledChanges&) { ++pulled; };
    return cb;
  };
  bool stopped = false;
  hooks.spawn_worker = [&](db::DbRef, op_log::EngineRef, std::chrono::milliseconds tick,
                           std::optional<sync::worker::WorkerCallbacks> callbacks)
      -> base::Result<std::optional<sync::worker::WorkerHandle>> {
    EXPECT_EQ(tick, std::chrono::seconds(30));
    // Only `pulled` was set by the factory, so an empty `error` shows that the callbacks arrive as
    // they were made, with nothing filled in.
    EXPECT_TRUE(callbacks && callbacks->pulled && !callbacks->error);
    // Calling it from inside the hook raises the test's counter to 1, which proves that this is
    // the installed callback and not merely some callback.
    if (callbacks && callbacks->pulled) callbacks->pulled(sync::PulledChanges{});
    // The handle carries a wake state and a stop function; the function sets `stopped`, which the
    // end of the test uses to see the handle let go.
    return std::optional<sync::worker::WorkerHandle>(
        std::in_place, std::make_shared<sync::worker::WakeState>(), [&] { stopped = true; });
  };
  ASSERT_TRUE(start(hooks).ok());
  EXPECT_EQ(pulled, 1);
  EXPECT_TRUE(state->worker_slot.get()->handle.has_value());

  // The factory is installed once per process; a later one is dropped.
  sync::worker::set_app_callbacks([] { return sync::worker::WorkerCallbacks{}; });
  auto again = sync::worker::app_callbacks();
  // The later factory returns empty callbacks, so a filled `pulled` can only come from the first
  // one.
  ASSERT_TRUE(again && again->pulled);

  // Dropping the slot stops the worker.
  dispatcher.reset();
  // The stop function refers to a local variable, so the state has to go while the test is still
  // running.
  state.reset();
  EXPECT_TRUE(stopped);
}

// Two optional steps fail in one start. Each becomes a warning that carries its own reason, and
// the journal remains writable afterwards.
TEST_F(StartupTest, AFailedWorkerStartIsLoggedAndTheSlotStaysEmpty) {
  app::StartupHooks hooks = settled_hooks();
  hooks.spawn_worker = [](db::DbRef, op_log::EngineRef, std::chrono::milliseconds,
                          std::optional<sync::worker::WorkerCallbacks>)
      -> base::Result<std::optional<sync::worker::WorkerHandle>> { return base::Err{"keys unreadable"}; };
  hooks.add_global_shortcut_plugin = [] { return base::Status(base::Err{"no grab"}); };
  testing_support::LogCapture logs;
  ASSERT_TRUE(start(hooks).ok());
  EXPECT_TRUE(logs.contains("quorvel_lib|warning|sync worker spawn failed: keys unreadable"));
  EXPECT_TRUE(logs.contains("quorvel_lib|warning|failed to set up the global shortcut plugin: no grab"));
  EXPECT_FALSE(state->worker_slot.get()->handle.has_value());
  EXPECT_EQ(ok("set_setting", R"({"key":"k","value":"v"})"), "null");
}

class NoDataDir final : public app::Platform {
 public:
  base::Result<std::filesystem::path> app_data_dir() const override { return base::Err{"no home"}; }
};

// Each block builds its own state and looks at the returned status, since a fatal error leaves no
// running app to ask.
TEST(StartupFatal, FatalErrorsStopTheLaunch) {
  {
    app::AppState state(std::make_shared<NoDataDir>());
    base::Status st = app::run_startup(state, settled_hooks());
    ASSERT_FALSE(st.ok());
    // The platform's own reason, "no home", does not appear: this step reports a fixed text.
    EXPECT_EQ(st.error(), "failed to resolve app data dir");
    EXPECT_EQ(state.db.get(), nullptr);
  }
  testing_support::TempDir dir;
  {
    app::AppState state(app::fixed_platform(dir.path()));
    app::StartupHooks hooks = settled_hooks();
    hooks.add_logging = [] { return base::Status(base::Err{"no log outputs"}); };
    base::Status st = app::run_startup(state, hooks);
    ASSERT_FALSE(st.ok());
    // The logging step differs from the one above in that its error text is passed on unchanged.
    EXPECT_EQ(st.error(), "no log outputs");
    // Logging is set up before the database is opened, so a failure there leaves no file behind.
    EXPECT_FALSE(fs::exists(dir.path() / "vurorov.db"));
  }
  {
    app::AppState state(app::fixed_platform(dir.path()));
    app::StartupHooks hooks = settled_hooks();
    hooks.start_backfill = [](db::DbRef, op_log::EngineRef) {
      // This is the exception std::thread throws when the system has no thread to give. It must
      // come out as a status and not leave run_startup.
      throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    };
    base::Status st = app::run_startup(state, hooks);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error(), "failed to spawn thread");
  }
}

}  // namespace
