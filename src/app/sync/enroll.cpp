// Enrolment commands and the on-demand passes.
#include <atomic>
#include <thread>

#include <fmt/format.h>

#include "app/sync/enroll.hpp"
#include "app/sync/refusal.hpp"
#include "base/clock.hpp"
#include "base/log.hpp"
#include "command/detached.hpp"
#include "sync/codec.hpp"
#include "sync_config/config.hpp"
#include "sync/key_store.hpp"
#include "sync/rotation.hpp"
#include "base/failure_code.hpp"
#include "sync/wire/enroll.hpp"

namespace commands::sync_cmd {

namespace {

auto logger() { return base::log::get("quorvel_lib::commands::sync"); }

// A clock set before 1970 gives a negative time; it is stored as 0 instead.
int64_t now_ms() { return std::max<int64_t>(base::now_ms(), 0); }

// Trims first, so a pasted phrase may carry a trailing newline. Both callers run this before they
// touch the worker, the database or the relay, so a mistyped phrase changes nothing.
base::Result<sync::keys::Phrase> read_phrase(const std::string& phrase) {
  auto parsed = sync::keys::read_phrase(trim(phrase));
  if (!parsed.ok()) return base::Err{fmt::format("invalid bip39 phrase: {}", parsed.error()), base::code::kInvalidPhrase};
  return std::move(*parsed);
}

// The relay's ids are stored only when they are UUIDs.
base::Status check_ids(const sync::wire::enroll::EnrollResponse& r) {
  // Both ids must parse. The callers check this before they store anything from the reply, so a
  // malformed answer leaves the stored enrolment as it was.
  if (!sync::codec::Uuid::parse(r.user_id).ok() || !sync::codec::Uuid::parse(r.device_id).ok())
    return base::Err{"malformed enroll response: ids are not UUIDs"};
  return {};
}

}  // namespace

// Stores an identity and starts a worker without calling the enrolment endpoint; sync_enroll does
// that afterwards with a token. Each run makes new device keys, so repeating it replaces the
// device identity even for the same phrase.
base::Status sync_setup(const db::DbRef& db, const op_log::EngineRef& engine, sync::worker::WorkerSlot& slot,
                        const std::string& phrase, const std::string& relay_url) {
  QV_ASSIGN(sync::keys::Phrase parsed, read_phrase(phrase));
  sync::keys::DeviceKeys device = sync::keys::generate_device_keys();
  // Checked before the worker is stopped, so a bad address leaves a running set-up as it was.
  QV_TRY(sync::config::validate_relay_url(relay_url));
  QV_TRY(stop_worker(slot));
  {
    // The inner block ends the lock hold before spawn below, which is handed the database itself.
    QV_ASSIGN(auto guard, db->lock());
    QV_TRY(sync::keys::persist_user_phrase(guard.conn(), parsed));
    QV_TRY(sync::keys::persist_device_keys(guard.conn(), device));
    QV_TRY(sync::config::set_relay_url(guard.conn(), relay_url));
  }
  QV_ASSIGN(auto spawned, seams().spawn(db, engine));
  return install_worker(slot, std::move(spawned));
}

// The second step after sync_setup. Keys and address are copied out under one lock hold, the relay
// is called without the lock, and a second hold stores the ids it returned.
base::Result<SyncEnrollResultDto> sync_enroll(db::Db& db, const std::string& token, const std::string& label) {
  std::optional<sync::keys::UserKeys> user;
  std::optional<sync::keys::DeviceKeys> device;
  std::string relay;
  {
    QV_ASSIGN(auto guard, db.lock());
    QV_ASSIGN(user, sync::keys::load_user_keys(guard.conn()));
    if (!user) return base::Err{"sync not set up: run sync_setup first"};
    QV_ASSIGN(device, sync::keys::load_device_keys(guard.conn()));
    if (!device) return base::Err{"device keys missing: run sync_setup first"};
    QV_ASSIGN(auto cfg, sync::config::load(guard.conn()));
    if (!cfg.relay_url) return base::Err{"relay_url not set: pass it to sync_setup"};
    relay = *cfg.relay_url;
  }
  // Both optionals hold values here, since the block above returns when either is missing.
  auto r = sync::wire::enroll::enroll(relay, *user, *device, trim(token), label);
  if (!r.ok()) return relay_refusal(r.error());
  QV_TRY(check_ids(r.value()));
  const int64_t at = now_ms();
  {
    QV_ASSIGN(auto guard, db.lock());
    // Adds only the ids and the time; the phrase, device keys and address stay as sync_setup wrote
    // them.
    QV_TRY(sync::config::set_enrollment(guard.conn(), r.value().user_id, r.value().device_id, at));
  }
  return SyncEnrollResultDto{r.value().user_id, r.value().device_id};
}

// Shared path of three commands, which differ in the relay call, in who stores the enrolment and
// in how a failed epoch key recovery is treated. Up to the relay's acceptance it changes nothing
// locally; after that it stops the worker, swaps the identity, and starts a new worker last.
base::Result<SyncEnrollResultDto> enroll_with_phrase(const db::DbRef& db, const op_log::EngineRef& engine,
                                                     sync::worker::WorkerSlot& slot, const std::string& phrase,
                                                     const std::string& relay_url, const std::string& label,
                                                     PhraseCommand which) {
  QV_ASSIGN(sync::keys::Phrase parsed, read_phrase(phrase));
  sync::keys::UserKeys user = sync::keys::user_keys_from_phrase(parsed);
  sync::keys::DeviceKeys device = sync::keys::generate_device_keys();
  // Checked before anything is sent or stored; the relay is called with the
  // new keys held in memory, and only an accepted enrolment replaces the
  // working identity.
  QV_TRY(sync::config::validate_relay_url(relay_url));
  bool changed = true;
  {
    QV_ASSIGN(auto guard, db->lock());
    auto stored = sync::keys::load_user_keys(guard.conn());
    // Only a stored key that loads and matches counts as unchanged. Entering the same phrase again
    // keeps the history; no stored keys, or keys that fail to load, count as a change and retire
    // it.
    changed = !(stored.ok() && *stored && (*stored)->sign.public_key() == user.sign.public_key());
  }
  const char* name = which == PhraseCommand::SelfEnroll ? "sync_self_enroll"
                     : which == PhraseCommand::Init     ? "sync_init"
                                                        : "sync_recover";
  auto r = which == PhraseCommand::SelfEnroll ? sync::wire::enroll::self_enroll(relay_url, user, device, label)
           : which == PhraseCommand::Init     ? sync::wire::enroll::init(relay_url, user, device, label)
                                              : sync::wire::enroll::recover(relay_url, user, device, label);
  if (!r.ok()) return relay_refusal(r.error());
  QV_TRY(check_ids(r.value()));
  const int64_t at = now_ms();
  const std::string user_id = r.value().user_id, device_id = r.value().device_id;

  // The old worker must not tick over the new identity's rows.
  QV_TRY(stop_worker(slot));
  {
    QV_ASSIGN(auto guard, db->lock());
    QV_TRY(sync::keys::persist_user_phrase(guard.conn(), parsed));
    QV_TRY(sync::keys::persist_device_keys(guard.conn(), device));
    QV_TRY(sync::config::set_relay_url(guard.conn(), relay_url));
    // Done in the same lock hold as the key swap, so no other lock holder sees the new identity
    // beside the old history.
    if (changed) QV_TRY(retire_history(guard.conn()));
    // Only Init records its ids here; for the other two commands finish_enrollment receives them
    // below, after this lock hold has ended.
    if (which == PhraseCommand::Init)
      QV_TRY(sync::config::set_enrollment(guard.conn(), user_id, device_id, at));
  }
  if (which != PhraseCommand::Init) {
    QV_TRY(seams().finish_enrollment(db, relay_url, device, user_id, device_id, at, false));
    // Comes after finish_enrollment, so the relay address, device keys and ids are in place when
    // the epoch keys are fetched.
    auto recovered = sync::rotation::recover_epoch_keys_from_phrase(*db, device, relay_url, user_id);
    if (recovered.ok()) {
      // The count may be 0. A failure is fatal only for Recover, which then returns before a new
      // worker is spawned; SelfEnroll logs a warning and goes on.
      logger()->info("{}: unwrapped {} epoch key(s) from the recovery phrase", name, *recovered);
    } else if (which == PhraseCommand::Recover) {
      return base::Err{recovered.error()};
    } else {
      logger()->warn("{}: epoch key recovery failed: {}", name, recovered.error());
    }
  }
  QV_ASSIGN(auto spawned, seams().spawn(db, engine));
  QV_TRY(install_worker(slot, std::move(spawned)));
  return SyncEnrollResultDto{user_id, device_id};
}

// ---- On-demand passes ----

namespace {

// The mutex guards both flags. "running" means one thread owns the current run; "again" means a
// request came in meanwhile and that thread must make another pass.
struct FlushState {
  std::mutex mu;
  bool running = false;
  bool again = false;
  std::condition_variable idle;
};
// Allocated once and never destroyed, so a detached flush thread can still lock it while static
// objects are torn down at exit.
FlushState& flush_state() {
  static FlushState* s = new FlushState();
  return *s;
}

}  // namespace

// One pass on the calling thread. The lock covers only the loading of config and keys, not the
// upload. Being disabled or lacking keys is a normal outcome with its own text; only failed steps
// return an error.
base::Result<std::string> sync_flush_now_inner(db::Db& db) {
  std::optional<sync::keys::UserKeys> user;
  std::optional<sync::keys::DeviceKeys> device;
  {
    auto guard = db.lock();
    if (!guard.ok()) {
      logger()->warn("sync_flush_now: db mutex poisoned: {}", guard.error());
      return base::Err{"db mutex poisoned: " + guard.error()};
    }
    auto cfg = sync::config::load(guard->conn());
    if (!cfg.ok()) {
      logger()->warn("sync_flush_now: config load failed: {}", cfg.error());
      return base::Err{"config load failed: " + cfg.error()};
    }
    // All four values are needed; a device that was set up but not yet enrolled has no ids and
    // ends here.
    if (!cfg->relay_url || !cfg->enabled || !cfg->user_id || !cfg->device_id)
      return std::string("sync not enabled: nothing sent");
    auto u = sync::keys::load_user_keys(guard->conn());
    if (!u.ok()) {
      logger()->warn("sync_flush_now: user keys load failed: {}", u.error());
      return base::Err{"user keys load failed: " + u.error()};
    }
    auto d = sync::keys::load_device_keys(guard->conn());
    if (!d.ok()) {
      logger()->warn("sync_flush_now: device keys load failed: {}", d.error());
      return base::Err{"device keys load failed: " + d.error()};
    }
    user = std::move(*u);
    device = std::move(*d);
  }
  if (!user || !device) return std::string("sync keys missing: nothing sent");
  // The pass needs the shared handle; the seam receives one that does not own.
  db::DbRef ref(&db, [](db::Db*) {});
  // The handle does not keep the database alive, so it must not be held beyond this call.
  auto report = seams().upload_pass(ref, *user, *device);
  if (!report.ok()) {
    logger()->warn("sync_flush_now: upload pass failed: {}", report.error());
    return base::Err{"upload pass failed: " + report.error()};
  }
  // A pass that only received acknowledgements (posted=0 uploaded=0 acked=2) is not logged, but
  // its counts are still returned.
  if (report->posted || report->uploaded)
    logger()->info("sync_flush_now: posted={} uploaded={} acked={}", report->posted, report->uploaded, report->acked);
  return fmt::format("posted={} uploaded={} acked={}", report->posted, report->uploaded, report->acked);
}

// Merges requests: the first call starts a thread, and calls made while it works only set a flag.
// Three calls during one pass lead to one further pass, not three.
void sync_flush_now(const db::DbRef& db) {
  FlushState& s = flush_state();
  {
    std::lock_guard lock(s.mu);
    // Test and set share one lock hold, so two callers cannot both start a thread.
    if (s.running) {
      s.again = true;
      return;
    }
    s.running = true;
  }
  // Relay calls would freeze the window on the main thread: the pass runs on
  // its own thread, one at a time, once more when asked during a run. The
  // run is recorded as detached work, which a one-shot caller waits for.
  const uint64_t task = command::detached::begin("sync_flush_now");
  try {
    // The handle and the task id are captured by copy because the thread outlives this call.
    std::thread([db, task] {
      FlushState& st = flush_state();
      for (;;) {
        // Runs without the mutex, so callers can leave their request and return while the pass is
        // busy.
        auto outcome = sync_flush_now_inner(*db);
        std::unique_lock lock(st.mu);
        // Decided under the mutex that callers take: a request is either seen here and gets
        // another pass, or finds running false and starts its own thread. None is lost in between.
        if (!st.again) {
          st.running = false;
          st.idle.notify_all();
          lock.unlock();
          // The last pass speaks for the run: it sent what the earlier ones left.
          command::detached::finish(task, outcome.ok(), outcome.ok() ? *outcome : outcome.error());
          return;
        }
        st.again = false;
      }
    }).detach();
  } catch (const std::system_error& e) {
    // The std::thread constructor throws when no thread can be created. Running has to be cleared
    // then, or each later call would only set the flag and return.
    logger()->warn("sync_flush_now: could not start the pass: {}", e.what());
    {
      std::lock_guard lock(s.mu);
      s.running = false;
    }
    // Without this the task begun above would stay open and its waiter would never be released.
    command::detached::finish(task, false, std::string("could not start the pass: ") + e.what());
  }
}

void wait_flush_idle() {
  FlushState& s = flush_state();
  std::unique_lock lock(s.mu);
  // The predicate handles spurious wake-ups and returns at once when nothing runs.
  s.idle.wait(lock, [&] { return !s.running; });
}

// Rewinds the pull position to 0, runs one tick on the calling thread and returns the status read
// after it.
base::Result<SyncStatusDto> sync_force_pull(const db::DbRef& db, const op_log::EngineRef& engine) {
  {
    QV_ASSIGN(auto guard, db->lock());
    // An UPDATE on a missing row changes nothing, so the row is created first. An existing row is
    // left alone and keeps its enabled value; only the sequence is then set to 0.
    QV_TRY(guard.conn().exec("INSERT OR IGNORE INTO sync_state (id, last_seen_user_seq, enabled) VALUES (1, 0, 0)"));
    QV_TRY(guard.conn().execute("UPDATE sync_state SET last_seen_user_seq = ? WHERE id = 1", int64_t{0}));
  }
  std::optional<sync::keys::UserKeys> user;
  std::optional<sync::keys::DeviceKeys> device;
  {
    QV_ASSIGN(auto guard, db->lock());
    QV_ASSIGN(user, sync::keys::load_user_keys(guard.conn()));
    QV_ASSIGN(device, sync::keys::load_device_keys(guard.conn()));
  }
  // Without keys no tick runs, but the rewind above stays for a later one.
  if (user && device) seams().tick(db, *user, *device, engine);
  return sync_status_inner(*db);
}

base::Result<int64_t> sync_replay_failed(db::Db& db) {
  QV_ASSIGN(auto guard, db.lock());
  return seams().replay_failed_merges(guard.conn());
}

}  // namespace commands::sync_cmd
