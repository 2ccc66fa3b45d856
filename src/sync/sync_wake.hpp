// The one call every writing command makes after recording its operation:
// ask the running sync worker to wake after the save debounce.
#pragma once

#include "sync/worker_slot.hpp"
#include "store/sqlite.hpp"

namespace commands {

inline constexpr int64_t kDefaultSaveDebounceMs = 2000;

// Reads `sync_save_debounce_ms` on `conn` (absent or not an integer: 2000;
// 0 or less: 0), then, when a worker runs, replaces its wake time with now
// plus that delay. The caller holds the database lock on `conn`; this takes
// the slot's mutex after it. Never fails.
void schedule_sync_wake(sync::worker::WorkerSlot& slot, sql::Connection& conn);

}  // namespace commands
