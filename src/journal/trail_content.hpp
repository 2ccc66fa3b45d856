// The save of a continuous trail's document: the page save core without
// CRDT state (the stored state is kept), recorded as "save_trail_content"
// with the trail id beside the document.
#pragma once

#include <string>
#include <vector>

#include "sync/worker_slot.hpp"
#include "base/result.hpp"
#include "journal/pin_cache.hpp"
#include "op_log/op_log.hpp"
#include "store/db.hpp"

namespace commands {

// Locks the database; writes the document, search row, pin caches and
// references as one change. Answers the pin caches it changed.
base::Result<std::vector<PinCacheChange>> save_trail_content_inner(db::Db& db, const std::string& page_id,
                                                                   const std::string& content_json);

// The caller holds the lock on conn. Never fails.
void emit_trail_content_op(op_log::OpLogEngine& engine, sql::Connection& conn, const std::string& lineage_id,
                           const std::string& page_id, const std::string& content_json);

// A trail id that names no trail is refused before anything is written; the
// page need not belong to it (the id is carried in the operation).
base::Status save_trail_content(db::Db& db, op_log::OpLogEngine& engine, sync::worker::WorkerSlot& slot,
                                const std::string& lineage_id, const std::string& page_id,
                                const std::string& content_json);

}  // namespace commands
