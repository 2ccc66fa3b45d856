/*
 * One GroundData is filled by four queries over the pages table, under a single lock so that the
 * figures agree with each other. A failing query ends the read with its error, and no partly
 * filled answer is returned.
 */
#include "journal/ground.hpp"

namespace commands {

base::Result<models::GroundData> get_ground_data(db::Db& db) {
  QV_ASSIGN(auto guard, db.lock());
  sql::Connection& conn = guard.conn();
  models::GroundData g;
  // MIN over an empty table still gives one row, holding NULL, so the date is read as optional and
  // stays unset when there are no pages. A no-rows result is accepted in the same way.
  auto first = conn.query_row("SELECT MIN(date) FROM pages", [](const sql::Row& r) { return r.opt_text(0); });
  if (first.ok()) g.first_write_date = std::move(first).value();
  else if (first.error() != sql::kNoRows) return first.take_error();
  QV_ASSIGN(g.total_pages, conn.query_row("SELECT COUNT(*) FROM pages", [](const sql::Row& r) { return r.i64(0); }));
  QV_ASSIGN(g.writing_dates, conn.query_all<std::string>("SELECT DISTINCT date FROM pages ORDER BY date ASC",
                                                         [](const sql::Row& r) { return r.text(0); }));
  QV_ASSIGN(g.recent_shifts,
            conn.query_all<models::ShiftEntry>(
                "SELECT date, what_shifted, what_matters_now FROM pages "
                "WHERE what_shifted IS NOT NULL AND what_shifted != '' ORDER BY date DESC LIMIT 5",
                [](const sql::Row& r) -> base::Result<models::ShiftEntry> {
                  models::ShiftEntry e;
                  QV_ASSIGN(e.date, r.text(0));
                  // The WHERE clause has already dropped NULL notes, so this column can be read as
                  // plain text.
                  QV_ASSIGN(e.text, r.text(1));
                  QV_ASSIGN(e.what_matters_now, r.opt_text(2));
                  return e;
                }));
  return g;
}

}  // namespace commands
