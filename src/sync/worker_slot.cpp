/*
 * Holds the process-wide callbacks factory and worker spawner behind one mutex; readers copy a
 * function out under the lock and call the copy after releasing it.
 */
#include "sync/worker_slot.hpp"

inline namespace quorvel {
namespace sync::worker {
namespace {

struct Slot {
  std::mutex mu;
  CallbacksFactory factory;
  Spawner spawner;
};

Slot& app_slot() {
  // Never deleted, so threads still running during static destruction can lock it.
  static Slot* slot = new Slot();  // lives as long as the process
  return *slot;
}

}  // namespace

void set_app_callbacks(CallbacksFactory factory) {
  auto& s = app_slot();
  std::lock_guard lock(s.mu);
  // An empty factory is ignored and leaves the slot open for a later one.
  if (!s.factory && factory) s.factory = std::move(factory);
}

std::optional<WorkerCallbacks> app_callbacks() {
  CallbacksFactory factory;
  {
    auto& s = app_slot();
    std::lock_guard lock(s.mu);
    // Called unlocked, the factory may itself use this slot; the mutex is not recursive.
    factory = s.factory;
  }
  if (!factory) return std::nullopt;
  return factory();
}

void set_app_spawner(Spawner spawner) {
  auto& s = app_slot();
  std::lock_guard lock(s.mu);
  s.spawner = std::move(spawner);
}

base::Result<std::optional<WorkerHandle>> spawn_app_worker(db::DbRef db, op_log::EngineRef engine) {
  Spawner spawner;
  {
    auto& s = app_slot();
    std::lock_guard lock(s.mu);
    spawner = s.spawner;
  }
  // A success without a handle, not an error.
  if (!spawner) return std::optional<WorkerHandle>();
  return spawner(std::move(db), std::move(engine));
}

}  // namespace sync::worker
}  // namespace quorvel
