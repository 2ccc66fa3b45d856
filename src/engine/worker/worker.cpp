/*
 * Runs sync ticks on a background thread until it is stopped, the device is revoked or a tick
 * throws. spawn_if_configured loads the keys and calls spawn, which starts a live listener and a
 * worker thread around one shared WakeState. run_loop alternates between a tick and a wait that
 * the state's stop, wake and wake_at_ms can end early. The returned handle raises stop and joins
 * both threads.
 */
#include <thread>

#include "base/log.hpp"
#include "op_log/backfill.hpp"
#include "sync/key_store.hpp"
#include "sync/wire/http.hpp"
#include "sync/wire/live.hpp"
#include "engine/worker/worker.hpp"

inline namespace quorvel {
namespace sync::worker {
namespace {

std::shared_ptr<spdlog::logger> logger() {
  static const auto log = base::log::get("quorvel_lib::sync::worker");
  return log;
}

// Callbacks are optional; an empty one is skipped, where calling it would throw.
void call(const std::function<void()>& f) {
  if (f) f();
}

void call(const std::function<void(const PulledChanges&)>& f, const PulledChanges& changes) {
  if (f) f(changes);
}

bool contains_quota(std::string_view message) {
  std::string lower(message);
  // The cast matters: std::tolower is undefined for negative char values, which UTF-8 text can
  // contain.
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower.find("quota") != std::string::npos;
}

// The two threads of a worker, joined once, the listener first.
struct Threads {
  std::mutex mu;
  std::thread listener;
  std::thread worker;
  // The mutex and the joinable checks make a second call harmless. Neither thread may call it,
  // because a thread cannot join itself.
  void join() {
    std::lock_guard lock(mu);
    if (listener.joinable()) listener.join();
    if (worker.joinable()) worker.join();
  }
};

}  // namespace

// Backoff uses the steady clock, so changing the system time does not stretch or cut it. The wall
// clock serves wake_at_ms, which is an absolute time.
LoopClock LoopClock::real() {
  LoopClock c;
  c.monotonic = [] { return std::chrono::steady_clock::now(); };
  c.wall_ms = []() -> std::optional<int64_t> {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    // A clock set before 1970 gives no time, and run_loop then ignores wake_at_ms.
    if (ms < 0) return std::nullopt;
    return ms;
  };
  c.sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
  return c;
}

void run_loop(LoopDeps d) {
  WakeState& st = *d.state;
  if (st.stop.load()) return;
  uint64_t backoff_secs = 1;
  std::optional<std::chrono::steady_clock::time_point> retry_at;
  while (!st.stop.load()) {
    // A wake during backoff ends the wait but not the backoff: the tick is skipped until retry_at
    // has passed.
    if (!retry_at || d.clock.monotonic() >= *retry_at) {
      TickOutcome out;
      try {
        out = d.run_tick();
      } catch (const std::exception& e) {
        logger()->error("sync worker: tick failed unexpectedly, worker ends: {}", e.what());
        // Caught here because an exception leaving a std::thread would terminate the whole
        // process.
        return;
      } catch (...) {
        logger()->error("sync worker: tick failed unexpectedly, worker ends");
        return;
      }
      switch (out.kind) {
        case TickOutcome::Kind::Ran:
          backoff_secs = 1;
          retry_at.reset();
          if (out.count != 0) call(d.callbacks.pulled, out.changes);
          call(d.callbacks.status_changed);
          break;
        case TickOutcome::Kind::Skipped:
          // Leaves backoff_secs and retry_at as they are and calls nothing.
          break;
        case TickOutcome::Kind::Failed: {
          // Revocation is recognised by its text in the message. The mark is stored before the
          // callback runs, and the loop ends without a retry.
          if (out.message.find("device_revoked") != std::string::npos) {
            call(d.mark_revoked);
            call(d.callbacks.revoked);
            return;
          }
          const auto now = d.clock.monotonic();
          uint64_t delay;
          if (out.retry_after) {
            // The relay's wait is capped and leaves backoff_secs alone, so a later failure without
            // one continues the doubling from where it was.
            delay = std::min<uint64_t>(*out.retry_after, kMaxBackoffSecs);
          } else {
            // Starting from 1, failures in a row wait 2, 4, 8 seconds and so on. Halving the cap
            // before doubling keeps the result within kMaxBackoffSecs.
            backoff_secs = std::min<uint64_t>(backoff_secs, kMaxBackoffSecs / 2) * 2;
            delay = backoff_secs;
          }
          retry_at = now + std::chrono::seconds(delay);
          // What the failed pass merged before the failure stands.
          if (!out.changes.empty()) call(d.callbacks.pulled, out.changes);
          call(d.callbacks.error);
          if (contains_quota(out.message)) call(d.callbacks.quota);
          call(d.callbacks.status_changed);
          break;
        }
      }
    }
    st.wake.exchange(false);
    st.wake_at_ms.exchange(0);
    std::chrono::milliseconds elapsed{0};
    // Sleeps in short steps so that a stop or wake is noticed within about one step. elapsed adds
    // up steps, not measured time: a 1 s interval with 100 ms steps is ten sleeps.
    for (;;) {
      if (elapsed >= d.interval) break;
      if (st.stop.load()) break;
      if (st.wake.load()) break;
      const int64_t at = st.wake_at_ms.load();
      // Zero means no timed wake is set.
      if (at > 0) {
        if (auto now = d.clock.wall_ms(); now && *now >= at) break;
      }
      d.clock.sleep(kWaitStep);
      elapsed += kWaitStep;
    }
  }
}

WorkerHandle spawn(db::DbRef db, keys::UserKeys user, keys::DeviceKeys device, op_log::EngineRef engine,
                   std::chrono::milliseconds interval, WorkerCallbacks callbacks) {
  auto state = std::make_shared<WakeState>();
  auto threads = std::make_shared<Threads>();
  // If the configuration cannot be read, no listener starts, but the worker still runs on its
  // interval.
  std::optional<config::SyncConfig> cfg;
  {
    auto guard = db->lock();
    if (guard.ok()) {
      auto loaded = config::load(guard->conn());
      if (loaded.ok()) cfg = std::move(*loaded);
    }
  }
  try {
    if (cfg && cfg->relay_url && cfg->user_id)
      threads->listener =
          wire::live::spawn_listener(*cfg->relay_url, *cfg->user_id, device.sign, device.device_id, state);
    // Built after the listener has been given its device values, since device is moved from here.
    auto keys = std::make_shared<std::pair<keys::UserKeys, keys::DeviceKeys>>(std::move(user), std::move(device));
    threads->worker = std::thread([db, keys, engine, interval, callbacks = std::move(callbacks), state] {
      wire::http::ScopedStop watch(&state->stop);
      LoopDeps d;
      d.state = state;
      d.interval = interval;
      d.callbacks = callbacks;
      // Capturing by reference is sound because run_loop returns before the thread's own captures
      // are destroyed.
      d.run_tick = [&] { return tick(db, keys->first, keys->second, *engine); };
      d.mark_revoked = [&] {
        auto guard = db->lock();
        if (!guard.ok()) return;
        (void)guard->conn().execute(
            "INSERT OR REPLACE INTO settings (key, value, applied_hlc_ts) VALUES ('sync_revoked','1',0)");
      };
      run_loop(std::move(d));
    });
  } catch (const std::system_error&) {
    // The listener may already be running, so stop is raised first; otherwise the join could wait
    // without end.
    state->stop.store(true);
    threads->join();
    throw std::runtime_error("failed to spawn thread");
  }
  // Stop comes before the join for the same reason. The closure shares ownership of both objects,
  // so they outlive spawn.
  return WorkerHandle(state, [state, threads] {
    state->stop.exchange(true);
    threads->join();
  });
}

// Missing keys are not an error: they give an empty optional. An Err means the database or the
// keys could not be read.
base::Result<std::optional<WorkerHandle>> spawn_if_configured(db::DbRef db, op_log::EngineRef engine,
                                                               std::chrono::milliseconds interval,
                                                               std::optional<WorkerCallbacks> callbacks) {
  std::optional<keys::UserKeys> user;
  std::optional<keys::DeviceKeys> device;
  {
    auto guard = db->lock();
    if (!guard.ok()) return base::Err{"db mutex poisoned: " + guard.error()};
    QV_ASSIGN(user, keys::load_user_keys(guard->conn()));
    QV_ASSIGN(device, keys::load_device_keys(guard->conn()));
  }
  if (!user || !device) {
    logger()->info("sync: keys not configured — worker not spawned");
    return std::optional<WorkerHandle>();
  }
  logger()->info("sync: spawning worker (device_id={}, tick={})", device->device_id.to_string(),
                 std::to_string(std::chrono::duration_cast<std::chrono::seconds>(interval).count()) + "s");
  op_log::backfill::run_background(db, engine);
  return std::optional<WorkerHandle>(
      spawn(db, std::move(*user), std::move(*device), engine, interval, callbacks.value_or(WorkerCallbacks{})));
}

}  // namespace sync::worker
}  // namespace quorvel
