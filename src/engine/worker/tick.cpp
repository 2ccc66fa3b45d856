/*
 * Runs one sync round for an enrolled device in a fixed order: publish keys, adopt epoch keys,
 * replay failed merges, send objects, upload, pull, follow the journal lock, fetch objects and, on
 * a quiet round, publish a snapshot. tick hands a copy of the process-wide hooks to tick_with,
 * which carries count, changed and failure from step to step. The database lock is held in short
 * scopes and released before a step that is given db itself. Upload and pull errors become a
 * failed outcome; errors in the other steps are logged and do not.
 */
#include <mutex>

#include "base/clock.hpp"
#include "base/log.hpp"
#include "lock/account_lock.hpp"
#include "sync/codec.hpp"
#include "sync/epoch_store.hpp"
#include "engine/pass/objects.hpp"
#include "sync/rotation.hpp"
#include "sync/wire/devices.hpp"
#include "sync/wire/epochs.hpp"
#include "engine/worker/worker.hpp"
#include "engine/snapshot/publish.hpp"

inline namespace quorvel {
namespace sync::worker {

// Once true, a flag makes later ticks skip its publishing step. Neither is persisted, so a
// restarted process goes through both steps again.
std::atomic<bool> KEX_BACKFILL_DONE{false};
std::atomic<bool> RECOVERY_KEY_PUBLISHED{false};

namespace {

std::shared_ptr<spdlog::logger> logger() {
  static const auto log = base::log::get("quorvel_lib::sync::worker");
  return log;
}

// Allocated once and not freed, so a worker thread still running at process exit does not meet a
// destroyed mutex. The hooks below are held the same way.
std::mutex& hooks_mu() {
  static std::mutex* mu = new std::mutex();
  return *mu;
}
// Callers hold hooks_mu while they use the reference. The first use fills the slot with the
// defaults.
TickHooks& hooks_slot() {
  static TickHooks* hooks = new TickHooks(default_tick_hooks());
  return *hooks;
}

// An empty retry_after leaves the wait to run_loop's own doubling backoff.
struct Failure {
  std::string text;
  std::optional<uint64_t> retry_after;
};

// A wait is known only when the relay throttled the call, so both kinds are checked before the
// wire part is used. Upload errors pass through here too.
std::optional<uint64_t> retry_of(const PullError& e) {
  if (e.kind == PullError::Kind::Wire && e.wire.kind == wire::WireError::Kind::Throttled) return e.wire.retry_after;
  return std::nullopt;
}

// The flags belong to one enrolment: a device paired or enrolled anew in
// this process publishes its new keys again.
void forget_flags_on_new_enrolment(const config::SyncConfig& cfg) {
  static std::mutex* mu = new std::mutex();
  static std::string* seen = new std::string();
  // Both ids must hold values here; tick_with calls this only after is_active.
  const std::string now = *cfg.user_id + "/" + *cfg.device_id;
  std::lock_guard lock(*mu);
  if (*seen == now) return;
  // The first call only remembers the pair. After "u1/d1", a tick with "u1/d2" clears both flags,
  // and going back to "u1/d1" clears them again.
  if (!seen->empty()) {
    KEX_BACKFILL_DONE.store(false);
    RECOVERY_KEY_PUBLISHED.store(false);
  }
  *seen = now;
}

// Takes the database lock itself, so tick_with calls it outside its own lock scopes. It is best
// effort: the callers have already logged the text.
void record_error(db::Db& db, const std::string& text) {
  auto guard = db.lock();
  if (!guard.ok()) return;
  (void)config::mark_sync_error(guard->conn(), text);
}

}  // namespace

// Binds every hook to its real implementation. The two pending hooks reduce their lists to a size,
// because tick_with only asks whether anything is due.
TickHooks default_tick_hooks() {
  TickHooks h;
  h.reconcile_lock = [](const db::DbRef& db,
                        op_log::OpLogEngine& engine) -> base::Result<std::optional<std::string>> {
    account_lock::AppKeys keys;
    QV_ASSIGN(account_lock::LockAction action, account_lock::reconcile(db, &engine, keys));
    const std::string text = account_lock::action_text(action);
    // An empty text means there is nothing to report, and tick_with then leaves its count alone.
    if (text.empty()) return std::optional<std::string>();
    return std::optional<std::string>(text);
  };
  h.cleanup_orphan_pages = [](db::Db& db, op_log::OpLogEngine& engine) {
    return commands::cleanup_orphan_pages_inner(db, engine);
  };
  h.pending_object_upload = [](db::Db& db, int64_t now) -> base::Result<std::size_t> {
    QV_ASSIGN(auto due, attachments::backfill::pending_object_upload_at(db, now));
    return due.size();
  };
  h.run_object_upload = [](const db::DbRef& db, const std::filesystem::path& root, const TickHooks::Relay& r,
                           op_log::OpLogEngine& engine) -> base::Result<uint64_t> {
    // Without a relay address or user there is nowhere to send to; the zero reads as nothing
    // uploaded, not as an error.
    if (!r.cfg.relay_url || !r.cfg.user_id) return uint64_t{0};
    return attachments::backfill::run_object_upload_at(*db, root, *r.cfg.relay_url, *r.cfg.user_id, r.device, r.user,
                                                       engine);
  };
  h.pending_object_fetch = [](db::Db& db) -> base::Result<std::size_t> {
    QV_ASSIGN(auto due, attachments::backfill::pending_object_fetch(db));
    return due.size();
  };
  h.run_object_fetch = [](const db::DbRef& db, const std::filesystem::path& root,
                          const TickHooks::Relay& r) -> base::Result<uint64_t> {
    if (!r.cfg.relay_url || !r.cfg.user_id) return uint64_t{0};
    return attachments::backfill::run_object_fetch_at(*db, root, *r.cfg.relay_url, *r.cfg.user_id, r.device, r.user);
  };
  h.publish_snapshot = [](db::Db& db, const TickHooks::Relay& r) {
    return snapshot::publish(db, r.cfg, r.user, r.device);
  };
  h.bootstrap = [](db::Db& db, const config::SyncConfig& cfg, const keys::UserKeys& user,
                   const keys::DeviceKeys& device) { return snapshot::bootstrap(db, cfg, user, device); };
  return h;
}

// Replaces the whole set. A tick already running keeps the copy it started with.
void set_tick_hooks(TickHooks hooks) {
  std::lock_guard lock(hooks_mu());
  hooks_slot() = std::move(hooks);
}

// Returns a copy, so hooks run without hooks_mu held and a slow one does not block set_tick_hooks.
TickHooks tick_hooks() {
  std::lock_guard lock(hooks_mu());
  return hooks_slot();
}

// The directory of the database file: "/data/app/x.db" gives "/data/app". An empty path or a bare
// "x.db" gives nothing, and tick_with then skips both object transfers.
std::optional<std::filesystem::path> app_data_dir_from_db(db::Db& db) {
  auto guard = db.lock();
  if (!guard.ok()) return std::nullopt;
  const std::string path = guard->conn().main_path();
  if (path.empty()) return std::nullopt;
  const std::filesystem::path p(path);
  if (!p.has_parent_path()) return std::nullopt;
  return p.parent_path();
}

void sweep_on_first_pull_transition(db::Db& db, op_log::OpLogEngine& engine, const TickHooks& hooks) {
  // The exchange lets one caller through even if two arrive together. The flag goes up before the
  // sweep, so the sweep is tried once and a failure is only logged.
  if (FIRST_PULL_DONE.exchange(true)) return;
  if (!hooks.cleanup_orphan_pages) return;
  auto removed = hooks.cleanup_orphan_pages(db, engine);
  if (!removed.ok())
    logger()->warn("sync tick: first-pull orphan sweep failed: {}", removed.error());
  else if (*removed > 0)
    logger()->info("sync tick: first-pull orphan sweep removed {} page(s)", *removed);
}

TickOutcome tick(const db::DbRef& db, const keys::UserKeys& user, const keys::DeviceKeys& device,
                 op_log::OpLogEngine& engine) {
  return tick_with(db, user, device, engine, tick_hooks());
}

// Skipped means the round could not start or lost the database before the upload. From the upload
// on, each exit reports what was gathered so far.
TickOutcome tick_with(const db::DbRef& dbref, const keys::UserKeys& user, const keys::DeviceKeys& device,
                      op_log::OpLogEngine& engine, const TickHooks& hooks) {
  db::Db& db = *dbref;
  // The configuration: nothing runs for a device that is not enrolled.
  config::SyncConfig cfg;
  {
    auto guard = db.lock();
    if (!guard.ok()) {
      logger()->warn("sync tick: db mutex poisoned: {}", guard.error());
      return TickOutcome::skipped();
    }
    auto loaded = config::load(guard->conn());
    if (!loaded.ok()) {
      logger()->warn("sync tick: config load failed: {}", loaded.error());
      return TickOutcome::skipped();
    }
    cfg = std::move(*loaded);
  }
  if (!cfg.is_active()) return TickOutcome::skipped();
  // Copied out because cfg is loaded again after the upload. The key steps use these copies, the
  // later steps read cfg.
  const std::string url = *cfg.relay_url, uid = *cfg.user_id;
  forget_flags_on_new_enrolment(cfg);

  // Key-exchange backfill: the relay knows this device's key-exchange key.
  if (!KEX_BACKFILL_DONE.load()) {
    auto r = wire::devices::backfill_device_kex_if_needed(url, device, uid);
    if (r.ok())
      KEX_BACKFILL_DONE.store(true);
    else
      logger()->warn("sync tick: device kex backfill deferred: {}", r.error().display());
  }
  // Recovery key: the account's, published once.
  if (!RECOVERY_KEY_PUBLISHED.load()) {
    // The error is a placeholder until the locked scope below assigns the result. The key is
    // derived under the lock, but the relay call waits until the lock is released.
    base::Result<std::optional<PublicKey32>> pub = base::Err{""};
    {
      auto guard = db.lock();
      if (!guard.ok())
        pub = base::Err{"db mutex poisoned: " + guard.error()};
      else
        pub = epoch::recovery_kex_pub_from_stored_phrase(guard->conn());
    }
    if (!pub.ok()) {
      logger()->warn("sync tick: recovery key derive failed: {}", pub.error());
    } else if (!*pub) {
      // No key came back, so nothing is published. Raising the flag stops later ticks from asking
      // again until the enrolment changes.
      RECOVERY_KEY_PUBLISHED.store(true);
    } else {
      auto put = wire::epochs::put_recovery_key(url, device, uid, codec::base64_encode(**pub));
      if (put.ok())
        RECOVERY_KEY_PUBLISHED.store(true);
      else
        logger()->warn("sync tick: recovery key publish deferred: {}", put.error().display());
    }
  }
  // Epoch-key adoption.
  {
    // Comes before the replay and the pull, so newly adopted keys are already stored when those
    // run.
    auto adopted = rotation::fetch_and_store_epoch_keys(db, device, url, uid);
    if (!adopted.ok())
      logger()->warn("sync tick: epoch key fetch deferred: {}", adopted.error());
    else if (*adopted > 0)
      logger()->info("sync tick: adopted {} new epoch key(s)", *adopted);
  }
  // The replay of failed merges.
  const int64_t now_ms = base::now_ms();
  // count decides whether run_loop calls the pulled callback; changed only holds back the
  // snapshot. They move apart: an upload sets changed alone, a followed lock raises count alone.
  uint64_t count = 0;
  bool changed = false;
  std::optional<Failure> failure;
  {
    auto guard = db.lock();
    if (!guard.ok()) {
      logger()->warn("sync tick: db mutex poisoned during replay: {}", guard.error());
      return TickOutcome::skipped();
    }
    auto replayed = pull::replay_failed_merges(guard->conn());
    if (!replayed.ok()) {
      logger()->warn("sync replay: {}", replayed.error());
    } else if (*replayed > 0) {
      count = *replayed;
      changed = true;
      logger()->info("sync replay: recovered {} previously-failed merge(s)", *replayed);
    }
  }
  const std::optional<std::filesystem::path> root = app_data_dir_from_db(db);
  // Attachment objects up.
  if (hooks.pending_object_upload) {
    // A failed object upload does not set failure, so it neither starts a backoff nor holds back
    // the snapshot.
    auto due = hooks.pending_object_upload(db, base::now_ms());
    if (!due.ok()) {
      logger()->warn("sync tick: pending_object_upload check failed: {}", due.error());
    } else if (*due > 0 && root && hooks.run_object_upload) {
      auto up = hooks.run_object_upload(dbref, *root, {cfg, user, device}, engine);
      if (!up.ok()) {
        logger()->warn("sync tick: object upload failed: {}", up.error());
      } else if (*up > 0) {
        changed = true;
        logger()->info("sync tick: uploaded {} attachment object(s)", *up);
      }
    }
  }
  // The upload pass.
  {
    auto up = upload::run_pass(db, cfg, user, device);
    if (up.ok()) {
      const auto& r = up.value();
      if (r.posted > 0) {
        changed = true;
        logger()->info("sync upload: batches={} posted={} uploaded={} acked={}", r.batches, r.posted, r.uploaded,
                       r.acked);
      }
    } else {
      const std::string text = up.error().display();
      logger()->warn("sync upload tick failed: {}", text);
      // The tick goes on to the pull, so a device that cannot upload still receives. If the pull
      // fails as well, its failure replaces this one.
      failure = Failure{text, retry_of(up.error())};
      record_error(db, text);
    }
  }
  PulledChanges touched;
  // The replay gives only a number, not what it touched, so everything is reported as touched.
  if (count > 0) touched.all = true;  // replayed merges
  // Captures by reference, so it reports the values at the moment of the call. With a failure set,
  // count and changed are not passed on, but touched still is.
  const auto answer = [&] {
    TickOutcome out = failure ? TickOutcome::failed(failure->text, failure->retry_after) : TickOutcome::ran(count, changed);
    out.changes = touched;
    return out;
  };
  // The configuration again: the upload pass may have changed it.
  {
    auto guard = db.lock();
    if (!guard.ok()) {
      logger()->warn("sync tick: post-upload config reload mutex: {}", guard.error());
      // Ends the round before the pull, yet still carries an upload failure or replayed merges to
      // the caller.
      return answer();
    }
    auto loaded = config::load(guard->conn());
    if (!loaded.ok()) {
      logger()->warn("sync tick: post-upload config reload failed: {}", loaded.error());
      return answer();
    }
    cfg = std::move(*loaded);
  }
  // The pull pass.
  {
    // touched is filled through the pointer, so merges made before a failed pull still reach the
    // outcome.
    auto pulled = pull::run_pass(db, cfg, user, device, hooks.bootstrap, &engine, &touched);
    if (pulled.ok()) {
      sweep_on_first_pull_transition(db, engine, hooks);
      const auto& r = pulled.value();
      if (r.fetched > 0) {
        logger()->info("sync pull: batches={} fetched={} received={} dup_skip={} decrypt_skip={}", r.batches,
                       r.fetched, r.received, r.dup_skip, r.decrypt_skip);
        // With 5 fetched and 3 received, count grows by 3. With 5 fetched and none received, count
        // stays but changed is set, so no snapshot is published this round.
        count += r.received;
        changed = true;
      }
      // A good pull does not mark the round as fine when its upload failed, since that error was
      // recorded above.
      if (!failure) {
        auto guard = db.lock();
        if (guard.ok()) (void)config::mark_sync_ok(guard->conn(), now_ms);
      }
      // Makes the pulled callback fire even when the bootstrap was followed by no fetched rows.
      if (r.bootstrapped) count += 1;
    } else {
      const std::string text = pulled.error().display();
      logger()->warn("sync pull tick failed: {}", text);
      failure = Failure{text, retry_of(pulled.error())};
      record_error(db, text);
    }
  }
  // The account's journal lock, followed.
  if (hooks.reconcile_lock) {
    // Runs after a failed upload or pull too.
    auto action = hooks.reconcile_lock(dbref, engine);
    if (!action.ok()) {
      logger()->warn("account lock: could not follow the account's lock: {}", action.error());
    } else if (*action) {
      logger()->info("account lock: {}", **action);
      count += 1;
      touched.settings = true;
    }
  }
  // Attachment objects down.
  if (hooks.pending_object_fetch) {
    // Placed after the pull, so attachments it has just brought in can be fetched in the same
    // tick.
    auto due = hooks.pending_object_fetch(db);
    if (!due.ok()) {
      logger()->warn("sync tick: pending_object_fetch check failed: {}", due.error());
    } else if (*due > 0 && root && hooks.run_object_fetch) {
      auto got = hooks.run_object_fetch(dbref, *root, {cfg, user, device});
      if (!got.ok()) {
        logger()->warn("sync tick: object fetch failed: {}", got.error());
      } else if (*got > 0) {
        changed = true;
        logger()->info("sync tick: fetched {} referenced attachment(s)", *got);
      }
    }
  }
  // A snapshot on a quiet tick.
  if (!failure && !changed && hooks.publish_snapshot) {
    // cfg dates from before the pull, so it is read again. If the load fails, this stays empty and
    // publishing waits for a later quiet tick.
    std::optional<config::SyncConfig> fresh;
    {
      auto guard = db.lock();
      if (!guard.ok()) {
        logger()->warn("sync tick: pre-publish config reload mutex: {}", guard.error());
        auto out = TickOutcome::ran(count, false);
        out.changes = touched;
        return out;
      }
      auto loaded = config::load(guard->conn());
      if (!loaded.ok())
        logger()->warn("sync tick: pre-publish config reload failed: {}", loaded.error());
      else
        fresh = std::move(*loaded);
    }
    if (fresh) {
      auto published = hooks.publish_snapshot(db, {*fresh, user, device});
      if (!published.ok())
        logger()->warn("sync tick: snapshot publish failed: {}", published.error());
      else if (*published)
        logger()->info("sync tick: snapshot published");
    }
  }
  // The outcome: the first failure, else what ran.
  return answer();
}

}  // namespace sync::worker
}  // namespace quorvel
