// Trails: the tree of trails and its writing commands (create, rename,
// nest, fold, delete). Each command holds the database lock for its checks
// and writes; the writing ones record one operation and wake the sync
// worker under that lock. Callers: the dispatcher (register_trails).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "command/dispatch.hpp"
#include "sync/worker_slot.hpp"
#include "base/result.hpp"
#include "op_log/op_log.hpp"
#include "store/db.hpp"
#include "store/models.hpp"

namespace commands {

// Most parent lookups one ancestor walk makes.
inline constexpr int kMaxAncestorLookups = 1001;

// Whether `sought` is `start` or one of its ancestors. Fails with
// "ancestor_chain_too_deep" on the 1001st lookup, or as soon as the chain
// loops back on itself without meeting `sought`. The caller holds the lock.
base::Result<bool> lineage_chain_contains(sql::Connection& conn, const std::string& start,
                                          const std::string& sought);

// Locks the database itself; the name is stored as sent.
base::Result<models::Lineage> create_lineage_inner(db::Db& db, op_log::OpLogEngine& engine, const std::string& name,
                                                   const std::optional<std::string>& mode,
                                                   const std::optional<std::string>& parent_id);
base::Result<models::Lineage> create_lineage(db::Db& db, op_log::OpLogEngine& engine,
                                             sync::worker::WorkerSlot& slot, const std::string& name,
                                             const std::optional<std::string>& mode,
                                             const std::optional<std::string>& parent_id);

// Trails whose pages were updated latest first, trails without pages last.
base::Result<std::vector<models::Lineage>> get_lineages(db::Db& db);

// The caller holds the lock on conn; records nothing.
base::Result<models::Lineage> rename_lineage_inner(sql::Connection& conn, const std::string& lineage_id,
                                                   const std::string& new_name);
base::Result<models::Lineage> rename_lineage(db::Db& db, op_log::OpLogEngine& engine,
                                             sync::worker::WorkerSlot& slot, const std::string& lineage_id,
                                             const std::string& new_name);

base::Result<models::Lineage> set_lineage_parent_inner(sql::Connection& conn, const std::string& lineage_id,
                                                       const std::optional<std::string>& new_parent_id);
base::Result<models::Lineage> set_lineage_parent(db::Db& db, op_log::OpLogEngine& engine,
                                                 sync::worker::WorkerSlot& slot, const std::string& lineage_id,
                                                 const std::optional<std::string>& new_parent_id);

// Moves the source's pages and pins to the target and its children up one
// level, then deletes it, all in one savepoint: a failure moves nothing.
base::Result<models::FoldResult> fold_lineage_inner(sql::Connection& conn, const std::string& source_id,
                                                    const std::string& target_id);
base::Result<models::FoldResult> fold_lineage(db::Db& db, op_log::OpLogEngine& engine,
                                              sync::worker::WorkerSlot& slot, const std::string& source_id,
                                              const std::string& target_id);

// Deletes the trail after moving what points at it, in one savepoint.
// Answers whether a row was deleted. A target equal to the trail itself is
// refused with "cannot_delete_into_self" before anything moves.
base::Result<bool> delete_lineage_inner(sql::Connection& conn, const std::string& lineage_id,
                                        const std::optional<std::string>& target_id);
base::Status delete_lineage(db::Db& db, op_log::OpLogEngine& engine, sync::worker::WorkerSlot& slot,
                            const std::string& lineage_id, const std::optional<std::string>& target_id);

// Gives every trail its claimed name (create or newest rename), or, when an
// older claim (by name stamp, then id) holds it, the first "{claim} (n)" no
// older claim holds; renames only trails whose name that changes. The
// caller holds the lock.
base::Status settle_trail_names(sql::Connection& conn);

// Adds every trail command to the table.
void register_trails(command::CommandTable& table);

}  // namespace commands
