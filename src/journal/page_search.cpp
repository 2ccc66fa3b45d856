#include "journal/page_search.hpp"

#include "command/json_text.hpp"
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
  // Journals written after lines went out of use hold none: their pages
  // answer no preview and a count of 0 without two lookups each.
  QV_ASSIGN(bool any_lines,
            conn.query_row("SELECT EXISTS (SELECT 1 FROM lines)", [](const sql::Row& r) { return r.flag(0); }));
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

    if (!any_lines) {
      s.line_count = 0;
      out.push_back(std::move(s));
      continue;
    }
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

void put_page_summaries(std::string& out, const std::vector<models::PageSummary>& pages) {
  using namespace app::json_text;
  size_t size = 2;
  for (const auto& s : pages) {
    size += 400 + s.id.size() + s.date.size() + s.created_at.size();
    for (const auto& l : s.preview_lines) size += l.size() + 3;
    for (const auto* t : {&s.what_matters_now, &s.what_shifted, &s.parent_id, &s.lineage_id, &s.content_json,
                          &s.updated_at})
      if (*t) size += (*t)->size();
  }
  // Escapes make the text somewhat longer than its parts.
  out.reserve(out.size() + size + size / 8);
  put_list(out, pages, [](std::string& o, const models::PageSummary& s) {
    o += "{\"id\":";
    put_string(o, s.id);
    o += ",\"date\":";
    put_string(o, s.date);
    o += ",\"page_number\":";
    put_int(o, s.page_number);
    o += ",\"preview_lines\":";
    put_strings(o, s.preview_lines);
    o += ",\"what_matters_now\":";
    put_opt_string(o, s.what_matters_now);
    o += ",\"what_shifted\":";
    put_opt_string(o, s.what_shifted);
    o += ",\"what_shifted_complete\":";
    put_bool(o, s.what_shifted_complete);
    o += ",\"is_open\":";
    put_bool(o, s.is_open);
    o += ",\"parent_id\":";
    put_opt_string(o, s.parent_id);
    o += ",\"lineage_id\":";
    put_opt_string(o, s.lineage_id);
    o += ",\"line_count\":";
    put_int(o, s.line_count);
    o += ",\"created_at\":";
    put_string(o, s.created_at);
    o += ",\"content_json\":";
    put_opt_string(o, s.content_json);
    o += ",\"pin_count\":";
    put_int(o, s.pin_count);
    o += ",\"backlink_count\":";
    put_int(o, s.backlink_count);
    o += ",\"updated_at\":";
    put_opt_string(o, s.updated_at);
    o += '}';
  });
}

}  // namespace commands
