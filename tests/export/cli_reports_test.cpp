// The command-line status figures: the word count covers the older lines
// and every page's document, counted as the page's editor counts them.
#include "export/cli_reports.hpp"

#include "export/document_text.hpp"
#include "export/export_fixture.hpp"
#include "export/markdown_writer.hpp"
#include "journal/page_save.hpp"
#include "store/search.hpp"

namespace {

using namespace export_testing;

class StatusTest : public JournalTest {
 protected:
  void document(const std::string& id, const std::optional<std::string>& json) {
    execute("UPDATE pages SET content_json = ? WHERE id = ?", json, id);
  }
  int64_t count(const std::string& sql) {
    auto guard = db->lock();
    auto n = guard->conn().query_row(sql, [](const sql::Row& r) { return r.i64(0); });
    EXPECT_TRUE(n.ok()) << sql << ": " << n.error();
    return n.ok() ? *n : -1;
  }
  int64_t words() {
    auto guard = db->lock();
    auto s = export_::get_status(guard->conn());
    EXPECT_TRUE(s.ok()) << s.error();
    return s.ok() ? s->word_count : -1;
  }
};

TEST_F(StatusTest, WordsOfTheDocumentsJoinTheLines) {
  page("a", "2024-03-01", 1);
  line("a", 1, "a b", "settled");
  EXPECT_EQ(words(), 2);
  struct Case {
    const char* name;
    std::optional<std::string> doc;
    int64_t words;  // with the line's two
  } cases[] = {
      // Blocks part words, day markers are not counted, inline nodes part nothing.
      {"paragraphs, a heading, code",
       R"({"type":"doc","content":[{"type":"paragraph","content":[{"type":"text","text":"one two"}]},)"
       R"({"type":"paragraph","content":[{"type":"text","text":"three"}]},)"
       R"({"type":"dayMarker","attrs":{"date":"2024-03-01","whatMatters":"not counted"}},)"
       R"({"type":"heading","attrs":{"level":1},"content":[{"type":"text","text":"four"}]},)"
       R"({"type":"codeBlock","content":[{"type":"text","text":"x = 1"}]}]})",
       2 + 7},
      {"white space of every kind",
       R"({"type":"doc","content":[{"type":"paragraph","content":[{"type":"text","text":" a\u00a0b\tc\u3000d "}]}]})", 2 + 4},
      {"a break or a mention joins words",
       R"({"type":"doc","content":[{"type":"paragraph","content":[{"type":"text","text":"a"},{"type":"hardBreak"},)"
       R"({"type":"text","text":"b"},{"type":"pageRef","attrs":{"labelSnapshot":"x y"}},{"type":"text","text":"c"}]}]})",
       2 + 1},
      {"an older list", R"({"type":"doc","content":[{"type":"bulletList","content":[{"type":"listItem","content":[)"
                        R"({"type":"paragraph","content":[{"type":"text","text":"x"}]}]}]}]})",
       2 + 1},
      {"not JSON", "{", 2},
      {"no document", std::nullopt, 2},
  };
  for (const Case& c : cases) {
    document("a", c.doc);
    EXPECT_EQ(words(), c.words) << c.name;
  }
}

TEST_F(StatusTest, EveryPageCounts) {
  for (int i = 0; i < 3; ++i) {
    const std::string id = "p" + std::to_string(i);
    page(id, "2024-03-0" + std::to_string(i + 1), 1);
    document(id, R"({"type":"doc","content":[{"type":"paragraph","content":[{"type":"text","text":"a few words here"}]}]})");
  }
  EXPECT_EQ(words(), 12);
}

// The documents the kept counts are checked on: what the page's count
// reads (blocks, day markers, inline nodes, white space of every kind, Q&A
// pairs and their prefixes) and what it refuses.
std::vector<std::optional<std::string>> counted_documents() {
  const auto p = [](const std::string& text) {
    return R"({"type":"paragraph","content":[{"type":"text","text":")" + text + R"("}]})";
  };
  const auto doc = [](const std::string& inner) { return R"({"type":"doc","content":[)" + inner + "]}"; };
  std::string deep = doc(p("a"));
  for (int i = 0; i < 600; ++i) deep = R"({"type":"doc","content":[)" + deep + "]}";
  return {
      doc(p("one two") + "," + p("three")),
      doc(R"({"type":"dayMarker","attrs":{"date":"2024-03-01"},"content":[)" + p("not counted") + "]}," + p("x")),
      doc(R"({"type":"paragraph","content":[{"type":"text","text":"a"},{"type":"hardBreak"},{"type":"text","text":"b"}]})"),
      doc(p(R"( a\u00a0b\tc\u3000d\ufeffe\u0085f )")),
      R"({"type":"qaBlock","content":[)" + p("Q: why not") + "," + p("A: because") + "," + p("Q: alone") + "]}",
      "[" + p("a list") + ",5," + p("of nodes") + "]",
      p("a node alone"),
      doc(p("x")) + " trailing",
      "\xEF\xBB\xBF" + doc(p("a byte-order mark")),
      doc(p("a NUL")) + std::string(1, '\0'),
      deep,
      "{",
      doc(""),
      std::nullopt,
  };
}

// The count the page's editor gives, from the document tree.
int64_t editor_words(const std::optional<std::string>& json) {
  return json ? export_::markdown::doc_word_count(export_::markdown::prepare_doc_text(*json)) : 0;
}

// Every road that writes a page's document leaves its count beside the
// page; status then answers the documents' words as it did when it read
// every document.
TEST_F(StatusTest, KeptCountsAgreeWithTheDocuments) {
  const auto docs = counted_documents();
  enum class Road { Save, Reindex, Rebuild, Fill, OlderJournal };
  for (Road road : {Road::Save, Road::Reindex, Road::Rebuild, Road::Fill, Road::OlderJournal}) {
    exec("DELETE FROM pages; DELETE FROM settings;");
    int64_t want = 0;
    for (size_t i = 0; i < docs.size(); ++i) {
      const std::string id = "p" + std::to_string(i);
      page(id, "2024-03-01", static_cast<int64_t>(i) + 1);
      want += editor_words(docs[i]);
      if (road == Road::Save && docs[i]) {
        auto saved = commands::save_page_content_inner(*db, id, *docs[i], std::nullopt);
        ASSERT_TRUE(saved.ok()) << saved.error();
      } else {
        document(id, docs[i]);
      }
      if (road == Road::Reindex) {
        auto guard = db->lock();
        search::reindex_page(guard->conn(), id);
      }
    }
    {
      auto guard = db->lock();
      sql::Connection& conn = guard->conn();
      if (road == Road::Rebuild) {
        ASSERT_TRUE(search::reindex_all(conn).ok());
      }
      if (road == Road::Fill) {
        ASSERT_TRUE(search::fill_word_counts(conn).ok());
      }
      if (road == Road::OlderJournal) {
        // Indexed by a build that kept no counts: the launch's one-time
        // step counts them.
        ASSERT_TRUE(conn.execute("INSERT INTO settings (key, value) VALUES (?, 'done')", search::kReindexMarkerKey).ok());
        ASSERT_TRUE(search::reindex_once(conn).ok());
      }
    }
    const int road_no = static_cast<int>(road);
    // The save road skips the page without a document: it has no count.
    const int64_t pages = static_cast<int64_t>(docs.size()) - (road == Road::Save ? 1 : 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM page_words"), pages) << road_no;
    for (size_t i = 0; i < docs.size(); ++i) {
      if (road == Road::Save && !docs[i]) continue;
      EXPECT_EQ(count("SELECT words FROM page_words WHERE page_id = 'p" + std::to_string(i) + "'"),
                editor_words(docs[i]))
          << road_no << " " << i;
    }
    EXPECT_EQ(count("SELECT pages FROM page_words_total"), pages) << road_no;
    EXPECT_EQ(count("SELECT words FROM page_words_total"), count("SELECT SUM(words) FROM page_words")) << road_no;
    EXPECT_EQ(words(), want) << road_no;
  }
}

// A count is the document's or none: a change of the document by any
// writer, or the page's end, takes it away, and status reads that page's
// document instead.
TEST_F(StatusTest, AKeptCountNeverOutlivesItsDocument) {
  const std::string two = R"({"type":"doc","content":[{"type":"paragraph","content":[{"type":"text","text":"a b"}]}]})";
  page("a", "2024-03-01", 1);
  page("b", "2024-03-02", 1);
  for (const char* id : {"a", "b"}) ASSERT_TRUE(commands::save_page_content_inner(*db, id, two, std::nullopt).ok());
  EXPECT_EQ(count("SELECT COUNT(*) FROM page_words"), 2);
  EXPECT_EQ(words(), 4);

  // Status answers the kept sum, not the documents'.
  execute("UPDATE page_words SET words = 100 WHERE page_id = 'a'");
  execute("UPDATE page_words_total SET words = 102");
  EXPECT_EQ(words(), 102);

  struct Case {
    const char* name;
    const char* sql;
    int64_t words;
  } cases[] = {
      {"the same document again keeps it", "UPDATE pages SET content_json = content_json WHERE id = 'a'", 102},
      {"another document", "UPDATE pages SET content_json = '{\"type\":\"doc\",\"content\":[{\"type\":\"paragraph\","
                           "\"content\":[{\"type\":\"text\",\"text\":\"a b c\"}]}]}' WHERE id = 'a'", 5},
      {"a page replaced whole", "INSERT OR REPLACE INTO pages (id, date, page_number, content_json, created_at, "
                                "updated_at) SELECT id, date, page_number, '{\"type\":\"doc\",\"content\":[{"
                                "\"type\":\"paragraph\",\"content\":[{\"type\":\"text\",\"text\":\"x y z\"}]}]}', "
                                "created_at, updated_at FROM pages WHERE id = 'b'", 6},
      {"no document", "UPDATE pages SET content_json = NULL WHERE id = 'b'", 3},
      {"a new id", "UPDATE pages SET id = 'c' WHERE id = 'a'", 3},
      {"the page goes", "DELETE FROM pages WHERE id = 'c'", 0},
  };
  for (const Case& c : cases) {
    exec(c.sql);
    EXPECT_EQ(words(), c.words) << c.name;
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM page_words"), 0);
  EXPECT_EQ(count("SELECT pages + words FROM page_words_total"), 0);
}

// A journal from a build that kept no counts, opened by the command line
// alone (which migrates nothing): every document is read as before.
TEST_F(StatusTest, AJournalWithoutCountsReadsTheDocuments) {
  page("a", "2024-03-01", 1);
  document("a", R"({"type":"doc","content":[{"type":"paragraph","content":[{"type":"text","text":"a b c"}]}]})");
  exec("DROP TRIGGER page_words_update; DROP TRIGGER page_words_delete; DROP TABLE page_words_total; "
       "DROP TABLE page_words;");
  EXPECT_EQ(words(), 3);
}

// Of a longer query of bare words only the first terms are kept, as the
// app's search keeps them; a longer one with other syntax is refused rather
// than cut; a query within the bound reads as written.
TEST_F(StatusTest, LongQueriesAreBounded) {
  std::string words64;
  for (size_t i = 0; i < search::kMaxMatchTerms; ++i) words64 += (i ? " w" : "w") + std::to_string(i);
  page("a", "2024-03-01", 1);
  execute("INSERT INTO pages_fts (page_id, content) VALUES ('a', ?)", words64);
  struct Case {
    const char* name;
    std::string query;
    int64_t found;      // -1: refused
  } cases[] = {
      {"the bound itself", words64, 1},
      {"a word past the bound is ignored", words64 + " absent", 1},
      {"many words past it", words64 + " absent x y z", 1},
      {"a word within the bound must occur", "absent " + words64, 0},
      {"blanks of every kind part words", "w0\tw1\nw2\r" + words64 + " absent", 1},
      {"an operator keeps the query whole", words64 + " OR absent", -1},
      {"a quoted term keeps the query whole", words64 + " \"absent\"", -1},
      {"a column filter keeps the query whole", words64 + " content:absent", -1},
      {"a short query with syntax reads as written", "w0 OR absent", 1},
      {"a short phrase", "\"w0 w1\"", 1},
  };
  for (const Case& c : cases) {
    auto guard = db->lock();
    auto found = export_::search_fts(guard->conn(), c.query);
    if (c.found < 0) {
      ASSERT_FALSE(found.ok()) << c.name;
      EXPECT_EQ(found.error(), "the query holds more than 64 terms") << c.name;
    } else {
      ASSERT_TRUE(found.ok()) << c.name << ": " << found.error();
      EXPECT_EQ(static_cast<int64_t>(found->size()), c.found) << c.name;
    }
  }
}

}  // namespace
