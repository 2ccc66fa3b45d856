/*
 * Pages are read as full rows and turned into summaries, and parent links are followed upward with
 * one shared recursive query. get_focus_lineage uses that query to pick whole pages, while
 * ancestor_page_ids takes just its links and orders them itself. The commands that take a Db lock
 * it themselves, whereas ancestor_page_ids runs on a connection whose lock the caller already
 * holds. set_focus_parent is the one writer: it updates the row, then records the operation, then
 * wakes sync.
 */
#include "journal/focus.hpp"

#include <map>
#include <optional>
#include <set>
#include <utility>

#include "sync/sync_wake.hpp"
#include "base/clock.hpp"
#include "journal/missing.hpp"

namespace commands {
namespace {

using models::Page;
using models::PageSummary;

// The strings are moved out, so the page must not be read afterwards. Line previews and the line
// count are not part of a page row and keep their defaults.
PageSummary summary_of(Page&& p) {
  PageSummary s;
  s.id = std::move(p.id);
  s.date = std::move(p.date);
  s.page_number = p.page_number;
  s.what_matters_now = std::move(p.what_matters_now);
  s.what_shifted = std::move(p.what_shifted);
  s.what_shifted_complete = p.what_shifted_complete;
  s.is_open = p.is_open;
  s.parent_id = std::move(p.parent_id);
  s.lineage_id = std::move(p.lineage_id);
  s.created_at = std::move(p.created_at);
  s.content_json = std::move(p.content_json);
  s.updated_at = std::move(p.updated_at);
  return s;
}

// The page and everything above it. UNION (not UNION ALL) drops a row seen
// before, so a loop of parent links ends after one round.
constexpr const char* kChainCte =
    "WITH RECURSIVE ancestors(id, parent_id) AS ("
    " SELECT id, parent_id FROM pages WHERE id = ?1"
    " UNION"
    " SELECT p.id, p.parent_id FROM pages p JOIN ancestors a ON p.id = a.parent_id) ";

}  // namespace

std::vector<PageSummary> pages_to_summaries(std::vector<Page> pages) {
  std::vector<PageSummary> out;
  out.reserve(pages.size());
  for (auto& p : pages) out.push_back(summary_of(std::move(p)));
  return out;
}

base::Result<std::vector<PageSummary>> get_focuses_for_date(db::Db& db, const std::string& date) {
  QV_ASSIGN(auto guard, db.lock());
  sql::Connection& conn = guard.conn();
  QV_ASSIGN(auto pages, conn.query_all<Page>("SELECT * FROM pages WHERE date = ? ORDER BY page_number ASC",
                                             Page::from_row, date));
  std::vector<PageSummary> out;
  out.reserve(pages.size());
  for (auto& p : pages) {
    // Two queries run for each page: the preview holds the first three lines by position, while
    // the count covers all lines. A page with five lines gets three previews and a count of 5.
    QV_ASSIGN(auto preview,
              conn.query_all<std::string>("SELECT text FROM lines WHERE page_id = ? ORDER BY position ASC LIMIT 3",
                                          [](const sql::Row& r) { return r.text(0); }, p.id));
    QV_ASSIGN(int64_t count, conn.query_row("SELECT COUNT(*) FROM lines WHERE page_id = ?",
                                            [](const sql::Row& r) { return r.i64(0); }, p.id));
    // This comes after both line queries because they bind p.id, which the move takes away.
    PageSummary s = summary_of(std::move(p));
    s.preview_lines = std::move(preview);
    s.line_count = count;
    out.push_back(std::move(s));
  }
  return out;
}

base::Result<std::vector<PageSummary>> get_focus_picker_list(db::Db& db) {
  QV_ASSIGN(auto guard, db.lock());
  QV_ASSIGN(auto pages, guard.conn().query_all<Page>(
                            "SELECT * FROM pages WHERE what_matters_now IS NOT NULL AND what_matters_now != '' "
                            "ORDER BY updated_at DESC LIMIT 100",
                            Page::from_row));
  return pages_to_summaries(std::move(pages));
}

// The chain query yields ids alone, and the outer query loads their pages once each. An unknown
// page id matches nothing and gives an empty list, not an error.
base::Result<std::vector<PageSummary>> get_focus_lineage(db::Db& db, const std::string& page_id) {
  QV_ASSIGN(auto guard, db.lock());
  QV_ASSIGN(auto pages, guard.conn().query_all<Page>(
                            std::string(kChainCte) +
                                "SELECT * FROM pages WHERE id IN (SELECT id FROM ancestors) "
                                "ORDER BY date ASC, page_number ASC",
                            Page::from_row, page_id));
  return pages_to_summaries(std::move(pages));
}

base::Status set_focus_parent(db::Db& db, op_log::OpLogEngine& engine, sync::worker::WorkerSlot& slot,
                              const std::string& page_id, const std::string& parent_id) {
  QV_ASSIGN(auto guard, db.lock());
  sql::Connection& conn = guard.conn();
  const std::string now = base::rfc3339_now();
  QV_ASSIGN(int64_t changed,
            conn.execute("UPDATE pages SET parent_id = ?, updated_at = ? WHERE id = ?", parent_id, now, page_id));
  // No changed row means no page has this id. Returning here keeps an operation for an unknown
  // page from being recorded or synced.
  if (changed == 0) return base::code_err(kPageNotFound);
  op_log::emit_page(engine, conn, page_id, "set_focus_parent", base::json{{"parent_id", parent_id}});
  schedule_sync_wake(slot, conn);
  return {};
}

base::Result<std::vector<std::string>> ancestor_page_ids(sql::Connection& conn, const std::string& page_id) {
  using Link = std::pair<std::string, std::optional<std::string>>;
  QV_ASSIGN(auto links, conn.query_all<Link>(std::string(kChainCte) + "SELECT id, parent_id FROM ancestors",
                                             [](const sql::Row& r) -> base::Result<Link> {
                                               QV_ASSIGN(auto id, r.text(0));
                                               QV_ASSIGN(auto parent, r.opt_text(1));
                                               return Link{std::move(id), std::move(parent)};
                                             },
                                             page_id));
  // Each id has one row in the chain, since id and parent_id come from the same page, so building
  // the map loses no link.
  std::map<std::string, std::optional<std::string>> parent_of(links.begin(), links.end());
  // Nearest first, by following the links rather than trusting row order.
  std::vector<std::string> out;
  // Starting with the page itself makes a loop back to it end the walk. With A under B, B under C
  // and C under A, the answer for A is B, C.
  std::set<std::string> seen{page_id};
  auto it = parent_of.find(page_id);
  // An unknown page has no entry and a top page has no parent; both give an empty list.
  std::optional<std::string> next = it == parent_of.end() ? std::nullopt : it->second;
  // The insert both tests and records: it reports false for an id already seen, which ends a loop
  // that does not pass through the starting page.
  while (next && seen.insert(*next).second) {
    auto at = parent_of.find(*next);
    // A parent id with no page row is not in the chain's result, so the walk stops without listing
    // it.
    if (at == parent_of.end()) break;
    out.push_back(*next);
    next = at->second;
  }
  return out;
}

}  // namespace commands
