/*
 * Saves a trail's document in three steps: check that the trail exists, write through the shared
 * page save, then record the operations and schedule the sync wake. Each step takes the database
 * lock separately, so other work can run between them.
 */
#include "journal/trail_content.hpp"

#include "sync/sync_wake.hpp"
#include "journal/missing.hpp"
#include "journal/page_save.hpp"
#include "journal/trail_reads.hpp"

namespace commands {

base::Result<std::vector<PinCacheChange>> save_trail_content_inner(db::Db& db, const std::string& page_id,
                                                                   const std::string& content_json) {
  return save_page_content_inner(db, page_id, content_json, std::nullopt);
}

void emit_trail_content_op(op_log::OpLogEngine& engine, sql::Connection& conn, const std::string& lineage_id,
                           const std::string& page_id, const std::string& content_json) {
  op_log::emit_page(engine, conn, page_id, "save_trail_content",
                    {{"content_json", content_json}, {"lineage_id", lineage_id}});
}

base::Status save_trail_content(db::Db& db, op_log::OpLogEngine& engine, sync::worker::WorkerSlot& slot,
                                const std::string& lineage_id, const std::string& page_id,
                                const std::string& content_json) {
  {
    // The block ends this guard before the save, which takes the lock itself.
    QV_ASSIGN(auto guard, db.lock());
    QV_ASSIGN(bool found, lineage_exists(guard.conn(), lineage_id));
    if (!found) return base::code_err(kLineageNotFound);
  }
  // A failed save returns here, so nothing is recorded and no wake is scheduled.
  QV_ASSIGN(auto changes, save_trail_content_inner(db, page_id, content_json));
  QV_ASSIGN(auto guard, db.lock());
  sql::Connection& conn = guard.conn();
  // The page operation is recorded before the pin changes that followed from it, and the wake
  // comes last.
  emit_trail_content_op(engine, conn, lineage_id, page_id, content_json);
  emit_pin_cache_changes(engine, conn, changes);
  schedule_sync_wake(slot, conn);
  return {};
}

}  // namespace commands
