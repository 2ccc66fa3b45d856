// The command-line status figures: the word count covers the older lines
// and every page's document, counted as the page's editor counts them.
#include "export/cli_reports.hpp"
#include "export/export_fixture.hpp"
#include "store/search.hpp"

namespace {

using namespace export_testing;

class StatusTest : public JournalTest {
 protected:
  void document(const std::string& id, const std::optional<std::string>& json) {
    execute("UPDATE pages SET content_json = ? WHERE id = ?", json, id);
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
