// While something stands in for the journal file (the launch could not open
// it, or `lock` closed it), a command that changes the journal is refused
// before it runs, and whatever slips past the table fails on the read-only
// stand-in: nothing reaches the file, nothing pretends to be written.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "app_fixture.hpp"
#include "lock/account_lock.hpp"
#include "store/crypto_fixture.hpp"
#include "store/encryption.hpp"
#include "store/open.hpp"

namespace {

const std::string kPass = "stand-in 'test' phrase";
constexpr const char* kUnlockFirst = "unlock the app first";
constexpr const char* kNotOpen = "the journal is not open, so nothing was written";

// Every row's table contents, as text, in a fixed order.
std::map<std::string, std::vector<std::string>> snapshot(sql::Connection& conn) {
  std::map<std::string, std::vector<std::string>> out;
  auto tables = conn.query_all<std::string>("SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name",
                               [](const sql::Row& r) { return r.text(0); });
  EXPECT_TRUE(tables.ok()) << (tables.ok() ? "" : tables.error());
  if (!tables.ok()) return out;
  for (const std::string& table : *tables) {
    // Names come from the schema itself.
    auto rows = conn.query_all<std::string>("SELECT * FROM \"" + table + "\" ORDER BY 1", [](const sql::Row& r) {
      std::string line;
      for (int i = 0; i < r.column_count(); ++i) line += r.as_text(i).value_or("NULL") + "|";
      return base::Result<std::string>(line);
    });
    if (rows.ok()) out[table] = *rows;  // virtual tables' shadows may refuse a plain scan
  }
  return out;
}

// Rows that change the journal, with arguments they would accept on an open
// journal.
const std::vector<std::pair<std::string, std::string>> kWriters = {
    {"get_or_create_today", "{}"},
    {"create_new_page", "{}"},
    {"set_setting", R"({"key":"theme","value":"light"})"},
    {"mark_onboarding_complete", "{}"},
    {"set_close_to_tray", R"({"enabled":true})"},
    {"set_lock_timeout", R"({"minutes":15})"},
    {"save_page_content", R"({"pageId":"p1","contentJson":"{\"type\":\"doc\"}"})"},
    {"save_line", R"({"pageId":"p1","input":{"text":"new line","state":"open"}})"},
    {"update_line_text", R"({"lineId":"x1","text":"changed"})"},
    {"delete_line", R"({"lineId":"x1"})"},
    {"create_lineage", R"({"name":"Another trail"})"},
    {"rename_lineage", R"({"lineageId":"l1","newName":"Renamed"})"},
    {"create_pin", R"({"sourcePageId":"p1","objectType":"text","content":"pinned"})"},
    {"cleanup_orphan_pages", "{}"},
};

// One value for every argument key any command reads; each key has one type
// across the table.
const char* kSampleArgs = R"({
  "accel":"ctrl+alt+j","action":"keep","actualSec":60,"autoInsert":true,"blockId":"b1","blockType":"checklist",
  "bytes":[1,2,3],"completed":true,"content":"c","contentJson":"{\"type\":\"doc\"}","current":"wrong",
  "date":"2024-01-01","destFilename":"a.png","direction":"next","enabled":true,"endedAt":"2024-01-01T10:00:00Z",
  "ext":"png","files":[],"format":"markdown","from":null,"id":"x","ids":["x"],"images":[],
  "input":{"text":"t","state":"open"},"intendedMin":25,"itemId":"i1","key":"theme","limit":10,"lineId":"x1",
  "lineIds":["x1"],"lineageId":"l1","minutes":15,"mode":"continuous","name":"n","newContent":"n",
  "newName":"n","newParentId":null,"next":"another passphrase","objectType":"text","offset":0,"orderBy":null,
  "overwrite":true,"pageId":"p1","pageNumber":1,"parentId":"p2","passphrase":"wrong passphrase","pinId":"x",
  "position":0,"query":"fox","relativePath":"a.md","sourceId":"l1","sourcePageId":"p1","srcPath":"/nonexistent",
  "startedAt":"2024-01-01T09:00:00Z","state":"done","status":"done","targetDate":"2024-01-03","targetDir":"",
  "targetId":"l1","targetLineageId":null,"targetPageId":"p2","text":"t","title":"t","to":null,"value":"light",
  "yjsState":null,"blobHash":"2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824",
  "pairToken":"6f1c2d3e-4b5a-4c6d-8e7f-0a1b2c3d4e5f","ttlSeconds":60,"attempts":1,"qrPayload":"x",
  "ephemeralPubB64":"AAAA","newDeviceLabel":"dev","deviceLabel":"dev","enrollmentToken":"t","phrase":"not a phrase",
  "relayUrl":"http://127.0.0.1:9","url":"http://127.0.0.1:9","newUrl":"http://127.0.0.1:9",
  "targetDeviceId":"6f1c2d3e-4b5a-4c6d-8e7f-0a1b2c3d4e60","email":"a@example.org","password":"pw","filename":"a.txt","sync":false
})";

// Leaves the user's session alone (the login items) or would end the stand-in.
const std::set<std::string> kNotSwept = {"lock", "unlock", "set_start_at_login"};

class StandInTest : public ::testing::Test, public app_testing::AppFixture {
 protected:
  void SetUp() override {
    env.secrets = {kPass};
    account_lock::remember_opened_with(std::nullopt);
  }
  void TearDown() override {
    dispatcher.reset();
    state.reset();
    account_lock::remember_opened_with(std::nullopt);
  }

  // A journal with a trail, pages and a line, encrypted with kPass.
  void make_encrypted_journal() {
    {
      auto opened = db::init_db(env.data_dir(), std::nullopt);
      ASSERT_TRUE(opened.ok()) << opened.error();
      auto g = *(*opened)->lock();
      crypto_test::seed_journal(g.conn());
    }
    ASSERT_TRUE(crypto::migrate_to_encrypted(env.db_path(), kPass).ok());
  }

  void launch() {
    dispatcher.reset();
    state.reset();
    state = std::make_unique<app::AppState>(app::fixed_platform(env.data_dir()));
    ASSERT_TRUE(app::run_startup(*state, app_testing::settled_hooks()).ok());
    dispatcher = std::make_unique<command::Dispatcher>(app::command_table(), *state, 2);
  }

  void unlock() {
    auto a = call("unlock", base::json{{"passphrase", kPass}}.dump());
    ASSERT_TRUE(a.ok()) << a.error();
    ASSERT_EQ(a->dump(), "true");
  }

  std::map<std::string, std::vector<std::string>> live_snapshot() {
    auto g = *state->db.get()->lock();
    return snapshot(g.conn());
  }

  // What slips past the table fails on the stand-in itself.
  void expect_read_only() {
    auto g = *state->db.get()->lock();
    auto st = g.conn().exec("CREATE TABLE slipped_past (x)");
    ASSERT_FALSE(st.ok());
    EXPECT_NE(st.error().find("attempt to write a readonly database"), std::string::npos) << st.error();
  }

  void expect_writers_refused(const std::string& text) {
    for (const auto& [name, args] : kWriters) {
      auto a = call(name, args);
      ASSERT_FALSE(a.ok()) << name << " answered " << a->dump();
      EXPECT_EQ(a.error(), text) << name;
      // the page knows a locked journal by its code
      EXPECT_EQ(a.code(), text == kUnlockFirst ? "locked" : "") << name;
    }
  }

  // Every row of the table with the sample arguments: a writer either is
  // refused by its mark or fails on the read-only stand-in.
  // The sample arguments, with an export folder beside the data directory.
  std::string sample_args() const {
    auto args = base::json::parse(kSampleArgs);
    args["targetDir"] = (env.data_dir().parent_path() / "export").string();
    return args.dump();
  }

  void sweep() {
    const std::string args = sample_args();
    for (const std::string& name : app::command_table().names()) {
      if (kNotSwept.count(name)) continue;
      const bool writes = app::command_table().find(name)->writes;
      auto a = call(name, args);
      if (writes) {
        EXPECT_FALSE(a.ok()) << name << " answered " << (a.ok() ? a->dump() : "");
        if (!a.ok()) {
          EXPECT_TRUE(a.error() == kUnlockFirst || a.error() == kNotOpen) << name << ": " << a.error();
        }
      }
    }
  }

  crypto_test::KeyringEnv env;
};

TEST_F(StandInTest, WritesNeverReachTheFileWhileItWaitsForItsPassphrase) {
  make_encrypted_journal();
  // A first locked launch and unlock settle what unlocking writes itself.
  launch();
  unlock();
  const auto before = live_snapshot();
  ASSERT_FALSE(before.at("pages").empty());

  // The launch's stand-in.
  launch();
  ASSERT_TRUE(commands::STARTUP_FAILURE.get().has_value());
  expect_writers_refused(kUnlockFirst);
  expect_read_only();
  const auto stand_in = live_snapshot();
  sweep();
  EXPECT_EQ(live_snapshot(), stand_in) << "the launch's stand-in took a write";
  unlock();
  EXPECT_EQ(live_snapshot(), before);

  // The stand-in `lock` leaves: not even a table can be made on it.
  ASSERT_EQ(call("lock")->dump(), "null");
  expect_writers_refused(kUnlockFirst);
  expect_read_only();
  sweep();
  EXPECT_TRUE(live_snapshot().empty()) << "the lock's stand-in took a write";
  unlock();
  EXPECT_EQ(live_snapshot(), before);

  // Reads are unchanged once the file is back.
  EXPECT_TRUE(call("get_setting", R"({"key":"theme"})").ok());
  auto page = call("get_page", R"({"pageId":"p1"})");
  EXPECT_TRUE(page.ok()) << page.error();
}

// Every row that changes the open journal carries the mark, so a stand-in
// answers it with one of the two texts. Should one slip through, it must
// fail on either stand-in with SQLite's own text, never answer as if it
// wrote: the launch's stand-in holds the schema, so the write meets
// query_only; the one `lock` leaves holds no tables at all.
// `delete_all_data` refuses by itself (it must still work on a file the
// launch could not open).
TEST_F(StandInTest, EveryWriterIsMarkedAndNoneWritesThroughAStandIn) {
  make_encrypted_journal();
  launch();
  unlock();
  const std::string args = sample_args();
  // Which unmarked rows change the open journal; twice over, since one row
  // can undo what another did (pause, resume).
  std::set<std::string> writers, unmarked_writers;
  for (int pass = 0; pass < 2; ++pass) {
    for (const std::string& name : app::command_table().names()) {
      if (kNotSwept.count(name) || name == "delete_all_data") continue;
      const bool marked = app::command_table().find(name)->writes;
      const auto before = live_snapshot();
      auto a = call(name, args);
      // The sample arguments carry every unmarked row past its binding.
      if (!a.ok() && !marked) {
        EXPECT_EQ(a.error().find("invalid args"), std::string::npos) << name << ": " << a.error();
      }
      if (live_snapshot() == before) continue;
      writers.insert(name);
      if (!marked) unmarked_writers.insert(name);
    }
  }
  EXPECT_FALSE(writers.empty()) << "the sweep reaches no writer's body";
  EXPECT_EQ(unmarked_writers, std::set<std::string>{}) << "rows that change the journal without the mark";
  ASSERT_TRUE(call("delete_all_data").ok());
  dispatcher.reset();
  state.reset();
  std::filesystem::remove(env.db_path());

  auto expect_failures = [&](const char* stand_in, bool has_schema) {
    for (const std::string& name : unmarked_writers) {
      auto a = call(name, args);
      ASSERT_FALSE(a.ok()) << stand_in << ": " << name << " answered " << a->dump();
      const bool read_only = a.error().find("attempt to write a readonly database") != std::string::npos;
      const bool no_table = a.error().rfind("no such table: ", 0) == 0;
      EXPECT_TRUE(read_only || (!has_schema && no_table)) << stand_in << ": " << name << ": " << a.error();
    }
    EXPECT_EQ(error_of("delete_all_data"), kUnlockFirst) << stand_in;
    EXPECT_EQ(call("delete_all_data").code(), "locked") << stand_in;
  };
  make_encrypted_journal();
  launch();
  unlock();
  const auto before = live_snapshot();
  ASSERT_EQ(call("lock")->dump(), "null");
  expect_failures("lock's stand-in", false);
  EXPECT_TRUE(live_snapshot().empty());
  launch();
  ASSERT_TRUE(commands::STARTUP_FAILURE.get().has_value());
  const auto stand_in = live_snapshot();
  expect_failures("the launch's stand-in", true);
  EXPECT_EQ(live_snapshot(), stand_in);
  unlock();
  EXPECT_EQ(live_snapshot(), before);
}

// Enrolment stores keys and ids: while the journal waits for its passphrase
// it is refused as every writer is, before it stops the worker or reaches
// the relay, rather than failing on the stand-in's read-only file.
TEST_F(StandInTest, EnrolmentIsRefusedWhileTheJournalIsLocked) {
  make_encrypted_journal();
  launch();
  ASSERT_TRUE(commands::STARTUP_FAILURE.get().has_value());
  auto phrase = call("sync_generate_phrase");
  ASSERT_TRUE(phrase.ok()) << phrase.error();
  const base::json args = {{"phrase", phrase->get<std::string>()},
                           {"relayUrl", "http://127.0.0.1:9"},
                           {"deviceLabel", "dev"},
                           {"enrollmentToken", "t"},
                           {"qrPayload", "x"}};
  const auto stand_in = live_snapshot();
  for (const char* name :
       {"sync_setup", "sync_enroll", "sync_init", "sync_recover", "sync_self_enroll", "pair_new_complete"}) {
    auto a = call(name, args.dump());
    ASSERT_FALSE(a.ok()) << name << " answered " << a->dump();
    EXPECT_EQ(a.error(), kUnlockFirst) << name;
    EXPECT_EQ(a.code(), "locked") << name;
  }
  EXPECT_EQ(live_snapshot(), stand_in);
}

TEST_F(StandInTest, WritesNeverReachAFileTheLaunchCouldNotOpen) {
  // A file that says it is a database but is not one.
  std::string bytes = std::string("SQLite format 3") + '\0';
  bytes.resize(4096, '\x5a');
  {
    std::ofstream out(env.db_path(), std::ios::binary);
    out << bytes;
  }
  launch();
  auto failure = commands::STARTUP_FAILURE.get();
  ASSERT_TRUE(failure.has_value());
  ASSERT_FALSE(failure->needs_passphrase) << failure->message;

  expect_writers_refused(kNotOpen);
  expect_read_only();
  const auto stand_in = live_snapshot();
  sweep();
  EXPECT_EQ(live_snapshot(), stand_in) << "the launch's stand-in took a write";
  // Reads still answer from the stand-in.
  EXPECT_TRUE(call("get_setting", R"({"key":"theme"})").ok());

  dispatcher.reset();
  state.reset();
  std::ifstream in(env.db_path(), std::ios::binary);
  const std::string after((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(after, bytes);
}

}  // namespace
