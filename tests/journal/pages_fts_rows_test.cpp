// A journal written by an older build, whose full-text table lacks rows for
// some pages, holds two rows for one and rows for a page that is gone: the
// save, the what-shifted patch, page deletion and collection find a page's
// rows (through the index the first open builds, and without it) and leave
// exactly what a full rebuild would.
#include <string>
#include <vector>

#include "pages_fixture.hpp"
#include "store/open.hpp"
#include "store/schema.hpp"
#include "store/search.hpp"

namespace {

using pages_testing::PagesTest;

class PagesFtsRows : public PagesTest {
 protected:
  void SetUp() override {
    set_tz("UTC");
    set_now(pages_testing::kNoon);
    write_older_file();
    ASSERT_TRUE(start().ok());
    mark();
  }

  // The file as a build before the index left it, rebuild marker included,
  // so the launch does not rebuild the rows away.
  void write_older_file() {
    std::filesystem::create_directories(data_dir());
    auto conn = sql::Connection::open((data_dir() / "vurorov.db").string());
    ASSERT_TRUE(conn.ok());
    ASSERT_TRUE(db::run_migration_list(*conn, std::span(db::kMigrations).first(29)).ok());
    const char* old_rows = R"sql(
      INSERT INTO pages (id, date, page_number, content_json, created_at, updated_at) VALUES
        ('p1', '2024-03-01', 1, NULL, '2024-03-01T10:00:00+00:00', '2024-03-01T10:00:00+00:00'),
        ('p2', '2024-03-02', 1, NULL, '2024-03-02T10:00:00+00:00', '2024-03-02T10:00:00+00:00'),
        ('p3', '2024-03-03', 1, NULL, '2024-03-03T10:00:00+00:00', '2024-03-03T10:00:00+00:00'),
        ('p4', '2024-03-04', 1, NULL, '2024-03-04T10:00:00+00:00', '2024-03-04T10:00:00+00:00');
      INSERT INTO pages_fts (page_id, content) VALUES
        ('p1', 'stale'), ('p1', 'duplicate'), ('p3', 'three'), ('p4', ''), ('ghost', 'gone page');
      INSERT INTO settings (key, value) VALUES ('fts_reindex_v2_block_titles', 'done');
    )sql";
    ASSERT_TRUE(conn->exec(old_rows).ok());
  }

  // Every row of pages_fts as "id|content|focus|shifted|transcript".
  std::vector<std::string> fts_rows() {
    auto guard = state->db.get()->lock();
    auto rows = guard->conn().query_all<std::string>(
        "SELECT page_id || '|' || content || '|' || COALESCE(what_matters_now, 'NULL') || '|' || "
        "COALESCE(what_shifted, 'NULL') || '|' || COALESCE(voice_memo_transcript, 'NULL') FROM pages_fts "
        "ORDER BY 1",
        [](const sql::Row& r) { return r.text(0); });
    EXPECT_TRUE(rows.ok()) << (rows.ok() ? "" : rows.error());
    return rows.ok() ? *rows : std::vector<std::string>{};
  }

  static std::string doc(const std::string& word) {
    return R"({"pageId":"PAGE","contentJson":)" +
           base::json(R"({"type":"doc","content":[{"type":"text","text":")" + word + R"("}]})").dump() + "}";
  }
  static std::string for_page(std::string args, const std::string& id) {
    return args.replace(args.find("PAGE"), 4, id);
  }

  void edit_and_compare_with_rebuild() {
    ok("save_page_content", for_page(doc("alpha"), "p1"));
    ok("save_page_content", for_page(doc("beta"), "p2"));
    ok("save_page_content", for_page(doc("beta again"), "p2"));
    ok("update_what_shifted", R"({"pageId":"p2","text":" closing "})");
    ok("delete_focus", R"({"pageId":"p3"})");
    EXPECT_EQ(ok("cleanup_orphan_pages"), "1");  // p4, never written in

    const std::vector<std::string> after_edits = fts_rows();
    EXPECT_EQ(after_edits, (std::vector<std::string>{"ghost|gone page|NULL|NULL|NULL", "p1|alpha|NULL|NULL|NULL",
                                                     "p2|beta again|NULL|closing|NULL"}));
    {
      auto guard = state->db.get()->lock();
      auto rebuilt = search::reindex_all(guard->conn());
      ASSERT_TRUE(rebuilt.ok()) << rebuilt.error();
      EXPECT_EQ(*rebuilt, 2);
    }
    EXPECT_EQ(fts_rows(), after_edits);

    auto hits = answer("search_pages", R"({"query":"alpha"})");
    ASSERT_EQ(hits.size(), 1u) << hits.dump();
    EXPECT_EQ(hits[0]["id"], "p1");
  }

  int64_t lookup_index_count() {
    return count("SELECT COUNT(*) FROM sqlite_master WHERE type = 'index' AND name = 'idx_pages_fts_page'");
  }
};

TEST_F(PagesFtsRows, FirstOpenTiesTheOlderRowsAndEditsMatchAFullRebuild) {
  ASSERT_EQ(lookup_index_count(), 1);
  edit_and_compare_with_rebuild();
}

TEST_F(PagesFtsRows, WithoutTheIndexThePageRowsAreStillFound) {
  exec("DROP INDEX idx_pages_fts_page");
  edit_and_compare_with_rebuild();
}

// Every command that writes a page leaves its search row as a rebuild from
// the page's columns would: none for a page with nothing to find (a new
// blank page, a document emptied, a focus line or note cleared), so a page
// holds the same row, or none, on every device.
class PagesFtsRule : public PagesTest {
 protected:
  std::vector<std::string> rows() {
    auto guard = state->db.get()->lock();
    auto r = guard->conn().query_all<std::string>(
        "SELECT page_id || '|' || COALESCE(content, 'NULL') || '|' || COALESCE(what_matters_now, 'NULL') || '|' || "
        "COALESCE(what_shifted, 'NULL') FROM pages_fts ORDER BY 1",
        [](const sql::Row& row) { return row.text(0); });
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error());
    return r.ok() ? *r : std::vector<std::string>{};
  }
  std::vector<std::string> rebuilt() {
    {
      auto guard = state->db.get()->lock();
      EXPECT_TRUE(search::reindex_all(guard->conn()).ok());
    }
    return rows();
  }
};

TEST_F(PagesFtsRule, EveryWriterLeavesWhatARebuildWould) {
  const std::string today = answer("get_or_create_today")["page"]["id"];
  const std::string page = answer("create_new_page", R"({"date":"2024-03-01"})")["page"]["id"];
  const auto on = [](const std::string& id, const std::string& rest) {
    return R"({"pageId":")" + id + "\"" + rest + "}";
  };
  struct Step {
    std::string command, args;
    size_t rows;  // rows after it
  } steps[] = {
      {"", "", 0},  // the two new blank pages
      {"save_page_content",
       on(page, R"(,"contentJson":"{\"type\":\"doc\",\"content\":[{\"type\":\"text\",\"text\":\"word\"}]}")"), 1},
      {"save_page_content", on(page, R"(,"contentJson":"{\"type\":\"doc\"}")"), 0},
      {"update_what_matters_now", on(today, R"(,"text":"focus")"), 1},
      {"update_what_matters_now", on(today, R"(,"text":"")"), 0},
      {"update_what_shifted", on(page, R"(,"text":"note")"), 1},
      {"update_what_shifted", on(page, R"(,"text":null)"), 0},
      {"clone_page_for_new_day", R"({"sourcePageId":")" + today + R"(","targetDate":"2024-03-02"})", 0},
  };
  for (const auto& step : steps) {
    if (!step.command.empty()) ok(step.command, step.args);
    const std::vector<std::string> written = rows();
    EXPECT_EQ(written.size(), step.rows) << step.command << " " << step.args;
    EXPECT_EQ(written, rebuilt()) << step.command << " " << step.args;
  }
}

}  // namespace
