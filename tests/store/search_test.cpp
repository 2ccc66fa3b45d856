#include "store/search.hpp"

#include <gtest/gtest.h>

#include "store/open.hpp"
#include "store/word_count.hpp"
#include "testing/support.hpp"

using testing_support::LogCapture;

namespace {

class MemDb {
 public:
  MemDb() : db_(*db::init_placeholder()), guard_(*db_->lock()) {}
  sql::Connection& conn() { return guard_.conn(); }

  void exec(const std::string& sql) {
    auto st = conn().exec(sql);
    ASSERT_TRUE(st.ok()) << sql << ": " << st.error();
  }

  void add_page(const std::string& id, const std::optional<std::string>& content_json,
                const std::optional<std::string>& what_matters_now = std::nullopt,
                const std::optional<std::string>& what_shifted = std::nullopt,
                const std::optional<std::string>& transcript = std::nullopt) {
    auto n = conn().execute(
        "INSERT INTO pages (id, date, page_number, created_at, updated_at, content_json, what_matters_now, "
        "what_shifted, voice_memo_transcript) VALUES (?, '2024-05-01', ?, 'c', 'u', ?, ?, ?, ?)",
        id, ++pages_, content_json, what_matters_now, what_shifted, transcript);
    ASSERT_TRUE(n.ok()) << n.error();
  }

  // Every row of pages_fts as "id|content|wmn|shifted|transcript", by id.
  std::vector<std::string> fts_rows() {
    auto rows = conn().query_all<std::string>(
        "SELECT page_id, content, what_matters_now, what_shifted, voice_memo_transcript FROM pages_fts "
        "ORDER BY page_id, content",
        [](const sql::Row& r) -> base::Result<std::string> {
          std::string out;
          for (int i = 0; i < 5; ++i) out.append(i ? "|" : "").append(r.as_text(i).value_or("NULL"));
          return out;
        });
    return rows.ok() ? *rows : std::vector<std::string>{"error: " + rows.error()};
  }

  std::optional<std::string> setting(const std::string& key) {
    auto v = conn().query_row(
        "SELECT value FROM settings WHERE key = ?", [](const sql::Row& r) { return r.text(0); }, key);
    if (!v.ok()) return std::nullopt;
    return *v;
  }

  // Swaps the index for a plain table whose insert fails when a transcript
  // is present, to reach the write failures.
  // A plain table that refuses transcripts stands in for the index, with a
  // view in place of the index's row store.
  void break_insert_on_transcript() {
    exec(
        "DROP TABLE IF EXISTS pages_fts;"
        "CREATE TABLE pages_fts (page_id, content, what_matters_now, what_shifted, "
        "voice_memo_transcript CHECK (voice_memo_transcript IS NULL));"
        "CREATE VIEW pages_fts_content AS SELECT rowid AS id, page_id AS c0 FROM pages_fts");
  }

 private:
  db::DbRef db_;
  db::Db::Guard guard_;
  int pages_ = 0;
};

std::optional<std::string> text_of(const char* doc) {
  auto parsed = base::parse_json(doc);
  EXPECT_TRUE(parsed.ok()) << doc;
  return search::extract_search_text(*parsed);
}

}  // namespace

TEST(SearchText, PiecesOfADocument) {
  struct Case {
    const char* doc;
    std::optional<std::string> want;
  } cases[] = {
      {R"({"type":"doc","content":[{"type":"paragraph","content":[{"type":"text","text":"Hello"}]},
           {"type":"paragraph","content":[{"type":"text","text":""}]},
           {"type":"heading","attrs":{"level":2,"blockTitle":"  Plan  "}}]})",
       "Hello\n\nPlan"},
      {R"({"type":"doc","content":[{"type":"attachment","attrs":{"filename":"report.pdf","alt":null}},
           {"type":"localImage","attrs":{"alt":" \t "}}]})",
       "report.pdf"},
      // Own text, then the three attributes in a fixed order, then children.
      {R"({"text":"a","attrs":{"alt":"b","filename":"c","blockTitle":"d"},"content":[{"text":"e"}]})",
       "a\nd\nc\nb\ne"},
      {R"({"type":"text","text":"  kept as is "})", "  kept as is "},
      {R"({"type":"text","text":""})", ""},
      // Unicode white space is trimmed; a zero-width space is not white space.
      {R"({"attrs":{"blockTitle":"\u00a0\u2003Plan\u3000"}})", "Plan"},
      {R"({"attrs":{"blockTitle":"\u200bPlan"}})", "\u200bPlan"},
      {R"([{"text":"a"},[{"text":"b"}],7,"loose"])", "a\nb"},
      {R"({"content":[[{"text":"nested"}]]})", "nested"},
      // Only "content" is walked: not attrs, not marks, not a non-array content.
      {R"({"attrs":{"content":[{"text":"x"}]},"marks":[{"text":"y"}]})", std::nullopt},
      {R"({"content":{"text":"x"}})", std::nullopt},
      {R"({"text":5,"attrs":{"blockTitle":3,"filename":true,"alt":["z"]}})", std::nullopt},
      {R"({"attrs":"blockTitle"})", std::nullopt},
      {R"({"type":"doc"})", std::nullopt},
      {R"({"type":"doc","content":[]})", std::nullopt},
      {"null", std::nullopt},
      {"42", std::nullopt},
      {R"("bare")", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text_of(c.doc), c.want) << c.doc;
    // The stored document's text, read as it streams past, is the same.
    EXPECT_EQ(search::document_search_text(c.doc), c.want.value_or("")) << c.doc;
  }
}

// The streamed reading of a stored document agrees with the tree where the
// order of members matters to it: a key given again (its last value stands,
// whatever kind either value is), members in any order, nodes nested in
// attributes and skipped values; and a text that is not JSON, or nests
// deeper than the tree reader reads, indexes as "".
TEST(SearchText, StreamedReadingAgreesWithTheTree) {
  std::string deep;
  for (int i = 0; i < base::kMaxJsonDepth + 1; ++i) deep += R"({"content":[)";
  deep += R"({"text":"deep"})";
  for (int i = 0; i < base::kMaxJsonDepth + 1; ++i) deep += "]}";
  const std::string cases[] = {
      R"({"text":"first","text":"second"})",
      R"({"text":"first","text":7})",
      R"({"text":7,"text":"second"})",
      R"({"text":{"text":"inner"},"content":[{"text":"kept"}]})",
      R"({"content":[{"text":"a"}],"text":"own","content":[{"text":"b"}]})",
      R"({"content":[{"text":"a"}],"content":"gone"})",
      R"({"content":[{"text":"a"}],"content":{"text":"gone"}})",
      R"({"content":null,"content":[{"text":"back"}]})",
      R"({"attrs":{"alt":"a"},"attrs":{"filename":"f"}})",
      R"({"attrs":{"alt":"a"},"attrs":[{"alt":"x"}]})",
      R"({"attrs":{"alt":"a","alt":" b "},"text":"t"})",
      R"({"attrs":{"alt":"a","alt":{"alt":"x"}}})",
      R"({"attrs":{"alt":{"alt":"x"},"content":[{"text":"y"}],"filename":"f"}})",
      R"({"content":[{"marks":[{"text":"m"}],"attrs":{"blockTitle":"t"},"text":"x"},[[{"text":"z"}]],{}]})",
      R"([[],{},[{"content":[[{"text":"a"},{"text":"b"}],{"text":"c"}]}]])",
      R"({"content":[{"text":"a"}]} trailing)",
      R"({"content":[{"text":"a"})",
      R"({"text":"a\u0000"})",
      std::string("{\"text\":\"a\"}\0{\"text\":\"b\"}", 25),
      "",
      deep,
  };
  for (const std::string& doc : cases) {
    auto tree = base::parse_json(doc);
    const std::string want = tree.ok() ? search::extract_search_text(*tree).value_or("") : "";
    EXPECT_EQ(search::document_search_text(doc), want) << doc.substr(0, 80);
  }
  EXPECT_EQ(search::document_search_text(deep), "");
}

// Counted in the reading of the search text, a document's words are what
// the count alone gives, and its search text what it is read alone: where
// one reader gives up (nesting past its limit, a key given twice) and the
// other reads on, and for texts the count refuses (a byte-order mark, a NUL).
TEST(SearchText, WordsCountedInTheSameReadingAgreeWithTheCountAlone) {
  const auto nested = [](int depth, bool closed) {
    std::string doc = R"({"type":"doc","content":[{"type":"paragraph","content":[{"type":"text","text":"one two"}]},)";
    for (int i = 0; i < depth; ++i) doc += R"({"type":"paragraph","content":[)";
    doc += R"({"type":"text","text":"deep words"})";
    for (int i = 0; i < depth; ++i) doc += "]}";
    return doc + (closed ? "]}" : "]");
  };
  const std::string para = R"({"type":"paragraph","content":[{"type":"text","text":"Q: why not"}]})";
  const std::string cases[] = {
      R"({"type":"doc","content":[{"type":"paragraph","content":[{"type":"text","text":"a b"}]},)"
      R"({"type":"dayMarker","content":[{"type":"text","text":"not counted"}]},)"
      R"({"type":"paragraph","content":[{"type":"text","text":"c"},{"type":"hardBreak"},{"type":"text","text":"d"}]}]})",
      R"({"type":"doc","content":[{"type":"qaBlock","content":[)" + para + "," + para + "," + para + "]}]}",
      R"([{"type":"paragraph","content":[{"type":"text","text":"a list at the root"}]},7])",
      R"({"type":"paragraph","content":[{"type":"text","text":"a bare node"}]})",
      R"({"type":"doc","content":[{"type":"text","text":"first"},{"type":"text","text":"x","text":"twice"}]})",
      R"({"type":"doc","content":[{"type":"text","text":"a"}],"content":[{"type":"text","text":"b c"}]})",
      nested(base::kMaxJsonDepth + 5, true),           // too deep for the search text only
      nested(search::kDocumentParseDepth + 5, true),  // too deep for both
      nested(base::kMaxJsonDepth + 5, false),          // not JSON past the search text's limit
      "\xEF\xBB\xBF" R"({"type":"doc","content":[{"type":"text","text":"marked"}]})",
      std::string(R"({"type":"doc","content":[{"type":"text","text":"a"}]})") + std::string(1, '\0'),
      R"({"type":"doc","content":[{"type":"text","text":"cut)",
      "7",
      "",
  };
  for (const std::string& doc : cases) {
    int64_t words = -1;
    EXPECT_EQ(search::document_search_text(doc, &words), search::document_search_text(doc)) << doc.substr(0, 80);
    EXPECT_EQ(words, search::document_word_count(doc)) << doc.substr(0, 80);
  }
  int64_t words = -1;
  search::document_search_text(nested(base::kMaxJsonDepth + 5, true), &words);
  EXPECT_EQ(words, 4);
}

TEST(SearchText, CollectAppendsToWhatIsThere) {
  std::vector<std::string> pieces{"before"};
  search::collect(*base::parse_json(R"({"text":"x"})"), pieces);
  EXPECT_EQ(pieces, (std::vector<std::string>{"before", "x"}));
}

TEST(FtsMatchQuery, Terms) {
  struct Case {
    const char* query;
    std::optional<std::string> want;
  } cases[] = {
      {"hello", R"("hello"*)"},
      {"hello, wor", R"("hello" AND "wor"*)"},
      {"e-mail", R"("e" AND "mail"*)"},
      {"Hello World", R"("Hello" AND "World"*)"},
      {"AND", R"("AND"*)"},
      {"a OR b NOT c", R"("a" AND "OR" AND "b" AND "NOT" AND "c"*)"},
      {"say \"hi\" don't *star*", R"("say" AND "hi" AND "don" AND "t" AND "star"*)"},
      {"café naïve", R"("café" AND "naïve"*)"},
      {"Привет, мир", R"("Привет" AND "мир"*)"},
      {"日本語", R"("日本語"*)"},
      {"2024-05-01", R"("2024" AND "05" AND "01"*)"},
      {"x² Ⅻ", R"("x²" AND "Ⅻ"*)"},
      {"a\u00a0b\u3000c", R"("a" AND "b" AND "c"*)"},
      {"a😀b", R"("a" AND "b"*)"},
      {"ab\xff\xfe" "cd", R"("ab" AND "cd"*)"},
      {"  padded\t", R"("padded"*)"},
      {"", std::nullopt},
      {"   \t\n", std::nullopt},
      {"!?-*\"'()^:", std::nullopt},
      {"\xff", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(search::fts_match_query(c.query), c.want) << c.query;

  // A pasted book keeps its first terms only; the last kept one is the prefix.
  std::string book, want;
  for (size_t i = 0; i < 80000; ++i) {
    const std::string word = std::string("w").append(std::to_string(i));
    book += word + " ";
    if (i < search::kMaxMatchTerms) want += (i ? " AND \"" : "\"") + word + "\"";
  }
  EXPECT_EQ(search::fts_match_query(book), want + "*");
}

TEST(Reindex, PageRowFromItsColumns) {
  MemDb db;
  db.add_page("p1", R"({"type":"doc","content":[{"type":"text","text":"body"}]})", "focus", "shift", "said");
  db.add_page("p2", std::nullopt, "only focus");
  db.add_page("p3", "{not json", std::nullopt, "s", "t");
  db.add_page("p4", R"({"type":"doc","content":[]})");
  db.add_page("p5", std::nullopt, "", "");
  for (const char* id : {"p1", "p2", "p3", "p4", "p5"}) search::reindex_page(db.conn(), id);
  search::reindex_page(db.conn(), "p1");  // a second rewrite still leaves one row
  // A page with nothing to find (p4, p5) has no row.
  EXPECT_EQ(db.fts_rows(), (std::vector<std::string>{"p1|body|focus|shift|said", "p2||only focus|NULL|NULL",
                                                     "p3||NULL|s|t"}));
}

// The row goes when the page's last text does, however many rows it had.
TEST(Reindex, PageThatLosesItsTextLosesItsRow) {
  MemDb db;
  db.add_page("p1", R"({"type":"doc","content":[{"type":"text","text":"body"}]})", "focus");
  search::reindex_page(db.conn(), "p1");
  db.exec("INSERT INTO pages_fts (page_id, content) VALUES ('p1', 'duplicate')");
  db.exec("UPDATE pages SET content_json = NULL, what_matters_now = '' WHERE id = 'p1'");
  search::reindex_page(db.conn(), "p1");
  EXPECT_TRUE(db.fts_rows().empty()) << ::testing::PrintToString(db.fts_rows());

  db.exec("INSERT INTO pages_fts (page_id, content) VALUES ('p1', '')");
  ASSERT_TRUE(search::reindex_all(db.conn()).ok());
  EXPECT_TRUE(db.fts_rows().empty()) << ::testing::PrintToString(db.fts_rows());
}

// Pages reindexed in one transaction, new to the index or holding their
// one row, leave their rows pending until the commit writes them as one
// segment: a statement savepoint between two of them, or a row written
// before one written earlier, would have the index write a segment per
// page (and merge them over and over).
TEST(Reindex, PagesOfOneTransactionAreWrittenOnceAtItsCommit) {
  MemDb db;
  db.add_page("held", R"({"text":"kept"})");
  search::reindex_page(db.conn(), "held");
  for (const char* id : {"p1", "p2", "p3", "p4"}) db.add_page(id, std::string(R"({"text":"body of )") + id + "\"}");
  const auto segments = [&] {
    auto n = db.conn().query_row("SELECT COUNT(*) FROM pages_fts_data WHERE id > 10",
                                 [](const sql::Row& r) { return r.i64(0); });
    return n.ok() ? *n : -1;
  };
  const int64_t before = segments();
  db.exec("BEGIN");
  db.exec("UPDATE pages SET content_json = '{\"text\":\"kept again\"}' WHERE id = 'held'");
  // The page holding a row is written first, though named after a new one.
  search::reindex_pages(db.conn(), {"p1", "held", "p2", "p3", "p4"});
  db.exec("COMMIT");
  EXPECT_EQ(segments(), before + 1);
  EXPECT_EQ(db.fts_rows(), (std::vector<std::string>{"held|kept again|NULL|NULL|NULL", "p1|body of p1|NULL|NULL|NULL",
                                                     "p2|body of p2|NULL|NULL|NULL", "p3|body of p3|NULL|NULL|NULL",
                                                     "p4|body of p4|NULL|NULL|NULL"}));
}

TEST(Reindex, MissingPageLeavesTheIndexAlone) {
  MemDb db;
  db.exec("INSERT INTO pages_fts (page_id, content) VALUES ('ghost', 'old')");
  LogCapture logs;
  search::reindex_page(db.conn(), "ghost");
  search::reindex_page(db.conn(), "never");
  EXPECT_EQ(db.fts_rows(), (std::vector<std::string>{"ghost|old|NULL|NULL|NULL"}));
  EXPECT_TRUE(logs.lines().empty());
}

TEST(Reindex, PageWriteFailuresAreLogged) {
  MemDb db;
  db.add_page("p1", std::nullopt, std::nullopt, std::nullopt, "spoken");
  db.exec("DROP TABLE pages_fts");
  {
    LogCapture logs;
    search::reindex_page(db.conn(), "p1");
    EXPECT_EQ(logs.lines(), (std::vector<std::string>{
                                "quorvel_lib::search|warning|fts: could not clear the row for page p1: "
                                "no such table: pages_fts"}));
  }
  db.break_insert_on_transcript();
  LogCapture logs;
  search::reindex_page(db.conn(), "p1");
  EXPECT_EQ(logs.lines(), (std::vector<std::string>{
                              "quorvel_lib::search|warning|fts: could not reindex page p1: "
                              "CHECK constraint failed: voice_memo_transcript IS NULL"}));
}

TEST(Reindex, AllRewritesEveryPageAndKeepsStrayRows) {
  MemDb db;
  db.add_page("p1", R"({"text":"one"})");
  db.add_page("p2", R"({"text":"two"})", "f");
  db.exec(
      "INSERT INTO pages_fts (page_id, content) VALUES ('p1', 'stale'), ('p1', 'duplicate'), ('orphan', 'x')");
  auto n = search::reindex_all(db.conn());
  ASSERT_TRUE(n.ok()) << n.error();
  EXPECT_EQ(*n, 2);
  EXPECT_EQ(db.fts_rows(),
            (std::vector<std::string>{"orphan|x|NULL|NULL|NULL", "p1|one|NULL|NULL|NULL", "p2|two|f|NULL|NULL"}));
  EXPECT_FALSE(db.conn().in_transaction());

  MemDb empty;
  EXPECT_EQ(*search::reindex_all(empty.conn()), 0);
}

TEST(Reindex, AllStopsAtTheFirstFailureAndKeepsEarlierRows) {
  MemDb db;
  db.add_page("p1", R"({"text":"one"})");
  db.add_page("p2", R"({"text":"two"})", std::nullopt, std::nullopt, "spoken");
  db.add_page("p3", R"({"text":"three"})");
  db.break_insert_on_transcript();
  auto n = search::reindex_all(db.conn());
  ASSERT_FALSE(n.ok());
  EXPECT_EQ(n.error(), "CHECK constraint failed: voice_memo_transcript IS NULL");
  EXPECT_EQ(db.fts_rows(), (std::vector<std::string>{"p1|one|NULL|NULL|NULL"}));
  EXPECT_FALSE(db.conn().in_transaction());

  // Inside a caller's transaction the rebuild nests and leaves it open.
  db.exec("BEGIN");
  EXPECT_FALSE(search::reindex_all(db.conn()).ok());
  EXPECT_TRUE(db.conn().in_transaction());
  db.exec("ROLLBACK");
}

TEST(Reindex, OnceRunsOnlyWithoutTheMarker) {
  MemDb db;
  db.add_page("p1", R"({"text":"one"})");
  db.add_page("p2", std::nullopt);
  auto first = search::reindex_once(db.conn());
  ASSERT_TRUE(first.ok()) << first.error();
  EXPECT_EQ(*first, std::optional<int64_t>(2));
  EXPECT_EQ(db.setting(search::kReindexMarkerKey), "done");
  EXPECT_EQ(db.fts_rows(), std::vector<std::string>{"p1|one|NULL|NULL|NULL"});  // p2 holds nothing to find

  db.exec("DELETE FROM pages_fts");
  auto second = search::reindex_once(db.conn());
  ASSERT_TRUE(second.ok()) << second.error();
  EXPECT_EQ(*second, std::nullopt);
  EXPECT_TRUE(db.fts_rows().empty());
}

TEST(Reindex, OnceWithAMarkerFromBeforeRewritesNothing) {
  MemDb db;
  db.add_page("p1", R"({"text":"one"})");
  db.exec("INSERT INTO settings (key, value) VALUES ('fts_reindex_v2_block_titles', 'anything')");
  EXPECT_EQ(*search::reindex_once(db.conn()), std::nullopt);
  EXPECT_TRUE(db.fts_rows().empty());
}

TEST(Reindex, OnceFailureWritesNoMarker) {
  MemDb db;
  db.add_page("p1", std::nullopt, std::nullopt, std::nullopt, "spoken");
  db.break_insert_on_transcript();
  auto r = search::reindex_once(db.conn());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "CHECK constraint failed: voice_memo_transcript IS NULL");
  EXPECT_EQ(db.setting(search::kReindexMarkerKey), std::nullopt);
}

TEST(Reindex, MatchQueriesFindPages) {
  MemDb db;
  db.add_page("hello", R"({"type":"doc","content":[{"type":"paragraph","content":[
      {"type":"text","text":"Hello world, this and that."}]}]})");
  db.add_page("cafe", R"({"type":"doc","content":[{"type":"paragraph","content":[
      {"type":"text","text":"Un Café à Paris; send an e-mail"}]}]})");
  db.add_page("russian", R"({"type":"doc","content":[{"type":"text","text":"Привет из Москвы"}]})");
  db.add_page("titled", R"({"type":"doc","content":[{"type":"list","attrs":{"blockTitle":" Groceries "},
      "content":[]}]})", "Worship the morning");
  db.add_page("shifted", std::nullopt, std::nullopt, "everything shifted", "transcribed memo");
  ASSERT_EQ(*search::reindex_all(db.conn()), 5);

  struct Case {
    const char* query;
    std::vector<std::string> want;
  } cases[] = {
      {"wor", {"hello", "titled"}},          // prefix over all columns
      {"hello wor", {"hello"}},              // AND
      {"hel world", {}},                     // earlier terms are whole tokens
      {"WORLD", {"hello"}},                  // case folded
      {"cafe", {"cafe"}},                    // diacritics removed by the tokenizer
      {"CAFÉ pa", {"cafe"}},
      {"e-mail", {"cafe"}},
      {"and", {"hello"}},
      {"AND", {"hello"}},                    // a term, not the operator
      {"привет", {"russian"}},
      {"groceries", {"titled"}},
      {"memo", {"shifted"}},
      {"shift", {"shifted"}},
      {"nothing here", {}},
  };
  for (const auto& c : cases) {
    auto expr = search::fts_match_query(c.query);
    ASSERT_TRUE(expr) << c.query;
    auto ids = db.conn().query_all<std::string>(
        "SELECT page_id FROM pages_fts WHERE pages_fts MATCH ? ORDER BY page_id",
        [](const sql::Row& r) { return r.text(0); }, *expr);
    ASSERT_TRUE(ids.ok()) << c.query << ": " << ids.error();
    EXPECT_EQ(*ids, c.want) << c.query << " as " << *expr;
  }
}

namespace {

// Segments of the index: each has its first leaf page in pages_fts_idx.
int64_t segments(MemDb& db) {
  auto n = db.conn().query_row("SELECT COUNT(DISTINCT segid) FROM pages_fts_idx",
                               [](const sql::Row& r) { return r.i64(0); });
  return n.ok() ? *n : -1;
}

std::vector<std::string> merge_settings(MemDb& db) {
  auto rows = db.conn().query_all<std::string>(
      "SELECT k || '=' || v FROM pages_fts_config WHERE k IN ('automerge', 'crisismerge') ORDER BY k",
      [](const sql::Row& r) { return r.text(0); });
  return rows.ok() ? *rows : std::vector<std::string>{"error: " + rows.error()};
}

// A page of its own, its row written out as a segment of its own.
void page_in_own_segment(MemDb& db, const std::string& id) {
  db.add_page(id, R"({"text":"words of )" + id + "\"}");
  search::reindex_page(db.conn(), id);
  db.exec("SAVEPOINT out; RELEASE out");
}

}  // namespace

// Held back, the index writes each flush out as a segment of its own and
// merges none; the settings are as they were once the transaction ends,
// committed or rolled back, and in force again on the connection; the
// merge steps then merge what was held back, and every page is still found.
TEST(IndexMerges, HeldBackForOneTransactionAndPutBackAsTheyWere) {
  struct Case {
    const char* name;
    const char* stored;  // settings stored before, as FTS5 commands
    bool commit;
    int64_t crisismerge;  // in force
  } cases[] = {
      {"defaults, committed", "", true, 16},
      {"defaults, rolled back", "", false, 16},
      {"stored settings, committed",
       "INSERT INTO pages_fts (pages_fts, rank) VALUES ('automerge', 5);"
       "INSERT INTO pages_fts (pages_fts, rank) VALUES ('crisismerge', 20);",
       true, 20},
      {"stored settings, rolled back", "INSERT INTO pages_fts (pages_fts, rank) VALUES ('crisismerge', 12);", false,
       12},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MemDb db;
    db.exec(c.stored);
    const auto settings = merge_settings(db);
    for (const char* id : {"a1", "a2", "a3"}) page_in_own_segment(db, id);
    const int64_t before = segments(db);
    ASSERT_GE(before, 1);
    ASSERT_LT(before, 4);

    db.exec("BEGIN");
    auto held = search::hold_merges(db.conn());
    ASSERT_TRUE(held.ok()) << held.error();
    for (const char* id : {"b1", "b2", "b3", "b4", "b5", "b6"}) page_in_own_segment(db, id);
    // Past what automerge and FTS5's default crisismerge would have left.
    EXPECT_EQ(segments(db), before + 6);
    ASSERT_TRUE(search::release_merges(db.conn(), *held).ok());
    EXPECT_EQ(segments(db), before + 6);
    db.exec(c.commit ? "COMMIT" : "ROLLBACK");
    EXPECT_EQ(merge_settings(db), settings);
    const int64_t after = segments(db);
    EXPECT_EQ(after, c.commit ? before + 6 : before);

    // Merging is in force again on the connection: small writes pile up
    // only until crisismerge merges them.
    const int64_t crisis = c.crisismerge;
    for (int64_t i = segments(db); i <= crisis; ++i) page_in_own_segment(db, "c" + std::to_string(i));
    EXPECT_LT(segments(db), crisis);
    for (;;) {
      auto more = search::merge_step(db.conn(), 50);
      ASSERT_TRUE(more.ok()) << more.error();
      if (!*more) break;
    }
    EXPECT_LT(segments(db), 5);
    EXPECT_EQ(merge_settings(db), settings);
    auto found = db.conn().query_row(
        "SELECT (SELECT COUNT(*) FROM pages_fts WHERE pages_fts MATCH 'words'), (SELECT COUNT(*) FROM pages)",
        [](const sql::Row& r) -> base::Result<std::pair<int64_t, int64_t>> {
          QV_ASSIGN(int64_t f, r.i64(0));
          QV_ASSIGN(int64_t n, r.i64(1));
          return std::make_pair(f, n);
        });
    ASSERT_TRUE(found.ok()) << found.error();
    EXPECT_EQ(found->first, found->second);
  }
}
