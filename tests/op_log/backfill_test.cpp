/*
 * Checks how rows already in the tables are turned into op_log operations, batch by batch. The
 * tests seed a fresh journal with plain SQL, run the backfill or one of its parts, and read back
 * op_log and op_log_meta, where the cursor, the completion flag and the start-over time carry
 * progress from one batch to the next. An Answer pairs the number of operations a batch recorded
 * with whether the backfill is complete. run_batch takes the journal's lock itself, so guards are
 * released before it is called. The background thread is followed through its log lines.
 */
#include "op_log/backfill.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "fixture.hpp"
#include "testing/support.hpp"

using namespace op_log_test;
using Answer = std::pair<int64_t, bool>;
namespace backfill = op_log::backfill;

namespace {

// Ids and page numbers share one index: add_pages(j, 2) makes p0 with number 0 and p1 with number
// 1. The ASSERT returns from this helper alone, so after a failed insert the calling test still
// goes on, with fewer pages.
void add_pages(Journal& j, int n, int first = 0) {
  auto g = j.lock();
  for (int i = first; i < first + n; ++i) {
    auto r = g->execute(
        "INSERT INTO pages (id, date, page_number, created_at, updated_at) VALUES (?, '2024-01-01', ?, 'x', 'x')",
        "p" + std::to_string(i), i);
    ASSERT_TRUE(r.ok()) << r.error();
  }
}

// Runs batches until the backfill completes (or 50 batches went by).
std::vector<Answer> run_to_completion(Journal& j, int64_t batch = backfill::kBatchSize) {
  std::vector<Answer> answers;
  // The bound turns a backfill that keeps answering "not complete" into a failed comparison
  // instead of a hung test.
  for (int i = 0; i < 50; ++i) {
    auto r = backfill::run_batch(*j.db, *j.engine, batch);
    EXPECT_TRUE(r.ok()) << r.error();
    if (!r.ok()) break;
    answers.push_back(*r);
    // The completing answer is pushed before the loop ends, so expected lists finish with a pair
    // whose second member is true.
    if (r->second) break;
  }
  return answers;
}

// The condition is pasted into the SQL as it stands, and the default "1" matches every row.
// Sorting by hlc_ts gives the order of recording, because each clock value issued packs above the
// one before.
std::vector<std::string> payloads(Journal& j, const std::string& where = "1") {
  auto g = j.lock();
  auto r = g->query_all<std::string>(
      "SELECT CAST(payload_blob AS TEXT) FROM op_log WHERE " + where + " ORDER BY hlc_ts",
      [](const sql::Row& r) { return r.text(0); });
  EXPECT_TRUE(r.ok()) << r.error();
  return r.ok() ? *r : std::vector<std::string>{};
}

// The payload without its clock value, for comparing contents.
std::string without_hlc(const std::string& text) {
  // Parsing and dumping again means contents are compared, not stored bytes; the exact stored text
  // is checked by the builder tests in engine_test.cpp.
  auto v = base::json::parse(text);
  v.erase("hlc_ts");
  return v.dump();
}

}  // namespace

// The phases run in the order lineages, pages, shared objects, settings, one phase per batch. A
// full batch keeps the cursor where it is, and a shorter one moves it on. So 250 pages give 0 for
// lineages, then 100, 100 and 50, then 0 for shared objects and 0 for settings. The settings phase
// reports completion only from a batch that records nothing.
TEST(OpLogBackfill, PhasesMoveOnAfterAShortBatch) {
  struct Case {
    const char* name;
    std::function<void(Journal&)> seed;
    std::vector<Answer> answers;
    int64_t ops;
  } cases[] = {
      {"empty journal: four batches", [](Journal&) {}, {{0, false}, {0, false}, {0, false}, {0, true}}, 0},
      {"only a device-local setting",
       [](Journal& j) { j.exec("INSERT INTO settings (key, value) VALUES ('ui_scale', '1.25');"); },
       {{0, false}, {0, false}, {0, false}, {0, true}}, 0},
      {"250 pages: 100, 100, 50", [](Journal& j) { add_pages(j, 250); },
       {{0, false}, {100, false}, {100, false}, {50, false}, {0, false}, {0, true}}, 250},
      {"exactly 100 pages: a second pages batch finds none", [](Journal& j) { add_pages(j, 100); },
       {{0, false}, {100, false}, {0, false}, {0, false}, {0, true}}, 100},
      {"shared settings: completion comes with the next batch",
       [](Journal& j) {
         // Of these four keys ui_scale and global_shortcut stay on the device, which leaves
         // close_to_tray and theme: the 2 in the expected answers.
         j.exec("INSERT INTO settings (key, value) VALUES ('ui_scale', '1'), ('close_to_tray', 'true'), "
                "('global_shortcut', 'x'), ('theme', 'dark');");
       },
       {{0, false}, {0, false}, {0, false}, {2, false}, {0, true}}, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Journal j;
    c.seed(j);
    EXPECT_EQ(run_to_completion(j), c.answers);
    EXPECT_EQ(j.text("SELECT value FROM op_log_meta WHERE key = 'backfill_cursor'"), "done");
    EXPECT_EQ(j.text("SELECT value FROM op_log_meta WHERE key = 'backfill_complete'"), "true");
    EXPECT_EQ(j.count("SELECT COUNT(*) FROM op_log"), c.ops);
    // A page recorded twice would share its doc_id and pull the distinct count below the total.
    // Settings operations have no doc_id, so their payload stands in for it.
    EXPECT_EQ(j.count("SELECT COUNT(DISTINCT COALESCE(doc_id, payload_blob)) FROM op_log"), c.ops);
    // Complete: later runs look once and record nothing.
    auto again = backfill::run_batch(*j.db, *j.engine, 100);
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(*again, (Answer{0, true}));
    EXPECT_EQ(j.count("SELECT COUNT(*) FROM op_log"), c.ops);
  }
}

// Each payload must carry the row's values as they are now, with SQL NULL as JSON null and
// content_json as a string holding JSON text, not as a nested object.
TEST(OpLogBackfill, RecordsEachRowsCurrentContent) {
  FixedClock clock(kT);
  Journal j;
  // Values are picked for their conversions: auto_insert 3 must come out as true, the blank
  // what_matters_now must be kept as written, and encryption_enabled must produce no operation.
  j.exec(
      "INSERT INTO lineages (id, name, mode, parent_id, created_at) VALUES ('L0', 'root', 'discrete', NULL, 'x'), "
      "('L1', 'Work', 'continuous', 'L0', 'x');"
      "INSERT INTO pages (id, date, page_number, content_json, what_matters_now, lineage_id, what_shifted, "
      "created_at, updated_at) VALUES ('p1', '2024-02-03', 2, '{\"a\":1}', '   ', 'L1', NULL, 'x', 'x');"
      "INSERT INTO shared_objects (id, lineage_id, source_page_id, object_type, title, content, status, "
      "auto_insert, position, created_at, updated_at) VALUES "
      "('s1', NULL, NULL, 'task', NULL, 'do it', 'open', 3, 7, 'x', 'x');"
      "INSERT INTO settings (key, value) VALUES ('theme', 'dark'), ('encryption_enabled', 'true');");
  run_to_completion(j);
  std::vector<std::string> got;
  for (const auto& p : payloads(j)) got.push_back(without_hlc(p));
  // The list follows the phase order, which is also clock order. Rows of three tables get
  // operations named backfill_..., while a setting is recorded with the ordinary "set".
  std::vector<std::string> want = {
      R"({"fields":{"mode":"discrete","name":"root","parent_id":null},"lineage_id":"L0","op":"backfill_create_lineage"})",
      R"({"fields":{"mode":"continuous","name":"Work","parent_id":"L0"},"lineage_id":"L1","op":"backfill_create_lineage"})",
      R"({"fields":{"content_json":"{\"a\":1}","date":"2024-02-03","lineage_id":"L1","page_number":2,"what_matters_now":"   ","what_shifted":null},"op":"backfill_page_initial_state","page_id":"p1"})",
      R"({"fields":{"auto_insert":true,"content":"do it","lineage_id":null,"object_type":"task","position":7,"source_page_id":null,"status":"open","title":null},"op":"backfill_create_pin","pin_id":"s1"})",
      R"({"key":"theme","op":"set","value":"dark"})",
  };
  EXPECT_EQ(got, want);
  // The page's blank focus text raises no stamp.
  EXPECT_EQ(j.count("SELECT hlc_focus FROM pages WHERE id = 'p1'"), 0);
  // Both field stamps equal applied_hlc_ts because they come from the same operation's clock
  // value. With a single page the query yields one row, whose value 1 means both comparisons hold.
  EXPECT_EQ(j.count("SELECT hlc_content = applied_hlc_ts AND hlc_lineage = applied_hlc_ts FROM pages"), 1);
}

// An operation covers a page, so that it isn't recorded again, under rules that depend on
// backfill_since. At 0 any operation will do. Otherwise a received operation counts by applied_at
// and a local one must be a backfill operation and counts by created_at. The limit is inclusive:
// with since at 1000, a time of 1000 covers and 999 does not.
TEST(OpLogBackfill, SkipsRowsCoveredByAnOperation) {
  struct Case {
    const char* name;
    int64_t since;  // 0: no start-over
    std::string state;
    int64_t created_at;
    std::string op;
    bool covered;
    // The default lies before the start-over time of 1000, so a received operation counts as old
    // unless its case says otherwise. That is why created_at 2000 doesn't help the received
    // backfill operation.
    int64_t applied_at = 1;
  } cases[] = {
      {"any operation covers when there was no start-over", 0, "received", 5, "save_page_content", true},
      {"after a start-over: a newer local backfill operation covers", 1000, "local_only", 1000,
       "backfill_page_initial_state", true},
      {"after a start-over: an older backfill operation does not", 1000, "committed", 999,
       "backfill_page_initial_state", false},
      {"after a start-over: a backfill operation received before it does not", 1000, "received", 2000,
       "backfill_page_initial_state", false},
      {"after a start-over: another operation does not", 1000, "local_only", 2000, "save_page_content", false},
      // It came from the new sequence: the page is another device's, not ours to re-record.
      {"after a start-over: an operation received since then covers", 1000, "received", 5, "save_page_content",
       true, 1000},
      {"after a start-over: an operation received before it does not", 1000, "received", 5, "save_page_content",
       false, 999},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Journal j;
    // Only p0 gets an operation below. p1 has none and is recorded in every case, so the count is
    // 1 when p0 is covered and 2 when it is not.
    add_pages(j, 2);
    {
      auto g = j.lock();
      // The last two placeholders are applied_at and then created_at, the reverse of their order
      // in Case.
      auto r = g->execute(
          "INSERT INTO op_log (op_id, op_kind, doc_id, payload_blob, hlc_ts, state, applied_at, created_at) "
          "VALUES ('o1', 'page_blob', 'p0', CAST(? AS BLOB), 1, ?, ?, ?)",
          R"({"op":")" + c.op + R"(","page_id":"p0"})", c.state, c.applied_at, c.created_at);
      ASSERT_TRUE(r.ok()) << r.error();
      // Without a start-over the key is left out altogether, which backfill_since reads as 0.
      if (c.since) {
        ASSERT_TRUE(g->execute("INSERT INTO op_log_meta (key, value) VALUES ('backfill_since', ?)",
                               std::to_string(c.since))
                        .ok());
      }
    }
    auto g = j.lock();
    // Unlike run_batch, backfill_pages works on a connection whose lock the caller already holds.
    auto n = backfill::backfill_pages(g.conn(), *j.engine, 100);
    ASSERT_TRUE(n.ok()) << n.error();
    EXPECT_EQ(*n, c.covered ? 1 : 2);
  }
}

// The whole text must be a signed decimal that fits 64 bits; otherwise the answer is 0, the same
// as for a missing key. A value one above INT64_MAX is dropped to 0, not clamped, and neither the
// leading space nor the trailing ".0" is tolerated.
TEST(OpLogBackfill, SinceParsesASigned64BitDecimal) {
  struct Case {
    std::optional<std::string> stored;
    int64_t want;
  } cases[] = {
      {std::nullopt, 0},
      {"1700000000000", 1700000000000},
      {"+5", 5},
      {"-7", -7},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", 0},
      {"abc", 0},
      {"+", 0},
      {"", 0},
      {" 5", 0},
      {"5.0", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored.value_or("(none)"));
    Journal j;
    auto g = j.lock();
    if (c.stored) {
      ASSERT_TRUE(g->execute("INSERT INTO op_log_meta (key, value) VALUES ('backfill_since', ?)", *c.stored).ok());
    }
    auto since = backfill::backfill_since(g.conn());
    ASSERT_TRUE(since.ok()) << since.error();
    EXPECT_EQ(*since, c.want);
  }
}

// A cursor that matches no known phase counts as done, so the seeded page stays unrecorded. The
// flag is compared with exact case: "TRUE" leaves the backfill running from the lineages phase,
// which answers 0 and not complete.
TEST(OpLogBackfill, CursorAndFlagAreReadExactly) {
  struct Case {
    const char* name;
    const char* meta;
    Answer first;
    int64_t ops;
  } cases[] = {
      {"cursor done completes at once", "('backfill_cursor', 'done')", {0, true}, 0},
      {"an unknown cursor completes at once", "('backfill_cursor', 'bogus')", {0, true}, 0},
      {"cursor pages starts there", "('backfill_cursor', 'pages')", {1, false}, 1},
      {"an upper-case TRUE is not complete", "('backfill_complete', 'TRUE')", {0, false}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Journal j;
    add_pages(j, 1);
    j.exec(std::string("INSERT INTO op_log_meta (key, value) VALUES ") + c.meta + ";");
    auto r = backfill::run_batch(*j.db, *j.engine, 100);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(*r, c.first);
    EXPECT_EQ(j.count("SELECT COUNT(*) FROM op_log"), c.ops);
    // Completing through the cursor alone must also write the flag, since these cases stored only
    // the cursor.
    if (c.first.second) {
      EXPECT_EQ(j.text("SELECT value FROM op_log_meta WHERE key = 'backfill_complete'"), "true");
    }
  }
}

// SQLite keeps the non-numeric text 'x' in page_number as text, so the insert succeeds and the
// failure comes when the phase reads the column.
TEST(OpLogBackfill, FailuresAnswerTheErrorAndKeepTheCursor) {
  struct Case {
    const char* name;
    const char* setup;
    std::string error;
  } cases[] = {
      {"a row of the wrong type fails the phase",
       "INSERT INTO op_log_meta (key, value) VALUES ('backfill_cursor', 'pages');"
       "INSERT INTO pages (id, date, page_number, created_at, updated_at) VALUES ('bad', 'd', 'x', 'x', 'x');",
       "Invalid column type Text at index: 2, name: page_number"},
      {"op_log_meta cannot be read", "DROP TABLE op_log_meta;", "no such table: op_log_meta"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Journal j;
    j.exec(c.setup);
    auto r = backfill::run_batch(*j.db, *j.engine, 100);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), c.error);
  }
  // The cursor check needs its own journal because the second case above has no op_log_meta left
  // to read. The cursor still at "pages" means the next batch tries the same phase again.
  Journal j;
  j.exec("INSERT INTO op_log_meta (key, value) VALUES ('backfill_cursor', 'pages');"
         "INSERT INTO pages (id, date, page_number, created_at, updated_at) VALUES ('bad', 'd', 'x', 'x', 'x');");
  ASSERT_FALSE(backfill::run_batch(*j.db, *j.engine, 100).ok());
  EXPECT_EQ(j.text("SELECT value FROM op_log_meta WHERE key = 'backfill_cursor'"), "pages");
}

TEST(OpLogBackfill, PoisonedLockIsReported) {
  Journal j;
  try {
    // The exception has to leave the block while the guard is alive: it is the unwinding past a
    // held guard that poisons the lock.
    auto g = j.lock();
    throw std::runtime_error("a task failed inside");
  } catch (const std::runtime_error&) {
  }
  // The poisoned lock comes back as an error result; run_batch doesn't throw.
  auto r = backfill::run_batch(*j.db, *j.engine, 100);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "poisoned lock: another task failed inside");
}

namespace {

// Waits (bounded) for the background thread's last log line.
bool wait_for_line(const testing_support::LogCapture& logs, const std::string& line) {
  // 2000 rounds of 5 ms give the thread at least ten seconds. The line must match whole, with its
  // target and level.
  for (int i = 0; i < 2000; ++i) {
    for (const auto& l : logs.lines())
      if (l == line) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

}  // namespace

TEST(OpLogBackfill, BackgroundThreadRunsToTheEnd) {
  // The capture starts before the thread does, so no line can be missed.
  testing_support::LogCapture logs;
  Journal j;
  add_pages(j, 3);
  backfill::run_background(j.db, j.engine);
  // This must be an ASSERT ahead of the count: until the completion line appears the thread may
  // still be recording.
  ASSERT_TRUE(wait_for_line(logs, "quorvel_lib::op_log::backfill|info|op_log backfill complete"));
  EXPECT_EQ(j.count("SELECT COUNT(*) FROM op_log WHERE op_kind = 'page_blob'"), 3);
}

TEST(OpLogBackfill, BackgroundThreadLogsAFailedBatch) {
  testing_support::LogCapture logs;
  Journal j;
  // Without op_log_meta the first batch fails, and the thread has no caller to answer, so the
  // warning line is the only visible result.
  j.exec("DROP TABLE op_log_meta;");
  backfill::run_background(j.db, j.engine);
  EXPECT_TRUE(wait_for_line(
      logs, "quorvel_lib::op_log::backfill|warning|op_log backfill batch failed (silent): no such table: op_log_meta"));
}
