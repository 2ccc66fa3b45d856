// Page deletion and page garbage collection: what goes, what stays, the
// tombstones, and that a page that cannot go is left whole.
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "journal/page_delete.hpp"
#include "journal/page_gc.hpp"
#include "pages_fixture.hpp"
#include "store/open.hpp"

namespace {

using pages_testing::kMinute;
using pages_testing::kNoon;
using pages_testing::PagesTest;

// Runs page deletion and page collection against a real journal file and checks the rows, pins,
// operations and worker wake-ups they leave behind. The first group seeds one page with a row in
// each dependent table and deletes it by command, once freely and once with a child page in the
// way. The second group writes pages directly, sets their age through the fixed clock, and calls
// collection to see which ones go and how many it reports. Both rely on mark() being taken after
// the seeding, since ops() returns just what was recorded later. The kill test also drops the
// application, forks, and starts it again on the same file.
class PagesDelete : public PagesTest {
 protected:
  void SetUp() override {
    PagesTest::SetUp();
    insert_page("p", "2024-03-09", 1);
    // Text to find, so the page has its search row.
    ASSERT_EQ(ok("save_page_content",
                 R"({"pageId":"p","contentJson":"{\"type\":\"doc\",\"content\":[{\"type\":\"text\",\"text\":\"x\"}]}"})"),
              "null");
    // The timestamps are the plain letter 't' so that pins() can tell an untouched row from an
    // updated one. Three pins, one per status, show what a deletion does to each, and the two
    // page_refs rows point in opposite directions so that the side that is cleared can be told
    // from the side that stays.
    exec("INSERT INTO lines (id, page_id, position, text, created_at) VALUES ('l', 'p', 0, 'x', 't');"
         "INSERT INTO blocks (id, page_id, block_type, position, created_at) VALUES "
         "  ('b1', 'p', 'list', 0, 't'), ('b2', 'p', 'list', 1, 't');"
         "INSERT INTO block_items (id, block_id, text, position, created_at) VALUES "
         "  ('i1', 'b1', 'a', 0, 't'), ('i2', 'b2', 'b', 0, 't');"
         "INSERT INTO session_markers (id, page_id, timestamp) VALUES ('m', 'p', 't');"
         "INSERT INTO tevalo_sessions (id, page_id, intended_min, actual_sec, started_at, ended_at) "
         "  VALUES ('s', 'p', 10, 600, 't', 't');"
         "INSERT INTO shared_objects (id, source_page_id, object_type, content, status, created_at, updated_at) "
         "  VALUES ('open', 'p', 'block', 'c', 'open', 't', 't'), ('closed', 'p', 'block', 'c', 'closed', 't', 't'),"
         "         ('orphan', 'p', 'block', 'c', 'orphaned', 't', 't');"
         "INSERT INTO page_refs (source_page_id, target_page_id, created_at) VALUES ('p', 'q', 't'), ('q', 'p', 't');"
         "INSERT INTO pin_refs (source_page_id, target_pin_id, created_at) VALUES ('p', 'open', 't');");
    // The save above recorded an operation of its own; marking here leaves ops() with only what
    // the test itself causes.
    mark();
  }

  // Each pin reads id:status:source:changed, with '-' for a cleared source and 1 when updated_at
  // is no longer 't'. For example, 'open:orphaned:-:1' is the open pin after its page went. The
  // ordered subquery keeps the pins in id order.
  std::string pins() {
    return text("SELECT group_concat(id || ':' || status || ':' || COALESCE(source_page_id, '-') || ':' || "
                "(updated_at != 't'), ' ') FROM (SELECT * FROM shared_objects ORDER BY id)");
  }
  // Only pages and pages_fts are filtered by id; the other tables are counted whole, so a test
  // that gives another page lines or blocks would change the sum. After SetUp it is 1 page + 1
  // line + 2 blocks + 2 items + 1 marker + 1 session + 1 search row = 9.
  int64_t page_rows() {
    return count("SELECT (SELECT COUNT(*) FROM pages WHERE id = 'p') + (SELECT COUNT(*) FROM lines) + "
                 "(SELECT COUNT(*) FROM blocks) + (SELECT COUNT(*) FROM block_items) + "
                 "(SELECT COUNT(*) FROM session_markers) + (SELECT COUNT(*) FROM tevalo_sessions) + "
                 "(SELECT COUNT(*) FROM pages_fts WHERE page_id = 'p')");
  }
};

TEST_F(PagesDelete, RemovesThePageWithItsRowsAndKeepsItsPins) {
  EXPECT_EQ(page_rows(), 9);
  auto wake = run_worker();
  ASSERT_EQ(ok("delete_focus", R"({"pageId":"p"})"), "null");
  EXPECT_EQ(page_rows(), 0);
  // The closed pin keeps its status and the open one becomes orphaned, but all three lose their
  // source and get a new updated_at, the one already orphaned included.
  EXPECT_EQ(pins(), "closed:closed:-:1 open:orphaned:-:1 orphan:orphaned:-:1");
  // Its own document's references go with it (no backlink from a page that
  // is gone, wherever the deletion was merged); those naming it stay.
  EXPECT_EQ(text("SELECT group_concat(source_page_id || '>' || target_page_id) FROM page_refs"), "q>p");
  EXPECT_EQ(count("SELECT COUNT(*) FROM pin_refs"), 0);
  EXPECT_GT(wake->wake_at_ms.load(), 0);

  // Again, and an id that never was: nothing recorded, no wake.
  wake->wake_at_ms = 0;
  ASSERT_EQ(ok("delete_focus", R"({"pageId":"p"})"), "null");
  ASSERT_EQ(ok("delete_focus", R"({"pageId":"ghost"})"), "null");
  EXPECT_EQ(wake->wake_at_ms.load(), 0);

  // Three deletions were asked for, but only the first found a page, so one operation is expected.
  auto recorded = ops();
  ASSERT_EQ(recorded.size(), 1u);
  EXPECT_EQ(recorded[0].kind, "tombstone");
  EXPECT_EQ(recorded[0].stream, 1);
  EXPECT_EQ(recorded[0].doc_id, "p");
  // The id passed to golden() is a character the payload does not contain, so the page id stays
  // readable and only the clock value is replaced. An empty string would not do: it matches at
  // position 0 on each pass and the loop would not end.
  EXPECT_EQ(golden(recorded[0].payload, "\x01"), R"({"hlc_ts":<hlc>,"op":"delete_page","page_id":"p"})");
}

TEST_F(PagesDelete, ARefusedDeleteChangesNothing) {
  // The child names 'p' in parent_id, and that foreign key is what makes the deletion fail.
  insert_page("child", "2024-03-09", 2, ", parent_id", ", 'p'");
  mark();
  EXPECT_EQ(error_of("delete_focus", R"({"pageId":"p"})"), "FOREIGN KEY constraint failed");
  // Still 9, so the dependent rows are back as well as the page; the trailing 0 of each pin below
  // shows that not even updated_at was touched.
  EXPECT_EQ(page_rows(), 9);
  EXPECT_EQ(pins(), "closed:closed:p:0 open:open:p:0 orphan:orphaned:p:0");
  EXPECT_TRUE(ops().empty());

  // The same for the shared row removal on a connection with a transaction open.
  auto guard = state->db.get()->lock();
  // The lock is held from here to the end of the test, so the statements go straight to this
  // connection instead of through exec(), which takes the lock itself.
  sql::Connection& conn = guard->conn();
  ASSERT_TRUE(conn.exec("BEGIN").ok());
  auto r = commands::delete_page_rows(conn, "p");
  ASSERT_FALSE(r.ok());
  // The failed removal must undo its own work without ending the transaction its caller opened;
  // the COMMIT that follows would fail if it had.
  EXPECT_TRUE(conn.in_transaction());
  ASSERT_TRUE(conn.exec("COMMIT").ok());
  // Now outside any transaction, and on a page nothing refers to: the result is the number of
  // pages removed.
  auto n = commands::delete_page_rows(conn, "child");
  ASSERT_TRUE(n.ok()) << n.error();
  EXPECT_EQ(*n, 1);
}

class PagesGc : public PagesTest {
 protected:
  // FIRST_PULL_DONE is shared by the whole process, not part of the fixture's state, so it is
  // cleared both before and after each test to keep one test's value from reaching the next.
  void SetUp() override {
    PagesTest::SetUp();
    sync::worker::FIRST_PULL_DONE = false;
  }
  void TearDown() override {
    sync::worker::FIRST_PULL_DONE = false;
    PagesTest::TearDown();
  }
  // A reply that is not a number becomes -1, so a failed call cannot pass for a run that collected
  // 0 pages.
  int64_t collect() {
    auto n = answer("cleanup_orphan_pages");
    return n.is_number() ? n.get<int64_t>() : -1;
  }
  bool exists(const std::string& id) { return count("SELECT COUNT(*) FROM pages WHERE id = '" + id + "'") == 1; }
  // Writes an operation as if received from a device. An empty device is stored as NULL, which is
  // how the tests write an operation of this journal's own. The order of operations comes from the
  // hlc_ts column; the payload carries only the op name and the page id.
  void foreign_op(const std::string& page_id, const std::string& kind, const std::string& op, int64_t hlc,
                  const std::string& device = "other-device") {
    exec("INSERT INTO op_log (op_id, op_kind, doc_id, payload_blob, hlc_ts, device_id, state, applied_at, "
         "created_at) VALUES ('" + base::uuid_v4() + "', '" + kind + "', '" + page_id +
         "', CAST('{\"op\":\"" + op + "\",\"page_id\":\"" + page_id + "\"}' AS BLOB), " + std::to_string(hlc) +
         ", " + (device.empty() ? "NULL" : "'" + device + "'") + ", 'received', 0, 0)");
  }
};

TEST_F(PagesGc, WhichPagesAreCollected) {
  const std::string image = R"('{"type":"doc","content":[{"type":"localImage"}]}')";
  const std::string attachment = R"('{"type":"doc","content":[{"type":"paragraph","content":[{"type":"attachment"}]}]}')";
  const std::string words = R"('{"type":"doc","content":[{"type":"paragraph","content":[{"type":"text","text":"w"}]}]}')";
  const std::string chart = R"('{"type":"doc","content":[{"type":"chart","attrs":{"kind":"bar","source":""}}]}')";
  exec("INSERT INTO lineages (id, name, created_at) VALUES ('trail', 'Trail', 't')");
  // columns and values are spliced onto the end of insert_page's two lists, so each starts with a
  // comma and both must name the same number of items.
  struct Case {
    const char* id;
    const char* date;
    const char* columns;
    std::string values;
    bool collected;
  } cases[] = {
      {"blank", "2024-03-01", "", "", true},
      {"empty-texts", "2024-03-01", ", what_matters_now, what_shifted, content_json", ", '', '', '  '", true},
      {"empty-doc", "2024-03-01", ", content_json", R"(, '{"type":"doc","content":[]}')", true},
      {"spaced-focus", "2024-03-01", ", what_matters_now", ", ' '", false},
      {"shift", "2024-03-01", ", what_shifted", ", 'moved'", false},
      {"image", "2024-03-01", ", content_json", ", " + image, false},
      {"attachment", "2024-03-01", ", content_json", ", " + attachment, false},
      {"words", "2024-03-01", ", content_json", ", " + words, false},
      {"counted", "2024-03-01", ", content_json", ", " + words, false},
      {"emptied", "2024-03-01", ", content_json", ", " + words, true},
      {"chart", "2024-03-01", ", content_json", ", " + chart, false},
      {"trail", "2024-03-01", ", lineage_id", ", 'trail'", false},
      {"lined", "2024-03-01", "", "", false},
      {"today", "2024-03-10", "", "", false},
      {"odd-time", "2024-03-01", "", "", false},
  };
  int page = 0;
  // Most cases share a date, so the running number gives each page a page_number of its own.
  for (const auto& c : cases) insert_page(c.id, c.date, ++page, c.columns, c.values);
  // The line's text is empty, yet the page is kept: having a line row is enough.
  exec("INSERT INTO lines (id, page_id, position, text, created_at) VALUES ('l', 'lined', 0, '', 't')");
  // A page whose update time cannot be read as a time has no known age, and is expected to stay.
  exec("UPDATE pages SET updated_at = 'yesterday-ish' WHERE id = 'odd-time'");
  // Word counts as a save stores them; emptying the document drops its count,
  // so a count held from before cannot keep the page.
  exec("INSERT INTO page_words (page_id, words) VALUES ('counted', 1), ('emptied', 1)");
  exec("UPDATE pages SET content_json = '{\"type\":\"doc\",\"content\":[]}' WHERE id = 'emptied'");
  mark();

  auto wake = run_worker();
  // The four are blank, empty-texts, empty-doc and emptied. Whitespace counts as nothing in
  // content_json but as something in the focus line, which is why spaced-focus stays.
  EXPECT_EQ(collect(), 4);
  for (const auto& c : cases) EXPECT_EQ(exists(c.id), !c.collected) << c.id;
  EXPECT_GT(wake->wake_at_ms.load(), 0);

  auto recorded = ops();
  ASSERT_EQ(recorded.size(), 4u);
  for (const auto& op : recorded) {
    EXPECT_EQ(op.kind, "tombstone");
    EXPECT_EQ(op.stream, 1);
    // The op name differs from the 'delete_page' that a user's deletion records, and collection on
    // other devices depends on that difference.
    EXPECT_EQ(golden(op.payload, op.doc_id), R"({"hlc_ts":<hlc>,"op":"cleanup_orphan_page","page_id":"<id>"})");
  }

  wake->wake_at_ms = 0;
  EXPECT_EQ(collect(), 0);
  EXPECT_EQ(wake->wake_at_ms.load(), 0);
}

TEST_F(PagesGc, PagesStillInUseAreNeverCollected) {
  // Written on yesterday's date but touched minutes ago; today's page an hour old.
  insert_page("recent", "2024-03-09", 1);
  // Nine minutes old is still too fresh, while the eleven minutes reached below are enough, so the
  // limit lies between the two.
  exec("UPDATE pages SET updated_at = '" + base::rfc3339_utc(kNoon - 9 * kMinute) + "' WHERE id = 'recent'");
  // insert_page dates the update an hour back, so age does not protect this page; only its date
  // does.
  insert_page("today", "2024-03-10", 1);
  EXPECT_EQ(collect(), 0);

  set_now(kNoon + 2 * kMinute);  // recent is now 11 minutes old
  EXPECT_EQ(collect(), 1);
  EXPECT_FALSE(exists("recent"));
  EXPECT_TRUE(exists("today"));

  set_now(kNoon + 12 * 60 * kMinute);  // midnight: "today" is yesterday's page now
  EXPECT_EQ(collect(), 1);

  // Local, not UTC, decides which date is today.
  insert_page("west", "2024-03-10", 2);
  // The clock stands at 00:00 UTC on the 11th, which is 14:00 on the 10th in Honolulu, so the same
  // page is today's there and yesterday's in UTC.
  set_tz("Pacific/Honolulu");  // still the 10th there
  EXPECT_EQ(collect(), 0);
  set_tz("UTC");
  EXPECT_EQ(collect(), 1);
}

TEST_F(PagesGc, SyncHoldsCollectionUntilTheFirstPull) {
  insert_page("blank", "2024-03-01", 1);
  exec("INSERT INTO sync_state (id, enabled) VALUES (1, 1)");
  EXPECT_EQ(collect(), 0);
  sync::worker::FIRST_PULL_DONE = true;
  EXPECT_EQ(collect(), 1);

  insert_page("blank2", "2024-03-01", 2);
  // With sync switched off there is no pull to wait for, so the cleared flag no longer holds
  // collection back.
  exec("UPDATE sync_state SET enabled = 0");
  sync::worker::FIRST_PULL_DONE = false;
  EXPECT_EQ(collect(), 1);
}

// The launch's run answers the page's first call only while the journal is
// as that run left it: a write on the journal's connection or a commit by
// another one since, or a run that sync held back, make the call walk again.
TEST_F(PagesGc, TheLaunchRunAnswersTheFirstCallOnlyWhileNothingChanged) {
  enum class Between { Nothing, OwnWrite, OtherConnection, SyncHeld };
  struct Case {
    const char* name;
    Between between;
    // What the first call must return. With nothing in between it is the launch's 1, where a new
    // walk would find 0. After either write the walk collects the late page, also 1, so the check
    // that the late page is gone tells these cases apart. When sync held the launch, both pages
    // are still there and the answer is 2.
    int64_t answered;
  };
  const Case cases[] = {
      {"nothing in between: the launch's count", Between::Nothing, 1},
      {"a write on the journal's connection", Between::OwnWrite, 1},
      {"a commit by another connection", Between::OtherConnection, 1},
      {"sync held the launch's run", Between::SyncHeld, 2},
  };
  int number = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Undoes what a case with sync held leaves behind, so the order of the cases does not matter.
    sync::worker::FIRST_PULL_DONE = false;
    exec("DELETE FROM sync_state");
    const std::string early = std::string("early-") + std::to_string(++number);
    const std::string late = std::string("late-") + std::to_string(number);
    insert_page(early, "2024-03-01", number);
    // Here the late page goes in before the launch's run, so that the held run leaves two pages
    // for the call to collect.
    if (c.between == Between::SyncHeld) {
      insert_page(late, "2024-03-02", number);
      exec("INSERT INTO sync_state (id, enabled) VALUES (1, 1)");
    }
    // The run goes on in the background, so the test has to wait for its effect. Waiting with
    // exists() only reads, and so does not count as a change to the journal.
    commands::collect_at_launch(state->db.get(), state->engine.get());
    if (c.between == Between::SyncHeld) {
      sync::worker::FIRST_PULL_DONE = true;
    } else {
      // The run is over once the page is gone: it holds the lock throughout.
      for (int i = 0; i < 3000 && exists(early); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      // The wait gives up after 3000 sleeps of a millisecond; a run that did not collect the page
      // fails here and not in the counts below.
      ASSERT_FALSE(exists(early));
    }
    if (c.between == Between::OwnWrite) insert_page(late, "2024-03-02", number);
    if (c.between == Between::OtherConnection) {
      // A second connection to the same file, so the commit does not pass through the journal's
      // own connection and has to be noticed some other way.
      auto other = sql::Connection::open((data_dir() / db::kDbFileName).string());
      ASSERT_TRUE(other.ok()) << other.error();
      const std::string at = base::rfc3339_utc(kNoon - 60 * kMinute);
      ASSERT_TRUE(other->execute("INSERT INTO pages (id, date, page_number, created_at, updated_at) "
                                 "VALUES (?, '2024-03-02', ?, ?, ?)",
                                 late, number, at, at)
                      .ok());
    }
    EXPECT_EQ(collect(), c.answered);
    EXPECT_FALSE(exists(early));
    EXPECT_FALSE(exists(late));
    // Taken once: the next call walks.
    insert_page("again", "2024-03-03", number);
    EXPECT_EQ(collect(), 1);
  }
}

TEST_F(PagesGc, ForeignOperationsDecide) {
  // The newest foreign operation decides. A page may go if it has none, or if the newest is a
  // tombstone whose op is cleanup_orphan_page; both parts must match, so a user's delete_page
  // tombstone or a page_yjs with the cleanup name keeps it. In written-after the later save
  // outweighs the earlier cleanup.
  struct Case {
    const char* id;
    // Foreign ops, oldest first: kind and op name; one local op after them.
    std::vector<std::pair<std::string, std::string>> foreign;
    bool collected;
  } cases[] = {
      {"untouched", {}, true},
      {"created-there", {{"page_blob", "create_new_page"}}, false},
      {"collected-there", {{"page_blob", "create_new_page"}, {"tombstone", "cleanup_orphan_page"}}, true},
      {"written-after", {{"tombstone", "cleanup_orphan_page"}, {"page_blob", "save_page_content"}}, false},
      {"deleted-there", {{"tombstone", "delete_page"}}, false},
      {"odd-kind", {{"page_yjs", "cleanup_orphan_page"}}, false},
  };
  // The clock value rises through all cases, so within a case the listed order is the order of
  // age.
  int64_t hlc = 1000, number = 0;
  for (const auto& c : cases) {
    insert_page(c.id, "2024-03-01", ++number);
    for (const auto& [kind, op] : c.foreign) foreign_op(c.id, kind, op, ++hlc);
    foreign_op(c.id, "page_blob", "save_page_content", ++hlc, "");  // ours: never counts
  }
  EXPECT_EQ(collect(), 2);
  for (const auto& c : cases) EXPECT_EQ(exists(c.id), !c.collected) << c.id;
}

TEST_F(PagesGc, PinsLoseTheirSourceWithoutPinOperations) {
  insert_page("blank", "2024-03-01", 1);
  exec("INSERT INTO shared_objects (id, source_page_id, object_type, content, status, created_at, updated_at) "
       "VALUES ('open', 'blank', 'block', 'c', 'open', 't', 't'), ('closed', 'blank', 'block', 'c', 'closed', 't', 't')");
  exec("INSERT INTO session_markers (id, page_id, timestamp) VALUES ('m', 'blank', 't')");
  EXPECT_EQ(collect(), 1);
  EXPECT_EQ(text("SELECT group_concat(id || ':' || status || ':' || COALESCE(source_page_id, '-'), ' ') FROM "
                 "(SELECT * FROM shared_objects ORDER BY id)"),
            "closed:closed:- open:orphaned:-");
  EXPECT_EQ(count("SELECT COUNT(*) FROM session_markers"), 0);
  // The open pin did change to orphaned, but no operation of its own is recorded for that.
  EXPECT_EQ(count("SELECT COUNT(*) FROM op_log WHERE op_kind = 'pin_op'"), 0);
}

TEST_F(PagesGc, APageThatCannotGoIsSkippedWhole) {
  // Blocks and child pages hold foreign keys on their page; neither is undone here.
  insert_page("held-by-block", "2024-03-01", 1);
  insert_page("parent", "2024-03-01", 2);
  // The focus text keeps the child from being collected, so it goes on holding its parent in both
  // runs.
  insert_page("child", "2024-03-02", 1, ", parent_id, what_matters_now", ", 'parent', 'kept'");
  insert_page("free", "2024-03-03", 1);
  exec("INSERT INTO blocks (id, page_id, block_type, position, created_at) VALUES ('b', 'held-by-block', 'list', 0, 't')");
  exec("INSERT INTO session_markers (id, page_id, timestamp) VALUES ('m', 'held-by-block', 't')");
  exec("INSERT INTO shared_objects (id, source_page_id, object_type, content, created_at, updated_at) "
       "VALUES ('pin', 'parent', 'block', 'c', 't', 't')");
  mark();
  // The first run collects only the free page. The second finds nothing it can remove but tries
  // the held page again, and its own log capture proves that the message is repeated.
  for (int run = 0; run < 2; ++run) {
    testing_support::LogCapture logs;
    EXPECT_EQ(collect(), run == 0 ? 1 : 0) << run;
    EXPECT_TRUE(logs.contains("cleanup: could not collect page held-by-block: FOREIGN KEY constraint failed"));
  }
  EXPECT_FALSE(exists("free"));
  EXPECT_TRUE(exists("held-by-block"));
  EXPECT_TRUE(exists("parent"));
  // The marker has no part in blocking the deletion; finding it still there shows that rows
  // removed before the failure were put back.
  EXPECT_EQ(count("SELECT COUNT(*) FROM session_markers WHERE page_id = 'held-by-block'"), 1);
  // The status, left to its default by the insert, and the source are joined without a separator:
  // 'open' and 'parent'.
  EXPECT_EQ(text("SELECT status || source_page_id FROM shared_objects WHERE id = 'pin'"), "openparent");
  EXPECT_EQ(ops().size(), 1u);
}

// A deletion (by the user or by collection) in a child process killed at its
// tombstone's record, or right after it answered: the reopened journal holds
// the page without a tombstone, or the tombstone without the page; and a
// refused tombstone is undone alone, the deletion standing.
TEST_F(PagesGc, ADeletionAndItsTombstoneCommitTogether) {
  // KilledAtRecord dies before the tombstone is inserted, KilledAfter once the deletion has
  // returned, and RecordRefused lets the process live but makes the insert fail.
  enum class End { KilledAtRecord, KilledAfter, RecordRefused };
  struct Case {
    const char* id;
    bool by_user;  // delete_focus, else collection
    End end;
  } cases[] = {
      {"user-killed", true, End::KilledAtRecord},   {"user-after", true, End::KilledAfter},
      {"user-refused", true, End::RecordRefused},   {"gc-killed", false, End::KilledAtRecord},
      {"gc-after", false, End::KilledAfter},        {"gc-refused", false, End::RecordRefused},
  };
  // Both ways of deleting are reduced to one yes or no. Collection must report exactly 1, so a
  // page left over from an earlier case would make it fail.
  const auto delete_one = [](db::Db& db, op_log::OpLogEngine& engine, const Case& c) {
    if (c.by_user) {
      sync::worker::WorkerSlot slot;
      return commands::delete_focus(db, engine, slot, c.id).ok();
    }
    auto n = commands::cleanup_orphan_pages_inner(db, engine);
    return n.ok() && *n == 1;
  };
  int64_t number = 0;
  for (const auto& c : cases) {
    insert_page(c.id, "2024-03-01", ++number);
    const std::string tombstones =
        std::string("SELECT COUNT(*) FROM op_log WHERE op_kind = 'tombstone' AND doc_id = '") + c.id + "'";
    if (c.end == End::RecordRefused) {
      // RAISE(ABORT) undoes the failing statement but leaves the transaction open, so the deletion
      // can still be committed without its tombstone.
      exec("CREATE TEMP TRIGGER refuse_record BEFORE INSERT ON main.op_log WHEN NEW.op_kind = 'tombstone' "
           "BEGIN SELECT RAISE(ABORT, 'record refused'); END");
      testing_support::LogCapture logs;
      ASSERT_TRUE(delete_one(*state->db.get(), *state->engine.get(), c)) << c.id;
      EXPECT_FALSE(exists(c.id)) << c.id;
      EXPECT_EQ(count(tombstones), 0) << c.id;
      EXPECT_TRUE(logs.contains("op_log apply failed silently (kind=tombstone")) << c.id;
      exec("DROP TRIGGER temp.refuse_record");
      continue;
    }
    // The application is closed before fork() because an SQLite connection must not be carried
    // into a child process; the child opens the file for itself.
    dispatcher.reset();
    state.reset();
    pid_t child = fork();
    ASSERT_GE(child, 0);
    // The child leaves only by _exit or SIGKILL, so it runs none of the test program's own
    // cleanup. Code 2 means its setup failed and 3 that the deletion did; the parent accepts
    // neither.
    if (child == 0) {
      auto db = db::init_db(data_dir(), std::nullopt);
      if (!db.ok()) _exit(2);
      // Held in an optional because it can be built only under the lock, from the stored clock,
      // yet must outlive that block: the lock is released before the deletion starts.
      std::optional<op_log::OpLogEngine> engine;
      {
        auto guard = (*db)->lock();
        if (!guard.ok()) _exit(2);
        auto clock = op_log::HlcGenerator::load(guard->conn());
        if (!clock.ok()) _exit(2);
        engine.emplace(std::move(clock).value());
        if (c.end == End::KilledAtRecord) {
          // The function exists on this connection only, and the trigger that calls it is a TEMP
          // one, so neither is left in the file the parent reopens.
          sqlite3_create_function(
              guard->conn().raw(), "kill_here", 0, SQLITE_UTF8, nullptr,
              [](sqlite3_context*, int, sqlite3_value**) { raise(SIGKILL); }, nullptr, nullptr);
          if (!guard->conn()
                   .exec("CREATE TEMP TRIGGER die BEFORE INSERT ON main.op_log BEGIN SELECT kill_here(); END")
                   .ok())
            _exit(2);
        }
      }
      if (!delete_one(**db, *engine, c)) _exit(3);
      // If the trigger had not fired, a KilledAtRecord child would also end here with the expected
      // signal; the parent would then notice that the page is gone.
      raise(SIGKILL);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << c.id << ": " << status;
    // Opening the file again makes SQLite drop whatever the killed child had not committed.
    ASSERT_TRUE(start().ok());
    // Page and tombstone must change places together: only a deletion that returned before the
    // kill leaves the page gone and one tombstone recorded.
    const bool deleted = c.end == End::KilledAfter;
    EXPECT_EQ(exists(c.id), !deleted) << c.id;
    EXPECT_EQ(count(tombstones), deleted ? 1 : 0) << c.id;
    if (exists(c.id)) exec(std::string("DELETE FROM pages WHERE id = '") + c.id + "'");  // out of the next case's way
  }
}

// Collection finds the newest foreign operation through its index, and
// answers as the full scan does while a malformed foreign payload exists.
TEST_F(PagesGc, ForeignOperationsDecideWithAMalformedPayloadPresent) {
  insert_page("untouched", "2024-03-01", 1);
  insert_page("created-there", "2024-03-01", 2);
  foreign_op("created-there", "page_blob", "create_new_page", 1001);
  // The broken payload belongs to 'x', which is neither of the two pages, yet it is enough to make
  // the query for 'untouched' fail.
  exec("INSERT INTO op_log (op_id, op_kind, doc_id, payload_blob, hlc_ts, device_id, state, applied_at, created_at) "
       "VALUES ('bad', 'page_blob', 'x', CAST('{not json' AS BLOB), 1002, 'other-device', 'received', 0, 0)");
  {
    testing_support::LogCapture logs;
    // A query that fails counts as a foreign touch, so in doubt the page is kept; once the bad row
    // is removed the same page is collected.
    EXPECT_EQ(collect(), 0);
    EXPECT_TRUE(logs.contains("cleanup: foreign-touch query failed for untouched: malformed JSON — treating as "
                              "touched"));
  }
  exec("DELETE FROM op_log WHERE op_id = 'bad'");
  EXPECT_EQ(collect(), 1);
  EXPECT_FALSE(exists("untouched"));
  EXPECT_TRUE(exists("created-there"));
}

TEST_F(PagesGc, EligibilityOfOnePage) {
  insert_page("blank", "2024-03-01", 1);
  auto guard = state->db.get()->lock();
  // An id without a page answers false and not an error.
  for (const auto& [id, want] : {std::pair<std::string, bool>{"blank", true}, {"ghost", false}}) {
    auto r = commands::page_is_gc_eligible(guard->conn(), id);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(*r, want) << id;
  }
}

}  // namespace
