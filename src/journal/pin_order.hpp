// Pin lists and order: the pins of a scope (a trail with its ancestors, or
// the global ones), the carry-forward pins of one trail, and renumbering
// one visible list in a single transaction.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "sync/worker_slot.hpp"
#include "base/result.hpp"
#include "op_log/op_log.hpp"
#include "store/db.hpp"
#include "store/models.hpp"

namespace commands {

// The trail's id followed by each ancestor's id. The given id always comes
// first, also when no trail has it; the walk stops at a missing row, a NULL
// parent, or a parent already in the chain. The caller holds the lock.
base::Result<std::vector<std::string>> trail_chain(sql::Connection& conn, const std::string& lineage_id);

// Global pins (null), or the pins of the trail's chain; each with the
// source page's trail. Ordered by object_type, position, created_at.
base::Result<std::vector<models::Pin>> get_pins_inner(db::Db& db, const std::optional<std::string>& lineage_id);
base::Result<std::vector<models::Pin>> get_pins(db::Db& db, const std::optional<std::string>& lineage_id);

// The trail's own pins (not its ancestors') with the flag set, not orphaned.
base::Result<std::vector<models::Pin>> get_carry_forward_pins(db::Db& db, const std::string& lineage_id);

// Positions 1..n in one transaction; any failure rolls all of them back. A
// list longer than the number of pins the journal holds is refused.
base::Status reorder_pins_inner(db::Db& db, std::vector<std::string> ids);
// Then, under a second lock, records "reorder_pins" and wakes sync.
base::Status reorder_pins(db::Db& db, op_log::OpLogEngine& engine, sync::worker::WorkerSlot& slot,
                          const std::vector<std::string>& ids);

}  // namespace commands
