/*
 * Walks the journal from a given page, by date and then page number, and answers the first page
 * that is not blank, with its lines. neighbour finds each step, is_blank_page judges it, and
 * get_adjacent_page repeats the two. A separate lookup returns one page's document text.
 */
#include "journal/navigation.hpp"

#include "journal/document.hpp"
#include "journal/pages.hpp"
#include "base/text.hpp"

namespace commands {
namespace {

using models::Page;

constexpr int kMaxCandidates = 100;

// On no trail, no lines, no focus text and an empty document.
bool is_blank_page(const Page& p, int64_t line_count) {
  // A page on a trail counts as not blank even when it holds nothing else, while a focus line of
  // only white space counts as no text.
  if (p.lineage_id || line_count > 0) return false;
  if (p.what_matters_now && !base::text::trim_white_space(*p.what_matters_now).empty()) return false;
  return is_page_empty(p.content_json);
}

// The candidate after (or before) `at`, none at the end of the journal.
base::Result<std::optional<Page>> neighbour(sql::Connection& conn, const Page& at, bool forward) {
  // Going back from page 2 of a date tries page 1, then page 0; finding no page 0, it takes the
  // highest-numbered page of the nearest earlier date.
  auto same_date = conn.query_row("SELECT * FROM pages WHERE date = ? AND page_number = ?", Page::from_row, at.date,
                                  forward ? at.page_number + 1 : at.page_number - 1);
  if (same_date.ok()) return std::optional<Page>(std::move(same_date).value());
  // Only a missing row moves the search to another date; any other failure must not pass for the
  // end of the journal.
  if (same_date.error() != sql::kNoRows) return same_date.take_error();
  auto other_date = conn.query_row(forward ? "SELECT * FROM pages WHERE date > ? ORDER BY date ASC, page_number ASC "
                                             "LIMIT 1"
                                           : "SELECT * FROM pages WHERE date < ? ORDER BY date DESC, page_number DESC "
                                             "LIMIT 1",
                                   Page::from_row, at.date);
  if (other_date.ok()) return std::optional<Page>(std::move(other_date).value());
  if (other_date.error() != sql::kNoRows) return other_date.take_error();
  return std::optional<Page>();
}

}  // namespace

base::Result<std::optional<models::PageWithLines>> get_adjacent_page(db::Db& db, const std::string& page_id,
                                                                     const std::string& direction) {
  using Answer = std::optional<models::PageWithLines>;
  QV_ASSIGN(auto guard, db.lock());
  sql::Connection& conn = guard.conn();
  const bool forward = direction == "next";
  QV_ASSIGN(Page at, models::query_page_by_id(conn, page_id));
  for (int i = 0; i < kMaxCandidates; ++i) {
    QV_ASSIGN(auto candidate, neighbour(conn, at, forward));
    if (!candidate) return Answer();
    QV_ASSIGN(int64_t lines, conn.query_row("SELECT COUNT(*) FROM lines WHERE page_id = ?",
                                            [](const sql::Row& r) { return r.i64(0); }, candidate->id));
    if (!is_blank_page(*candidate, lines)) {
      QV_ASSIGN(auto bundle, load_page_with_lines(conn, std::move(*candidate)));
      return Answer(std::move(bundle));
    }
    // The blank page becomes the new starting point; without this each turn would fetch the same
    // candidate again.
    at = std::move(*candidate);
  }
  return Answer();
}

base::Result<std::string> load_page_content_for_modal(db::Db& db, const std::string& page_id) {
  QV_ASSIGN(auto guard, db.lock());
  QV_ASSIGN(auto content, guard->query_row("SELECT content_json FROM pages WHERE id = ?",
                                           [](const sql::Row& r) { return r.opt_text(0); }, page_id));
  // A null document becomes empty text here, while an id with no page has already failed in the
  // query.
  return content.value_or("");
}

}  // namespace commands
