#include "journal/page_search.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>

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

// The summary's columns (by index below) of the page of each matching index
// row, then the page's rowid, in the index's order: one statement instead of
// a lookup and a sort of rowids per call, and each page read where the
// index finds it. A page with two index rows comes twice, a row without a
// page not at all. CROSS JOIN keeps the match outermost.
constexpr const char* kMatchingPages =
    "SELECT p.id, p.date, p.page_number, p.what_matters_now, p.what_shifted, p.what_shifted_complete, p.is_open, "
    "p.parent_id, p.lineage_id, p.created_at, p.content_json, p.updated_at, p.rowid "
    "FROM pages_fts f CROSS JOIN pages_fts_content c ON c.id = f.rowid CROSS JOIN pages p ON p.id = c.c0 "
    "WHERE pages_fts MATCH ?1";
constexpr int kRowidColumn = 12;

constexpr const char* kPreviewQuery = "SELECT text FROM lines WHERE page_id = ? ORDER BY position ASC LIMIT 3";
constexpr const char* kLineCountQuery = "SELECT COUNT(*) FROM lines WHERE page_id = ?";

// Reads a page's first three lines and its line count into s.
base::Status add_lines(sql::Connection& conn, models::PageSummary& s) {
  {
    QV_ASSIGN(sql::Statement st, conn.prepare_cached(kPreviewQuery));
    QV_TRY(st.bind(1, s.id));
    while (true) {
      QV_ASSIGN(bool has, st.step());
      if (!has) break;
      QV_ASSIGN(std::string text, st.row().text(0));
      s.preview_lines.push_back(std::move(text));
    }
  }
  QV_ASSIGN(sql::Statement st, conn.prepare_cached(kLineCountQuery));
  QV_TRY(st.bind(1, s.id));
  QV_ASSIGN(bool counted, st.step());
  if (counted) {
    QV_ASSIGN(s.line_count, st.row().i64(0));
  }
  return {};
}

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
  std::vector<models::PageSummary> found;
  const std::optional<std::string> expression = search::fts_match_query(query);
  if (!expression) return found;

  std::vector<int64_t> rowids;
  {
    QV_ASSIGN(sql::Statement st, conn.prepare_cached(kMatchingPages));
    QV_TRY(st.bind(1, *expression));
    while (true) {
      QV_ASSIGN(bool has, st.step());
      if (!has) break;
      QV_ASSIGN(models::PageSummary s, summary_of(st.row()));
      QV_ASSIGN(int64_t rowid, st.row().i64(kRowidColumn));
      found.push_back(std::move(s));
      rowids.push_back(rowid);
    }
  }

  // Newest date first, then the higher page number; the rowid only puts a
  // page's second index row beside its first, to be dropped.
  std::vector<uint32_t> order(found.size());
  for (uint32_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) {
    const models::PageSummary& x = found[a];
    const models::PageSummary& y = found[b];
    if (const int c = x.date.compare(y.date); c != 0) return c > 0;
    if (x.page_number != y.page_number) return x.page_number > y.page_number;
    return rowids[a] < rowids[b];
  });

  // found[order[k]] goes to place k, moved along each cycle: no second
  // vector of summaries. Then a page's second index row is dropped.
  std::vector<int64_t> sorted_rowids(order.size());
  for (size_t k = 0; k < order.size(); ++k) sorted_rowids[k] = rowids[order[k]];
  std::vector<bool> placed(order.size());
  for (size_t i = 0; i < order.size(); ++i) {
    if (placed[i]) continue;
    models::PageSummary held = std::move(found[i]);
    size_t j = i;
    while (true) {
      placed[j] = true;
      const size_t from = order[j];
      if (from == i) break;
      found[j] = std::move(found[from]);
      j = from;
    }
    found[j] = std::move(held);
  }
  size_t kept = 0;
  for (size_t k = 0; k < found.size(); ++k) {
    if (k > 0 && sorted_rowids[k] == sorted_rowids[k - 1]) continue;
    if (kept != k) found[kept] = std::move(found[k]);
    ++kept;
  }
  found.erase(found.begin() + static_cast<std::ptrdiff_t>(kept), found.end());

  // Journals written after lines went out of use hold none: their pages
  // answer no preview and a count of 0 without two lookups each.
  QV_ASSIGN(bool any_lines,
            conn.query_row("SELECT EXISTS (SELECT 1 FROM lines)", [](const sql::Row& r) { return r.flag(0); }));
  if (any_lines)
    for (models::PageSummary& s : found) QV_TRY(add_lines(conn, s));
  return found;
}

void put_page_summaries(std::string& out, const std::vector<models::PageSummary>& pages) {
  using namespace command::json_text;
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
