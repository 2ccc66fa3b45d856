#include <algorithm>
#include <array>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "base/log.hpp"
#include "sync/codec.hpp"
#include "sync/epoch_store.hpp"
#include "sync/op_auth.hpp"
#include "sync/pass/passes.hpp"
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

// Fetches the page's unknown operations over at most six threads; each
// thread takes one consecutive chunk. The threads watch the caller's stop.
// Keyed by the listing entry, not its user_seq: a relay that lists two
// entries under one number must not hand one entry the other's bytes.
std::map<const RemoteOp*, FetchResult> prefetch(const std::vector<const RemoteOp*>& list, const std::string& url,
                                                const std::string& uid, const keys::DeviceKeys& device) {
  std::map<const RemoteOp*, FetchResult> out;
  if (list.empty()) return out;
  const std::size_t chunk = prefetch_chunk(list.size());
  std::mutex mu;
  const std::atomic<bool>* stop = wire::http::ScopedStop::current();
  std::vector<std::thread> threads;
  for (std::size_t begin = 0; begin < list.size(); begin += chunk) {
    const std::size_t end = std::min(list.size(), begin + chunk);
    auto work = [&, begin, end] {
      wire::http::ScopedStop scoped(stop);
      for (std::size_t i = begin; i < end; ++i) {
        FetchResult r = wire::pull::get_blob(url, device, uid, list[i]->blob_hash);
        std::lock_guard lock(mu);
        out.insert_or_assign(list[i], std::move(r));
      }
    };
    try {
      threads.emplace_back(work);
    } catch (const std::system_error&) {
      // No thread: this chunk has no entries and its operations are
      // fetched one by one when they are handled.
    }
  }
  for (auto& t : threads) t.join();
  return out;
}

struct PassKeys {
  std::optional<SecretKey32> content;
  std::optional<SigningKey> sign;
  bool seq_known = false;
};

// An epoch's keys, derived once per pass: only found keys are kept, so an
// epoch adopted during the pass is looked up again.
using EpochKeys = std::map<int64_t, std::pair<SecretKey32, std::optional<SigningKey>>>;

Outcome<PassKeys, PullError> lookup(db::Db& db, const keys::UserKeys& user, const RemoteOp& op, EpochKeys& cache) {
  auto guard = db.lock();
  if (!guard.ok()) return db_err(guard.error());
  sql::Connection& conn = guard->conn();
  PassKeys k;
  auto known = conn.query_row("SELECT EXISTS(SELECT 1 FROM op_log WHERE user_seq = ?)",
                              [](const sql::Row& r) { return r.flag(0); }, op.user_seq);
  if (!known.ok()) return db_err(known.error());
  k.seq_known = *known;
  if (k.seq_known) return k;
  if (auto it = cache.find(op.epoch); it != cache.end()) {
    k.content = it->second.first;
    k.sign = it->second.second;
    return k;
  }
  auto content = epoch::content_master_key_for_epoch(conn, user, op.epoch);
  if (!content.ok()) return db_err(content.error());
  k.content = std::move(*content);
  auto sign = epoch::user_sign_priv_for_epoch(conn, user, op.epoch);
  if (!sign.ok()) return db_err(sign.error());
  k.sign = std::move(*sign);
  if (k.content) cache.insert_or_assign(op.epoch, std::make_pair(*k.content, k.sign));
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
  int64_t cursor = 0;
  bool adopted = false;  // one epoch-key adoption per pass
  // The engine may be behind the stored clock: at the start (a snapshot
  // start raises it), and after an op raised it until a read succeeds.
  bool clock_behind = true;
  EpochKeys keys = {};
  // (user key, apk, asig) triples found to vouch: every op of one device
  // under one epoch carries the same one, so it is checked once per pass.
  std::set<std::array<uint8_t, 128>> vouched = {};
};

bool authored_by_account(PassState& st, const op_auth::OpenedOp& o, const PublicKey32& user_key) {
  std::array<uint8_t, 128> triple;
  auto at = std::copy(user_key.begin(), user_key.end(), triple.begin());
  at = std::copy(o.author->apk.begin(), o.author->apk.end(), at);
  std::copy(o.author->asig.begin(), o.author->asig.end(), at);
  if (!st.vouched.count(triple)) {
    if (!op_auth::user_vouches(*o.author, user_key)) return false;
    st.vouched.insert(triple);
  }
  return op_auth::author_signed(o.op_id, *o.author, o.payload);
}

Outcome<IngestOutcome, PullError> ingest_one(PassState& st, const RemoteOp& op, std::optional<FetchResult> fetched) {
  auto keys = lookup(st.db, st.user, op, st.keys);
  if (!keys.ok()) return keys.error();
  if (keys.value().seq_known) return IngestOutcome::Duplicate;
  if (!keys.value().content && !st.adopted) {
    // A rotation between the last adoption and this pull: adopt once before
    // giving the operation up for good.
    st.adopted = true;
    auto adopted = rotation::fetch_and_store_epoch_keys(st.db, st.device, *st.cfg.relay_url, *st.cfg.user_id);
    if (!adopted.ok())
      logger()->warn("pull: epoch key adoption failed: {}", adopted.error());
    else if (*adopted > 0)
      logger()->info("pull: adopted {} new epoch key(s)", *adopted);
    keys = lookup(st.db, st.user, op, st.keys);
    if (!keys.ok()) return keys.error();
  }
  PassKeys k = std::move(keys.value());
  if (!k.content) {
    logger()->warn("pull: no content key for epoch {} (user_seq={}) — skipping (not entitled)", op.epoch,
                   op.user_seq);
    return IngestOutcome::Rejected;
  }
  if (!fetched) fetched = wire::pull::get_blob(*st.cfg.relay_url, st.device, *st.cfg.user_id, op.blob_hash);
  if (!fetched->ok()) return PullError::from_wire(fetched->error());
  const Bytes& sealed = fetched->value();
  auto opened = op_auth::open_authored(*k.content, sealed);
  if (!opened.ok()) {
    logger()->warn("pull: open failed for user_seq={} blob_hash={} ({}) — skipping", op.user_seq, op.blob_hash,
                   opened.error().debug());
    return IngestOutcome::Rejected;
  }
  const op_auth::OpenedOp& o = opened.value();
  // Every writer of this system authors its operations: an unauthored one
  // is refused, not applied on no one's word.
  if (!o.author || !k.sign || !authored_by_account(st, o, k.sign->public_key())) {
    logger()->warn("pull: op author verification failed for user_seq={} (epoch {}) — skipping", op.user_seq,
                   op.epoch);
    return IngestOutcome::Rejected;
  }
  codec::Uuid id;
  id.bytes = o.op_id;
  const std::string op_id = id.to_string();

  auto guard = st.db.lock();
  if (!guard.ok()) return db_err(guard.error());
  sql::Connection& conn = guard->conn();
  // One transaction per received op: the row, its merge, its mark and the
  // cursor past it commit together, so a crash leaves none of them half-done.
  auto tx = sql::Savepoint::begin(conn, "qv_ingest");
  if (!tx.ok()) return db_err(tx.error());
  auto present = conn.query_row("SELECT EXISTS(SELECT 1 FROM op_log WHERE op_id = ?)",
                                [](const sql::Row& r) { return r.flag(0); }, op_id);
  if (!present.ok()) return db_err(present.error());
  if (*present) return IngestOutcome::Duplicate;
  bool raised = false;
  auto applied = apply_remote_op(conn, op, op_id, sealed, o.payload, &raised);
  if (!applied.ok()) return db_err(applied.error());
  int64_t cursor = st.cursor;
  if (auto c = store_cursor(conn, op.user_seq, cursor); !c.ok()) return db_err(c.error());
  if (auto c = tx.value().commit(); !c.ok()) return db_err(c.error());
  st.cursor = cursor;
  st.clock_behind = st.clock_behind || raised;
  if (st.engine && st.clock_behind) {
    if (auto a = st.engine->clock().absorb_stored(conn); !a.ok())
      logger()->warn("pull: clock: {}", a.error());
    else
      st.clock_behind = false;
  }
  return *applied ? IngestOutcome::Received : IngestOutcome::MergeFailed;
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

PullResult run_pass(db::Db& db, const config::SyncConfig& cfg, const keys::UserKeys& user,
                    const keys::DeviceKeys& device, const Bootstrap& bootstrap, op_log::OpLogEngine* engine) {
  PullReport report;
  if (!cfg.is_active()) return report;
  PassState st{db, cfg, user, device, engine};
  st.cursor = cfg.last_seen_user_seq;
  if (bootstrap) {
    auto b = bootstrap(db, cfg, user, device);
    if (!b.ok()) return b.error();
    if (b.value()) {
      st.cursor = *b.value();
      report.bootstrapped = true;
    }
  }
  const std::string& url = *cfg.relay_url;
  const std::string& uid = *cfg.user_id;
  for (;;) {
    const int64_t page_start = st.cursor;
    auto page = wire::pull::get_ops(url, device, uid, st.cursor, kPageSize, std::nullopt);
    if (!page.ok()) return PullError::from_wire(page.error());
    std::vector<RemoteOp> ops = std::move(page.value().ops);
    if (ops.empty()) return report;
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
      if (op.op_kind != "snapshot" && !known.count(op.user_seq)) wanted.push_back(&op);
    std::map<const RemoteOp*, FetchResult> fetched = prefetch(wanted, url, uid, device);

    bool replay = false;
    for (const RemoteOp& op : ops) {
      if (op.op_kind == "snapshot") {
        report.dup_skip += 1;
      } else {
        std::optional<FetchResult> entry;
        if (auto it = fetched.find(&op); it != fetched.end()) {
          entry.emplace(std::move(it->second));
          fetched.erase(it);
        }
        auto outcome = ingest_one(st, op, std::move(entry));
        if (!outcome.ok()) return outcome.error();
        switch (outcome.value()) {
          case IngestOutcome::Received: report.received += 1; break;
          case IngestOutcome::Duplicate: report.dup_skip += 1; break;
          case IngestOutcome::Rejected: report.decrypt_skip += 1; break;
          case IngestOutcome::MergeFailed: replay = true; break;
        }
      }
      if (op.user_seq > st.cursor) {
        auto guard = db.lock();
        if (!guard.ok()) return db_err(guard.error());
        if (auto c = store_cursor(guard->conn(), op.user_seq, st.cursor); !c.ok()) return db_err(c.error());
      }
    }
    if (replay) {
      auto guard = db.lock();
      if (!guard.ok()) return db_err(guard.error());
      auto r = replay_failed_merges(guard->conn());
      if (!r.ok()) return db_err(r.error());
    }
    report.batches += 1;
    report.fetched += ops.size();
    if (!page.value().has_more) return report;
    // A relay that says there is more but lists nothing past the cursor
    // would be asked the same page for ever.
    if (st.cursor <= page_start)
      return PullError::from_wire(wire::WireError::malformed("relay listed more operations without passing user_seq " +
                                                             std::to_string(page_start)));
  }
}

}  // namespace sync::pull
}  // namespace quorvel
