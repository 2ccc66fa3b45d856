#include "journal/page_search.hpp"

#include "store/search.hpp"

namespace commands {
namespace {

models::PageSummary summary_of(models::Page page, std::vector<std::string> preview, int64_t line_count) {
  models::PageSummary s;
  s.id = std::move(page.id);
  s.date = std::move(page.date);
  s.page_number = page.page_number;
  s.preview_lines = std::move(preview);
  s.what_matters_now = std::move(page.what_matters_now);
  s.what_shifted = std::move(page.what_shifted);
  s.what_shifted_complete = page.what_shifted_complete;
  s.is_open = page.is_open;
  s.parent_id = std::move(page.parent_id);
  s.lineage_id = std::move(page.lineage_id);
  s.line_count = line_count;
  s.created_at = std::move(page.created_at);
  s.content_json = std::move(page.content_json);
  s.updated_at = std::move(page.updated_at);
  return s;
}

}  // namespace

base::Result<std::vector<std::string>> search_page_ids(sql::Connection& conn, const std::string& match_expression) {
  return conn.query_all<std::string>(
      "SELECT id FROM pages WHERE id IN (SELECT page_id FROM pages_fts WHERE pages_fts MATCH ?) "
      "ORDER BY date DESC, page_number DESC",
      [](const sql::Row& r) { return r.text(0); }, match_expression);
}

base::Result<std::vector<models::PageSummary>> search_pages(db::Db& db, const std::string& query) {
  QV_ASSIGN(auto guard, db.lock());
  sql::Connection& conn = guard.conn();
  std::vector<models::PageSummary> out;
  const std::optional<std::string> expression = search::fts_match_query(query);
  if (!expression) return out;
  // The rows of search_page_ids in its order, read by the same query: under
  // the one lock no page can go missing between the two.
  QV_ASSIGN(sql::Statement page_st,
            conn.prepare("SELECT * FROM pages WHERE id IN (SELECT page_id FROM pages_fts WHERE pages_fts MATCH ?) "
                         "ORDER BY date DESC, page_number DESC"));
  QV_TRY(page_st.bind(1, *expression));
  QV_ASSIGN(sql::Statement preview_st,
            conn.prepare("SELECT text FROM lines WHERE page_id = ? ORDER BY position ASC LIMIT 3"));
  QV_ASSIGN(sql::Statement count_st, conn.prepare("SELECT COUNT(*) FROM lines WHERE page_id = ?"));
  while (true) {
    QV_ASSIGN(bool found, page_st.step());
    if (!found) break;
    QV_ASSIGN(models::Page page, models::Page::from_row(page_st.row()));

    std::vector<std::string> preview;
    QV_TRY(preview_st.reset());
    QV_TRY(preview_st.bind(1, page.id));
    while (true) {
      QV_ASSIGN(bool has, preview_st.step());
      if (!has) break;
      QV_ASSIGN(std::string text, preview_st.row().text(0));
      preview.push_back(std::move(text));
    }

    QV_TRY(count_st.reset());
    QV_TRY(count_st.bind(1, page.id));
    QV_ASSIGN(bool counted, count_st.step());
    int64_t line_count = 0;
    if (counted) {
      QV_ASSIGN(line_count, count_st.row().i64(0));
    }
    out.push_back(summary_of(std::move(page), std::move(preview), line_count));
  }
  return out;
}

}  // namespace commands
