/*
 * Turns the stored debounce setting into an absolute wake time for the running sync worker, if
 * there is one.
 */
#include "sync/sync_wake.hpp"

#include <limits>

#include "base/clock.hpp"
#include "sync_config/config.hpp"

namespace commands {

void schedule_sync_wake(sync::worker::WorkerSlot& slot, sql::Connection& conn) {
  const std::optional<int64_t> stored = sync::config::get_setting_i64(conn, "sync_save_debounce_ms");
  int64_t delay = kDefaultSaveDebounceMs;
  if (stored) delay = *stored > 0 ? *stored : 0;

  std::lock_guard lock(slot.mu);
  if (!slot.handle) return;
  const int64_t now = base::now_ms();
  // A debounce near the top of the range saturates rather than wrapping.
  const int64_t at = delay > std::numeric_limits<int64_t>::max() - now ? std::numeric_limits<int64_t>::max()
                                                                       : now + delay;
  // Replaces any earlier wake time: with a 2000 ms delay, a save at 0 and another at 1500 leave
  // the wake at 3500.
  slot.handle->wake_at_ms().exchange(at);
}

}  // namespace commands
