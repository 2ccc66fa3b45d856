/*
 * Puts pages on and off trails, and answers page lists and counts per trail. A move reads the
 * page's present trail, checks both the trail it leaves and the one it joins, then writes the page
 * and its pins and records the operation, all before the lock is let go. Only after that does the
 * outer command take the lock again to wake the sync worker. The reads take the lock, run their
 * query and build the answer while still holding it; the count queries are split off so that a
 * caller already holding the lock can run them on its connection.
 */
#include "journal/trail_pages.hpp"

#include "sync/sync_wake.hpp"
#include "base/clock.hpp"
#include "journal/focus.hpp"
#include "journal/missing.hpp"
#include "journal/pages.hpp"
#include "journal/trail_reads.hpp"

namespace commands {

base::Status check_continuous_invariant(sql::Connection& conn, const std::string& page_id,
                                        const std::string& lineage_id) {
  QV_ASSIGN(auto mode, lineage_mode(conn, lineage_id));
  // An id without a trail row has no mode and passes here too, so passing does not prove that the
  // trail exists.
  if (!mode || *mode != "continuous") return {};
  // The page itself is left out, so setting a page again to the continuous trail it is already on
  // passes.
  QV_ASSIGN(sql::Statement st, conn.prepare("SELECT id FROM pages WHERE lineage_id = ? AND id != ? LIMIT 1"));
  QV_TRY(st.bind_all(lineage_id, page_id));
  QV_ASSIGN(bool taken, st.step());
  if (taken) return base::Err{"continuous_trail_has_canonical_page"};
  return {};
}

base::Status set_focus_lineage_inner(db::Db& db, op_log::OpLogEngine& engine, const std::string& page_id,
                                     const std::optional<std::string>& lineage_id) {
  QV_ASSIGN(auto guard, db.lock());
  sql::Connection& conn = guard.conn();
  const std::string now = base::rfc3339_now();
  std::optional<std::string> current;
  {
    // No row means an unknown page; a row with a null trail leaves `current` empty, and both trail
    // checks on the old side are skipped.
    QV_ASSIGN(sql::Statement st, conn.prepare("SELECT lineage_id FROM pages WHERE id = ?"));
    QV_TRY(st.bind(1, page_id));
    QV_ASSIGN(bool has, st.step());
    if (!has) return base::code_err(kPageNotFound);
    QV_ASSIGN(current, st.row().opt_text(0));
  }
  // An empty `lineage_id` differs from any present trail, so taking a page off its continuous
  // trail is refused just like moving it to another one.
  if (current && current != lineage_id) {
    QV_ASSIGN(auto mode, lineage_mode(conn, *current));
    if (mode && *mode == "continuous") return base::Err{"cannot_repoint_continuous_canonical"};
  }
  if (lineage_id) QV_TRY(check_continuous_invariant(conn, page_id, *lineage_id));
  QV_TRY(conn.execute("UPDATE pages SET lineage_id = ?, updated_at = ? WHERE id = ?", lineage_id, now, page_id));
  // Pins are found by their hosting page, not by the old trail, so they follow the page even if
  // they stood on a different trail before.
  QV_TRY(conn.execute("UPDATE shared_objects SET lineage_id = ?, updated_at = ? WHERE source_page_id = ?", lineage_id,
                      now, page_id));
  op_log::emit_page(engine, conn, page_id, "set_focus_lineage",
                    {{"lineage_id", lineage_id ? base::json(*lineage_id) : base::json()}});
  return {};
}

base::Status set_focus_lineage(db::Db& db, op_log::OpLogEngine& engine, sync::worker::WorkerSlot& slot,
                               const std::string& page_id, const std::optional<std::string>& lineage_id) {
  QV_TRY(set_focus_lineage_inner(db, engine, page_id, lineage_id));
  // The inner call has released its guard by now, so the lock can be taken again. If that fails,
  // only the wake is skipped: the move is already stored and still answers success.
  if (auto guard = db.lock(); guard.ok()) schedule_sync_wake(slot, guard->conn());
  return {};
}

base::Result<std::vector<models::PageWithLines>> get_trail_pages_inner(db::Db& db, const std::string& lineage_id) {
  QV_ASSIGN(auto guard, db.lock());
  sql::Connection& conn = guard.conn();
  QV_ASSIGN(auto pages, conn.query_all<models::Page>(
                            "SELECT * FROM pages WHERE lineage_id = ? ORDER BY date ASC, page_number ASC",
                            models::Page::from_row, lineage_id));
  std::vector<models::PageWithLines> out;
  out.reserve(pages.size());
  for (auto& page : pages) {
    // Each page is moved into its bundle, so `pages` is spent after the loop. One page that fails
    // to load fails the whole list.
    QV_ASSIGN(auto bundle, load_page_with_lines(conn, std::move(page)));
    out.push_back(std::move(bundle));
  }
  return out;
}

base::Result<std::vector<models::PageWithLines>> get_trail_pages(db::Db& db, const std::string& lineage_id) {
  return get_trail_pages_inner(db, lineage_id);
}

base::Result<std::vector<models::PageSummary>> get_lineage_path(db::Db& db, const std::string& lineage_id) {
  QV_ASSIGN(auto guard, db.lock());
  // Ordered by creation, unlike get_trail_pages: a page written today for an earlier date comes
  // last here but earlier there.
  QV_ASSIGN(auto pages, guard.conn().query_all<models::Page>(
                            "SELECT * FROM pages WHERE lineage_id = ? ORDER BY created_at ASC",
                            models::Page::from_row, lineage_id));
  return pages_to_summaries(std::move(pages));
}

base::Result<std::vector<TrailCount>> get_trail_page_counts_inner(sql::Connection& conn) {
  // Dropping the null group lets the id be read as plain text below.
  return conn.query_all<TrailCount>(
      "SELECT lineage_id, COUNT(*) FROM pages WHERE lineage_id IS NOT NULL GROUP BY lineage_id",
      [](const sql::Row& r) -> base::Result<TrailCount> {
        QV_ASSIGN(std::string id, r.text(0));
        QV_ASSIGN(int64_t n, r.i64(1));
        return TrailCount{std::move(id), n};
      });
}

base::Result<std::vector<TrailCount>> get_trail_page_counts(db::Db& db) {
  QV_ASSIGN(auto guard, db.lock());
  return get_trail_page_counts_inner(guard.conn());
}

base::Result<std::vector<ScopeCount>> get_trail_pin_counts_inner(sql::Connection& conn) {
  // Without a filter, null forms a group of its own: pins on A, A and no trail give (A, 2) and
  // (none, 1).
  return conn.query_all<ScopeCount>("SELECT lineage_id, COUNT(*) FROM shared_objects GROUP BY lineage_id",
                                    [](const sql::Row& r) -> base::Result<ScopeCount> {
                                      QV_ASSIGN(auto id, r.opt_text(0));
                                      QV_ASSIGN(int64_t n, r.i64(1));
                                      return ScopeCount{std::move(id), n};
                                    });
}

base::Result<std::vector<ScopeCount>> get_trail_pin_counts(db::Db& db) {
  QV_ASSIGN(auto guard, db.lock());
  return get_trail_pin_counts_inner(guard.conn());
}

}  // namespace commands
