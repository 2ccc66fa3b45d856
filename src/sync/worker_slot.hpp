// The sync worker as the rest of the program sees it: the slot that holds
// the running worker's handle, the handle's shared wake time, and the
// callbacks the worker calls, and how this launch starts one. The sync
// engine builds handles; writing commands only set the wake time
// (commands::schedule_sync_wake).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "base/result.hpp"
#include "op_log/op_log.hpp"
#include "store/db.hpp"
#include "sync/pulled.hpp"

// In the inline namespace quorvel, like all sync code, so that `sync::`
// does not collide with POSIX ::sync().
inline namespace quorvel {
namespace sync::worker {

// Five optional callbacks, called on the worker's own thread. `pulled`
// hears what the tick's pull changed.
struct WorkerCallbacks {
  std::function<void(const PulledChanges&)> pulled;
  std::function<void()> error;
  std::function<void()> status_changed;
  std::function<void()> quota;
  std::function<void()> revoked;
};

using CallbacksFactory = std::function<WorkerCallbacks()>;

// Stores the factory once per process; a second call drops the new one.
void set_app_callbacks(CallbacksFactory factory);

// Fresh callbacks from the stored factory, or none while it is not set.
std::optional<WorkerCallbacks> app_callbacks();

// State shared atomically between a handle and its worker thread.
struct WakeState {
  std::atomic<int64_t> wake_at_ms{0};  // ms since the Unix epoch, 0 = none
  std::atomic<bool> wake{false};
  std::atomic<bool> stop{false};
};

// The running worker. Dropping it runs `stop`, which must end the worker's
// threads and wait for them.
class WorkerHandle {
 public:
  WorkerHandle(std::shared_ptr<WakeState> wake, std::function<void()> stop)
      : wake_(std::move(wake)), stop_(std::move(stop)) {}
  WorkerHandle(WorkerHandle&& o) noexcept : wake_(std::move(o.wake_)), stop_(std::move(o.stop_)) { o.stop_ = nullptr; }
  WorkerHandle& operator=(WorkerHandle&& o) noexcept {
    if (this != &o) {
      finish();
      wake_ = std::move(o.wake_);
      stop_ = std::move(o.stop_);
      o.stop_ = nullptr;
    }
    return *this;
  }
  WorkerHandle(const WorkerHandle&) = delete;
  WorkerHandle& operator=(const WorkerHandle&) = delete;
  ~WorkerHandle() { finish(); }

  std::atomic<int64_t>& wake_at_ms() { return wake_->wake_at_ms; }
  const std::shared_ptr<WakeState>& wake_state() const { return wake_; }

 private:
  void finish() {
    if (wake_) wake_->stop = true;
    if (stop_) std::exchange(stop_, nullptr)();
  }
  std::shared_ptr<WakeState> wake_;
  std::function<void()> stop_;
};

// The worker slot: empty when no worker runs. Lock order: the database
// first, then this mutex.
struct WorkerSlot {
  std::mutex mu;
  std::optional<WorkerHandle> handle;
};

// How this launch starts a sync worker over a database and its engine: a
// handle, or none when the device holds no sync keys.
using Spawner = std::function<base::Result<std::optional<WorkerHandle>>(db::DbRef, op_log::EngineRef)>;

// Set by each launch (an empty function when it starts no worker); replaces
// the previous one. The unlock after a locked launch starts its worker here.
void set_app_spawner(Spawner spawner);

// A worker from the stored spawner; none while no spawner is set.
base::Result<std::optional<WorkerHandle>> spawn_app_worker(db::DbRef db, op_log::EngineRef engine);

}  // namespace sync::worker
}  // namespace quorvel
