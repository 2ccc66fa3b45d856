// Focus lists and page parents, called by name through the real table.
#include <gtest/gtest.h>

#include "lines_fixture.hpp"

namespace {

using lines_testing::LinesTest;

// Checks the commands that list the pages of a date, fill the focus picker, walk up page parents
// and set a parent. Rows are written straight into the database with add_page, add_line and exec,
// then a command is called by name and its JSON answer, the stored row or the recorded operations
// are compared. Direct writes record no operation, so ops() holds just what a command wrote since
// the last mark().
class Focus : public LinesTest {
 protected:
  std::vector<std::string> ids(const base::json& summaries) {
    std::vector<std::string> out;
    for (const auto& s : summaries) out.push_back(s["id"]);
    return out;
  }
};

TEST_F(Focus, PagesOfADateWithPreviewsAndCounts) {
  EXPECT_EQ(ok("get_focuses_for_date", R"({"date":"2024-03-11"})"), "[]");
  EXPECT_EQ(ok("get_focuses_for_date", R"({"date":"not a date"})"), "[]");

  // Inserted as 3, 1, 2, so the expected order p-none, p-two, p-five shows sorting by page_number,
  // not by insertion or by id. other-day must not appear.
  add_page("p-five", "2024-03-11", 3);
  add_page("p-none", "2024-03-11", 1);
  add_page("p-two", "2024-03-11", 2);
  add_page("other-day", "2024-03-12", 1);
  exec("UPDATE pages SET content_json = '{\"type\":\"doc\"}', what_matters_now = 'w' WHERE id = 'p-two'");
  add_line("t2", "p-two", 2, "second");
  add_line("t1", "p-two", 1, "first");
  // Written out of order: the preview must take the three lowest positions, 1 to 3, while
  // line_count still counts all five.
  for (int pos : {5, 3, 1, 4, 2}) add_line("f" + std::to_string(pos), "p-five", pos, "line " + std::to_string(pos));

  base::json got = answer("get_focuses_for_date", R"({"date":"2024-03-11"})");
  ASSERT_EQ(ids(got), (std::vector<std::string>{"p-none", "p-two", "p-five"}));
  struct Want {
    std::vector<std::string> preview;
    int64_t count;
  };
  const std::vector<Want> want = {{{}, 0}, {{"first", "second"}, 2}, {{"line 1", "line 2", "line 3"}, 5}};
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(got[i]["preview_lines"].get<std::vector<std::string>>(), want[i].preview) << i;
    EXPECT_EQ(got[i]["line_count"], want[i].count) << i;
    EXPECT_EQ(got[i]["pin_count"], 0);
    EXPECT_EQ(got[i]["backlink_count"], 0);
  }

  // Every field in its order; the document and updated_at carried.
  const std::string at = base::rfc3339_utc(now_ - 3'600'000);
  // Comparing the dumped text, not parsed values, also fixes the order of the fields. Index 1 is
  // p-two by page number.
  command::Answer raw = call("get_focuses_for_date", R"({"date":"2024-03-11"})");
  ASSERT_TRUE(raw.ok());
  EXPECT_EQ((*raw)[1].dump(),
            R"({"id":"p-two","date":"2024-03-11","page_number":2,"preview_lines":["first","second"],)"
            R"("what_matters_now":"w","what_shifted":null,"what_shifted_complete":false,"is_open":true,)"
            R"("parent_id":null,"lineage_id":null,"line_count":2,"created_at":")" +
                at + R"(","content_json":"{\"type\":\"doc\"}","pin_count":0,"backlink_count":0,"updated_at":")" + at +
                R"("})");
}

TEST_F(Focus, PickerListsPagesWithWhatMattersNowNewestFirst) {
  add_page("null", "2024-01-01", 1);
  add_page("empty", "2024-01-02", 1);
  exec("UPDATE pages SET what_matters_now = '' WHERE id = 'empty'");
  add_page("spaces", "2024-01-03", 1);
  // Spaces are not empty, so this page is listed. Its date is older than that of the w pages, yet
  // its later time stamps put it first.
  exec("UPDATE pages SET what_matters_now = '   ', updated_at = '2030-01-01T00:00:00+00:00' WHERE id = 'spaces'");
  // With spaces this makes 102 pages that qualify, two more than the list holds. Each is a second
  // newer than the one before: i = 100 gives 00:01:40.
  for (int i = 0; i < 101; ++i) {
    char at[40];
    std::snprintf(at, sizeof at, "2024-02-01T00:%02d:%02d+00:00", i / 60, i % 60);
    const std::string id = "w" + std::to_string(i);
    add_page(id, "2024-02-01", i + 1, std::nullopt, at);
    exec("UPDATE pages SET what_matters_now = 'focus' WHERE id = ?", id);
  }
  // w100 is in the list and has a line, so the empty preview and zero count below show that the
  // picker leaves lines out.
  add_line("l", "w100", 1, "a line");

  base::json got = answer("get_focus_picker_list");
  ASSERT_EQ(got.size(), 100u);
  EXPECT_EQ(got[0]["id"], "spaces");
  EXPECT_EQ(got[1]["id"], "w100");
  EXPECT_EQ(got[99]["id"], "w2");  // w1 and w0 are the 101st and 102nd
  for (const auto& s : got) {
    EXPECT_NE(s["id"], "null");
    EXPECT_NE(s["id"], "empty");
    EXPECT_EQ(s["preview_lines"], base::json::array());
    EXPECT_EQ(s["line_count"], 0);
  }
}

TEST_F(Focus, LineageWalksUpTheParentsOldestFirst) {
  add_page("grand", "2024-03-01", 1);
  add_page("parent", "2024-03-05", 1, "grand");
  add_page("page", "2024-03-09", 2, "parent");
  add_page("sibling", "2024-03-09", 1, "parent");
  add_page("alone", "2024-03-09", 3);

  struct Case {
    const char* page;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"page", {"grand", "parent", "page"}},
      {"parent", {"grand", "parent"}},
      {"alone", {"alone"}},
      {"missing", {}},
  };
  for (const auto& c : cases) {
    base::json got = answer("get_focus_lineage", std::string(R"({"pageId":")") + c.page + R"("})");
    EXPECT_EQ(ids(got), c.want) << c.page;
    for (const auto& s : got) EXPECT_EQ(s["preview_lines"], base::json::array());
  }
}

TEST_F(Focus, LineageEndsOnALoopOfParents) {
  // a -> b -> c -> a, and a page that is its own parent.
  add_page("a", "2024-03-01", 1);
  add_page("b", "2024-03-02", 1, "a");
  add_page("c", "2024-03-03", 1, "b");
  add_page("self", "2024-03-04", 1);
  // The loop is closed by an update because parent_id is a foreign key and c did not exist when a
  // was written.
  exec("UPDATE pages SET parent_id = 'c' WHERE id = 'a'");
  exec("UPDATE pages SET parent_id = 'self' WHERE id = 'self'");
  add_page("below", "2024-03-05", 1, "self");

  // The walk from b meets a, then c, then b again and must stop there. The expected order matches
  // the dates, 2024-03-01 to 2024-03-03; the walk merely reversed would give c, a, b.
  EXPECT_EQ(ids(answer("get_focus_lineage", R"({"pageId":"b"})")), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(ids(answer("get_focus_lineage", R"({"pageId":"self"})")), (std::vector<std::string>{"self"}));
  // Here the loop lies above the starting page, so a walk that stopped only on a return to below
  // would never end.
  EXPECT_EQ(ids(answer("get_focus_lineage", R"({"pageId":"below"})")),
            (std::vector<std::string>{"self", "below"}));
}

TEST_F(Focus, SetFocusParentRecordsOneOperation) {
  add_page("parent", "2024-03-10", 1);
  add_page("page", "2024-03-11", 1);
  auto wake = run_worker();

  EXPECT_EQ(ok("set_focus_parent", R"({"pageId":"page","parentId":"parent"})"), "null");
  EXPECT_EQ(text("SELECT parent_id FROM pages WHERE id = 'page'"), "parent");
  EXPECT_EQ(text("SELECT updated_at FROM pages WHERE id = 'page'"), base::rfc3339_utc(now_));
  EXPECT_EQ(wake->wake_at_ms.load(), now_ + 2000);
  auto recorded = ops();
  ASSERT_EQ(recorded.size(), 1u);
  EXPECT_EQ(recorded[0].kind, "page_blob");
  EXPECT_EQ(recorded[0].doc_id, "page");
  EXPECT_EQ(recorded[0].stream, 1);
  EXPECT_EQ(recorded[0].raw, R"({"fields":{"parent_id":"parent"},"hlc_ts":)" + std::to_string(recorded[0].hlc) +
                                 R"(,"op":"set_focus_parent","page_id":"page"})");
  EXPECT_EQ(count("SELECT applied_hlc_ts FROM pages WHERE id = 'page'"), recorded[0].hlc);

  // A parent that names no page: refused by the foreign key, nothing kept.
  mark();
  // Cleared so that a wake set by a refused command would show.
  wake->wake_at_ms = 0;
  EXPECT_EQ(error_of("set_focus_parent", R"({"pageId":"page","parentId":"nowhere"})"),
            "FOREIGN KEY constraint failed");
  // An empty id is not read as "no parent"; it is checked like any other id and names no page.
  EXPECT_EQ(error_of("set_focus_parent", R"({"pageId":"page","parentId":""})"), "FOREIGN KEY constraint failed");
  EXPECT_EQ(text("SELECT parent_id FROM pages WHERE id = 'page'"), "parent");
  EXPECT_TRUE(ops().empty());
  EXPECT_EQ(wake->wake_at_ms.load(), 0);

  // The parent cannot be cleared: null is refused before the command runs.
  mark();
  EXPECT_EQ(error_of("set_focus_parent", R"({"pageId":"page","parentId":null})"),
            "invalid args `parentId` for command `set_focus_parent`: invalid type: null, expected a string");
  EXPECT_TRUE(ops().empty());
}

}  // namespace
