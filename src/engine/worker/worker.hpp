// The sync worker: the background thread that runs a tick at start, every
// interval and soon after a wake, backs off after failures and stops for
// good when the relay says this device was revoked; the live listener beside
// it; and the tick itself. The worker takes the Db lock one step at a time,
// never across a relay call or a callback, and never takes the WorkerSlot.
// Its relay calls and waits watch `stop`, so a shutdown returns within about
// a second plus the database step in progress.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/result.hpp"
#include "journal/page_gc.hpp"
#include "op_log/op_log.hpp"
#include "store/db.hpp"
#include "sync_config/config.hpp"
#include "sync/keys.hpp"
#include "engine/pass/passes.hpp"
#include "sync/worker_slot.hpp"

inline namespace quorvel {
namespace sync::worker {

struct TickOutcome {
  enum class Kind { Ran, Failed, Skipped };
  Kind kind = Kind::Skipped;
  uint64_t count = 0;    // Ran
  bool changed = false;  // Ran
  std::string message;   // Failed
  std::optional<uint64_t> retry_after;  // Failed, seconds
  PulledChanges changes;                // what the tick changed here, a failed one's too

  static TickOutcome ran(uint64_t count, bool changed) { return {Kind::Ran, count, changed, {}, {}, {}}; }
  static TickOutcome failed(std::string m, std::optional<uint64_t> retry) {
    return {Kind::Failed, 0, false, std::move(m), retry, {}};
  }
  static TickOutcome skipped() { return {}; }
};

// Process-wide, false at start, set at most once, never cleared.
extern std::atomic<bool> KEX_BACKFILL_DONE;
extern std::atomic<bool> RECOVERY_KEY_PUBLISHED;
// FIRST_PULL_DONE is declared with the page collection that reads it.

// The parts of a tick that other areas own, reached through hooks so that
// each can be set where it is built; an empty hook skips its step quietly.
struct TickHooks {
  struct Relay {
    const config::SyncConfig& cfg;
    const keys::UserKeys& user;
    const keys::DeviceKeys& device;
  };
  // Attachment objects due for upload at `now_ms` (how many).
  std::function<base::Result<std::size_t>(db::Db&, int64_t now_ms)> pending_object_upload;
  std::function<base::Result<uint64_t>(const db::DbRef&, const std::filesystem::path& root, const Relay&,
                                       op_log::OpLogEngine&)>
      run_object_upload;
  std::function<base::Result<std::size_t>(db::Db&)> pending_object_fetch;
  std::function<base::Result<uint64_t>(const db::DbRef&, const std::filesystem::path& root, const Relay&)>
      run_object_fetch;
  // Whether a snapshot was published.
  std::function<base::Result<bool>(db::Db&, const Relay&)> publish_snapshot;
  // The pull pass's snapshot start.
  pull::Bootstrap bootstrap;
  // The account lock step: the description of the action taken, none for nothing.
  std::function<base::Result<std::optional<std::string>>(const db::DbRef&, op_log::OpLogEngine&)> reconcile_lock;
  // The first-pull page collection: pages removed.
  std::function<base::Result<int64_t>(db::Db&, op_log::OpLogEngine&)> cleanup_orphan_pages;
};

// Every step filled with the real one: the attachment object passes, the
// snapshot publish and bootstrap, the account lock and the page collection.
TickHooks default_tick_hooks();

// The hooks every tick uses (default_tick_hooks until set); the areas that
// own a hook set it before the first spawn.
void set_tick_hooks(TickHooks hooks);
TickHooks tick_hooks();

// One whole sync cycle on the caller's thread.
TickOutcome tick(const db::DbRef& db, const keys::UserKeys& user, const keys::DeviceKeys& device,
                 op_log::OpLogEngine& engine);
TickOutcome tick_with(const db::DbRef& db, const keys::UserKeys& user, const keys::DeviceKeys& device,
                      op_log::OpLogEngine& engine, const TickHooks& hooks);

// After every successful pull; does its work the first time in the process.
void sweep_on_first_pull_transition(db::Db& db, op_log::OpLogEngine& engine, const TickHooks& hooks);

// The folder of the main database file; none for an in-memory database or
// a poisoned lock.
std::optional<std::filesystem::path> app_data_dir_from_db(db::Db& db);

// ---- The loop ----

// The clocks and the sleep of the loop, injectable for tests.
struct LoopClock {
  std::function<std::chrono::steady_clock::time_point()> monotonic;
  std::function<std::optional<int64_t>()> wall_ms;  // none before the epoch
  std::function<void(std::chrono::milliseconds)> sleep;
  static LoopClock real();
};

inline constexpr std::chrono::milliseconds kWaitStep{250};
inline constexpr uint64_t kMaxBackoffSecs = 300;

struct LoopDeps {
  std::shared_ptr<WakeState> state;
  std::chrono::milliseconds interval{30000};
  WorkerCallbacks callbacks;
  std::function<TickOutcome()> run_tick;
  // The revocation stop's setting write.
  std::function<void()> mark_revoked;
  LoopClock clock = LoopClock::real();
};

// Runs until `stop` or a revocation. A tick that throws ends the loop with
// an error line.
void run_loop(LoopDeps deps);

// ---- Starting ----

// Starts the listener (when the configuration names a relay and a user)
// and the worker thread; "failed to spawn thread" is thrown when the system
// cannot start a thread.
WorkerHandle spawn(db::DbRef db, keys::UserKeys user, keys::DeviceKeys device, op_log::EngineRef engine,
                   std::chrono::milliseconds interval, WorkerCallbacks callbacks);

// A worker when this device holds both key sets; none (with an info line)
// otherwise; "db mutex poisoned: {}" or a key loader's text on failure.
base::Result<std::optional<WorkerHandle>> spawn_if_configured(db::DbRef db, op_log::EngineRef engine,
                                                               std::chrono::milliseconds interval,
                                                               std::optional<WorkerCallbacks> callbacks);

}  // namespace sync::worker
}  // namespace quorvel
