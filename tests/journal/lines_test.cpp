// Lines, called by name through the real table.
#include <gtest/gtest.h>

#include <limits>

#include "lines_fixture.hpp"

namespace {

using lines_testing::LinesTest;

// Checks the commands that add, edit, strike, delete and reorder the lines of a page. SetUp starts
// the application through the base fixture and writes two pages; a test then seeds lines directly,
// calls commands by name and compares positions through layout(), the search row through
// fts_content() and the recorded operations through ops(). The commands differ in what else they
// touch: save_line updates the page's updated_at and search row, update_line_text the search row
// alone, and the positional ones neither. Loops that check operations case by case reset the lines
// and call mark() first, so that earlier operations are not counted.
class Lines : public LinesTest {
 protected:
  // The base SetUp must come first, as it starts the application whose database add_page writes
  // to. The pages must exist before any line, since a line naming no page is refused by a foreign
  // key.
  void SetUp() override {
    LinesTest::SetUp();
    add_page("page");
    add_page("other", "2024-03-11", 2);
  }

  // "id@position" of the page's lines by position, then id.
  std::string layout(const std::string& page = "page") {
    auto guard = state->db.get()->lock();
    // Sorting by id as well keeps the text the same when lines share a position, as a@1 b@1 c@3
    // does in the reorder test.
    auto rows = guard->conn().query_all<std::string>(
        "SELECT id || '@' || position FROM lines WHERE page_id = ? ORDER BY position, id",
        [](const sql::Row& r) { return r.text(0); }, page);
    std::string out;
    for (const auto& r : *rows) out += (out.empty() ? "" : " ") + r;
    return out;
  }

  std::string fts_content(const std::string& page = "page") {
    return text("SELECT content FROM pages_fts WHERE page_id = ?", page);
  }

  void abc() {
    add_line("a", "page", 1, "la");
    add_line("b", "page", 2, "lb");
    add_line("c", "page", 3, "lc");
  }
};

TEST_F(Lines, SaveLineAppendsAfterTheLastLine) {
  auto wake = run_worker();
  // The unknown key extra is ignored, and the left-out pause comes back as null.
  base::json first = answer("save_line", R"({"pageId":"page","input":{"text":"a","state":"settled","extra":1}})");
  EXPECT_EQ(first["position"], 1);
  EXPECT_EQ(first["page_id"], "page");
  EXPECT_EQ(first["text"], "a");
  EXPECT_EQ(first["state"], "settled");
  for (const char* flag : {"margin_mark", "is_commitment", "commitment_confirmed", "commitment_closed"})
    EXPECT_EQ(first[flag], false) << flag;
  EXPECT_TRUE(first["commitment_context"].is_null());
  EXPECT_TRUE(first["pause_duration_ms"].is_null());
  EXPECT_EQ(first["created_at"], base::rfc3339_utc(now_));
  EXPECT_EQ(text("SELECT updated_at FROM pages WHERE id = 'page'"), base::rfc3339_utc(now_));
  EXPECT_EQ(wake->wake_at_ms.load(), now_ + 2000);

  // The op's payload, every object with its keys in order.
  auto recorded = ops();
  ASSERT_EQ(recorded.size(), 1u);
  EXPECT_EQ(recorded[0].kind, "page_blob");
  EXPECT_EQ(recorded[0].stream, 1);
  EXPECT_EQ(recorded[0].doc_id, "page");
  const std::string id = first["id"];
  EXPECT_EQ(recorded[0].raw, R"({"fields":{"line_id":")" + id + R"(","position":1,"state":"settled","text":"a"},)"
                             R"("hlc_ts":)" + std::to_string(recorded[0].hlc) +
                                 R"(,"op":"save_line","page_id":"page"})");

  // A position past the largest, even across a gap; the search row holds
  // the line texts in position order.
  add_line("far", "page", 7, "b");
  struct Case {
    const char* input;
    int64_t position;
    base::json pause;
  };
  // The input may be an object or an array in the order text, state, pause. far sits at 7, so the
  // first case lands on 8, past the largest position and not in the gap from 2 to 6. A pause may
  // be left out of an object, null or negative.
  const std::vector<Case> cases = {
      {R"({"text":"c","state":"open"})", 8, nullptr},
      {R"({"text":"d","state":"open","pause_duration_ms":null})", 9, nullptr},
      {R"({"text":"e","state":"open","pause_duration_ms":90})", 10, 90},
      {R"(["f","struck",-5])", 11, -5},
      {R"(["","",null])", 12, nullptr},
  };
  for (const auto& c : cases) {
    base::json line = answer("save_line", std::string(R"({"pageId":"page","input":)") + c.input + "}");
    EXPECT_EQ(line["position"], c.position) << c.input;
    EXPECT_EQ(line["pause_duration_ms"], c.pause) << c.input;
    EXPECT_EQ(text("SELECT CAST(pause_duration_ms AS TEXT) FROM lines WHERE id = ?", line["id"].get<std::string>()),
              c.pause.is_null() ? "<null>" : c.pause.dump())
        << c.input;
  }
  // Seven lines are joined by newlines; the trailing one comes from the last line, whose text is
  // empty. The b was written directly and is here because a save rebuilds the row from all lines
  // of the page.
  EXPECT_EQ(fts_content(), "a\nb\nc\nd\ne\nf\n");
  EXPECT_EQ(count("SELECT COUNT(*) FROM pages_fts WHERE page_id = 'page'"), 1);
}

TEST_F(Lines, SaveLineRefusesBadInputAndMissingPages) {
  struct Case {
    const char* args;
    const char* error;
  };
  // An object may omit the pause, but an array must give all three elements, so two are refused.
  // The last case passes the argument checks and fails only on the foreign key.
  const std::vector<Case> cases = {
      {R"({"pageId":"page"})",
       "invalid args `input` for command `save_line`: command save_line missing required key input"},
      {R"({"pageId":"page","input":"a"})",
       R"(invalid args `input` for command `save_line`: invalid type: string, expected struct SaveLineInput)"},
      {R"({"pageId":"page","input":["a","b"]})",
       "invalid args `input` for command `save_line`: invalid length 2, expected struct SaveLineInput with 3 elements"},
      {R"({"pageId":"page","input":{"state":"s"}})",
       "invalid args `input` for command `save_line`: missing field `text`"},
      {R"({"pageId":"page","input":{"text":1,"state":"s"}})",
       "invalid args `input` for command `save_line`: invalid type: integer, expected a string"},
      {R"({"pageId":"page","input":{"text":"t","state":"s","pause_duration_ms":1.5}})",
       "invalid args `input` for command `save_line`: invalid type: floating point, expected i64"},
      {R"({"pageId":"nowhere","input":{"text":"t","state":"s"}})", "FOREIGN KEY constraint failed"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of("save_line", c.args), c.error) << c.args;
  // The failed insert of the last case must leave neither a line nor an operation.
  EXPECT_EQ(count("SELECT COUNT(*) FROM lines"), 0);
  EXPECT_TRUE(ops().empty());
}

TEST_F(Lines, UpdateLineTextRewritesTheSearchRowNotTheDate) {
  abc();
  // A line of another page, which must stay out of the search row of page.
  add_line("x", "other", 1, "elsewhere");
  // An hour before the test clock, so a changed updated_at would show.
  const std::string updated = text("SELECT updated_at FROM pages WHERE id = 'page'");
  auto wake = run_worker();

  EXPECT_EQ(error_of("update_line_text", R"({"lineId":"nowhere","text":"t"})"), "line_not_found");
  EXPECT_TRUE(ops().empty());
  EXPECT_EQ(wake->wake_at_ms.load(), 0);

  EXPECT_EQ(ok("update_line_text", R"({"lineId":"b","text":""})"), "null");
  EXPECT_EQ(text("SELECT text FROM lines WHERE id = 'b'"), "");
  EXPECT_EQ(fts_content(), "la\n\nlc");
  EXPECT_EQ(text("SELECT updated_at FROM pages WHERE id = 'page'"), updated);
  EXPECT_EQ(wake->wake_at_ms.load(), now_ + 2000);
  auto recorded = ops();
  ASSERT_EQ(recorded.size(), 1u);
  EXPECT_EQ(recorded[0].doc_id, "page");
  EXPECT_EQ(recorded[0].payload, (base::json{{"fields", {{"line_id", "b"}, {"text", ""}}},
                                             {"op", "update_line_text"},
                                             {"page_id", "page"}}));
}

TEST_F(Lines, TheSearchRowKeepsTheFocusColumns) {
  exec("UPDATE pages SET what_matters_now = 'focus', what_shifted = 'shift' WHERE id = 'page'");
  ASSERT_FALSE(ok("save_line", R"({"pageId":"page","input":{"text":"alpha","state":"s"}})").empty());
  // In SQL, joining with NULL gives NULL, so the transcript, which is not set, needs the COALESCE
  // for the other columns to show.
  EXPECT_EQ(text("SELECT what_matters_now || '|' || what_shifted || '|' || "
                 "COALESCE(voice_memo_transcript, 'none') FROM pages_fts WHERE page_id = 'page'"),
            "focus|shift|none");
  EXPECT_EQ(text("SELECT page_id FROM pages_fts WHERE pages_fts MATCH 'alpha'"), "page");
}

TEST_F(Lines, InsertLineAtOpensASlot) {
  struct Case {
    int64_t position;
    const char* layout;
  };
  // Lines at or after the asked position move up by one. At 2, b goes from 2 to 3 and c from 3 to
  // 4; at 10 nothing moves and the gap stays. 0 and -3 are taken as they are: all three lines
  // move, and 1 is left free.
  const std::vector<Case> cases = {
      {1, "new@1 a@2 b@3 c@4"},
      {2, "a@1 new@2 b@3 c@4"},
      {4, "a@1 b@2 c@3 new@4"},
      {10, "a@1 b@2 c@3 new@10"},
      {0, "new@0 a@2 b@3 c@4"},
      {-3, "new@-3 a@2 b@3 c@4"},
  };
  for (const auto& c : cases) {
    exec("DELETE FROM lines");
    abc();
    mark();
    base::json line = answer("insert_line_at", R"({"pageId":"page","position":)" + std::to_string(c.position) +
                                                   R"(,"text":"n"})");
    exec("UPDATE lines SET id = 'new' WHERE id = ?", line["id"].get<std::string>());
    EXPECT_EQ(layout(), c.layout) << c.position;
    EXPECT_EQ(line["position"], c.position);
    EXPECT_EQ(line["state"], "settled");
    EXPECT_EQ(line["margin_mark"], false);
    EXPECT_TRUE(line["commitment_context"].is_null());
    EXPECT_TRUE(line["pause_duration_ms"].is_null());
    auto recorded = ops();
    ASSERT_EQ(recorded.size(), 1u);
    // The operation holds the new line only; the shifted lines are not listed in it.
    EXPECT_EQ(recorded[0].payload["fields"],
              (base::json{{"line_id", line["id"]}, {"position", c.position}, {"text", "n"}}));
  }
  EXPECT_EQ(error_of("insert_line_at", R"({"pageId":"nowhere","position":1,"text":"n"})"),
            "FOREIGN KEY constraint failed");
  EXPECT_EQ(error_of("insert_line_at", R"({"pageId":"page","position":"1","text":"n"})"),
            R"(invalid args `position` for command `insert_line_at`: invalid type: string, expected i64)");
}

// No command may carry a position past the 64-bit range: SQLite would store
// the sum as a REAL, and the page would no longer load.
TEST_F(Lines, PositionsNeverOverflow) {
  const std::string top = std::to_string(std::numeric_limits<int64_t>::max());
  struct Case {
    const char* name;
    std::string args;
  };
  // The first case asks for the end of the range itself. Positions 1 and -9 would push z one past
  // it, and save_line would need the largest position plus one.
  const std::vector<Case> cases = {
      {"insert_line_at", R"({"pageId":"page","position":)" + top + R"(,"text":"n"})"},
      {"insert_line_at", R"({"pageId":"page","position":1,"text":"n"})"},
      {"insert_line_at", R"({"pageId":"page","position":-9,"text":"n"})"},
      {"save_line", R"({"pageId":"page","input":{"text":"n","state":"settled"}})"},
  };
  for (const auto& c : cases) {
    exec("DELETE FROM lines");
    add_line("a", "page", 1, "la");
    add_line("z", "page", std::numeric_limits<int64_t>::max(), "lz");
    mark();
    EXPECT_EQ(error_of(c.name, c.args), "the line position is out of range") << c.args;
    // a still being at 1 shows that no part of a shift remains after the refusal.
    EXPECT_EQ(layout(), "a@1 z@" + top) << c.args;
    EXPECT_TRUE(ops().empty());
    EXPECT_EQ(text("SELECT typeof(position) FROM lines WHERE id = 'z'"), "integer");
  }
}

// A position asked for stays within 32 bits, so no accepted insert can bring
// the page to the 64-bit end and block every later insert and append.
TEST_F(Lines, InsertedPositionsAreBoundedOnInput) {
  struct Case {
    int64_t position;
    bool accepted;
  };
  // The limits are tried from both sides: 2147483647 and -2147483648 are the ends of a 32-bit
  // integer and pass, one step beyond fails.
  const Case cases[] = {
      {std::numeric_limits<int64_t>::max(), false}, {std::numeric_limits<int64_t>::min(), false},
      {int64_t{2147483648}, false},                 {int64_t{-2147483649}, false},
      {int64_t{2147483647}, true},                  {int64_t{-2147483648}, true},
  };
  for (const auto& c : cases) {
    exec("DELETE FROM lines");
    add_line("a", "page", 1, "la");
    mark();
    const std::string args = R"({"pageId":"page","position":)" + std::to_string(c.position) + R"(,"text":"n"})";
    if (!c.accepted) {
      EXPECT_EQ(error_of("insert_line_at", args), "the line position is out of range") << c.position;
      EXPECT_EQ(layout(), "a@1") << c.position;
      EXPECT_TRUE(ops().empty()) << c.position;
    } else {
      EXPECT_EQ(answer("insert_line_at", args)["position"], c.position);
    }
    // Later writes on the page still go through.
    EXPECT_EQ(answer("insert_line_at", R"({"pageId":"page","position":1,"text":"m"})")["position"], 1) << c.position;
    // After 2147483647 was accepted, the insert at 1 moves that line to 2147483648 and this save
    // takes 2147483649. The bound holds for the position asked for, not for those that shifts and
    // appends produce.
    EXPECT_FALSE(ok("save_line", R"({"pageId":"page","input":{"text":"e","state":"settled"}})").empty()) << c.position;
  }
}

TEST_F(Lines, StrikeAndDeleteActOnlyOnLinesThatExist) {
  abc();
  add_line("d", "page", 4, "ld");
  auto wake = run_worker();
  EXPECT_EQ(error_of("strike_line", R"({"lineId":"nowhere","state":"struck"})"), "line_not_found");
  EXPECT_EQ(error_of("delete_line", R"({"lineId":"nowhere"})"), "line_not_found");
  EXPECT_EQ(layout(), "a@1 b@2 c@3 d@4");
  EXPECT_TRUE(ops().empty());
  EXPECT_EQ(wake->wake_at_ms.load(), 0);

  // The state is stored as given, even empty, and the line keeps its position.
  EXPECT_EQ(ok("strike_line", R"({"lineId":"a","state":""})"), "null");
  EXPECT_EQ(text("SELECT state FROM lines WHERE id = 'a'"), "");
  // Deleting b closes the gap: c moves from 3 to 2 and d from 4 to 3.
  EXPECT_EQ(ok("delete_line", R"({"lineId":"b"})"), "null");
  EXPECT_EQ(layout(), "a@1 c@2 d@3");
  auto recorded = ops();
  ASSERT_EQ(recorded.size(), 2u);
  EXPECT_EQ(recorded[0].payload["op"], "strike_line");
  EXPECT_EQ(recorded[0].payload["fields"], (base::json{{"line_id", "a"}, {"state", ""}}));
  EXPECT_EQ(recorded[1].payload["op"], "delete_line");
  // The position is the one the line had before it was deleted.
  EXPECT_EQ(recorded[1].payload["fields"], (base::json{{"line_id", "b"}, {"position", 2}}));
  EXPECT_EQ(wake->wake_at_ms.load(), now_ + 2000);
}

TEST_F(Lines, ReorderNumbersTheNamedLinesOfThePage) {
  add_line("z", "other", 1, "lz");
  struct Case {
    const char* ids;
    const char* layout;
  };
  // Each named line gets its place in the list, counted from 1, and unnamed lines keep theirs, so
  // positions may repeat. In a, b, a the last mention wins: a ends at 3, not 1. z is on the other
  // page: it uses up place 1 without moving, so c gets 2.
  const std::vector<Case> cases = {
      {R"(["c","a","b"])", "c@1 a@2 b@3"},
      {R"([])", "a@1 b@2 c@3"},
      {R"(["b"])", "a@1 b@1 c@3"},
      {R"(["a","b","a"])", "b@2 a@3 c@3"},
      {R"(["z","c"])", "a@1 b@2 c@2"},
  };
  for (const auto& c : cases) {
    // Only this page is cleared; z must survive for the check after the loop.
    exec("DELETE FROM lines WHERE page_id = 'page'");
    abc();
    mark();
    EXPECT_EQ(ok("reorder_lines", std::string(R"({"pageId":"page","lineIds":)") + c.ids + "}"), "null");
    EXPECT_EQ(layout(), c.layout) << c.ids;
    auto recorded = ops();
    ASSERT_EQ(recorded.size(), 1u);
    // The list is recorded as it was given, with repeats and ids of other pages, and an empty list
    // is recorded too.
    EXPECT_EQ(recorded[0].payload["fields"], (base::json{{"line_ids", base::json::parse(c.ids)}})) << c.ids;
  }
  EXPECT_EQ(layout("other"), "z@1");

  EXPECT_EQ(error_of("reorder_lines", R"({"pageId":"page","lineIds":["a",1]})"),
            "invalid args `lineIds` for command `reorder_lines`: invalid type: integer, expected a string");

  // A list past the bound is refused before any line moves.
  base::json many = base::json::array();
  for (int i = 0; i < 10001; ++i) many.push_back("a");
  mark();
  EXPECT_EQ(error_of("reorder_lines", base::json{{"pageId", "page"}, {"lineIds", many}}.dump()),
            "too many line ids: at most 10000");
  EXPECT_TRUE(ops().empty());
  // Back to 10000 ids, the largest list that is accepted; repeats count towards the bound.
  many.erase(many.size() - 1);
  EXPECT_EQ(ok("reorder_lines", base::json{{"pageId", "page"}, {"lineIds", many}}.dump()), "null");
}

TEST_F(Lines, PositionalCommandsLeaveThePageRowAndSearchRowAlone) {
  abc();
  // A text that no rebuild from the lines would give, so any rewrite of the row would show.
  exec("INSERT INTO pages_fts (page_id, content) VALUES ('page', 'before')");
  const std::string updated = text("SELECT updated_at FROM pages WHERE id = 'page'");
  ASSERT_FALSE(ok("insert_line_at", R"({"pageId":"page","position":2,"text":"n"})").empty());
  ASSERT_EQ(ok("strike_line", R"({"lineId":"a","state":"struck"})"), "null");
  ASSERT_EQ(ok("delete_line", R"({"lineId":"b"})"), "null");
  ASSERT_EQ(ok("reorder_lines", R"({"pageId":"page","lineIds":["c"]})"), "null");
  EXPECT_EQ(text("SELECT updated_at FROM pages WHERE id = 'page'"), updated);
  EXPECT_EQ(fts_content(), "before");
}

TEST_F(Lines, ASequenceRecordsPageOperationsWithRisingClocks) {
  base::json line = answer("save_line", R"({"pageId":"page","input":{"text":"a","state":"s"}})");
  const std::string id = line["id"];
  // Left without its closing brace, so that each call can add its own arguments.
  const std::string by_id = R"({"lineId":")" + id + "\"";
  ASSERT_EQ(ok("update_line_text", by_id + R"(,"text":"b"})"), "null");
  ASSERT_FALSE(ok("insert_line_at", R"({"pageId":"page","position":1,"text":"c"})").empty());
  ASSERT_EQ(ok("strike_line", by_id + R"(,"state":"struck"})"), "null");
  ASSERT_EQ(ok("reorder_lines", R"({"pageId":"page","lineIds":[")" + id + R"("]})"), "null");
  ASSERT_EQ(ok("delete_line", by_id + "}"), "null");
  ASSERT_EQ(ok("set_focus_parent", R"({"pageId":"page","parentId":"other"})"), "null");

  auto recorded = ops();
  std::vector<std::string> names;
  for (size_t i = 0; i < recorded.size(); ++i) {
    names.push_back(recorded[i].payload["op"]);
    EXPECT_EQ(recorded[i].kind, "page_blob");
    EXPECT_EQ(recorded[i].stream, 1);
    EXPECT_EQ(recorded[i].doc_id, "page");
    EXPECT_EQ(recorded[i].payload["page_id"], "page");
    if (i) {
      // The test does not move its clock, so the clock values must rise even between operations of
      // the same millisecond.
      EXPECT_GT(recorded[i].hlc, recorded[i - 1].hlc);
    }
  }
  EXPECT_EQ(names, (std::vector<std::string>{"save_line", "update_line_text", "insert_line_at", "strike_line",
                                             "reorder_lines", "delete_line", "set_focus_parent"}));
}

}  // namespace
