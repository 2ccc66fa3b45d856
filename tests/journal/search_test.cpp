// Full-text page search through the dispatcher: terms, prefixes, folding,
// order and the summaries answered.
#include "store/search.hpp"

#include "pins_fixture.hpp"

namespace pins_testing {
namespace {

string text_doc(const string& text) {
  json paragraph = {{"type", "paragraph"}};
  paragraph["content"] = json::array({json{{"type", "text"}, {"text", text}}});
  json doc = {{"type", "doc"}};
  doc["content"] = json::array({paragraph});
  return doc.dump();
}

class PageSearchTest : public PinsTest {
 protected:
  void SetUp() override {
    PinsTest::SetUp();
    page({.id = "p1", .date = "2024-03-02", .number = 1, .content_json = text_doc("The coffee was na\u00efve")});
    page({.id = "p2", .date = "2024-03-02", .number = 2, .content_json = text_doc("coffee walking")});
    page({.id = "p3",
          .date = "2024-03-01",
          .number = 1,
          .what_matters_now = "focus",
          .content_json = text_doc("don't walk")});
    page({.id = "p4", .date = "2024-02-28", .number = 1, .content_json = text_doc("Caf\u00e9 society")});
    page({.id = "blank", .date = "2024-03-03", .number = 1});
    exec("UPDATE pages SET what_shifted = 'zebra crossing' WHERE id = 'p3'");
    exec("UPDATE pages SET voice_memo_transcript = 'transcribed kiwi' WHERE id = 'p4'");
    auto guard = db().lock();
    for (const char* id : {"p1", "p2", "p3", "p4", "blank"}) search::reindex_page(guard->conn(), id);
  }

  std::vector<string> search(const string& query) { return field_of(ok("search_pages", {{"query", query}}), "id"); }
};

TEST_F(PageSearchTest, TermsPrefixesAndFolding) {
  struct Case {
    const char* query;
    std::vector<string> ids;
  };
  const Case cases[] = {
      {"", {}},
      {"  ,;!? ", {}},
      {"coffee", {"p2", "p1"}},  // same date: higher page number first
      {"COFFEE", {"p2", "p1"}},
      {"coffee wal", {"p2"}},  // every term; the last as a prefix
      {"coff walking", {}},    // earlier terms are whole tokens
      {"walk", {"p2", "p3"}},  // newer date first
      {"naive", {"p1"}},       // diacritics of Latin letters removed
      {"NA\u00cfVE", {"p1"}},
      {"cafe", {"p4"}},
      {"caf\u00e9", {"p4"}},
      {"don't", {"p3"}},  // split at the apostrophe: "don" AND "t*"
      {"don't coffee", {}},
      {"zebra", {"p3"}},     // what_shifted column
      {"kiwi", {"p4"}},      // voice memo transcript
      {"focus coffee", {}},  // terms may sit in different columns, but both must be there
      {"focus walk", {"p3"}},
      {"\"coffee\"", {"p2", "p1"}},  // quotes are no syntax
  };
  for (const auto& c : cases) EXPECT_EQ(search(c.query), c.ids) << c.query;
}

TEST_F(PageSearchTest, SummariesCarryPreviewAndLineCount) {
  for (int i = 4; i >= 1; --i)
    exec("INSERT INTO lines (id, page_id, position, text, state, created_at) VALUES (?, 'p2', ?, ?, 'settled', 'x')",
         "l" + std::to_string(i), i, "line " + std::to_string(i));
  const json found = ok("search_pages", {{"query", "walking"}});
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0]["preview_lines"], json({"line 1", "line 2", "line 3"}));
  EXPECT_EQ(found[0]["line_count"], 4);

  EXPECT_EQ(app.ok("search_pages", R"({"query":"zebra"})"),
            R"([{"id":"p3","date":"2024-03-01","page_number":1,"preview_lines":[],"what_matters_now":"focus",)"
            R"("what_shifted":"zebra crossing","what_shifted_complete":false,"is_open":true,"parent_id":null,)"
            R"("lineage_id":null,"line_count":0,"created_at":"2024-03-01T08:00:00.000000+00:00","content_json":)" +
                json(text_doc("don't walk")).dump() +
                R"(,"pin_count":0,"backlink_count":0,"updated_at":"2024-03-01T08:00:00.000000+00:00"}])");
}

// Each page keeps its own lines when the answer is put in date order, and a
// page with two index rows is read for its lines once.
TEST_F(PageSearchTest, LinesFollowTheirPageIntoAnswerOrder) {
  exec("INSERT INTO pages_fts (page_id, content) VALUES ('p1', 'coffee again')");
  struct Line {
    const char* page;
    int position;
    const char* text;
  };
  const Line lines[] = {{"p1", 2, "p1 second"}, {"p2", 1, "p2 only"}, {"p1", 1, "p1 first"}};
  int n = 0;
  for (const auto& l : lines)
    exec("INSERT INTO lines (id, page_id, position, text, state, created_at) VALUES (?, ?, ?, ?, 'settled', 'x')",
         "l" + std::to_string(++n), string(l.page), l.position, string(l.text));
  const json found = ok("search_pages", {{"query", "coffee"}});
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0]["id"], "p2");
  EXPECT_EQ(found[0]["preview_lines"], json({"p2 only"}));
  EXPECT_EQ(found[0]["line_count"], 1);
  EXPECT_EQ(found[1]["id"], "p1");
  EXPECT_EQ(found[1]["preview_lines"], json({"p1 first", "p1 second"}));
  EXPECT_EQ(found[1]["line_count"], 2);
}

// Index rows stored in an order unrelated to the pages' dates, some pages
// with a second row: the answer is still newest date first, each page once.
TEST_F(PageSearchTest, AnswerOrderDoesNotFollowIndexOrder) {
  struct Row {
    const char* id;
    const char* date;
    int number;
  };
  const Row rows[] = {{"s3", "2023-05-03", 1}, {"s1", "2023-05-01", 1}, {"s5", "2023-05-03", 2},
                      {"s2", "2023-04-30", 1}, {"s6", "2023-06-01", 1}, {"s4", "2023-05-02", 3}};
  for (const auto& r : rows) page({.id = r.id, .date = r.date, .number = r.number, .content_json = text_doc("mango")});
  {
    auto guard = db().lock();
    for (const auto& r : rows) search::reindex_page(guard->conn(), r.id);
  }
  exec("INSERT INTO pages_fts (page_id, content) VALUES ('s2', 'mango'), ('s6', 'mango')");
  EXPECT_EQ(search("mango"), (std::vector<string>{"s6", "s5", "s3", "s4", "s1", "s2"}));
}

TEST_F(PageSearchTest, IndexRowsWithoutPagesOrTwiceForOnePage) {
  exec("INSERT INTO pages_fts (page_id, content) VALUES ('ghost', 'coffee'), ('p1', 'coffee again')");
  EXPECT_EQ(search("coffee"), (std::vector<string>{"p2", "p1"}));
  EXPECT_NE(error("search_pages", json::object()).find("query"), string::npos);
}

}  // namespace
}  // namespace pins_testing
