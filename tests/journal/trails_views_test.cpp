// The read-only trail views: the thread, the ground data, the trail counts
// and page lists, and timed writing sessions.
#include <gtest/gtest.h>

#include <chrono>

#include "trails_fixture.hpp"

namespace {

using trails_testing::TrailsTest;

// Seeds pages, lines, pins and links by SQL, then checks what the read commands answer: which
// pages are kept, in what order, with which counts, and how limit and offset cut the list. Small
// hand-made journals pin down the rules, and bulk_journal builds large ones to check the number of
// statements and the reading in chunks. Timed sessions are the exception, as they are written
// through their own command before being listed. Reads and sessions are expected to record no
// operations.
constexpr const char* kEmptyPara = R"({"type":"doc","content":[{"type":"paragraph"}]})";
// This content has no text, so a page holding it stays in the thread for its image alone. The
// empty paragraph above has neither text nor image and counts as blank.
constexpr const char* kImage = R"({"type":"doc","content":[{"type":"localImage","attrs":{"src":"a.png"}}]})";

class ViewsTest : public TrailsTest {
 protected:
  std::vector<std::string> ids_of(const base::json& list, const char* key = "id") {
    std::vector<std::string> out;
    for (const auto& x : list) out.push_back(x[key]);
    return out;
  }
  void line(const std::string& page_id, int position, const std::string& text) {
    // The id is built from page and position, so a page can hold one line per position here.
    run("INSERT INTO lines (id, page_id, position, text, created_at) VALUES (?, ?, ?, ?, 'x')",
        page_id + "-" + std::to_string(position), page_id, position, text);
  }

  // `n` pages on trail "t", dated over many days; every third has two lines,
  // every fifth an open pin and a backlink. One transaction.
  void bulk_journal(int n) {
    trail("t");
    // Taken after trail(), which locks for itself through run(). From here on the statements go
    // straight to the connection under this one guard.
    auto guard = state->db.get()->lock();
    auto& conn = guard->conn();
    ASSERT_TRUE(conn.exec("BEGIN").ok());
    auto pages = conn.prepare(
        "INSERT INTO pages (id, date, page_number, lineage_id, content_json, created_at, updated_at) "
        "VALUES (?, ?, ?, 't', '{\"type\":\"doc\",\"content\":[]}', 'c', ?)");
    auto lines = conn.prepare("INSERT INTO lines (id, page_id, position, text, created_at) VALUES (?, ?, ?, ?, 'x')");
    ASSERT_TRUE(pages.ok() && lines.ok());
    for (int i = 0; i < n; ++i) {
      const std::string id = "b" + std::to_string(i);
      // Ten pages share a day: i / 10 is the day counted from 1970 in milliseconds, and i % 10 + 1
      // the page number. Page b19999 thus falls on day 1999 as page 10, the newest of 20,000.
      const std::string date = base::rfc3339_utc(int64_t{i / 10} * 86'400'000).substr(0, 10);
      // SQLite refuses new bindings on a statement that has been stepped and not reset, so the
      // reset comes before each bind.
      ASSERT_TRUE(pages->reset().ok());
      ASSERT_TRUE(pages->bind_all(id, date, int64_t{i % 10 + 1}, std::to_string(i)).ok());
      ASSERT_TRUE(pages->step().ok());
      if (i % 3 == 0) {
        for (int p = 0; p < 2; ++p) {
          ASSERT_TRUE(lines->reset().ok());
          ASSERT_TRUE(lines->bind_all(id + "-" + std::to_string(p), id, int64_t{p}, "line").ok());
          ASSERT_TRUE(lines->step().ok());
        }
      }
      if (i % 5 == 0) {
        ASSERT_TRUE(conn.execute("INSERT INTO shared_objects (id, source_page_id, object_type, content, status, "
                                 "position, created_at, updated_at) VALUES (?, ?, 'note', 'c', 'open', 1, 'c', 'c')",
                                 "pin-" + id, id)
                        .ok());
        ASSERT_TRUE(conn.execute("INSERT INTO page_refs (source_page_id, target_page_id, created_at) "
                                 "VALUES ('b1', ?, 'c')",
                                 id)
                        .ok());
      }
    }
    ASSERT_TRUE(conn.exec("COMMIT").ok());
  }
};

// SQLite calls this as each statement starts to run and passes back the context pointer given to
// sqlite3_trace_v2, here the counter.
int count_statement(unsigned, void* counter, void*, void*) {
  ++*static_cast<int*>(counter);
  return 0;
}

TEST_F(ViewsTest, ThreadKeepsPagesThatCarrySomethingWithTheirCounts) {
  // Dates descend with the page ids' letters: a is newest.
  trail("t");
  page({.id = "a-trail", .date = "2024-03-09", .lineage = "t", .updated_at = "2024-03-01T00:00:00+00:00"});
  // Blank text in the focus field and an empty paragraph do not count as content, and the page has
  // no trail, so it is the one left out. The page above it has nothing but a trail and stays.
  page({.id = "b-blank", .date = "2024-03-08", .content = kEmptyPara, .what_matters_now = "   "});
  page({.id = "c-line", .date = "2024-03-07", .updated_at = "2024-03-05T00:00:00+00:00"});
  page({.id = "d-focus", .date = "2024-03-06", .what_matters_now = "go"});
  page({.id = "e-image", .date = "2024-03-05", .content = kImage, .updated_at = "2024-03-09T00:00:00+00:00"});
  // Inserted from position 4 down to 0, so a preview of L0, L1, L2 proves that lines are sorted by
  // position and not by insertion. The preview stops at three while line_count gives all five.
  for (int i = 0; i < 5; ++i) line("c-line", 4 - i, "L" + std::to_string(4 - i));
  pin("open", std::nullopt, "d-focus");
  pin("orphaned", std::nullopt, "d-focus", "orphaned");
  pin("closed", std::nullopt, "d-focus", "closed");
  run("INSERT INTO page_refs (source_page_id, target_page_id, created_at) VALUES ('a-trail', 'e-image', 'x'), "
      "('c-line', 'e-image', 'x')");

  auto thread = answer("get_thread", R"({"limit":100,"offset":0})");
  EXPECT_EQ(ids_of(thread), (std::vector<std::string>{"a-trail", "c-line", "d-focus", "e-image"}));
  EXPECT_EQ(thread[1]["preview_lines"], base::json({"L0", "L1", "L2"}));
  EXPECT_EQ(thread[1]["line_count"], 5);
  EXPECT_EQ(thread[0]["preview_lines"], base::json::array());
  // Three pins with different statuses sit on this page and two are counted, so status matters
  // here. The trail pin counts, by contrast, include closed pins.
  EXPECT_EQ(thread[2]["pin_count"], 2);
  EXPECT_EQ(thread[3]["backlink_count"], 2);
  EXPECT_EQ(thread[3]["content_json"], kImage);

  struct Order {
    const char* args;
    std::vector<std::string> ids;
  };
  const std::vector<std::string> by_date{"a-trail", "c-line", "d-focus", "e-image"};
  // The exact text updated_at changes the order; other spellings, an empty string and null fall
  // back to the date. A negative limit means no limit and a negative offset starts at the top.
  // Limit 2 with offset 1 skips a-trail, drops b-blank and answers the next two.
  const Order orders[] = {
      {R"({"limit":100,"offset":0,"orderBy":"updated_at"})", {"e-image", "c-line", "d-focus", "a-trail"}},
      {R"({"limit":100,"offset":0,"orderBy":"date"})", by_date},
      {R"({"limit":100,"offset":0,"orderBy":"UPDATED_AT"})", by_date},
      {R"({"limit":100,"offset":0,"orderBy":""})", by_date},
      {R"({"limit":100,"offset":0,"orderBy":null})", by_date},
      {R"({"limit":-1,"offset":-3})", by_date},
      {R"({"limit":2,"offset":1})", {"c-line", "d-focus"}},
      {R"({"limit":0,"offset":0})", {}},
  };
  for (const Order& o : orders) EXPECT_EQ(ids_of(answer("get_thread", o.args)), o.ids) << o.args;
  EXPECT_TRUE(ops().empty());
}

TEST_F(ViewsTest, ThreadAnswersOnlyFromItsFourfoldWindow) {
  for (int i = 0; i < 8; ++i)
    page({.id = "blank" + std::to_string(i), .date = "2024-03-20", .number = i + 1, .content = kEmptyPara});
  page({.id = "later", .date = "2024-03-01", .what_matters_now = "x"});
  // Limit 2 reads a window of 8 rows, all of them blank, so the answer is empty although a ninth
  // page has content. Offset counts rows before blank ones are dropped, so 8 lands on that page.
  // An empty answer does not mean the journal has ended.
  EXPECT_EQ(ok("get_thread", R"({"limit":2,"offset":0})"), "[]");
  EXPECT_EQ(ids_of(answer("get_thread", R"({"limit":2,"offset":8})")), (std::vector<std::string>{"later"}));
}

TEST_F(ViewsTest, ThreadOnALargeJournalUsesFourStatements) {
  bulk_journal(20'000);
  int statements = 0;
  {
    auto guard = state->db.get()->lock();
    // The trace is set in its own block so that the guard is released before the command needs the
    // lock.
    sqlite3_trace_v2(guard->conn().raw(), SQLITE_TRACE_STMT, count_statement, &statements);
  }
  const auto start = std::chrono::steady_clock::now();
  auto thread = answer("get_thread", R"({"limit":100,"offset":0})");
  const auto elapsed = std::chrono::steady_clock::now() - start;
  {
    auto guard = state->db.get()->lock();
    // Tracing is switched off again because the counter is a local variable, and a later statement
    // would write to it after it is gone.
    sqlite3_trace_v2(guard->conn().raw(), 0, nullptr, nullptr);
  }
  EXPECT_LE(statements, 4);
  ASSERT_EQ(thread.size(), 100u);
  // The time is reported and not compared with a limit, so a slow machine does not fail here.
  RecordProperty("get_thread_us",
                 std::to_string(std::chrono::duration_cast<std::chrono::microseconds>(elapsed).count()));
  // The newest page is b19999 (last date, page 10); b19995 hosts a pin.
  EXPECT_EQ(thread[0]["id"], "b19999");
  // Ids fall by one per entry, so index 4 is b19995, whose number divides by 5 and so has a pin
  // and a backlink. Index 1 is b19998, which divides by 3 and has two lines.
  EXPECT_EQ(thread[4]["id"], "b19995");
  EXPECT_EQ(thread[4]["pin_count"], 1);
  EXPECT_EQ(thread[4]["backlink_count"], 1);
  EXPECT_EQ(thread[1]["line_count"], 2);  // b19998
}

// More ids than one statement may bind are read in chunks.
TEST_F(ViewsTest, ThreadWindowBeyondTheBoundParameterLimitIsChunked) {
  bulk_journal(33'000);
  // The fourfold window of 36,000 rows covers all 33,000 pages, more than the 32,766 parameters
  // SQLite allows by default. Every page has a trail, so none is dropped and the limit alone cuts
  // the answer to 9000.
  auto thread = answer("get_thread", R"({"limit":9000,"offset":0})");
  ASSERT_EQ(thread.size(), 9000u);
  auto all = answer("get_thread", R"({"limit":-1,"offset":0})");
  ASSERT_EQ(all.size(), 33'000u);
  EXPECT_EQ(all.back()["id"], "b0");
  // Page b0 divides by both 3 and 5 and comes last, so its counts show that the final chunk was
  // read and merged as well.
  EXPECT_EQ(all.back()["line_count"], 2);
  EXPECT_EQ(all.back()["pin_count"], 1);
}

TEST_F(ViewsTest, GroundDataCountsEveryPageAndTheFiveLatestShifts) {
  EXPECT_EQ(ok("get_ground_data"), R"({"first_write_date":null,"total_pages":0,"writing_dates":[],"recent_shifts":[]})");
  for (int day = 1; day <= 7; ++day) {
    const std::string date = "2024-03-0" + std::to_string(day);
    page({.id = "p" + std::to_string(day), .date = date, .what_matters_now = day == 7 ? std::optional<std::string>("wm")
                                                                                    : std::nullopt});
    // The page helper does not write what_shifted, so it is set afterwards.
    run("UPDATE pages SET what_shifted = ? WHERE id = ?", "s" + std::to_string(day), "p" + std::to_string(day));
  }
  page({.id = "empty-shift", .date = "2024-03-07", .number = 2});
  run("UPDATE pages SET what_shifted = '' WHERE id = 'empty-shift'");
  page({.id = "no-shift", .date = "2024-03-07", .number = 3});
  auto g = answer("get_ground_data");
  EXPECT_EQ(g["first_write_date"], "2024-03-01");
  // Seven dated pages and two extra ones on March 7 make nine pages but seven dates. The two
  // extras have an empty and a missing shift, so neither takes one of the five places in the list.
  EXPECT_EQ(g["total_pages"], 9);
  EXPECT_EQ(g["writing_dates"].size(), 7u);
  EXPECT_EQ(g["recent_shifts"].dump(),
            R"([{"date":"2024-03-07","text":"s7","what_matters_now":"wm"},)"
            R"({"date":"2024-03-06","text":"s6","what_matters_now":null},)"
            R"({"date":"2024-03-05","text":"s5","what_matters_now":null},)"
            R"({"date":"2024-03-04","text":"s4","what_matters_now":null},)"
            R"({"date":"2024-03-03","text":"s3","what_matters_now":null}])");
}

TEST_F(ViewsTest, TrailCountsAndPageLists) {
  EXPECT_EQ(ok("get_trail_page_counts"), "[]");
  EXPECT_EQ(ok("get_trail_pin_counts"), "[]");
  trail("A");
  trail("B");
  // The created_at values 1, 3 and 2 disagree with the date and page number on purpose: the page
  // list sorts by date and number as a0, a1, a2, while the path sorts by creation as a2, a0, a1.
  page({.id = "a2", .date = "2024-03-03", .number = 2, .lineage = "A", .created_at = "1"});
  page({.id = "a1", .date = "2024-03-03", .number = 1, .lineage = "A", .created_at = "3"});
  page({.id = "a0", .date = "2024-03-01", .number = 1, .lineage = "A", .created_at = "2"});
  page({.id = "b", .date = "2024-03-04", .lineage = "B"});
  for (int i = 0; i < 3; ++i) page({.id = "free" + std::to_string(i), .date = "2024-04-01", .number = i + 1});
  pin("pa", "A");
  pin("pa-closed", "A", std::nullopt, "closed");
  for (int i = 0; i < 3; ++i) pin("global" + std::to_string(i), std::nullopt);
  line("a1", 1, "second");
  line("a1", 0, "first");

  // The order of the counts is not part of what is checked, so the rows are sorted by their text
  // before comparing.
  auto sorted = [](base::json v) {
    std::sort(v.begin(), v.end(), [](const base::json& x, const base::json& y) { return x.dump() < y.dump(); });
    return v.dump();
  };
  EXPECT_EQ(sorted(answer("get_trail_page_counts")), R"([["A",3],["B",1]])");
  // Pins without a trail get a row with a null id, whereas the page counts leave out the three
  // pages without one.
  EXPECT_EQ(sorted(answer("get_trail_pin_counts")), R"([["A",2],[null,3]])");

  auto pages = answer("get_trail_pages", R"({"lineageId":"A"})");
  std::vector<std::string> ids;
  for (auto& b : pages) ids.push_back(b["page"]["id"]);
  EXPECT_EQ(ids, (std::vector<std::string>{"a0", "a1", "a2"}));
  EXPECT_EQ(ids_of(pages[1]["lines"], "text"), (std::vector<std::string>{"first", "second"}));

  auto path = answer("get_lineage_path", R"({"lineageId":"A"})");
  EXPECT_EQ(ids_of(path), (std::vector<std::string>{"a2", "a0", "a1"}));
  // Page a1 has two lines, yet the path answers zero and no preview, as it does not report lines.
  EXPECT_EQ(path[2]["line_count"], 0);
  EXPECT_EQ(path[2]["preview_lines"], base::json::array());
  EXPECT_EQ(ok("get_trail_pages", R"({"lineageId":"nope"})"), "[]");
  EXPECT_EQ(ok("get_lineage_path", R"({"lineageId":"nope"})"), "[]");
}

TEST_F(ViewsTest, TimedSessionsAreStoredAsGivenAndListedByStart) {
  page({.id = "may1", .date = "2024-05-01"});
  page({.id = "may2a", .date = "2024-05-02"});
  page({.id = "may2b", .date = "2024-05-02", .number = 2});
  // A negative target time and an end that is no date are stored without checks. The answer is
  // compared as exact text, which also fixes the order of its keys.
  const std::string first_text = ok("save_tevalo_session", R"({"pageId":"may2a","intendedMin":-5,"actualSec":0,"completed":true,)"
                                             R"("startedAt":"2024-05-02T09:00:00+00:00","endedAt":"earlier"})");
  const auto first = base::json::parse(first_text);
  EXPECT_EQ(first["id"].get<std::string>().size(), 36u);
  EXPECT_EQ(first_text, R"({"id":")" + first["id"].get<std::string>() +
                              R"(","page_id":"may2a","intended_min":-5,"actual_sec":0,"completed":true,)"
                              R"("started_at":"2024-05-02T09:00:00+00:00","ended_at":"earlier"})");
  answer("save_tevalo_session", R"({"pageId":"may2b","intendedMin":10,"actualSec":30,"completed":false,)"
                                R"("startedAt":"2024-05-02T08:00:00+00:00","endedAt":"e"})");
  // This session starts on May 1 but belongs to a page dated May 2. It is listed under May 2 and
  // May 1 stays empty, so the page's date selects and the start time just sorts.
  answer("save_tevalo_session", R"({"pageId":"may2a","intendedMin":10,"actualSec":30,"completed":false,)"
                                R"("startedAt":"2024-05-01T23:00:00+00:00","endedAt":"e"})");
  auto listed = answer("get_tevalo_sessions_for_date", R"({"date":"2024-05-02"})");
  EXPECT_EQ(ids_of(listed, "started_at"),
            (std::vector<std::string>{"2024-05-01T23:00:00+00:00", "2024-05-02T08:00:00+00:00",
                                      "2024-05-02T09:00:00+00:00"}));
  EXPECT_EQ(listed[2], first);
  EXPECT_EQ(ok("get_tevalo_sessions_for_date", R"({"date":"2024-05-01"})"), "[]");
  EXPECT_TRUE(ops().empty());
}

}  // namespace
