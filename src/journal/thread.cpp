/*
 * Builds one window of page summaries in two stages. SQL picks candidate pages with a broad test,
 * and a stricter check in code then drops those whose content turns out to be blank, which is why
 * more rows are fetched than asked for. Between the stages, chunked IN queries fill maps of line,
 * pin and backlink counts and previews keyed by page id, and these are joined to the kept pages at
 * the end. One lock covers all the reads.
 */
#include "journal/thread.hpp"

#include <limits>
#include <map>

#include "journal/document.hpp"
#include "journal/focus.hpp"
#include "base/text.hpp"

namespace commands {
namespace {

// For example, 3 gives "?,?,?".
std::string placeholders(size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += i ? ",?" : "?";
  return out;
}

// Runs `sql_head + "(?,…)" + sql_tail` over the ids in chunks, handing each
// row to `fn`.
template <class F>
base::Status for_each_in_chunks(sql::Connection& conn, const std::vector<std::string>& ids,
                                const std::string& head, const std::string& tail, F&& fn) {
  // 25,000 ids make chunks of 10,000, 10,000 and 5,000; an empty list runs no statement.
  for (size_t from = 0; from < ids.size(); from += kThreadIdChunk) {
    const size_t n = std::min(kThreadIdChunk, ids.size() - from);
    QV_ASSIGN(sql::Statement st, conn.prepare(head + "(" + placeholders(n) + ")" + tail));
    // SQLite numbers parameters from 1, hence i + 1.
    for (size_t i = 0; i < n; ++i) QV_TRY(st.bind(static_cast<int>(i + 1), ids[from + i]));
    while (true) {
      QV_ASSIGN(bool has, st.step());
      if (!has) break;
      QV_TRY(fn(st.row()));
    }
  }
  return {};
}

// The query must answer an id and a count per row. Grouping by the id in the IN list keeps each
// group within one chunk, so assigning rather than adding is enough. Ids without rows get no
// entry, which count_of reads as 0.
base::Status read_counts(sql::Connection& conn, const std::vector<std::string>& ids, const std::string& head,
                         const std::string& tail, std::map<std::string, int64_t>& out) {
  return for_each_in_chunks(conn, ids, head, tail, [&](const sql::Row& r) -> base::Status {
    QV_ASSIGN(std::string id, r.text(0));
    QV_ASSIGN(int64_t n, r.i64(1));
    out[id] = n;
    return {};
  });
}

// Four times the limit, held at the int64 bounds because signed overflow is undefined. 50 gives
// 200; -1 gives max(-4, -1) = -1, and SQLite takes a negative LIMIT as no limit.
int64_t fetch_size(int64_t limit) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  int64_t four = limit > kMax / 4 ? kMax : limit < kMin / 4 ? kMin : limit * 4;
  return std::max(four, limit);
}

int64_t count_of(const std::map<std::string, int64_t>& m, const std::string& id) {
  auto it = m.find(id);
  return it == m.end() ? 0 : it->second;
}

}  // namespace

std::string db_error_to_string(base::Err err) { return std::move(err.message); }

base::Result<std::vector<models::PageSummary>> get_thread(db::Db& db, int64_t limit, int64_t offset,
                                                          const std::optional<std::string>& order_by) {
  QV_ASSIGN(auto guard, db.lock());
  sql::Connection& conn = guard.conn();
  // The caller's text only chooses between two fixed clauses and never enters the SQL; page_number
  // breaks ties.
  const char* order = order_by && *order_by == "updated_at" ? "ORDER BY p.updated_at DESC, p.page_number DESC"
                                                            : "ORDER BY p.date DESC, p.page_number DESC";
  // LIMIT and OFFSET count candidate rows, before the loop below drops any.
  QV_ASSIGN(auto pages, conn.query_all<models::Page>(
                            std::string("SELECT p.* FROM pages p WHERE p.lineage_id IS NOT NULL "
                                        "OR (p.what_matters_now IS NOT NULL AND p.what_matters_now != '') "
                                        "OR (p.content_json IS NOT NULL AND p.content_json != '') "
                                        "OR EXISTS (SELECT 1 FROM lines l WHERE l.page_id = p.id) ") +
                                order + " LIMIT ? OFFSET ?",
                            models::Page::from_row, fetch_size(limit), offset));
  std::vector<models::PageSummary> out;
  if (pages.empty()) return out;

  std::vector<std::string> ids;
  ids.reserve(pages.size());
  for (const auto& p : pages) ids.push_back(p.id);

  std::map<std::string, int64_t> line_counts, pin_counts, backlink_counts;
  std::map<std::string, std::vector<std::string>> previews;
  // The order by position makes the first rows seen for a page its first lines.
  QV_TRY(for_each_in_chunks(conn, ids, "SELECT page_id, position, text FROM lines WHERE page_id IN ",
                            " ORDER BY page_id, position ASC", [&](const sql::Row& r) -> base::Status {
                              QV_ASSIGN(std::string id, r.text(0));
                              QV_ASSIGN(std::string text, r.text(2));
                              ++line_counts[id];
                              auto& preview = previews[id];
                              // Sizes 0, 1 and 2 pass, so a preview holds at most three lines,
                              // while line_counts counts them all.
                              if (preview.size() <= 2) preview.push_back(std::move(text));
                              return {};
                            }));
  QV_TRY(read_counts(conn, ids, "SELECT source_page_id, COUNT(*) FROM shared_objects WHERE source_page_id IN ",
                     " AND status != 'closed' GROUP BY source_page_id", pin_counts));
  QV_TRY(read_counts(conn, ids, "SELECT target_page_id, COUNT(*) FROM page_refs WHERE target_page_id IN ",
                     " GROUP BY target_page_id", backlink_counts));

  std::vector<models::Page> kept;
  for (auto& p : pages) {
    // A negative limit never stops the loop.
    if (limit >= 0 && static_cast<int64_t>(kept.size()) >= limit) break;
    // A focus of spaces alone passes the SQL test for a non-empty string but counts as blank here.
    const bool blank_focus = !p.what_matters_now || base::text::trim_white_space(*p.what_matters_now).empty();
    // A page is dropped only when all four hold: no lineage, no lines, a blank focus and an empty
    // document.
    if (!p.lineage_id && count_of(line_counts, p.id) == 0 && blank_focus && is_page_empty(p.content_json)) continue;
    // Moving the page out is fine here because ids holds its own copies and the maps are already
    // filled.
    kept.push_back(std::move(p));
  }
  out = pages_to_summaries(std::move(kept));
  for (auto& s : out) {
    if (auto it = previews.find(s.id); it != previews.end()) s.preview_lines = std::move(it->second);
    s.line_count = count_of(line_counts, s.id);
    s.pin_count = count_of(pin_counts, s.id);
    s.backlink_count = count_of(backlink_counts, s.id);
  }
  return out;
}

}  // namespace commands
