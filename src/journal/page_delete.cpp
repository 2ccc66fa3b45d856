/*
 * Removes a page and its dependent rows, frees its pins, and records a tombstone when a page row
 * was really deleted. delete_focus reads which pins will be orphaned, runs delete_page_rows, then
 * applies the tombstone and puts its clock on those pins. That order matters: the deletion clears
 * the link from pin to page, and the clock can be read only once the tombstone is logged.
 */
#include "journal/page_delete.hpp"

#include "sync/sync_wake.hpp"
#include "base/clock.hpp"
#include "journal/pin_divergence.hpp"
#include "journal/savepoint.hpp"
#include "store/search.hpp"

namespace commands {

base::Status release_page_pins(sql::Connection& conn, const std::string& page_id) {
  const std::string now = base::rfc3339_now();
  // Read before the updates, which clear source_page_id and so leave no way to find these pins.
  // Closed pins are included, since they lose their source too.
  QV_ASSIGN(auto held, conn.query_all<std::string>("SELECT id FROM shared_objects WHERE source_page_id = ?",
                                                   [](const sql::Row& r) { return r.text(0); }, page_id));
  QV_TRY(conn.execute("UPDATE shared_objects SET status = 'orphaned', source_page_id = NULL, updated_at = ? "
                      "WHERE source_page_id = ? AND status != 'closed'",
                      now, page_id));
  // A closed pin keeps its status. The update above has already unlinked the pins it changed, so
  // no pin is changed by both.
  QV_TRY(conn.execute("UPDATE shared_objects SET source_page_id = NULL, updated_at = ? "
                      "WHERE source_page_id = ? AND status = 'closed'",
                      now, page_id));
  // Without a source there is no document to differ from.
  for (const auto& id : held) QV_TRY(derive_pin_divergence(conn, id));
  return {};
}

base::Result<std::vector<std::string>> pins_to_orphan(sql::Connection& conn, const std::string& page_id) {
  return conn.query_all<std::string>("SELECT id FROM shared_objects WHERE source_page_id = ? AND status != 'closed'",
                                     [](const sql::Row& r) { return r.text(0); }, page_id);
}

bool stamp_orphaned_pins(sql::Connection& conn, const std::string& page_id, const std::vector<std::string>& pins) {
  if (pins.empty()) return true;
  auto stamp = conn.query_row(
      "SELECT hlc_ts FROM op_log WHERE op_kind = 'tombstone' AND doc_id = ? ORDER BY rowid DESC LIMIT 1",
      [](const sql::Row& r) { return r.i64(0); }, page_id);
  // With no tombstone logged for the page the query finds no row, and the answer is false.
  if (!stamp.ok()) return false;
  for (const auto& id : pins)
    if (!op_log::raise_field_stamp(conn, "shared_objects", id, "status", *stamp).ok()) return false;
  return true;
}

base::Result<int64_t> delete_page_rows(sql::Connection& conn, const std::string& page_id) {
  return in_savepoint(conn, "page_delete", [&]() -> base::Result<int64_t> {
    // Children before the rows they name: no foreign key cascades.
    QV_TRY(conn.execute("DELETE FROM block_items WHERE block_id IN (SELECT id FROM blocks WHERE page_id = ?)",
                        page_id));
    QV_TRY(conn.execute("DELETE FROM blocks WHERE page_id = ?", page_id));
    QV_TRY(conn.execute("DELETE FROM session_markers WHERE page_id = ?", page_id));
    QV_TRY(conn.execute("DELETE FROM tevalo_sessions WHERE page_id = ?", page_id));
    QV_TRY(conn.execute("DELETE FROM lines WHERE page_id = ?", page_id));
    QV_TRY(release_page_pins(conn, page_id));
    // The references its document made go with it; those naming it stay,
    // as the documents that hold them do.
    QV_TRY(conn.execute("DELETE FROM page_refs WHERE source_page_id = ?", page_id));
    QV_TRY(conn.execute("DELETE FROM pin_refs WHERE source_page_id = ?", page_id));
    (void)conn.execute(search::kDeletePageRows, page_id);
    // The count comes from this last delete alone: 0 for an unknown id, which tells delete_focus
    // to record nothing. The search row delete before it ignores its result, so a failure there
    // does not stop the page's removal.
    return conn.execute("DELETE FROM pages WHERE id = ?", page_id);
  });
}

op_log::Op delete_page_op(const std::string& page_id) {
  // The page id is also the operation's document id, which stamp_orphaned_pins searches by.
  return op_log::Op{op_log::OpKind::tombstone(), page_id, {{"op", "delete_page"}, {"page_id", page_id}}, 1};
}

base::Status delete_focus(db::Db& db, op_log::OpLogEngine& engine, sync::worker::WorkerSlot& slot,
                          const std::string& page_id) {
  QV_ASSIGN(auto guard, db.lock());
  sql::Connection& conn = guard.conn();
  // The deletion and its tombstone commit together: a process that dies
  // between them must not leave a page gone here but kept on other devices.
  QV_ASSIGN(int64_t deleted, in_savepoint(conn, "delete_focus", [&]() -> base::Result<int64_t> {
              QV_ASSIGN(auto released, pins_to_orphan(conn, page_id));
              QV_ASSIGN(int64_t n, delete_page_rows(conn, page_id));
              if (n > 0) {
                record_alone(conn, [&] {
                  // Stamping runs only if the tombstone was applied, since it reads the clock from
                  // that log row.
                  return engine.try_apply(conn, delete_page_op(page_id)) &&
                         stamp_orphaned_pins(conn, page_id, released);
                });
              }
              return n;
            }));
  // Reached only after the savepoint has succeeded, so a failed deletion does not wake the worker.
  if (deleted > 0) schedule_sync_wake(slot, conn);
  return {};
}

}  // namespace commands
