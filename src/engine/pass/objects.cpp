/*
 * Moves attachment blobs between the local store and the relay, each as one sealed object named by
 * the hash of its sealed bytes. The attachments row is the only lasting state: a synced local row
 * without an object key is due for upload, and a synced row with a key but no local copy is due
 * for fetch. Each pass selects its rows once, then works through them one at a time, so a row that
 * fails does not hold up the rest. Progress is written to the row last, after the PUT or the store
 * write, so an interrupted pass is picked up by the next selection.
 */
#include "engine/pass/objects.hpp"

#include <atomic>
#include <limits>
#include <mutex>
#include <set>

#include <fmt/format.h>

#include "attachments/backfill.hpp"
#include "attachments/op_builders.hpp"
#include "attachments/store.hpp"
#include "base/log.hpp"
#include "engine/pass/passes.hpp"
#include "sync/codec.hpp"
#include "sync_config/config.hpp"
#include "sync/envelope.hpp"
#include "sync/epoch_store.hpp"
#include "sync/wire/attachment_object.hpp"
#include "sync/wire/http.hpp"

namespace attachments::backfill {
namespace {

namespace object = sync::wire::attachment_object;

auto logger() { return base::log::get("quorvel_lib::attachments::backfill"); }

// Without a ScopedStop on the thread, current() is null and the pass counts as not stopped, so
// callers need not install one.
bool stopped() {
  const std::atomic<bool>* stop = sync::wire::http::ScopedStop::current();
  return stop && stop->load();
}

// One running pass per journal and kind; a second caller is turned away.
class PassGuard {
 public:
  PassGuard(const db::Db* db, int kind) : key_(db, kind) {
    std::lock_guard lk(mu());
    // The insert is both test and claim, made under one lock: of two callers with the same key,
    // exactly one gets true.
    held_ = running().insert(key_).second;
  }
  ~PassGuard() {
    // A caller that was turned away must not erase the key, since it belongs to the pass still
    // running and a third caller could then start beside it.
    if (!held_) return;
    std::lock_guard lk(mu());
    running().erase(key_);
  }
  PassGuard(const PassGuard&) = delete;
  PassGuard& operator=(const PassGuard&) = delete;
  bool held() const { return held_; }

 private:
  using Key = std::pair<const db::Db*, int>;
  static std::mutex& mu() {
    // Allocated once and never freed, so that a pass still ending while the process shuts down
    // does not meet a destroyed mutex or set.
    static auto* m = new std::mutex();
    return *m;
  }
  static std::set<Key>& running() {
    static auto* s = new std::set<Key>();
    return *s;
  }
  // The Db's address stands for the journal, so two Db objects are guarded apart from each other.
  Key key_;
  bool held_ = false;
};

// The kind is part of the guard's key, so an upload and a fetch on one Db may overlap while two
// uploads may not. The two values must differ.
constexpr int kUploadPass = 0;
constexpr int kFetchPass = 1;

// Shared by the whole process and not kept per Db, as is the set of reported epochs below.
std::atomic<bool> g_unfetchable_logged{false};

std::mutex& reported_mu() {
  static auto* m = new std::mutex();
  return *m;
}
std::set<int64_t>& reported() {
  static auto* s = new std::set<int64_t>();
  return *s;
}

}  // namespace

// ---- Upload ----

base::Result<std::vector<UploadCandidate>> pending_object_upload_at(db::Db& db, int64_t now) {
  QV_ASSIGN(auto guard, db.lock());
  sql::Connection& conn = guard.conn();
  // A row that never failed, or whose last upload was recorded, has a retry time of 0 and is due
  // at once. Smallest first lets many small files through before a large one takes up the pass.
  QV_ASSIGN(auto rows, conn.query_all<UploadCandidate>(
                           "SELECT a.blob_hash, a.mime_type FROM attachments a WHERE a.sync = 1 AND a.has_local = 1 "
                           "AND a.object_key IS NULL AND a.upload_retry_at_ms <= ?1 ORDER BY a.size_bytes",
                           [](const sql::Row& r) -> base::Result<UploadCandidate> {
                             UploadCandidate c;
                             QV_ASSIGN(c.blob_hash, r.text(0));
                             QV_ASSIGN(c.mime_type, r.opt_text(1));
                             return c;
                           },
                           now));
  std::vector<UploadCandidate> kept;
  for (auto& c : rows) {
    // Runs on the connection already locked above. An error for one row fails the whole selection,
    // so nothing is uploaded on an uncertain answer.
    QV_ASSIGN(bool inline_sent, delivered_inline(conn, c.blob_hash));
    if (!inline_sent) kept.push_back(std::move(c));
  }
  return kept;
}

base::Result<std::pair<int64_t, sync::SecretKey32>> seal_epoch_and_key(sql::Connection& conn,
                                                                       const sync::keys::UserKeys& user) {
  QV_ASSIGN(int64_t epoch, sync::config::get_current_epoch(conn));
  // Checked before the key lookup: the current epoch's key may well be here, but with a newer
  // epoch already seen, sealing under the old one is refused. The caller takes this as a failure
  // before the PUT and backs off.
  QV_ASSIGN(bool behind, sync::pull::missing_newest_keys(conn));
  if (behind) return base::Err{"this device has not received the account's newest keys"};
  QV_ASSIGN(auto key, sync::epoch::content_master_key_for_epoch(conn, user, epoch));
  if (!key) return base::Err{fmt::format("no content key for epoch {} on attachment object upload", epoch)};
  return std::make_pair(epoch, std::move(*key));
}

// Doubles the wait with each failure up to the cap: 1 gives 60,000 ms, 2 gives 120,000, 6 gives
// 1,920,000, and 7 would give 3,840,000 but is held at 3,600,000.
int64_t back_off_delay_ms(int64_t attempts) {
  if (attempts <= 1) return kFirstRetryDelayMs;
  // Bounds the shift at 16 so a large count cannot overflow: 60,000 shifted by 16 is
  // 3,932,160,000, well within int64 and already above the cap.
  const int64_t shift = std::min<int64_t>(attempts, 17) - 1;
  return std::min<int64_t>(kFirstRetryDelayMs << shift, kMaxRetryDelayMs);
}

void back_off(db::Db& db, const std::string& blob_hash, int64_t now) {
  auto guard = db.lock();
  if (!guard.ok()) return;
  sql::Connection& conn = guard->conn();
  auto stored = conn.query_row("SELECT upload_attempts FROM attachments WHERE blob_hash = ?1",
                               [](const sql::Row& r) { return r.i64(0); }, blob_hash);
  // Stands when the stored count cannot be read, so the row still gets the shortest wait. A stored
  // count at the int64 maximum stays there instead of wrapping.
  int64_t attempts = 1;
  if (stored.ok()) attempts = *stored < std::numeric_limits<int64_t>::max() ? *stored + 1 : *stored;
  const int64_t delay = back_off_delay_ms(attempts);
  // Compares before adding, because now + delay could overflow a signed value. With now at
  // 1,000,000 and a first failure, the retry time is 1,060,000.
  const int64_t retry_at = now > std::numeric_limits<int64_t>::max() - delay ? std::numeric_limits<int64_t>::max()
                                                                             : now + delay;
  auto written = conn.execute("UPDATE attachments SET upload_attempts = ?1, upload_retry_at_ms = ?2 WHERE blob_hash = ?3",
                              attempts, retry_at, blob_hash);
  if (!written.ok())
    logger()->warn("object upload: could not record the failed attempt for {}: {}", blob_hash, written.error());
}

base::Result<bool> record_object_upload(db::Db& db, op_log::OpLogEngine& engine, const std::string& blob_hash,
                                        const std::optional<std::string>& mime_type, int64_t size,
                                        const std::string& object_key, int64_t epoch) {
  QV_ASSIGN(auto guard, db.lock());
  sql::Connection& conn = guard.conn();
  // Opened before consent is read, so the check, the row update and the operation belong to one
  // transaction.
  QV_TRY(conn.exec("BEGIN"));
  auto consent = conn.query_row("SELECT sync FROM attachments WHERE blob_hash = ?1",
                                [](const sql::Row& r) { return r.flag(0); }, blob_hash);
  // A row that cannot be read, for instance because it is gone, answers false just as withdrawn
  // consent does, and the caller then deletes the object.
  if (!consent.ok() || !*consent) {
    (void)conn.exec("ROLLBACK");
    return false;
  }
  // Gathers the three steps into one status so that a failure in any of them, COMMIT included,
  // reaches the single ROLLBACK below. The row must not carry a key without the operation that
  // tells other devices about it, nor the other way round.
  auto body = [&]() -> base::Status {
    QV_TRY(conn.execute(
        "UPDATE attachments SET object_key = ?1, object_epoch = ?2, size_bytes = ?3, upload_attempts = 0, "
        "upload_retry_at_ms = 0 WHERE blob_hash = ?4",
        object_key, epoch, size, blob_hash));
    QV_TRY(op_log::emit_attachment_blob(engine, conn, blob_hash, mime_type, size, object_key, epoch));
    return conn.exec("COMMIT");
  }();
  if (!body.ok()) {
    (void)conn.exec("ROLLBACK");
    return base::Err{body.error()};
  }
  return true;
}

// Takes recording and deletion as callables, so the order of steps and the clean-up can be run
// without the real ones. The Db lock must not be held on entry, since sealing and back-off take it
// themselves.
UploadStep object_upload_with_at(db::Db& db, const fs::path& root, const RelayTarget& relay,
                                 const UploadCandidate& candidate, int64_t now, const RecordStep& record,
                                 const DeleteStep& del) {
  const std::string& h = candidate.blob_hash;
  // Read: the bytes from the blob store.
  auto read = store::read_blob(root, h);
  if (!read.ok()) {
    logger()->warn("object upload: read {}: {}", h, read.error());
    // Leaves without a back-off: the row is unchanged and is selected again by the next pass.
    return UploadStep::Skipped;
  }
  if (!*read) {
    logger()->warn("object upload: {} is not in the blob store", h);
    return UploadStep::Skipped;
  }
  const store::Bytes& plain = **read;
  const int64_t size = static_cast<int64_t>(plain.size());

  // Seal and put; a failure before or at the PUT.
  std::string object_key;
  // Filled in by the lambda below together with object_key, since both are needed after it
  // returns: the key for a deletion, and both for the record.
  int64_t epoch = 0;
  const auto sealed_and_put = [&]() -> sync::Outcome<sync::wire::Unit, UploadFailure> {
    sync::Bytes body;
    {
      auto guard = db.lock();
      if (!guard.ok()) return UploadFailure{UploadFailure::Kind::BeforePut, guard.error()};
      auto sealing = seal_epoch_and_key(guard->conn(), relay.user);
      if (!sealing.ok()) return UploadFailure{UploadFailure::Kind::BeforePut, sealing.error()};
      // Keeps the epoch whose key sealed the body. It goes onto the row and into the operation,
      // and a fetching device uses it to choose the key that opens the object.
      epoch = sealing->first;
      const auto id = sync::codec::Uuid::random_v4();
      body = sync::envelope::encrypt_op(sealing->second, id.bytes, plain);
    }  // the key copy is wiped here, before any I/O
    // Must come before the PUT, which moves the body away. It is set outside the lambda, so a
    // failed PUT still knows which object to delete.
    object_key = sync::envelope::blob_hash_hex(body);
    auto put = object::put_attachment(relay.relay_url, relay.device, relay.user_id, object_key, std::move(body));
    if (!put.ok()) return UploadFailure{UploadFailure::Kind::Put, put.error().display()};
    return sync::wire::Unit{};
  }();
  if (!sealed_and_put.ok()) {
    const UploadFailure& f = sealed_and_put.error();
    logger()->warn("object upload: put {}: {}", h, f.text);
    // A shutdown is no failure of the object: no back-off, and the delete
    // could not run anyway.
    if (f.kind == UploadFailure::Kind::Put && stopped()) return UploadStep::Stopped;
    back_off(db, h, now);
    // A PUT that reports failure may still have been committed by the relay, for instance when
    // only the answer was lost. Before the PUT nothing was sent, so there is nothing to delete.
    if (f.kind == UploadFailure::Kind::Put) {
      auto deleted = del(object_key);
      if (!deleted.ok())
        logger()->warn(
            "object upload: could not delete the possibly-committed object {} for {}; if the relay did commit it, "
            "it is orphaned on a relay with no orphan GC: {}",
            object_key, h, deleted.error().display());
    }
    return UploadStep::Skipped;
  }

  // Record the object on the row.
  auto recorded = record(h, candidate.mime_type, size, object_key, epoch);
  // Consent is read again only after the PUT, which ran without the lock, so the user may have
  // turned sync off meanwhile. No row was written, and none is backed off.
  if (recorded.ok() && !*recorded) {
    logger()->info("object upload: {} was un-synced while its object was in flight; deleting {} instead of recording it",
                   h, object_key);
    auto deleted = del(object_key);
    if (!deleted.ok())
      logger()->warn("object upload: could not delete the revoked object {} for {}; it is orphaned on a relay with no "
                     "orphan GC: {}",
                     object_key, h, deleted.error().display());
    return UploadStep::Withdrawn;
  }
  // The PUT succeeded but the row was rolled back, so nothing refers to the object. The row still
  // has no key and is uploaded afresh once its wait is over.
  if (!recorded.ok()) {
    const UploadFailure f{UploadFailure::Kind::Record, recorded.error()};
    logger()->warn("object upload: record reference for {}: {}", h, f.text);
    back_off(db, h, now);
    auto deleted = del(object_key);
    if (!deleted.ok())
      logger()->warn("object upload: could not delete the unreferenced object {} for {}; it is orphaned on a relay "
                     "with no orphan GC: {}",
                     object_key, h, deleted.error().display());
    return UploadStep::Skipped;
  }
  return UploadStep::Recorded;
}

base::Result<uint64_t> run_object_upload_at(db::Db& db, const fs::path& root, const std::string& relay_url,
                                            const std::string& user_id, const sync::keys::DeviceKeys& device,
                                            const sync::keys::UserKeys& user, op_log::OpLogEngine& engine) {
  PassGuard pass(&db, kUploadPass);
  // Answers 0, the same as a pass that found nothing to do, so a caller cannot tell the two apart.
  if (!pass.held()) return uint64_t{0};
  // Read once for the whole pass: it decides which rows are due and is the base of each back-off,
  // however long the earlier uploads took.
  const int64_t now = now_ms();
  QV_ASSIGN(auto candidates, pending_object_upload_at(db, now));
  // Holds references only, so the arguments must outlive it; here it ends with the call.
  const RelayTarget relay{relay_url, user_id, device, user};
  const RecordStep record = [&](const std::string& h, const std::optional<std::string>& m, int64_t size,
                                const std::string& key, int64_t epoch) {
    return record_object_upload(db, engine, h, m, size, key, epoch);
  };
  const DeleteStep del = [&](const std::string& key) {
    return object::delete_attachment(relay_url, device, user_id, key);
  };
  uint64_t count = 0;
  for (const auto& c : candidates) {
    if (stopped()) break;
    const UploadStep step = object_upload_with_at(db, root, relay, c, now, record, del);
    if (step == UploadStep::Recorded) ++count;
    if (step == UploadStep::Stopped) break;
  }
  return count;
}

// ---- Fetch ----

base::Result<std::vector<FetchRow>> pending_object_fetch(db::Db& db) {
  QV_ASSIGN(auto guard, db.lock());
  sql::Connection& conn = guard.conn();
  // A row leaves this selection once has_local is set. Fetch failures write no retry time, so a
  // failed row comes up again on each pass.
  QV_ASSIGN(auto rows, conn.query_all<FetchRow>(
                           "SELECT blob_hash, object_key, object_epoch FROM attachments WHERE sync = 1 AND has_local = 0 "
                           "AND object_key IS NOT NULL AND object_key <> '' AND gc_swept = 0 ORDER BY size_bytes",
                           [](const sql::Row& r) -> base::Result<FetchRow> {
                             FetchRow row;
                             QV_ASSIGN(row.blob_hash, r.text(0));
                             QV_ASSIGN(row.object_key, r.text(1));
                             QV_ASSIGN(auto epoch, r.opt_i64(2));
                             row.epoch = epoch.value_or(0);
                             return row;
                           }));
  // The exchange lets one caller through even when two threads arrive together. It stands after
  // the selection, so a call whose query failed does not use up the one report.
  if (!g_unfetchable_logged.exchange(true)) {
    auto n = conn.query_row(
        "SELECT COUNT(*) FROM attachments WHERE sync = 1 AND has_local = 0 AND (object_key IS NULL OR object_key = '')",
        [](const sql::Row& r) { return r.i64(0); });
    if (n.ok() && *n > 0)
      logger()->info(
          "object fetch: {} referenced attachment(s) carry no object key and can never be fetched — they predate "
          "the object upload. Left alone; re-syncing the file from the device that holds it will supply a key.",
          *n);
  }
  return rows;
}

void report_unopenable_epoch_once(int64_t epoch) {
  std::lock_guard lk(reported_mu());
  // The insert's second value is false for an epoch already in the set, so a hundred rows of one
  // epoch give one line.
  if (!reported().insert(epoch).second) return;
  logger()->info(
      "object fetch: this device holds no content key for epoch {}, so attachment objects sealed under it cannot be "
      "opened here. Left alone. If this device is still entitled, syncing will fetch the epoch secret and they will "
      "open.",
      epoch);
}

base::Result<uint64_t> run_object_fetch_at(db::Db& db, const fs::path& root, const std::string& relay_url,
                                           const std::string& user_id, const sync::keys::DeviceKeys& device,
                                           const sync::keys::UserKeys& user) {
  PassGuard pass(&db, kFetchPass);
  if (!pass.held()) return uint64_t{0};
  QV_ASSIGN(auto rows, pending_object_fetch(db));
  uint64_t count = 0;
  for (const FetchRow& row : rows) {
    if (stopped()) break;
    const std::string& h = row.blob_hash;
    const auto fail = [&](const std::string& text) {
      logger()->warn("object fetch: {} at {}: {}", h, row.object_key, text);
    };
    // Key: the content key of the row's epoch.
    std::optional<sync::SecretKey32> key;
    {
      // The lock lives only in this block, so that it is free again before the download starts.
      auto guard = db.lock();
      if (!guard.ok()) {
        fail("db mutex: " + guard.error());
        continue;
      }
      auto found = sync::epoch::content_master_key_for_epoch(guard->conn(), user, row.epoch);
      if (!found.ok()) {
        fail(found.error());
        continue;
      }
      key = std::move(*found);
    }
    // An absent key is not an error: the row is left as it is, and later passes can open it if the
    // epoch's key has arrived by then.
    if (!key) {
      report_unopenable_epoch_once(row.epoch);
      continue;
    }
    // Download.
    auto got = object::get_attachment(relay_url, device, user_id, row.object_key);
    if (!got.ok()) {
      fail(got.error().display());
      key.reset();
      // A stop ends the download with an error too. Checking here leaves the loop at once, and the
      // rows already stored are still counted and announced below.
      if (stopped()) break;
      continue;
    }
    // The object is named by the BLAKE3 of its sealed bytes: another
    // object's bytes, or damaged ones, are a relay fault, fetched again on
    // the next pass.
    if (sync::envelope::blob_hash_hex(got.value()) != row.object_key) {
      key.reset();
      const std::string text = fmt::format("relay answered attachment object {} with bytes of another name",
                                           row.object_key);
      logger()->warn("object fetch: {} ({})", text, h);
      // Noted in the sync state as well as the log. The result is dropped, because failing to note
      // it should not keep the other rows from being fetched.
      if (auto guard = db.lock(); guard.ok()) (void)sync::config::mark_sync_error(guard->conn(), text);
      continue;
    }
    // Open; the key copy goes either way.
    auto opened = sync::envelope::decrypt_op(*key, got.value());
    key.reset();
    got.value().clear();
    if (!opened.ok()) {
      fail(fmt::format("decrypt object at epoch {}: {}", row.epoch, sync::envelope::display(opened.error())));
      continue;
    }
    const sync::Bytes& plain = opened.value().plaintext;
    // Check: only bytes that hash to the row's name enter the store.
    const std::string computed = store::hash_hex(plain);
    // A second check, independent of the object's name: the first covers the sealed bytes, this
    // one the opened bytes, so a row that points to the wrong object is caught here.
    if (computed != h) {
      logger()->warn("object fetch: hash mismatch for {} (relay returned {}), discarding", h, computed);
      continue;
    }
    // Store.
    if (auto written = store::write_blob(root, h, plain); !written.ok()) {
      logger()->warn("object fetch: write {}: {}", h, written.error());
      continue;
    }
    // Record the local copy on the row.
    auto guard = db.lock();
    if (!guard.ok()) return base::Err{guard.error()};
    // Also replaces size_bytes with the length actually opened, whatever the row held before.
    auto updated = guard->conn().execute("UPDATE attachments SET has_local = 1, size_bytes = ?1 WHERE blob_hash = ?2",
                                         static_cast<int64_t>(plain.size()), h);
    if (!updated.ok()) {
      logger()->warn("object fetch: update row for {}: {}", h, updated.error());
      continue;
    }
    ++count;
  }
  // Called once for the whole pass, after a stop as well, and when the locks taken in the loop
  // have been released.
  if (count > 0) notify_fetched(count);
  return count;
}

// ---- Wiring ----

void install_launch_passes() {
  // The lambdas capture nothing and take everything from their arguments, so they stay valid
  // however long the launch thread keeps them.
  LaunchPasses passes;
  passes.upload = [](db::Db& db, const fs::path& root, const RelayContext& c, op_log::OpLogEngine& engine) {
    return run_object_upload_at(db, root, c.relay_url, c.user_id, c.device, c.user, engine);
  };
  passes.fetch = [](db::Db& db, const fs::path& root, const RelayContext& c) {
    return run_object_fetch_at(db, root, c.relay_url, c.user_id, c.device, c.user);
  };
  set_launch_passes(std::move(passes));
}

void reset_object_pass_state_for_tests() {
  // The flag is atomic and needs no lock; the set of epochs does, because a running fetch may be
  // inserting into it.
  g_unfetchable_logged.store(false);
  std::lock_guard lk(reported_mu());
  reported().clear();
}

}  // namespace attachments::backfill
