// Page garbage collection: removes pages that were never written in (no
// texts, no trail, no lines, an empty document) and records a tombstone for
// each so other devices collect them too. Callers: the dispatcher, the sync
// worker after its first pull, the sync merge (page_is_gc_eligible).
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "sync/worker_slot.hpp"
#include "base/result.hpp"
#include "op_log/op_log.hpp"
#include "store/db.hpp"

inline namespace quorvel {
namespace sync::worker {
// Set by the sync worker once its first pull of this process succeeded;
// while sync is enabled nothing is collected before that.
inline std::atomic<bool> FIRST_PULL_DONE{false};
}  // namespace sync::worker
}  // namespace quorvel

namespace commands {

// A page edited within this long is never collected.
inline constexpr int64_t kGcQuietMs = 10 * 60 * 1000;

// True when the page exists and carries nothing: what matters now and what
// shifted blank after trimming, no trail, an empty document, no lines; and
// the user cannot be typing on it: it is not dated today (local) and was
// not updated in the last kGcQuietMs. The caller holds the lock on conn.
base::Result<bool> page_is_gc_eligible(sql::Connection& conn, const std::string& page_id);

// Collects every eligible page that no other device touched since its own
// collection, under one hold of the lock. Each page goes in its own
// savepoint: a page that cannot be removed is left whole and skipped.
// Answers the number of pages collected.
base::Result<int64_t> cleanup_orphan_pages_inner(db::Db& db, op_log::OpLogEngine& engine);

// The collection, then the sync wake when something was collected. The
// first call after collect_at_launch waits for that run and, when the
// journal has not changed since it ended, answers what it collected instead
// of walking every page again.
base::Result<int64_t> cleanup_orphan_pages(db::Db& db, op_log::OpLogEngine& engine, sync::worker::WorkerSlot& slot);

// The collection the page asks for before its first screen, begun by the
// desktop program's start-up on a thread of its own while its window and
// page start. Nothing is held when sync is on and its first pull is not in.
void collect_at_launch(db::DbRef db, op_log::EngineRef engine);

}  // namespace commands
