// Writes the journal refuses whole: an id that names no row, answered with
// what is missing (other devices would otherwise receive a write to
// nothing). A refused write stores nothing, records no operation and asks
// for no sync wake.
#include <gtest/gtest.h>

#include <string>

#include "trails_fixture.hpp"

namespace {

using trails_testing::TrailsTest;

class WriteRefusals : public TrailsTest {
 protected:
  void SetUp() override {
    TrailsTest::SetUp();
    trail("trail", "continuous");
    page({.id = "page", .lineage = "trail", .content = R"({"type":"doc"})", .what_matters_now = "focus"});
    page({.id = "parent", .date = "2024-02-29"});
    pin("pin", "trail", "page");
    run("INSERT INTO lines (id, page_id, position, text, created_at) VALUES ('line', 'page', 1, 'l', '2024-03-01')");
    run("INSERT INTO blocks (id, page_id, block_type, position, created_at) VALUES ('block', 'page', 'list', 1, 't')");
    run("INSERT INTO block_items (id, block_id, text, position, created_at) VALUES ('item', 'block', 'i', 1, 't')");
  }

  // Every row a write of these commands could touch, as text.
  std::string rows() {
    std::string out;
    for (const char* sql : {"SELECT * FROM pages ORDER BY id", "SELECT * FROM shared_objects ORDER BY id",
                            "SELECT * FROM lines ORDER BY id", "SELECT * FROM lineages ORDER BY id",
                            "SELECT * FROM blocks ORDER BY id", "SELECT * FROM block_items ORDER BY id",
                            "SELECT * FROM tevalo_sessions ORDER BY id",
                            "SELECT page_id, content, what_matters_now, what_shifted FROM pages_fts ORDER BY 1"}) {
      auto guard = state->db.get()->lock();
      auto lines = guard->conn().query_all<std::string>(sql, [](const sql::Row& r) {
        std::string line;
        for (int i = 0; i < r.column_count(); ++i) line += r.as_text(i).value_or("NULL") + "|";
        return base::Result<std::string>(line);
      });
      EXPECT_TRUE(lines.ok()) << sql;
      if (lines.ok())
        for (const auto& l : *lines) out += l + "\n";
    }
    return out;
  }
};

TEST_F(WriteRefusals, AWriteToNothingIsRefusedAndNotRecorded) {
  struct Case {
    const char* name;
    const char* args;
    const char* error;
  };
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
  };
  auto wake = run_worker();
  const std::string before = rows();
  for (const auto& c : cases) {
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
  };
  for (const auto& c : present) {
    mark();
    EXPECT_EQ(ok(c.name, c.args), "null") << c.name << " " << c.args;
    EXPECT_FALSE(ops().empty()) << c.name << " " << c.args;
  }
}

}  // namespace
