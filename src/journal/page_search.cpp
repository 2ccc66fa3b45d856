#include "journal/page_search.hpp"

#include "store/search.hpp"

namespace commands {
namespace {

// The page ids of the index rows matching ?1, read from the index's row
// store by rowid (see search::kDeletePageRows): asking pages_fts for page_id
// would load each matching row's whole text.
constexpr const char* kMatchingIds =
    "SELECT c0 FROM pages_fts_content WHERE id IN (SELECT rowid FROM pages_fts WHERE pages_fts MATCH ?1)";

const std::string kIdsQuery = std::string("SELECT id FROM pages WHERE id IN (") + kMatchingIds +
                              ") ORDER BY date DESC, page_number DESC";
// Row ids in answer order, read from the two covering indexes (id -> rowid,
// then date order) without touching a row: sorting whole rows would carry
// every document through the sorter.
const std::string kRowidsQuery = std::string(
                                     "SELECT rowid FROM pages INDEXED BY idx_pages_date WHERE rowid IN "
                                     "(SELECT rowid FROM pages WHERE id IN (") +
                                 kMatchingIds + ")) ORDER BY date DESC, page_number DESC";

// The summary's columns of one page, by index below.
constexpr const char* kPageQuery =
    "SELECT id, date, page_number, what_matters_now, what_shifted, what_shifted_complete, is_open, parent_id, "
    "lineage_id, created_at, content_json, updated_at FROM pages WHERE rowid = ?";

base::Result<models::PageSummary> summary_of(const sql::Row& r) {
  models::PageSummary s;
  QV_ASSIGN(s.id, r.text(0));
  QV_ASSIGN(s.date, r.text(1));
  QV_ASSIGN(s.page_number, r.i64(2));
  QV_ASSIGN(s.what_matters_now, r.opt_text(3));
  QV_ASSIGN(s.what_shifted, r.opt_text(4));
  QV_ASSIGN(s.what_shifted_complete, r.flag(5));
  QV_ASSIGN(s.is_open, r.flag(6));
  QV_ASSIGN(s.parent_id, r.opt_text(7));
  QV_ASSIGN(s.lineage_id, r.opt_text(8));
  QV_ASSIGN(s.created_at, r.text(9));
  QV_ASSIGN(s.content_json, r.opt_text(10));
  QV_ASSIGN(std::string updated_at, r.text(11));
  s.updated_at = std::move(updated_at);
  return s;
}

}  // namespace

base::Result<std::vector<std::string>> search_page_ids(sql::Connection& conn, const std::string& match_expression) {
  return conn.query_all<std::string>(
      kIdsQuery, [](const sql::Row& r) { return r.text(0); }, match_expression);
}

base::Result<std::vector<models::PageSummary>> search_pages(db::Db& db, const std::string& query) {
  QV_ASSIGN(auto guard, db.lock());
  sql::Connection& conn = guard.conn();
  std::vector<models::PageSummary> out;
  const std::optional<std::string> expression = search::fts_match_query(query);
  if (!expression) return out;
  QV_ASSIGN(std::vector<int64_t> rowids,
            conn.query_all<int64_t>(
                kRowidsQuery, [](const sql::Row& r) { return r.i64(0); }, *expression));
  QV_ASSIGN(sql::Statement page_st, conn.prepare(kPageQuery));
  QV_ASSIGN(sql::Statement preview_st,
            conn.prepare("SELECT text FROM lines WHERE page_id = ? ORDER BY position ASC LIMIT 3"));
  QV_ASSIGN(sql::Statement count_st, conn.prepare("SELECT COUNT(*) FROM lines WHERE page_id = ?"));
  out.reserve(rowids.size());
  for (int64_t rowid : rowids) {
    QV_TRY(page_st.reset());
    QV_TRY(page_st.bind(1, rowid));
    QV_ASSIGN(bool found, page_st.step());
    if (!found) continue;
    QV_ASSIGN(models::PageSummary s, summary_of(page_st.row()));

    QV_TRY(preview_st.reset());
    QV_TRY(preview_st.bind(1, s.id));
    while (true) {
      QV_ASSIGN(bool has, preview_st.step());
      if (!has) break;
      QV_ASSIGN(std::string text, preview_st.row().text(0));
      s.preview_lines.push_back(std::move(text));
    }

    QV_TRY(count_st.reset());
    QV_TRY(count_st.bind(1, s.id));
    QV_ASSIGN(bool counted, count_st.step());
    if (counted) {
      QV_ASSIGN(s.line_count, count_st.row().i64(0));
    }
    out.push_back(std::move(s));
  }
  return out;
}

}  // namespace commands
