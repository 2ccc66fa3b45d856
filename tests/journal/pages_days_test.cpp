// Today's page, new pages, page lookup, counts, open pages and the local
// date, called by name through the real command table.
#include <string>

#include "pages_fixture.hpp"

namespace {

using pages_testing::kMinute;
using pages_testing::kNoon;
using pages_testing::PagesTest;

class PagesDays : public PagesTest {};

// Asking twice must give the same page and a single recorded operation, though each call sets the
// worker's wake time.
TEST_F(PagesDays, TodayIsMadeOnceAndRecordedOnce) {
  auto wake = run_worker();
  // Reset before each call, as the clock stands still and both calls set the same value. Without
  // it, the second check would pass on what the first call left behind.
  wake->wake_at_ms = 0;
  auto first = answer("get_or_create_today");
  EXPECT_EQ(wake->wake_at_ms.load(), kNoon + 2000);
  wake->wake_at_ms = 0;
  auto second = answer("get_or_create_today");
  EXPECT_EQ(wake->wake_at_ms.load(), kNoon + 2000);  // both calls wake

  // The whole answers are compared, so the second call may not even change the page's updated_at.
  EXPECT_EQ(first, second);
  const std::string id = first["page"]["id"];
  EXPECT_EQ(first["page"]["date"], "2024-03-10");
  EXPECT_EQ(first["page"]["page_number"], 1);
  EXPECT_EQ(first["page"]["is_open"], true);
  EXPECT_EQ(first["page"]["content_json"], nullptr);
  EXPECT_EQ(first["page"]["created_at"], first["page"]["updated_at"]);
  EXPECT_EQ(first["lines"], base::json::array());
  EXPECT_EQ(first["session_markers"], base::json::array());
  EXPECT_EQ(count("SELECT COUNT(*) FROM pages"), 1);

  auto recorded = ops();
  ASSERT_EQ(recorded.size(), 1u);
  EXPECT_EQ(recorded[0].kind, "page_blob");
  EXPECT_EQ(recorded[0].stream, 1);
  EXPECT_EQ(recorded[0].doc_id, id);
  EXPECT_EQ(golden(recorded[0].payload, id),
            R"({"fields":{"date":"2024-03-10","is_open":true,"page_number":1},"hlc_ts":<hlc>,)"
            R"("op":"get_or_create_today","page_id":"<id>"})");
  // A page made empty has no content stamp yet, while applied_hlc_ts already equals the stamp of
  // the operation that made it.
  EXPECT_EQ(count("SELECT hlc_content FROM pages"), 0);
  EXPECT_EQ(count("SELECT applied_hlc_ts FROM pages"), recorded[0].hlc);
}

TEST_F(PagesDays, TodayFollowsTheLocalTimeZone) {
  // 12:00 UTC is already the 11th in Kiritimati (+14) and still the 10th in Honolulu (-10).
  struct Case {
    const char* tz;
    const char* date;
  } cases[] = {{"Pacific/Kiritimati", "2024-03-11"}, {"Pacific/Honolulu", "2024-03-10"}, {"UTC", "2024-03-10"}};
  for (const auto& c : cases) {
    // The clock stays at noon UTC and only the zone moves. Kiritimati gets a page for the 11th,
    // Honolulu one for the 10th, and UTC then asks for that same date.
    set_tz(c.tz);
    EXPECT_EQ(answer("local_today"), c.date) << c.tz;
    EXPECT_EQ(answer("get_or_create_today")["page"]["date"], c.date) << c.tz;
  }
  set_tz("UTC");
  // One millisecond before midnight. The day must change exactly at the next step and not by
  // rounding.
  set_now(kNoon + 12 * 60 * kMinute - 1);  // 23:59:59.999
  EXPECT_EQ(answer("local_today"), "2024-03-10");
  set_now(kNoon + 12 * 60 * kMinute);
  EXPECT_EQ(answer("local_today"), "2024-03-11");
}

TEST_F(PagesDays, NumberingTakesTheHighestPlusOne) {
  // Number 2 is left free on purpose, to tell "highest plus one" from "first free number" and from
  // "count plus one".
  insert_page("p1", "2024-03-10", 1);
  insert_page("p3", "2024-03-10", 3);
  // Today's page is the highest-numbered one; nothing is made.
  EXPECT_EQ(answer("get_or_create_today")["page"]["id"], "p3");
  // The fixture's inserts record nothing, so an empty list proves that finding p3 neither made nor
  // recorded a page.
  EXPECT_TRUE(ops().empty());

  // Each step builds on the one before: the 10th goes from 3 to 4 and 5, while a date without
  // pages starts at 1. The date is taken as plain text, so even "not a date" gets its own
  // numbering.
  struct Step {
    const char* date;
    int64_t number;
  } steps[] = {{"2024-03-10", 4}, {"2024-03-10", 5}, {"2024-01-01", 1}, {"2024-01-01", 2}, {"not a date", 1}};
  for (const auto& s : steps) {
    auto made = answer("create_new_page", std::string(R"({"date":")") + s.date + R"("})");
    EXPECT_EQ(made["page"]["page_number"], s.number) << s.date;
    EXPECT_EQ(made["page"]["date"], s.date);
    EXPECT_EQ(made["lines"], base::json::array());
  }
  // p1, p3 and the two pages just made. The count is of pages, so it lies below the highest
  // number, 5.
  EXPECT_EQ(answer("get_page_count_for_date", R"({"date":"2024-03-10"})"), 4);
  EXPECT_EQ(answer("get_page_count_for_date", R"({"date":"1999-01-01"})"), 0);

  // A gap below the top is not filled; a freed top number is reused.
  ASSERT_EQ(ok("delete_focus", R"({"pageId":"p3"})"), "null");
  // With p3 gone the date holds 1, 4 and 5, so the next number is 5 + 1 = 6.
  EXPECT_EQ(answer("create_new_page", R"({"date":"2024-03-10"})")["page"]["page_number"], 6);

  auto recorded = ops();
  ASSERT_FALSE(recorded.empty());
  const auto& first = recorded.front();
  // The first operation is the page numbered 4. Unlike the payload for today's page, this one
  // carries no is_open field.
  EXPECT_EQ(golden(first.payload, first.doc_id),
            R"({"fields":{"date":"2024-03-10","page_number":4},"hlc_ts":<hlc>,"op":"create_new_page",)"
            R"("page_id":"<id>"})");
}

TEST_F(PagesDays, GetPageByIdOrByDateAndNumber) {
  // Lines and markers for p1 are inserted last one first, so the order in the answer must come
  // from position and timestamp, not from insertion.
  insert_page("p1", "2024-03-09", 1);
  insert_page("p2", "2024-03-09", 2);
  exec("INSERT INTO lines (id, page_id, position, text, created_at) VALUES "
       "('l2', 'p1', 2, 'second', 't'), ('l1', 'p1', 1, 'first', 't')");
  exec("INSERT INTO session_markers (id, page_id, timestamp) VALUES "
       "('m2', 'p1', '2024-03-09T10:00:00+00:00'), ('m1', 'p1', '2024-03-09T09:00:00+00:00')");

  // The date and number given here belong to p2, yet p1 is answered: when a page id is present, it
  // decides alone.
  auto bundle = answer("get_page", R"({"pageId":"p1","date":"2024-03-09","pageNumber":2})");
  EXPECT_EQ(bundle["page"]["id"], "p1");
  ASSERT_EQ(bundle["lines"].size(), 2u);
  EXPECT_EQ(bundle["lines"][0]["text"], "first");
  EXPECT_EQ(bundle["session_markers"][0]["id"], "m1");
  // A null pageId counts as not given, and the lookup falls back to date and number.
  EXPECT_EQ(answer("get_page", R"({"date":"2024-03-09","pageNumber":2,"pageId":null})")["page"]["id"], "p2");

  // Finding nothing answers null, whereas arguments that name no page are an error. The date is
  // checked before the number, so "{}" complains about the date. A number sent as text is refused,
  // not converted.
  struct Case {
    const char* args;
    const char* answer;  // JSON text, or an error
    bool error;
  } cases[] = {
      {R"({"pageId":"nope"})", "null", false},
      {R"({"date":"2024-03-09","pageNumber":7})", "null", false},
      {R"({"date":"2000-01-01","pageNumber":1})", "null", false},
      {"{}", "get_page: date required when page_id is null", true},
      {R"({"pageNumber":1})", "get_page: date required when page_id is null", true},
      {R"({"date":"2024-03-09"})", "get_page: page_number required when page_id is null", true},
      {R"({"date":"2024-03-09","pageNumber":"1"})",
       "invalid args `pageNumber` for command `get_page`: invalid type: string, expected i64", true},
  };
  for (const auto& c : cases) {
    if (c.error) EXPECT_EQ(error_of("get_page", c.args), c.answer) << c.args;
    else EXPECT_EQ(ok("get_page", c.args), c.answer) << c.args;
  }
}

TEST_F(PagesDays, OpenFocusesNewestFirstWithPreviews) {
  EXPECT_EQ(ok("get_open_focuses"), "[]");
  insert_page("old", "2024-03-01", 1);
  insert_page("new", "2024-03-02", 1);
  // Its date is the latest of the three, so its absence from the list can only come from is_open
  // being 0.
  insert_page("closed", "2024-03-03", 1, ", is_open", ", 0");
  exec("UPDATE pages SET updated_at = '2024-03-10T11:30:00.000000+00:00' WHERE id = 'new'");
  for (int i = 5; i >= 1; --i)
    exec("INSERT INTO lines (id, page_id, position, text, created_at) VALUES ('l" + std::to_string(i) + "', 'new', " +
         std::to_string(i) + ", 'line " + std::to_string(i) + "', 't')");

  auto list = answer("get_open_focuses");
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["id"], "new");
  // The preview stops at the first three lines by position, while line_count still covers all
  // five.
  EXPECT_EQ(list[0]["preview_lines"], (base::json{"line 1", "line 2", "line 3"}));
  EXPECT_EQ(list[0]["line_count"], 5);
  EXPECT_EQ(list[1]["id"], "old");
  EXPECT_EQ(list[1]["line_count"], 0);
  // Both counts must be present as 0, not null or left out, for pages with no pins or links.
  for (const auto& s : list) {
    EXPECT_EQ(s["pin_count"], 0);
    EXPECT_EQ(s["backlink_count"], 0);
  }
}

}  // namespace
