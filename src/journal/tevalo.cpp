/*
 * Inserts timed sessions under fresh UUIDs and lists them by page date, each under the database
 * lock. The date comes from the joined page, so a session that runs past midnight stays with its
 * page's day.
 */
#include "journal/tevalo.hpp"

#include "base/clock.hpp"

namespace commands {

base::Result<models::TevaloSession> save_tevalo_session(db::Db& db, const std::string& page_id, int64_t intended_min,
                                                        int64_t actual_sec, bool completed,
                                                        const std::string& started_at, const std::string& ended_at) {
  QV_ASSIGN(auto guard, db.lock());
  // Positional initialisation: the values must follow the field order of the struct, and the
  // answer is this local record, not a row read back.
  models::TevaloSession s{base::uuid_v4(), page_id, intended_min, actual_sec, completed, started_at, ended_at};
  QV_TRY(guard.conn().execute("INSERT INTO tevalo_sessions (id, page_id, intended_min, actual_sec, completed, "
                              "started_at, ended_at) VALUES (?, ?, ?, ?, ?, ?, ?)",
                              s.id, s.page_id, s.intended_min, s.actual_sec, s.completed, s.started_at, s.ended_at));
  return s;
}

base::Result<std::vector<models::TevaloSession>> get_tevalo_sessions_for_date(db::Db& db, const std::string& date) {
  QV_ASSIGN(auto guard, db.lock());
  // started_at is sorted as stored, not parsed.
  return guard.conn().query_all<models::TevaloSession>(
      "SELECT s.* FROM tevalo_sessions s JOIN pages p ON s.page_id = p.id WHERE p.date = ? "
      "ORDER BY s.started_at ASC",
      models::TevaloSession::from_row, date);
}

}  // namespace commands
