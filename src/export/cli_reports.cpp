#include "export/cli_reports.hpp"

#include "export/document_text.hpp"

namespace export_ {
namespace {

// The words of every page's document, counted as the page counts them.
base::Result<int64_t> document_words(sql::Connection& conn) {
  QV_ASSIGN(sql::Statement st, conn.prepare("SELECT content_json FROM pages WHERE content_json IS NOT NULL"));
  int64_t words = 0;
  while (true) {
    QV_ASSIGN(bool has, st.step());
    if (!has) break;
    QV_ASSIGN(std::optional<std::string> text, st.row().opt_text(0));
    if (text) words += markdown::stored_doc_word_count(*text);
  }
  return words;
}

}  // namespace

base::Result<StatusFigures> get_status(sql::Connection& conn) {
  StatusFigures s;
  QV_ASSIGN(s.page_count, conn.query_row("SELECT COUNT(*) FROM pages", [](const sql::Row& r) { return r.i64(0); }));
  QV_ASSIGN(s.word_count,
            conn.query_row("SELECT COALESCE(SUM(LENGTH(text) - LENGTH(REPLACE(text, ' ', '')) + 1), 0) "
                           "FROM lines WHERE TRIM(text) <> ''",
                           [](const sql::Row& r) { return r.i64(0); }));
  QV_ASSIGN(int64_t document, document_words(conn));
  s.word_count += document;
  auto last = conn.query_row("SELECT date FROM pages ORDER BY date DESC LIMIT 1",
                             [](const sql::Row& r) { return r.text(0); });
  if (last.ok()) s.last_written = std::move(last).value();
  return s;
}

base::Result<std::vector<SearchResult>> search_fts(sql::Connection& conn, const std::string& query) {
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
      query, kSearchLimit);
}

}  // namespace export_
