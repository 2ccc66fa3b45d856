// Cloning a page for a new day, the adjacent-page walk and the modal load.
#include <string>

#include "pages_fixture.hpp"

namespace {

using pages_testing::PagesTest;

class PagesClone : public PagesTest {};

// Two pages already stand on the target date, so the clone must take number 3 there, whatever
// number its source has.
TEST_F(PagesClone, CopyIsStrippedAndRecorded) {
  exec("INSERT INTO lineages (id, name, created_at) VALUES ('trail', 'Trail', 't')");
  // Holds each kind of id the copy treats differently. The pinId on the paragraph and the heading
  // ties that block to a pin and must go; the one on the pinRef is the reference's target and must
  // stay. Every blockId goes.
  const std::string source_doc =
      R"({"type":"doc","content":[{"type":"paragraph","attrs":{"pinId":"pin1","blockId":"abc123def456"},)"
      R"("content":[{"type":"text","text":"carry"},{"type":"pinRef","attrs":{"pinId":"pin2","blockId":"b"}}]},)"
      R"({"type":"heading","attrs":{"level":2,"pinId":"pin3"}}]})";
  insert_page("src", "2024-03-09", 1, ", lineage_id, content_json, what_matters_now",
              ", 'trail', '" + source_doc + "', 'focus'");
  insert_page("t1", "2024-03-10", 1);
  insert_page("t2", "2024-03-10", 2);
  // A snapshot of stamp and document together, compared after the clone to show that the source
  // was neither rewritten nor touched.
  const std::string source_before = text("SELECT updated_at || content_json FROM pages WHERE id = 'src'");
  auto wake = run_worker();
  mark();

  auto made = answer("clone_page_for_new_day", R"({"sourcePageId":"src","targetDate":"2024-03-10"})");
  const std::string id = made["page"]["id"];
  // Keys come out sorted, so "attrs" and "content" stand before "type". A node whose last
  // attribute was stripped keeps an empty "attrs" object.
  const std::string copy =
      R"({"content":[{"attrs":{},"content":[{"text":"carry","type":"text"},{"attrs":{"pinId":"pin2"},"type":"pinRef"}],)"
      R"("type":"paragraph"},{"attrs":{"level":2},"type":"heading"}],"type":"doc"})";
  EXPECT_EQ(made["page"]["page_number"], 3);
  EXPECT_EQ(made["page"]["content_json"], copy);
  EXPECT_EQ(made["page"]["lineage_id"], "trail");
  EXPECT_EQ(made["page"]["what_matters_now"], "focus");
  EXPECT_EQ(made["page"]["what_shifted"], nullptr);
  EXPECT_EQ(made["lines"], base::json::array());
  // Recording the clone must also set the worker's wake time, or the change would sit unsent until
  // something else woke it.
  EXPECT_GT(wake->wake_at_ms.load(), 0);

  auto recorded = ops();
  ASSERT_EQ(recorded.size(), 1u);
  EXPECT_EQ(recorded[0].doc_id, id);
  // golden() puts fixed marks in place of the timestamp and the new id, which differ between runs.
  // The document travels as a string inside the payload, so dump() is used to quote and escape the
  // expected copy.
  EXPECT_EQ(golden(recorded[0].payload, id),
            R"({"fields":{"content_json":)" + base::json(copy).dump() +
                R"(,"lineage_id":"trail","page_number":3,"source_page_id":"src","target_date":"2024-03-10",)"
                R"("what_matters_now":"focus"},)"
                R"("hlc_ts":<hlc>,"op":"clone_page_for_new_day","page_id":"<id>"})");

  EXPECT_EQ(text("SELECT updated_at || content_json FROM pages WHERE id = 'src'"), source_before);
  // Found and linked as the devices that receive the clone find it.
  EXPECT_EQ(count("SELECT COUNT(*) FROM pages_fts WHERE page_id = '" + id + "' AND content LIKE '%carry%'"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM pin_refs WHERE source_page_id = '" + id + "' AND target_pin_id = 'pin2'"),
            1);
  // The copied reference gets its link row, but cloning creates no pins, neither for the stripped
  // ids nor for the kept one.
  EXPECT_EQ(count("SELECT COUNT(*) FROM shared_objects"), 0);
}

// A document that cannot be parsed does not stop the clone; the copy just has none. Cloning onto
// the source's own date is allowed and takes the next number, here 2.
TEST_F(PagesClone, BareOrUnreadableSourcesAndOwnDate) {
  insert_page("bad", "2024-03-09", 1, ", content_json", ", 'not json'");
  mark();
  auto made = answer("clone_page_for_new_day", R"({"sourcePageId":"bad","targetDate":"2024-03-09"})");
  EXPECT_EQ(made["page"]["page_number"], 2);
  EXPECT_EQ(made["page"]["content_json"], nullptr);
  EXPECT_EQ(made["page"]["lineage_id"], nullptr);
  auto recorded = ops();
  ASSERT_EQ(recorded.size(), 1u);
  const std::string id = made["page"]["id"];
  // Fields without a value are written as null and not left out, so the payload has the same shape
  // for every clone.
  EXPECT_EQ(golden(recorded[0].payload, id),
            R"({"fields":{"content_json":null,"lineage_id":null,"page_number":2,"source_page_id":"bad",)"
            R"("target_date":"2024-03-09",)"
            R"("what_matters_now":null},"hlc_ts":<hlc>,"op":"clone_page_for_new_day","page_id":"<id>"})");

  EXPECT_EQ(error_of("clone_page_for_new_day", R"({"sourcePageId":"ghost","targetDate":"2024-03-09"})"),
            "Query returned no rows");
  // The source and its one clone: the failed call for "ghost" left no page behind.
  EXPECT_EQ(count("SELECT COUNT(*) FROM pages"), 2);
}

class PagesNavigation : public PagesTest {
 protected:
  // Pages in journal order: a1 a2 (gap) a4 | b1 | c1, with their kind of content.
  void SetUp() override {
    PagesTest::SetUp();
    exec("INSERT INTO lineages (id, name, created_at) VALUES ('trail', 'Trail', 't')");
    insert_page("a1", "2024-01-01", 1, ", what_matters_now", ", 'focus'");
    // what_shifted does not count as content, so the walk must pass over this page.
    insert_page("a2", "2024-01-01", 2, ", what_shifted", ", 'only a shift'");  // blank
    // Its trail is all this page has, and that is enough to make it a stop.
    insert_page("a4", "2024-01-01", 4, ", lineage_id", ", 'trail'");
    insert_page("b1", "2024-01-02", 1, ", content_json",
                R"(, '{"type":"doc","content":[{"type":"localImage","attrs":{"src":"x.png"}}]}')");
    insert_page("c1", "2024-01-03", 1);
    // c1 has no focus line, trail or document; this line is what keeps it from being blank.
    exec("INSERT INTO lines (id, page_id, position, text, created_at) VALUES ('l', 'c1', 0, 'a line', 't')");
  }
  // Turns "no page" into the text "null" so that every case compares as a string. The arguments
  // are pasted into the JSON unescaped, so ids and directions must hold no quotes or backslashes.
  std::string walk(const std::string& from, const std::string& direction) {
    auto a = answer("get_adjacent_page", R"({"pageId":")" + from + R"(","direction":")" + direction + R"("})");
    return a.is_null() ? "null" : a["page"]["id"].get<std::string>();
  }
};

// Within a date the walk goes to the number exactly one away, and a date is entered backwards at
// its highest number. That is why a4 is reached from b1 but not from a1: after the blank page 2
// there is no page 3.
TEST_F(PagesNavigation, WalksPastBlankPagesAndNumberGaps) {
  struct Case {
    const char* from;
    const char* direction;
    const char* to;
  } cases[] = {
      {"a1", "next", "b1"},     // a2 is blank; the gap before a4 sends the walk to the next date
      {"a4", "prev", "null"},   // no page 3: the walk leaves the date, and none lies before it
      {"b1", "next", "c1"},     // a page with a line
      {"c1", "next", "null"},   // the last page
      {"a1", "prev", "null"},   // the first page
      {"b1", "prev", "a4"},     // the last page of the previous date: on a trail
      {"b1", "NEXT", "a4"},     // only "next" walks forward
      {"b1", "forward", "a4"},
  };
  for (const auto& c : cases) EXPECT_EQ(walk(c.from, c.direction), c.to) << c.from << " " << c.direction;
  // An unknown starting page is an error, while running out of pages is an ordinary null answer.
  EXPECT_EQ(error_of("get_adjacent_page", R"({"pageId":"ghost","direction":"next"})"), "Query returned no rows");
}

TEST_F(PagesNavigation, GivesUpAfterAHundredBlankCandidates) {
  // 100 blank pages on one date after a1's date, then a written one.
  exec("DELETE FROM lines");
  exec("DELETE FROM pages WHERE id != 'a1'");
  for (int i = 1; i <= 100; ++i) insert_page("z" + std::to_string(i), "2024-02-01", i);
  // Number 101 makes this the 101st candidate from a1, one beyond what the walk looks at, so the
  // first answer is null although a written page exists.
  insert_page("far", "2024-02-01", 101, ", what_matters_now", ", 'found'");
  EXPECT_EQ(walk("a1", "next"), "null");
  exec("DELETE FROM pages WHERE id = 'z100'");
  exec("UPDATE pages SET page_number = 100 WHERE id = 'far'");
  EXPECT_EQ(walk("a1", "next"), "far");  // the 100th candidate
  // The limit is the same going back: 99 blank pages from z99 down to z1, then a1 as the 100th
  // candidate.
  EXPECT_EQ(walk("far", "prev"), "a1");
}

// The answer is the stored text as a JSON string, not a parsed document, and a page without a
// document gives an empty string instead of null.
TEST_F(PagesNavigation, ModalLoadAnswersTheStoredText) {
  EXPECT_EQ(ok("load_page_content_for_modal", R"({"pageId":"c1"})"), R"("")");
  EXPECT_EQ(answer("load_page_content_for_modal", R"({"pageId":"b1"})"),
            R"({"type":"doc","content":[{"type":"localImage","attrs":{"src":"x.png"}}]})");
  EXPECT_EQ(error_of("load_page_content_for_modal", R"({"pageId":"ghost"})"), "Query returned no rows");
}

}  // namespace
