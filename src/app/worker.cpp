/*
 * Keeps one callbacks factory for the process: the first non-empty one stays, and each request
 * copies it under the mutex.
 */
#include "app/worker.hpp"

inline namespace quorvel {
namespace sync::worker {
namespace {

struct Slot {
  std::mutex mu;
  CallbacksFactory factory;
};

Slot& app_slot() {
  static Slot* slot = new Slot();  // lives as long as the process
  return *slot;
}

}  // namespace

void set_app_callbacks(CallbacksFactory factory) {
  auto& s = app_slot();
  std::lock_guard lock(s.mu);
  if (!s.factory && factory) s.factory = std::move(factory);
}

std::optional<WorkerCallbacks> app_callbacks() {
  CallbacksFactory factory;
  {
    auto& s = app_slot();
    std::lock_guard lock(s.mu);
    factory = s.factory;
  }
  if (!factory) return std::nullopt;
  // Called after the mutex is released, so the factory may use this slot itself.
  return factory();
}

}  // namespace sync::worker
}  // namespace quorvel
