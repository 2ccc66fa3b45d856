// Pins: creating one pin and changing or deleting one pin (each records one
// pin operation and wakes sync), and settling a pin's divergence (local
// only). Called by the dispatcher; every function locks the database itself.
#pragma once

#include <optional>
#include <string>

#include "command/dispatch.hpp"
#include "sync/worker_slot.hpp"
#include "base/result.hpp"
#include "op_log/op_log.hpp"
#include "store/db.hpp"
#include "store/models.hpp"

namespace commands {

// create_pin without the sync wake: one lock section that inserts the row,
// reads it back and records the "create_pin" operation.
base::Result<models::Pin> create_pin_inner(db::Db& db, op_log::OpLogEngine& engine,
                                           const std::optional<std::string>& lineage_id,
                                           const std::string& source_page_id, const std::string& object_type,
                                           const std::string& content, const std::optional<std::string>& title);

// Then locks again for the wake; a poisoned lock there only skips it.
base::Result<models::Pin> create_pin(db::Db& db, op_log::OpLogEngine& engine, sync::worker::WorkerSlot& slot,
                                     const std::optional<std::string>& lineage_id, const std::string& source_page_id,
                                     const std::string& object_type, const std::string& content,
                                     const std::optional<std::string>& title);

// One lock section each; an id that names no pin still records and wakes.
base::Status update_pin_status(db::Db& db, op_log::OpLogEngine& engine, sync::worker::WorkerSlot& slot,
                               const std::string& id, const std::string& status);
base::Status update_pin_content(db::Db& db, op_log::OpLogEngine& engine, sync::worker::WorkerSlot& slot,
                                const std::string& id, const std::string& content,
                                const std::optional<std::string>& title);
base::Status update_pin_scope(db::Db& db, op_log::OpLogEngine& engine, sync::worker::WorkerSlot& slot,
                              const std::string& id, const std::optional<std::string>& lineage_id);
base::Status update_pin_auto_insert(db::Db& db, op_log::OpLogEngine& engine, sync::worker::WorkerSlot& slot,
                                    const std::string& id, bool auto_insert);

// Records the tombstone and wakes only when a row was deleted.
base::Status delete_pin(db::Db& db, op_log::OpLogEngine& engine, sync::worker::WorkerSlot& slot, const std::string& id);

// "keep" or "update" (which needs new_content); records nothing, no wake.
base::Status resolve_pin_divergence(db::Db& db, const std::string& pin_id, const std::string& action,
                                    const std::optional<std::string>& new_content);

// Adds every pin, mention, backlink and page-search command.
void register_pins(command::CommandTable& table);

}  // namespace commands
