/*
 * Writes a page's two short texts to its row, brings the search index in line, emits a page
 * operation and then wakes sync. Both writers return the page-not-found code when their UPDATE
 * matches no row, so neither the index nor the operation log hears of an id that is not stored.
 * The focus text goes through an inner function that leaves out the wake, and its wrapper takes
 * the lock once more for that, while the closing note does all its steps under one lock.
 */
#include "journal/page_text.hpp"

#include "sync/sync_wake.hpp"
#include "base/clock.hpp"
#include "journal/missing.hpp"
#include "base/text.hpp"
#include "store/search.hpp"

namespace commands {

base::Status update_what_matters_now_inner(db::Db& db, op_log::OpLogEngine& engine, const std::string& page_id,
                                           const std::string& text) {
  QV_ASSIGN(auto guard, db.lock());
  sql::Connection& conn = guard.conn();
  const std::string now = base::rfc3339_now();
  QV_ASSIGN(int64_t changed,
            conn.execute("UPDATE pages SET what_matters_now = ?, updated_at = ? WHERE id = ?", text, now, page_id));
  if (changed == 0) return base::code_err(kPageNotFound);
  search::reindex_page(conn, page_id);
  op_log::emit_page(engine, conn, page_id, "update_what_matters_now", {{"text", text}});
  return {};
}

base::Status update_what_matters_now(db::Db& db, op_log::OpLogEngine& engine, sync::worker::WorkerSlot& slot,
                                     const std::string& page_id, const std::string& text) {
  QV_TRY(update_what_matters_now_inner(db, engine, page_id, text));
  // The inner function's guard ended with its return, so this second lock does not nest inside the
  // first.
  QV_ASSIGN(auto guard, db.lock());
  schedule_sync_wake(slot, guard.conn());
  return {};
}

base::Status update_what_shifted(db::Db& db, op_log::OpLogEngine& engine, sync::worker::WorkerSlot& slot,
                                 const std::string& page_id, const std::optional<std::string>& text) {
  QV_ASSIGN(auto guard, db.lock());
  sql::Connection& conn = guard.conn();
  const std::string now = base::rfc3339_now();
  // No text and a text of white space both become the empty string here, so both take the clearing
  // branch.
  const std::string trimmed = text ? std::string(base::text::trim_white_space(*text)) : std::string();
  // Stays JSON null when the note is cleared, so the operation carries null and not an empty
  // string.
  base::json recorded = nullptr;
  if (!trimmed.empty()) {
    QV_ASSIGN(int64_t changed,
              conn.execute("UPDATE pages SET what_shifted = ?, what_shifted_complete = 1, updated_at = ? WHERE id = ?",
                           trimmed, now, page_id));
    if (changed == 0) return base::code_err(kPageNotFound);
    auto indexed = conn.execute("UPDATE pages_fts SET what_shifted = ?1 WHERE rowid IN (SELECT id FROM pages_fts_content WHERE c0 = ?2)", trimmed, page_id);
    // A page never indexed yet (a new blank one) gets its row, or the note
    // could not be found.
    if (indexed.ok() && *indexed == 0) search::reindex_page(conn, page_id);
    recorded = trimmed;
  } else {
    QV_ASSIGN(int64_t changed, conn.execute("UPDATE pages SET what_shifted = NULL, what_shifted_complete = 0, "
                                            "updated_at = ? WHERE id = ?",
                                            now, page_id));
    if (changed == 0) return base::code_err(kPageNotFound);
    // As a rebuild leaves it: the note's column empty, or no row at all when
    // nothing else is left to find.
    search::reindex_page(conn, page_id);
  }
  op_log::emit_page(engine, conn, page_id, "update_what_shifted", {{"text", recorded}});
  schedule_sync_wake(slot, conn);
  return {};
}

}  // namespace commands
