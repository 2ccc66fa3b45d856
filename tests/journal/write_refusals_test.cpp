// Writes the journal refuses whole: an id that names no row (answered with
// what is missing; other devices would otherwise receive a write to
// nothing), and a stored text holding U+0000. A refused write stores
// nothing, records no operation and asks for no sync wake.
#include <gtest/gtest.h>

#include <string>

#include "trails_fixture.hpp"

namespace {

using trails_testing::TrailsTest;

// Holds one row of each kind the commands address, and the id is the kind's own name. A test can
// therefore pass an id that exists but in the wrong table, such as "page" as a lineId, as well as
// "ghost", which is in none.
class WriteRefusals : public TrailsTest {
 protected:
  // The base setup comes first because the row writers below lock state->db. A row that names
  // another is written after it: the trail before its page, the page before its pin, line and
  // block, the block before its item.
  void SetUp() override {
    TrailsTest::SetUp();
    trail("trail", "continuous");
    page({.id = "page", .lineage = "trail", .content = R"({"type":"doc"})", .what_matters_now = "focus"});
    // The date differs from the fixture's default, so this page does not share 2024-03-01 number 1
    // with "page".
    page({.id = "parent", .date = "2024-02-29"});
    pin("pin", "trail", "page");
    run("INSERT INTO lines (id, page_id, position, text, created_at) VALUES ('line', 'page', 1, 'l', '2024-03-01')");
    run("INSERT INTO blocks (id, page_id, block_type, position, created_at) VALUES ('block', 'page', 'list', 1, 't')");
    run("INSERT INTO block_items (id, block_id, text, position, created_at) VALUES ('item', 'block', 'i', 1, 't')");
  }

  // Every row a write of these commands could touch, as text.
  std::string rows() {
    // Tables are appended in a fixed order and rows sorted by id, so two calls give equal text
    // when the stored values are equal, whatever order SQLite would return the rows in by itself.
    std::string out;
    for (const char* sql : {"SELECT * FROM pages ORDER BY id", "SELECT * FROM shared_objects ORDER BY id",
                            "SELECT * FROM lines ORDER BY id", "SELECT * FROM lineages ORDER BY id",
                            "SELECT * FROM blocks ORDER BY id", "SELECT * FROM block_items ORDER BY id",
                            "SELECT * FROM tevalo_sessions ORDER BY id",
                            "SELECT page_id, content, what_matters_now, what_shifted FROM pages_fts ORDER BY 1"}) {
      // The guard lives for one turn of the loop, so nothing is locked once rows() returns and the
      // next command can take the database. The tables are read under separate locks, which is
      // enough here because the tests call this between commands.
      auto guard = state->db.get()->lock();
      auto lines = guard->conn().query_all<std::string>(sql, [](const sql::Row& r) {
        std::string line;
        // The bar closes each cell, so a value moving between neighbouring columns shows up: "a"
        // and "bc" give "a|bc|", while "ab" and "c" give "ab|c|".
        for (int i = 0; i < r.column_count(); ++i) line += r.as_text(i).value_or("NULL") + "|";
        return base::Result<std::string>(line);
      });
      // EXPECT rather than ASSERT, since a gtest ASSERT returns without a value and cannot be used
      // in a function returning a string. A failed query fails the test, adds no text, and the
      // loop goes on to the next table.
      EXPECT_TRUE(lines.ok()) << sql;
      if (lines.ok())
        for (const auto& l : *lines) out += l + "\n";
    }
    return out;
  }
};

// The refused calls run first, against untouched seed rows. The second list then repeats the
// commands with real ids, which shows that a refusal comes from the id and not from a misspelt
// command or argument.
TEST_F(WriteRefusals, AWriteToNothingIsRefusedAndNotRecorded) {
  struct Case {
    const char* name;
    const char* args;
    const char* error;
  };
  // Besides the unknown id, the cases vary the value beside it: a null lineageId or text and an
  // empty lineIds must still be answered with the missing row, not accepted as nothing to do.
  // Others use an empty id or the id of a row in another table.
  const Case cases[] = {
      {"update_pin_status", R"({"id":"ghost","status":"done"})", "pin_not_found"},
      {"update_pin_content", R"({"id":"ghost","content":"c","title":"t"})", "pin_not_found"},
      {"update_pin_scope", R"({"id":"ghost","lineageId":null})", "pin_not_found"},
      {"update_pin_scope", R"({"id":"ghost","lineageId":"trail"})", "pin_not_found"},
      {"update_pin_auto_insert", R"({"id":"ghost","autoInsert":true})", "pin_not_found"},
      {"update_what_matters_now", R"({"pageId":"ghost","text":"x"})", "page_not_found"},
      {"update_what_shifted", R"({"pageId":"ghost","text":"x"})", "page_not_found"},
      {"update_what_shifted", R"({"pageId":"ghost","text":null})", "page_not_found"},
      {"reorder_lines", R"({"pageId":"ghost","lineIds":["line"]})", "page_not_found"},
      {"reorder_lines", R"({"pageId":"ghost","lineIds":[]})", "page_not_found"},
      {"set_focus_parent", R"({"pageId":"ghost","parentId":"parent"})", "page_not_found"},
      {"set_focus_lineage", R"({"pageId":"ghost","lineageId":"trail"})", "page_not_found"},
      {"set_focus_lineage", R"({"pageId":"ghost","lineageId":null})", "page_not_found"},
      {"save_trail_content", R"({"lineageId":"ghost","pageId":"page","contentJson":"{\"type\":\"doc\",\"x\":1}"})",
       "lineage_not_found"},
      {"update_line_text", R"({"lineId":"ghost","text":"t"})", "line_not_found"},
      {"update_line_text", R"({"lineId":"page","text":"t"})", "line_not_found"},
      {"strike_line", R"({"lineId":"ghost","state":"struck"})", "line_not_found"},
      {"delete_line", R"({"lineId":"ghost"})", "line_not_found"},
      {"delete_line", R"({"lineId":""})", "line_not_found"},
      {"update_block_item_text", R"({"itemId":"ghost","text":"t"})", "block_item_not_found"},
      {"update_block_item_text", R"({"itemId":"block","text":"t"})", "block_item_not_found"},
      {"update_block_item_state", R"({"itemId":"ghost","state":"done"})", "block_item_not_found"},
      {"promote_block_to_shared", R"({"blockId":"ghost"})", "block_not_found"},
      {"promote_block_to_shared", R"({"blockId":"item"})", "block_not_found"},
  };
  auto wake = run_worker();
  // Taken once for the whole loop, as no case here may change a row. If one did, the later cases
  // would fail their comparison too, so the first failure reported is the one to look at.
  const std::string before = rows();
  for (const auto& c : cases) {
    // mark() and the zeroed wake time start each case afresh, so an operation or wake seen below
    // belongs to this command and not to the one before.
    mark();
    wake->wake_at_ms = 0;
    EXPECT_EQ(error_of(c.name, c.args), c.error) << c.name << " " << c.args;
    EXPECT_TRUE(ops().empty()) << c.name << " " << c.args;
    EXPECT_EQ(wake->wake_at_ms.load(), 0) << c.name << " " << c.args;
    EXPECT_EQ(rows(), before) << c.name << " " << c.args;
  }

  // The same writes to rows that exist still go through and are recorded.
  const Case present[] = {
      {"update_pin_status", R"({"id":"pin","status":"done"})", ""},
      {"update_pin_content", R"({"id":"pin","content":"c2","title":null})", ""},
      {"update_pin_scope", R"({"id":"pin","lineageId":"trail"})", ""},
      {"update_pin_auto_insert", R"({"id":"pin","autoInsert":true})", ""},
      {"update_what_matters_now", R"({"pageId":"page","text":"x"})", ""},
      {"update_what_shifted", R"({"pageId":"page","text":"x"})", ""},
      {"update_what_shifted", R"({"pageId":"page","text":null})", ""},
      {"reorder_lines", R"({"pageId":"page","lineIds":["line"]})", ""},
      {"set_focus_parent", R"({"pageId":"page","parentId":"parent"})", ""},
      {"set_focus_lineage", R"({"pageId":"page","lineageId":"trail"})", ""},
      {"save_trail_content", R"({"lineageId":"trail","pageId":"page","contentJson":"{\"type\":\"doc\",\"x\":1}"})",
       ""},
      {"update_line_text", R"({"lineId":"line","text":"t"})", ""},
      {"strike_line", R"({"lineId":"line","state":"struck"})", ""},
      {"delete_line", R"({"lineId":"line"})", ""},
  };
  // These cases share one database and build on each other, so order matters: delete_line removes
  // the line that reorder_lines, update_line_text and strike_line need, and has to stay last.
  for (const auto& c : present) {
    mark();
    EXPECT_EQ(ok(c.name, c.args), "null") << c.name << " " << c.args;
    // Writing the value a row already holds counts as well: the pin and the page are on "trail"
    // from the setup, yet setting that trail again must record an operation.
    EXPECT_FALSE(ops().empty()) << c.name << " " << c.args;
  }
}

// Each case names the argument that carries the NUL; the same call without
// the NUL goes through, so the NUL alone is what is refused.
TEST_F(WriteRefusals, AStoredTextHoldingANulIsRefused) {
  // key is the top-level argument the error message must name. For save_line that is "input", even
  // though the NUL sits in a field or element inside it.
  struct Case {
    const char* name;
    const char* key;
    std::string args;
  };
  const std::string doc = R"("{\"type\":\"doc\u0000\"}")";
  const Case cases[] = {
      {"create_new_page", "date", R"({"date":"2024-03-02\u0000"})"},
      {"clone_page_for_new_day", "targetDate", R"({"sourcePageId":"page","targetDate":"2024-03-05\u0000"})"},
      {"save_page_content", "contentJson", R"({"pageId":"page","contentJson":)" + doc + "}"},
      {"save_page_content_with_pin_refresh", "contentJson", R"({"pageId":"page","contentJson":)" + doc + "}"},
      {"update_what_matters_now", "text", R"({"pageId":"page","text":"a\u0000b"})"},
      {"update_what_shifted", "text", R"({"pageId":"page","text":"a\u0000b"})"},
      {"create_lineage", "name", R"({"name":"n\u0000"})"},
      {"create_lineage", "mode", R"({"name":"m","mode":"discrete\u0000"})"},
      {"rename_lineage", "newName", R"({"lineageId":"trail","newName":"x\u0000"})"},
      {"save_trail_content", "contentJson", R"({"lineageId":"trail","pageId":"page","contentJson":)" + doc + "}"},
      {"save_tevalo_session", "startedAt",
       R"({"pageId":"page","intendedMin":25,"actualSec":60,"completed":true,"startedAt":"2024-03-01T09:00:00Z\u0000",)"
       R"("endedAt":"2024-03-01T10:00:00Z"})"},
      {"save_tevalo_session", "endedAt",
       R"({"pageId":"page","intendedMin":25,"actualSec":60,"completed":true,"startedAt":"2024-03-01T09:00:00Z",)"
       R"("endedAt":"2024-03-01T10:00:00Z\u0000"})"},
      {"create_pin", "objectType", R"({"sourcePageId":"page","objectType":"note\u0000","content":"c"})"},
      {"create_pin", "content", R"({"sourcePageId":"page","objectType":"note","content":"c\u0000"})"},
      {"create_pin", "title", R"({"sourcePageId":"page","objectType":"note","content":"c","title":"\u0000"})"},
      {"update_pin_status", "status", R"({"id":"pin","status":"done\u0000"})"},
      {"update_pin_content", "content", R"({"id":"pin","content":"\u0000"})"},
      {"update_pin_content", "title", R"({"id":"pin","content":"c","title":"t\u0000"})"},
      {"resolve_pin_divergence", "newContent", R"({"pinId":"pin","action":"update","newContent":"n\u0000"})"},
      {"save_line", "input", R"({"pageId":"page","input":{"text":"t\u0000","state":"s"}})"},
      {"save_line", "input", R"({"pageId":"page","input":["t","s\u0000",null]})"},
      {"update_line_text", "text", R"({"lineId":"line","text":"\u0000"})"},
      {"insert_line_at", "text", R"({"pageId":"page","position":1,"text":"\u0000"})"},
      {"strike_line", "state", R"({"lineId":"line","state":"\u0000"})"},
      {"update_block_item_text", "text", R"({"itemId":"item","text":"\u0000"})"},
      {"update_block_item_state", "state", R"({"itemId":"item","state":"\u0000"})"},
      {"create_block", "blockType", R"({"pageId":"page","blockType":"\u0000"})"},
      {"create_block", "name", R"({"pageId":"page","blockType":"list","name":"\u0000"})"},
      {"add_block_item", "text", R"({"blockId":"block","text":"\u0000"})"},
  };
  // Unlike in the test above, the snapshot is retaken for each case, because the clean call ending
  // the previous turn has changed the rows. mark() likewise drops the operations that call
  // recorded.
  for (const auto& c : cases) {
    const std::string before = rows();
    mark();
    EXPECT_EQ(error_of(c.name, c.args), std::string("invalid args `") + c.key + "` for command `" + c.name +
                                            "`: the text contains a NUL character (U+0000)")
        << c.args;
    EXPECT_TRUE(ops().empty()) << c.args;
    EXPECT_EQ(rows(), before) << c.args;

    std::string clean = c.args;
    for (size_t at; (at = clean.find("\\u0000")) != std::string::npos;) clean.erase(at, 6);
    // Clean calls really write, and later cases run on the result. No case may delete a seeded
    // row, or the cases after it would fail for a missing id instead.
    EXPECT_TRUE(call(c.name, clean).ok()) << clean;
  }
}

}  // namespace
