#include "export/cli_reports.hpp"

#include "export/document_text.hpp"
#include "store/search.hpp"

namespace export_ {
namespace {

base::Result<int64_t> first_i64(sql::Connection& conn, std::string_view sql) {
  return conn.query_row(sql, [](const sql::Row& r) { return r.i64(0); });
}

// The words of every page's document, counted as the page counts them: the
// count the index keeps for the page, or for a page without one (a journal
// not opened by the desktop program since counts were kept, a page not
// written since) its document's. The schema keeps the number and the sum of
// the counts in one row and removes the count of a page that goes, so when
// there are as many counts as pages that row is the answer.
base::Result<int64_t> document_words(sql::Connection& conn, int64_t pages) {
  QV_ASSIGN(int64_t kept, first_i64(conn, "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND "
                                          "name = 'page_words_total'"));
  const char* uncounted = "SELECT content_json FROM pages WHERE content_json IS NOT NULL";
  int64_t words = 0;
  if (kept) {
    QV_ASSIGN(sql::Statement total, conn.prepare("SELECT pages, words FROM page_words_total WHERE id = 1"));
    QV_ASSIGN(bool has, total.step());
    if (has) {
      QV_ASSIGN(int64_t counted, total.row().i64(0));
      QV_ASSIGN(int64_t sum, total.row().i64(1));
      if (counted == pages) return sum;
    }
    // Some pages have no count: the counts there are, then the documents of
    // the others, their ids from the primary key's index.
    QV_ASSIGN(words, first_i64(conn, "SELECT COALESCE(SUM(words), 0) FROM page_words"));
    uncounted = "SELECT content_json FROM pages WHERE rowid IN (SELECT rowid FROM pages "
                "WHERE id NOT IN (SELECT page_id FROM page_words)) AND content_json IS NOT NULL";
  }
  QV_ASSIGN(sql::Statement st, conn.prepare(uncounted));
  while (true) {
    QV_ASSIGN(bool has, st.step());
    if (!has) break;
    QV_ASSIGN(std::optional<std::string> text, st.row().opt_text(0));
    if (text) words += markdown::stored_doc_word_count(*text);
  }
  return words;
}

// The full-text engine builds a run of terms into one node, copying the
// node at each term: its parse takes time in the square of the run's length
// (60,000 words, 15 s). The app's search keeps the first kMaxMatchTerms
// terms of what is typed, and so does this one.
bool bareword_byte(unsigned char c) {
  return c >= 0x80 || (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' ||
         c == 0x1A;
}
bool space_byte(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The query as the engine is to read it: unchanged up to kMaxMatchTerms
// terms; a longer one of bare words only (each must occur) cut after its
// last kept word; a longer one with any other syntax refused, as a cut could
// change its meaning.
base::Result<std::string_view> bounded_query(std::string_view query) {
  size_t terms = 0, kept_end = 0;
  bool bare_only = true;
  for (size_t at = 0; at < query.size();) {
    const unsigned char c = static_cast<unsigned char>(query[at]);
    if (space_byte(query[at])) {
      ++at;
    } else if (bareword_byte(c)) {
      const size_t begin = at;
      while (at < query.size() && bareword_byte(static_cast<unsigned char>(query[at]))) ++at;
      const std::string_view word = query.substr(begin, at - begin);
      if (word == "AND" || word == "OR" || word == "NOT") {
        bare_only = false;
        continue;
      }
      if (++terms == search::kMaxMatchTerms) kept_end = at;
    } else if (c == '"') {
      bare_only = false;
      ++terms;
      // A doubled quote stands for one inside the string.
      for (++at; at < query.size(); ++at) {
        if (query[at] != '"') continue;
        if (at + 1 < query.size() && query[at + 1] == '"') {
          ++at;
          continue;
        }
        ++at;
        break;
      }
    } else {
      bare_only = false;
      ++at;
    }
  }
  if (terms <= search::kMaxMatchTerms) return query;
  if (bare_only) return query.substr(0, kept_end);
  return base::Err{"the query holds more than " + std::to_string(search::kMaxMatchTerms) + " terms"};
}

}  // namespace

base::Result<StatusFigures> get_status(sql::Connection& conn) {
  StatusFigures s;
  QV_ASSIGN(s.page_count, conn.query_row("SELECT COUNT(*) FROM pages", [](const sql::Row& r) { return r.i64(0); }));
  QV_ASSIGN(s.word_count,
            conn.query_row("SELECT COALESCE(SUM(LENGTH(text) - LENGTH(REPLACE(text, ' ', '')) + 1), 0) "
                           "FROM lines WHERE TRIM(text) <> ''",
                           [](const sql::Row& r) { return r.i64(0); }));
  QV_ASSIGN(int64_t document, document_words(conn, s.page_count));
  s.word_count += document;
  auto last = conn.query_row("SELECT date FROM pages ORDER BY date DESC LIMIT 1",
                             [](const sql::Row& r) { return r.text(0); });
  if (last.ok()) s.last_written = std::move(last).value();
  return s;
}

base::Status check_query(const std::string& query) {
  QV_ASSIGN(std::string_view bounded, bounded_query(query));
  // The engine reads the query when a match starts, whatever the table
  // holds: an empty one of the same columns answers its refusals.
  QV_ASSIGN(sql::Connection conn, sql::Connection::open(":memory:"));
  QV_TRY(conn.exec("CREATE VIRTUAL TABLE pages_fts USING fts5(page_id UNINDEXED, content, what_matters_now, "
                   "what_shifted, voice_memo_transcript);"));
  QV_TRY(conn.query_row("SELECT COUNT(*) FROM pages_fts WHERE pages_fts MATCH ?",
                        [](const sql::Row& r) { return r.i64(0); }, bounded));
  return {};
}

base::Result<std::vector<SearchResult>> search_fts(sql::Connection& conn, const std::string& query) {
  QV_ASSIGN(std::string_view bounded, bounded_query(query));
  return conn.query_all<SearchResult>(
      "SELECT p.id, p.date, p.page_number, snippet(pages_fts, 1, '>>>', '<<<', '...', 32) "
      "FROM pages_fts JOIN pages p ON p.id = pages_fts.page_id "
      "WHERE pages_fts MATCH ?1 ORDER BY rank LIMIT ?2",
      [](const sql::Row& r) -> base::Result<SearchResult> {
        SearchResult out;
        QV_ASSIGN(out.id, r.text(0));
        QV_ASSIGN(out.date, r.text(1));
        QV_ASSIGN(out.page_number, r.i64(2));
        auto snippet = r.opt_text(3);
        if (!snippet.ok()) return snippet.take_error();
        out.snippet = snippet->value_or("");
        return out;
      },
      bounded, kSearchLimit);
}

}  // namespace export_
