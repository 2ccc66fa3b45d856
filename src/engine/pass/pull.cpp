#include <algorithm>
#include <chrono>
#include <array>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>
#include <vector>

#include "base/log.hpp"
#include "base/clock.hpp"
#include "sync/codec.hpp"
#include "sync/envelope.hpp"
#include "sync/epoch_store.hpp"
#include "sync/op_auth.hpp"
#include "engine/pass/passes.hpp"
#include "engine/snapshot/publish.hpp"
#include "store/search.hpp"
#include "sync/rotation.hpp"
#include "sync/wire/http.hpp"

inline namespace quorvel {
namespace sync::pull {
namespace {

using wire::pull::RemoteOp;
using FetchResult = wire::WireResult<Bytes>;

std::shared_ptr<spdlog::logger> logger() {
  static const auto log = base::log::get("quorvel_lib::sync::pull");
  return log;
}

PullError db_err(std::string text) { return PullError::db(std::move(text)); }

// (user key, apk, asig) triples found to vouch: every op of one device
// under one epoch carries the same one, so it is checked once per pass.
// Shared by the fetch threads and the pass.
class VouchCache {
 public:
  bool authored(const op_auth::OpenedOp& o, const PublicKey32& user_key) {
    std::array<uint8_t, 128> triple;
    auto at = std::copy(user_key.begin(), user_key.end(), triple.begin());
    at = std::copy(o.author->apk.begin(), o.author->apk.end(), at);
    std::copy(o.author->asig.begin(), o.author->asig.end(), at);
    bool seen;
    {
      std::lock_guard lock(mu_);
      seen = seen_.count(triple) > 0;
    }
    if (!seen) {
      if (!op_auth::user_vouches(*o.author, user_key)) return false;
      std::lock_guard lock(mu_);
      seen_.insert(triple);
    }
    return op_auth::author_signed(o.op_id, *o.author, o.payload);
  }

 private:
  std::mutex mu_;
  std::set<std::array<uint8_t, 128>> seen_;
};

using Opened = Outcome<op_auth::OpenedOp, op_auth::OpenError>;

// What a fetch thread made of one listed operation: its sealed bytes and,
// when its epoch's keys were known as the page began, the opened operation
// and whether the account authored it. The pass uses these only when its
// own keys for the operation are the same.
struct Prefetched {
  std::optional<FetchResult> bytes;
  std::optional<Opened> opened;
  std::optional<SecretKey32> content_key;  // what it was opened with
  std::optional<PublicKey32> user_key;     // what its author was checked against
  bool authored = false;
  bool named = false;  // the bytes hash to the name they were asked for
};

// Whether `sealed` is the blob the relay named: the BLAKE3 of the sealed
// bytes. A relay that answers another blob, or damaged bytes, fails it.
bool is_named(const RemoteOp& op, const Bytes& sealed) { return envelope::blob_hash_hex(sealed) == op.blob_hash; }

PullError misnamed(const RemoteOp& op) {
  return PullError::from_wire(wire::WireError::malformed("relay answered blob " + op.blob_hash + " (user_seq " +
                                                         std::to_string(op.user_seq) +
                                                         ") with bytes of another name; fetched again next pass"));
}

// Fetches the page's unknown operations over at most six threads; each
// thread takes every n-th operation of the list, and opens and checks what
// it fetched, so the signature checks of later operations run beside the
// merges of earlier ones. Dealt out in turn, the operations come ready in
// about the order the pass takes them (with a consecutive chunk each, the
// pass caught up with the first thread and ended its run at each operation
// not yet in: a commit, and a write of the full-text index, each time).
// The threads watch the caller's stop; an entry is handed over as soon as
// its thread is done with it. Keyed by the listing entry, not its user_seq:
// a relay that lists two entries under one number must not hand one entry
// the other's bytes.
class Prefetch {
 public:
  using Keys = std::map<int64_t, std::pair<SecretKey32, std::optional<PublicKey32>>>;

  Prefetch(const std::vector<const RemoteOp*>& list, const std::string& url, const std::string& uid,
           const keys::DeviceKeys& device, Keys keys, VouchCache& vouched)
      : list_(list), slots_(list.size()), keys_(std::move(keys)), vouched_(vouched) {
    for (std::size_t i = 0; i < list_.size(); ++i) index_.emplace(list_[i], i);
    if (list_.empty()) return;
    const std::size_t chunk = prefetch_chunk(list_.size());
    const std::size_t stride = (list_.size() + chunk - 1) / chunk;
    const std::atomic<bool>* stop = wire::http::ScopedStop::current();
    for (std::size_t first = 0; first < stride; ++first) {
      try {
        threads_.emplace_back([this, &url, &uid, &device, stop, first, stride] {
          wire::http::ScopedStop scoped(stop);
          for (std::size_t i = first; i < list_.size(); i += stride) work(i, url, uid, device);
        });
      } catch (const std::system_error&) {
        // No thread: its operations are fetched one by one when they are
        // handled.
        std::lock_guard lock(mu_);
        for (std::size_t i = first; i < list_.size(); i += stride) slots_[i].done = true;
      }
    }
  }

  ~Prefetch() {
    abandon_ = true;
    for (auto& t : threads_) t.join();
  }

  Prefetch(const Prefetch&) = delete;
  Prefetch& operator=(const Prefetch&) = delete;

  // Whether take(op) would answer without waiting.
  bool ready(const RemoteOp* op) {
    auto it = index_.find(op);
    if (it == index_.end()) return true;
    std::lock_guard lock(mu_);
    return slots_[it->second].done;
  }

  // Waits until take(op) would answer without waiting.
  void await(const RemoteOp* op) {
    auto it = index_.find(op);
    if (it == index_.end()) return;
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return slots_[it->second].done; });
  }

  // The entry of `op` once its thread is done with it; none for an
  // operation not in the list or of a thread that never started.
  std::optional<Prefetched> take(const RemoteOp* op) {
    auto it = index_.find(op);
    if (it == index_.end()) return std::nullopt;
    std::unique_lock lock(mu_);
    Slot& slot = slots_[it->second];
    cv_.wait(lock, [&] { return slot.done; });
    return std::move(slot.value);
  }

 private:
  struct Slot {
    std::optional<Prefetched> value;
    bool done = false;
  };

  void work(std::size_t i, const std::string& url, const std::string& uid, const keys::DeviceKeys& device) {
    std::optional<Prefetched> entry;
    if (!abandon_) {
      entry.emplace();
      entry->bytes.emplace(wire::pull::get_blob(url, device, uid, list_[i]->blob_hash));
      auto key = keys_.find(list_[i]->epoch);
      entry->named = entry->bytes->ok() && is_named(*list_[i], entry->bytes->value());
      if (entry->named && key != keys_.end()) {
        entry->content_key = key->second.first;
        entry->user_key = key->second.second;
        entry->opened.emplace(op_auth::open_authored(key->second.first, entry->bytes->value()));
        const Opened& o = *entry->opened;
        if (o.ok() && o.value().author && entry->user_key)
          entry->authored = vouched_.authored(o.value(), *entry->user_key);
      }
    }
    {
      std::lock_guard lock(mu_);
      slots_[i].value = std::move(entry);
      slots_[i].done = true;
    }
    cv_.notify_all();
  }

  std::vector<const RemoteOp*> list_;
  std::map<const RemoteOp*, std::size_t> index_;
  std::vector<Slot> slots_;
  const Keys keys_;
  VouchCache& vouched_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::atomic<bool> abandon_{false};
  std::vector<std::thread> threads_;
};

struct PassKeys {
  std::optional<SecretKey32> content;
  std::optional<SigningKey> sign;
  bool seq_known = false;
  // The op stored under this number when it is unsettled (its merge failed,
  // or the merge does not know its kind) and this listing names another
  // kind: the earlier listing may have been wrong.
  std::optional<std::string> relisted;
};

bool merge_knows(std::string_view kind) { return kind_order(kind) < 6 || kind == "attachment_blob"; }

struct StoredRow {
  std::string op_id, kind;
  bool failed = false;
};

// The stored row of an op id or a sequence number.
base::Result<std::vector<StoredRow>> stored_rows(sql::Connection& conn, const char* where, const auto& value) {
  return conn.query_all<StoredRow>(std::string("SELECT op_id, op_kind, merge_error IS NOT NULL FROM op_log WHERE ") +
                                       where + " = ?",
                                   [](const sql::Row& r) -> base::Result<StoredRow> {
                                     StoredRow row;
                                     QV_ASSIGN(row.op_id, r.text(0));
                                     QV_ASSIGN(row.kind, r.text(1));
                                     QV_ASSIGN(row.failed, r.flag(2));
                                     return row;
                                   },
                                   value);
}

// The row among `rows` that a listing of `kind` may settle anew.
std::optional<std::string> relisted_in(const std::vector<StoredRow>& rows, std::string_view kind) {
  if (!merge_knows(kind)) return std::nullopt;
  for (const StoredRow& row : rows)
    if ((row.failed || !merge_knows(row.kind)) && row.kind != kind) return row.op_id;
  return std::nullopt;
}

// An epoch's keys, derived once per pass: only found keys are kept, so an
// epoch adopted during the pass is looked up again.
using EpochKeys = std::map<int64_t, std::pair<SecretKey32, std::optional<SigningKey>>>;

// The epoch's keys from the cache, or derived and kept when found; none
// when this device holds no content key for it.
Outcome<const EpochKeys::mapped_type*, PullError> epoch_keys(sql::Connection& conn, const keys::UserKeys& user,
                                                             int64_t epoch, EpochKeys& cache) {
  if (auto it = cache.find(epoch); it != cache.end()) return &it->second;
  auto content = epoch::content_master_key_for_epoch(conn, user, epoch);
  if (!content.ok()) return db_err(content.error());
  if (!*content) return static_cast<const EpochKeys::mapped_type*>(nullptr);
  auto sign = epoch::user_sign_priv_for_epoch(conn, user, epoch);
  if (!sign.ok()) return db_err(sign.error());
  return &cache.insert_or_assign(epoch, std::make_pair(**content, std::move(*sign))).first->second;
}

Outcome<PassKeys, PullError> lookup(sql::Connection& conn, const keys::UserKeys& user, const RemoteOp& op,
                                    EpochKeys& cache) {
  PassKeys k;
  auto known = stored_rows(conn, "user_seq", op.user_seq);
  if (!known.ok()) return db_err(known.error());
  k.seq_known = !known->empty();
  if (k.seq_known) {
    k.relisted = relisted_in(*known, op.op_kind);
    return k;
  }
  auto found = epoch_keys(conn, user, op.epoch, cache);
  if (!found.ok()) return found.error();
  if (const auto* keys = found.value()) {
    k.content = keys->first;
    k.sign = keys->second;
  }
  return k;
}

base::Status store_cursor(sql::Connection& conn, int64_t seq, int64_t& cursor) {
  if (seq <= cursor) return {};
  QV_TRY(config::set_last_seen_user_seq(conn, seq));
  cursor = seq;
  return {};
}

struct PassState {
  db::Db& db;
  const config::SyncConfig& cfg;
  const keys::UserKeys& user;
  const keys::DeviceKeys& device;
  op_log::OpLogEngine* engine;
  PulledChanges* touched;
  int64_t cursor = 0;
  bool adopted = false;  // one epoch-key adoption per pass
  bool retry_held = false;  // that adoption stored keys: held ops are tried again
  bool any_held = false;    // held_ops has rows (else an op's ingest need not clear its own)
  // The engine may be behind the stored clock: at the start (a snapshot
  // start raises it), and after an op raised it until a read succeeds.
  bool clock_behind = true;
  EpochKeys keys = {};
  VouchCache vouched = {};
  // Since when the oldest page rows committed runs left owed have waited.
  std::optional<std::chrono::steady_clock::time_point> owed_since = {};
};

std::function<void()>& after_run_commit() {
  static std::function<void()> hook;
  return hook;
}

// Pages per step of the owed upkeep: each step holds the lock about as long
// as a run does at most.
constexpr int kOwedPages = 50;

void work_off_steps(db::Db& db);

// During the pass: the index's segments are merged at its end.
void work_off(PassState& st) {
  work_off_steps(st.db);
  st.owed_since.reset();
}

// A run of received ops is held under one hold of the lock and one
// transaction: their rows, merges, marks, the cursor past them and the page
// upkeep their merges held back (merge::DeferredUpkeep) commit together, so
// no op commits without its upkeep, or, for the full-text and reference
// rows, without the mark that owes them (worked off by the pass). A run
// ends before anything that may wait (a relay call, an op still being
// fetched), after kRunOps ops or kRunTime, at the end of each listed page,
// and when an op fails: the ops before it commit with their upkeep, as each
// op committed alone before.
constexpr std::size_t kRunOps = 100;
constexpr std::ptrdiff_t kPrefetchRound = 2 * kMaxPrefetchThreads;
constexpr auto kRunTime = std::chrono::milliseconds(100);

class Run {
 public:
  explicit Run(PassState& st) : st_(st) {}
  Run(const Run&) = delete;
  Run& operator=(const Run&) = delete;
  ~Run() { abandon(); }  // uncommitted: rolled back

  bool open() const { return guard_.has_value(); }
  bool full() const { return ops_ >= kRunOps || std::chrono::steady_clock::now() - started_ >= kRunTime; }

  // The run's connection, beginning the run when none is open.
  Outcome<sql::Connection*, PullError> conn() {
    if (!guard_) {
      auto guard = st_.db.lock();
      if (!guard.ok()) return db_err(guard.error());
      auto tx = sql::Savepoint::begin(guard->conn(), "qv_pull_run");
      if (!tx.ok()) return db_err(tx.error());
      guard_.emplace(std::move(*guard));
      tx_.emplace(std::move(*tx));
      // Without it the run still stands, merged as the index merges.
      if (auto held = search::hold_merges(guard_->conn()); held.ok())
        merges_ = std::move(*held);
      else
        logger()->warn("pull: fts merges not held back: {}", held.error());
      cursor_ = st_.cursor;
      ops_ = 0;
      started_ = std::chrono::steady_clock::now();
    }
    return &guard_->conn();
  }

  merge::DeferredUpkeep& upkeep() { return upkeep_; }
  int64_t& cursor() { return open() ? cursor_ : st_.cursor; }
  void counted(bool raised_clock) {
    ++ops_;
    raised_ = raised_ || raised_clock;
  }

  // Runs the held-back upkeep and commits; the pass's cursor and the
  // engine's clock follow what committed.
  Outcome<bool, PullError> close() {
    if (!guard_) return true;
    sql::Connection& conn = guard_->conn();
    const bool marked = upkeep_.owe_rows(conn);
    if (auto r = search::release_merges(conn, merges_); !r.ok()) {
      // Committed, the setting would stay off.
      abandon();
      return db_err(r.error());
    }
    auto c = tx_->commit();
    if (!c.ok()) {
      abandon();
      return db_err(c.error());
    }
    st_.cursor = cursor_;
    merges_ = {};
    st_.clock_behind = st_.clock_behind || raised_;
    raised_ = false;
    if (st_.engine && st_.clock_behind) {
      if (auto a = st_.engine->clock().absorb_stored(conn); !a.ok())
        logger()->warn("pull: clock: {}", a.error());
      else
        st_.clock_behind = false;
    }
    tx_.reset();
    guard_.reset();
    if (marked && !st_.owed_since) st_.owed_since = std::chrono::steady_clock::now();
    if (after_run_commit()) after_run_commit()();
    if (st_.owed_since && std::chrono::steady_clock::now() - *st_.owed_since >= kOwedUpkeepWait) work_off(st_);
    return true;
  }

 private:
  void abandon() {
    upkeep_.restore({});
    merges_ = {};
    raised_ = false;
    tx_.reset();
    guard_.reset();
  }

  PassState& st_;
  std::optional<db::Db::Guard> guard_;
  std::optional<sql::Savepoint> tx_;
  merge::DeferredUpkeep upkeep_;
  search::HeldMerges merges_;
  int64_t cursor_ = 0;
  std::size_t ops_ = 0;
  bool raised_ = false;
  std::chrono::steady_clock::time_point started_;
};

// The keys of every epoch the page's wanted operations name, as known now,
// for the fetch threads.
Outcome<Prefetch::Keys, PullError> page_keys(PassState& st, const std::vector<const RemoteOp*>& wanted) {
  Prefetch::Keys out;
  if (wanted.empty()) return out;
  auto guard = st.db.lock();
  if (!guard.ok()) return db_err(guard.error());
  for (const RemoteOp* op : wanted) {
    if (out.count(op->epoch)) continue;
    auto found = epoch_keys(guard->conn(), st.user, op->epoch, st.keys);
    if (!found.ok()) return found.error();
    if (const auto* keys = found.value()) {
      std::optional<PublicKey32> user_key;
      if (keys->second) user_key = keys->second->public_key();
      out.emplace(op->epoch, std::make_pair(keys->first, user_key));
    }
  }
  return out;
}

Outcome<PassKeys, PullError> lookup_in(Run& run, PassState& st, const RemoteOp& op) {
  auto conn = run.conn();
  if (!conn.ok()) return conn.error();
  return lookup(*conn.value(), st.user, op, st.keys);
}

// How many epoch keys this device holds beyond epoch 0's: a held op is
// tried again once there are more than at its last try.
base::Result<int64_t> epoch_keys_held(sql::Connection& conn) {
  return conn.query_row("SELECT COUNT(*) FROM sync_keys WHERE role LIKE 'epoch\\_secret\\_%' ESCAPE '\\'",
                        [](const sql::Row& r) { return r.i64(0); });
}

// Holds `op` with its listing (a later listing of the same blob replaces
// it). The caller holds the lock.
base::Status hold(sql::Connection& conn, const RemoteOp& op, std::string_view reason) {
  QV_ASSIGN(int64_t keys_at, epoch_keys_held(conn));
  QV_TRY(conn.execute("DELETE FROM held_ops WHERE blob_hash = ?", op.blob_hash));
  QV_TRY(conn.execute(
      "INSERT OR REPLACE INTO held_ops (user_seq, blob_hash, blob_size, doc_id_ct, op_kind, stream_id, device_id, "
      "created_at, epoch, reason, keys_at, held_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
      op.user_seq, op.blob_hash, op.blob_size, op.doc_id_ct, op.op_kind, static_cast<int64_t>(op.stream_id),
      op.device_id, op.created_at, op.epoch, std::string(reason), keys_at, base::now_ms()));
  return {};
}

Outcome<IngestOutcome, PullError> held(PassState& st, Run& run, const RemoteOp& op, std::string_view reason) {
  auto conn = run.conn();
  if (!conn.ok()) return conn.error();
  if (auto h = hold(*conn.value(), op, reason); !h.ok()) return db_err(h.error());
  st.any_held = true;
  return IngestOutcome::Rejected;
}

// The kind a stored op's payload names, else the listing's.
std::string told_kind(const RemoteOp& op, const Bytes& payload) {
  const std::string_view text(reinterpret_cast<const char*>(payload.data()), payload.size());
  const auto told = kind_told_by(base::json::parse(text.begin(), text.end(), nullptr, false));
  return told ? std::string(*told) : op.op_kind;
}

// Opens sealed bytes already checked against their name and checks the
// author: the opened op, or the reason it is held.
struct Checked {
  std::optional<op_auth::OpenedOp> op;
  std::string_view held;
};

Checked open_checked(PassState& st, const RemoteOp& op, const PassKeys& k, const Bytes& sealed,
                     std::optional<Prefetched>& pre) {
  std::optional<PublicKey32> user_key;
  if (k.sign) user_key = k.sign->public_key();
  // The fetch thread's reading stands when it used the keys the pass holds.
  const bool reuse = pre && pre->opened && pre->content_key && *pre->content_key == *k.content &&
                     pre->user_key == user_key;
  Opened opened = reuse ? std::move(*pre->opened) : op_auth::open_authored(*k.content, sealed);
  if (!opened.ok()) {
    logger()->warn("pull: open failed for user_seq={} blob_hash={} ({}) — held", op.user_seq, op.blob_hash,
                   opened.error().debug());
    return {std::nullopt, kHeldUnopened};
  }
  // Every writer of this system authors its operations: an unauthored one
  // is refused, not applied on no one's word.
  const op_auth::OpenedOp& o = opened.value();
  const bool authored = o.author && user_key && (reuse ? pre->authored : st.vouched.authored(o, *user_key));
  if (!authored) {
    logger()->warn("pull: op author verification failed for user_seq={} (epoch {}) — held, not applied",
                   op.user_seq, op.epoch);
    return {std::nullopt, kHeldUnauthored};
  }
  return {std::move(opened).value(), {}};
}

// Records the opened op (its listing as signed) and merges it, or, when its
// op id is already stored, settles a stored row the relay listed under
// another kind before. No held row of its blob stays. The caller holds the
// lock on `conn` inside a transaction.
Outcome<IngestOutcome, PullError> record(PassState& st, sql::Connection& conn, const RemoteOp& listed,
                                         const op_auth::OpenedOp& o, const Bytes& sealed, int64_t& cursor,
                                         merge::DeferredUpkeep* upkeep, bool& raised) {
  // The author as the envelope names it; the kind the payload names is
  // taken by the ingest.
  RemoteOp op = listed;
  op.device_id = o.author->aid;
  codec::Uuid id;
  id.bytes = o.op_id;
  const std::string op_id = id.to_string();
  if (st.any_held)
    if (auto gone = conn.execute("DELETE FROM held_ops WHERE blob_hash = ?", op.blob_hash); !gone.ok())
      return db_err(gone.error());
  auto present = stored_rows(conn, "op_id", op_id);
  if (!present.ok()) return db_err(present.error());
  if (!present->empty()) {
    const std::string kind = told_kind(op, o.payload);
    if (relisted_in(*present, kind)) {
      auto again = remerge_as(conn, op_id, kind);
      if (!again.ok()) return db_err(again.error());
      if (*again) {
        if (st.touched) st.touched->all = true;
        return IngestOutcome::Received;
      }
    }
    return IngestOutcome::Duplicate;
  }
  auto applied = apply_remote_op(conn, op, op_id, sealed, o.payload, &raised, upkeep, st.touched);
  if (!applied.ok()) return db_err(applied.error());
  if (auto c = store_cursor(conn, op.user_seq, cursor); !c.ok()) return db_err(c.error());
  return *applied ? IngestOutcome::Received : IngestOutcome::MergeFailed;
}

Outcome<IngestOutcome, PullError> ingest_one(PassState& st, Run& run, const RemoteOp& op,
                                             std::optional<Prefetched> pre) {
  auto keys = lookup_in(run, st, op);
  if (!keys.ok()) return keys.error();
  if (keys.value().seq_known) {
    if (!keys.value().relisted) return IngestOutcome::Duplicate;
    // Stored under another kind the relay named before: merged under this
    // listing's kind when that settles it.
    auto conn = run.conn();
    if (!conn.ok()) return conn.error();
    auto again = remerge_as(*conn.value(), *keys.value().relisted, op.op_kind);
    if (!again.ok()) return db_err(again.error());
    if (!*again) return IngestOutcome::Duplicate;
    if (st.touched) st.touched->all = true;
    return IngestOutcome::Received;
  }
  if (!keys.value().content && !st.adopted) {
    // A rotation between the last adoption and this pull: adopt once before
    // holding the operation. A relay call: the run ends first.
    if (auto c = run.close(); !c.ok()) return c.error();
    st.adopted = true;
    auto adopted = rotation::fetch_and_store_epoch_keys(st.db, st.device, *st.cfg.relay_url, *st.cfg.user_id);
    if (!adopted.ok())
      logger()->warn("pull: epoch key adoption failed: {}", adopted.error());
    else if (*adopted > 0)
      logger()->info("pull: adopted {} new epoch key(s)", *adopted);
    if (adopted.ok() && *adopted > 0) st.retry_held = true;
    keys = lookup_in(run, st, op);
    if (!keys.ok()) return keys.error();
  }
  PassKeys k = std::move(keys.value());
  if (!k.content) {
    logger()->warn("pull: no content key for epoch {} (user_seq={}) — held until this device has it", op.epoch,
                   op.user_seq);
    return held(st, run, op, kHeldNoKey);
  }
  std::optional<FetchResult> fetched;
  bool named = false;
  if (pre && pre->bytes) {
    fetched = std::move(pre->bytes);
    named = pre->named;
  }
  if (!fetched) {
    if (auto c = run.close(); !c.ok()) return c.error();
    fetched = wire::pull::get_blob(*st.cfg.relay_url, st.device, *st.cfg.user_id, op.blob_hash);
    named = fetched->ok() && is_named(op, fetched->value());
  }
  if (!fetched->ok()) return PullError::from_wire(fetched->error());
  const Bytes& sealed = fetched->value();
  // Bytes of another name are none of this op's: nothing is recorded and
  // the cursor stays before it.
  if (!named) {
    logger()->warn("pull: blob {} (user_seq={}) does not hash to its name — relay fault", op.blob_hash, op.user_seq);
    return misnamed(op);
  }
  Checked checked = open_checked(st, op, k, sealed, pre);
  if (!checked.op) return held(st, run, op, checked.held);

  auto opened_conn = run.conn();
  if (!opened_conn.ok()) return opened_conn.error();
  sql::Connection& conn = *opened_conn.value();
  // The row, its merge, its mark and the cursor past it stand or fall
  // together within the run.
  const merge::DeferredUpkeep::Checkpoint checkpoint = run.upkeep().checkpoint();
  auto tx = sql::Savepoint::begin(conn, "qv_ingest");
  if (!tx.ok()) return db_err(tx.error());
  bool raised = false;
  int64_t cursor = run.cursor();
  auto outcome = record(st, conn, op, *checked.op, sealed, cursor, &run.upkeep(), raised);
  base::Status committed = outcome.ok() ? tx.value().commit() : base::Status{};
  if (!outcome.ok() || !committed.ok()) {
    tx.value().rollback();
    run.upkeep().restore(checkpoint);
    return outcome.ok() ? db_err(committed.error()) : outcome.error();
  }
  run.cursor() = cursor;
  run.counted(raised);
  return outcome.value();
}

// The held ops worth another try: those whose epoch key this device now
// holds, when it lacked it or holds more keys than at their last try. Each
// is fetched, checked against its name, opened, checked and recorded in a
// transaction of its own; one that still fails stays held with its new
// reason. Answers how many were taken in.
Outcome<uint64_t, PullError> retry_held(PassState& st) {
  struct Row {
    RemoteOp op;
    std::string reason;
    int64_t keys_at = 0;
  };
  std::vector<Row> rows;
  int64_t keys_now = 0;
  {
    auto guard = st.db.lock();
    if (!guard.ok()) return db_err(guard.error());
    auto all = guard->conn().query_all<Row>(
        "SELECT user_seq, blob_hash, blob_size, doc_id_ct, op_kind, stream_id, device_id, created_at, epoch, reason, "
        "keys_at FROM held_ops ORDER BY user_seq, blob_hash",
        [](const sql::Row& r) -> base::Result<Row> {
          Row row;
          QV_ASSIGN(row.op.user_seq, r.i64(0));
          QV_ASSIGN(row.op.blob_hash, r.text(1));
          QV_ASSIGN(row.op.blob_size, r.i64(2));
          QV_ASSIGN(row.op.doc_id_ct, r.text(3));
          QV_ASSIGN(row.op.op_kind, r.text(4));
          QV_ASSIGN(int64_t stream, r.i64(5));
          row.op.stream_id = static_cast<int32_t>(stream);
          QV_ASSIGN(row.op.device_id, r.text(6));
          QV_ASSIGN(row.op.created_at, r.i64(7));
          QV_ASSIGN(row.op.epoch, r.i64(8));
          QV_ASSIGN(row.reason, r.text(9));
          QV_ASSIGN(row.keys_at, r.i64(10));
          return row;
        });
    if (!all.ok()) return db_err(all.error());
    rows = std::move(*all);
    st.any_held = !rows.empty();
    auto n = epoch_keys_held(guard->conn());
    if (!n.ok()) return db_err(n.error());
    keys_now = *n;
  }
  uint64_t taken = 0;
  for (const Row& row : rows) {
    const RemoteOp& op = row.op;
    PassKeys k;
    {
      auto guard = st.db.lock();
      if (!guard.ok()) return db_err(guard.error());
      auto found = epoch_keys(guard->conn(), st.user, op.epoch, st.keys);
      if (!found.ok()) return found.error();
      if (const auto* keys = found.value()) {
        k.content = keys->first;
        k.sign = keys->second;
      }
    }
    if (!k.content) continue;
    if (row.reason != kHeldNoKey && row.keys_at >= keys_now) continue;
    auto fetched = wire::pull::get_blob(*st.cfg.relay_url, st.device, *st.cfg.user_id, op.blob_hash);
    if (!fetched.ok()) return PullError::from_wire(fetched.error());
    if (!is_named(op, fetched.value())) return misnamed(op);
    std::optional<Prefetched> none;
    Checked checked = open_checked(st, op, k, fetched.value(), none);
    auto guard = st.db.lock();
    if (!guard.ok()) return db_err(guard.error());
    sql::Connection& conn = guard->conn();
    if (!checked.op) {
      auto h = hold(conn, op, checked.held);
      if (!h.ok()) return db_err(h.error());
      continue;
    }
    auto tx = sql::Savepoint::begin(conn, "qv_held");
    if (!tx.ok()) return db_err(tx.error());
    bool raised = false;
    int64_t cursor = INT64_MAX;  // the cursor has passed it already
    auto outcome = record(st, conn, op, *checked.op, fetched.value(), cursor, nullptr, raised);
    base::Status committed = outcome.ok() ? tx.value().commit() : base::Status{};
    if (!outcome.ok() || !committed.ok()) {
      tx.value().rollback();
      return outcome.ok() ? db_err(committed.error()) : outcome.error();
    }
    st.clock_behind = st.clock_behind || raised;
    if (outcome.value() == IngestOutcome::MergeFailed) {
      auto r = replay_failed_merges(conn);
      if (!r.ok()) return db_err(r.error());
    }
    if (outcome.value() != IngestOutcome::Duplicate) {
      ++taken;
      logger()->info("pull: held op user_seq={} taken in", op.user_seq);
    }
  }
  if (st.engine && st.clock_behind) {
    auto guard = st.db.lock();
    if (guard.ok() && st.engine->clock().absorb_stored(guard->conn()).ok()) st.clock_behind = false;
  }
  return taken;
}

}  // namespace

int kind_order(std::string_view k) {
  if (k == "setting_op") return 0;
  if (k == "lineage_op") return 1;
  if (k == "page_blob") return 2;
  if (k == "pin_op") return 3;
  if (k == "page_yjs") return 4;
  if (k == "tombstone") return 5;
  return 6;
}

std::size_t prefetch_chunk(std::size_t n) {
  return std::max<std::size_t>(1, (n + kMaxPrefetchThreads - 1) / kMaxPrefetchThreads);
}

namespace {

// A snapshot entry, passed over by the pull: only on the snapshot stream.
// An entry the relay names a snapshot anywhere else is taken as an op, so
// relabelling alone cannot make one vanish.
bool is_snapshot(const RemoteOp& op) { return op.op_kind == "snapshot" && op.stream_id == snapshot::kSnapshotStream; }

// The pages of operations, run after run, until the relay has no more or
// something fails.
PullResult pull_pages(PassState& st, const Bootstrap& bootstrap) {
  db::Db& db = st.db;
  const config::SyncConfig& cfg = st.cfg;
  const keys::UserKeys& user = st.user;
  const keys::DeviceKeys& device = st.device;
  PulledChanges* touched = st.touched;
  PullReport report;
  st.cursor = cfg.last_seen_user_seq;
  if (bootstrap) {
    auto b = bootstrap(db, cfg, user, device);
    if (!b.ok()) return b.error();
    if (b.value()) {
      st.cursor = *b.value();
      report.bootstrapped = true;
      if (touched) touched->all = true;
    }
  }
  const std::string& url = *cfg.relay_url;
  const std::string& uid = *cfg.user_id;
  // What earlier passes held, now that the tick has adopted what keys the
  // relay gave.
  if (auto r = retry_held(st); !r.ok())
    return r.error();
  else
    report.received += r.value();
  // After an adoption within the pass, the held ops again.
  const auto retried = [&]() -> PullResult {
    if (!st.retry_held) return report;
    st.retry_held = false;
    auto r = retry_held(st);
    if (!r.ok()) return r.error();
    report.received += r.value();
    return report;
  };
  for (;;) {
    if (auto r = retried(); !r.ok()) return r;
    const int64_t page_start = st.cursor;
    auto page = wire::pull::get_ops(url, device, uid, st.cursor, kPageSize, std::nullopt);
    if (!page.ok()) return PullError::from_wire(page.error());
    std::vector<RemoteOp> ops = std::move(page.value().ops);
    if (ops.empty()) return retried();
    std::stable_sort(ops.begin(), ops.end(), [](const RemoteOp& a, const RemoteOp& b) {
      if (a.user_seq != b.user_seq) return a.user_seq < b.user_seq;
      return kind_order(a.op_kind) < kind_order(b.op_kind);
    });

    std::set<int64_t> known;
    {
      auto guard = db.lock();
      if (!guard.ok()) return db_err(guard.error());
      // Only the page's own range: the whole log grows with every page.
      auto seqs = guard->conn().query_all<std::optional<int64_t>>(
          "SELECT user_seq FROM op_log WHERE user_seq IS NOT NULL AND user_seq BETWEEN ? AND ?",
          [](const sql::Row& r) -> base::Result<std::optional<int64_t>> {
            auto v = r.i64(0);
            return v.ok() ? std::optional<int64_t>(*v) : std::nullopt;
          },
          ops.front().user_seq, ops.back().user_seq);
      if (!seqs.ok()) return db_err(seqs.error());
      for (const auto& s : *seqs)
        if (s) known.insert(*s);
    }
    std::vector<const RemoteOp*> wanted;
    for (const RemoteOp& op : ops)
      if (!is_snapshot(op) && !known.count(op.user_seq)) wanted.push_back(&op);
    auto epoch_keys_now = page_keys(st, wanted);
    if (!epoch_keys_now.ok()) return epoch_keys_now.error();
    Prefetch fetched(wanted, url, uid, device, std::move(epoch_keys_now.value()), st.vouched);

    bool replay = false;
    Run run(st);
    for (const RemoteOp& op : ops) {
      // A run begins once the next round of fetches is in, so that it does
      // not end again at the next operation for want of it.
      if (!run.open())
        for (const RemoteOp* next = &op; next != ops.data() + ops.size() && next - &op < kPrefetchRound; ++next)
          fetched.await(next);
      if (is_snapshot(op)) {
        report.dup_skip += 1;
      } else {
        // Never waiting for a fetch with the lock held.
        if (run.open() && (run.full() || !fetched.ready(&op)))
          if (auto c = run.close(); !c.ok()) return c.error();
        auto outcome = ingest_one(st, run, op, fetched.take(&op));
        if (!outcome.ok()) {
          // What the run applied before this op stands, with its upkeep.
          (void)run.close();
          return outcome.error();
        }
        switch (outcome.value()) {
          case IngestOutcome::Received: report.received += 1; break;
          case IngestOutcome::Duplicate: report.dup_skip += 1; break;
          case IngestOutcome::Rejected: report.decrypt_skip += 1; break;
          case IngestOutcome::MergeFailed: replay = true; break;
        }
      }
      if (op.user_seq > run.cursor()) {
        auto conn = run.conn();
        if (!conn.ok()) return conn.error();
        int64_t cursor = run.cursor();
        if (auto c = store_cursor(*conn.value(), op.user_seq, cursor); !c.ok()) {
          // Not stored: the run still holds the same cursor it held.
          (void)run.close();
          return db_err(c.error());
        }
        run.cursor() = cursor;
      }
    }
    if (auto c = run.close(); !c.ok()) return c.error();
    if (replay) {
      auto guard = db.lock();
      if (!guard.ok()) return db_err(guard.error());
      auto r = replay_failed_merges(guard->conn());
      if (!r.ok()) return db_err(r.error());
      if (*r > 0 && touched) touched->all = true;
    }
    report.batches += 1;
    report.fetched += ops.size();
    if (!page.value().has_more) return retried();
    // A relay that says there is more but lists nothing past the cursor
    // would be asked the same page for ever.
    if (st.cursor <= page_start)
      return PullError::from_wire(wire::WireError::malformed("relay listed more operations without passing user_seq " +
                                                             std::to_string(page_start)));
  }
}

// Pages of index writing per merge step: each step holds the lock about as
// long as a run does at most.
constexpr int kMergePages = 400;

// Runs `step` (answering whether work remains) until none does, each step
// under its own hold of the lock so a save from the window waits no longer
// than for a run; a failure is logged as `what` and leaves the rest.
template <class Step>
void in_steps(db::Db& db, const char* what, Step step) {
  for (;;) {
    auto guard = db.lock();
    if (!guard.ok()) return logger()->warn("pull: {}: {}", what, guard.error());
    base::Result<bool> more = step(guard->conn());
    if (!more.ok()) return logger()->warn("pull: {}: {}", what, more.error());
    if (!*more) return;
  }
}

// The merging the runs held back.
void merge_held_back(db::Db& db) {
  in_steps(db, "fts merge", [](sql::Connection& conn) { return search::merge_step(conn, kMergePages); });
}

// The owed rows only: the caller merges.
void work_off_steps(db::Db& db) {
  in_steps(db, "owed page upkeep", [](sql::Connection& conn) { return merge::work_off_owed(conn, kOwedPages); });
}

}  // namespace

void work_off_owed_upkeep(db::Db& db) {
  work_off_steps(db);
  merge_held_back(db);
}

void set_after_run_commit_for_tests(std::function<void()> hook) { after_run_commit() = std::move(hook); }

PullResult run_pass(db::Db& db, const config::SyncConfig& cfg, const keys::UserKeys& user,
                    const keys::DeviceKeys& device, const Bootstrap& bootstrap, op_log::OpLogEngine* engine,
                    PulledChanges* touched) {
  if (!cfg.is_active()) return PullReport{};
  PassState st{db, cfg, user, device, engine, touched};
  // What an earlier pass cut short left owed first (one read when none).
  work_off_steps(db);
  PullResult result = pull_pages(st, bootstrap);
  // Whatever ended the pass, its pages' rows are brought up to date and
  // what its runs left unmerged is merged before it reports, and so is what
  // an earlier pass cut short left (a step with nothing to merge reads one
  // record).
  work_off_owed_upkeep(db);
  return result;
}

}  // namespace sync::pull
}  // namespace quorvel
