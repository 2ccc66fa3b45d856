/*
 * Sends a sealed copy of this device's tables to the relay, and on an empty device loads the
 * newest such copy so the first pull can start from its number. Sending passes its gates, copies
 * the tables and reads one epoch's keys under a single hold of the lock, then seals and uploads
 * unlocked, and locks again to store the cursor that paces the next round. Loading runs the other
 * way: list, read keys, fetch, check hash, open, verify author, decode, apply. It writes nothing
 * local before the apply, so an early exit leaves the database as it was.
 */
#include "engine/snapshot/publish.hpp"

#include <algorithm>

#include "base/log.hpp"
#include "sync/codec.hpp"
#include "sync/envelope.hpp"
#include "sync/epoch_store.hpp"
#include "sync/op_auth.hpp"
#include "engine/pass/passes.hpp"
#include "engine/snapshot/join.hpp"
#include "engine/snapshot/record.hpp"
#include "engine/snapshot/tables.hpp"
#include "sync/wire/pull.hpp"
#include "sync/wire/upload.hpp"

inline namespace quorvel {
namespace sync::snapshot {
namespace {

auto logger() { return base::log::get("quorvel_lib::sync::snapshot"); }

constexpr std::string_view kDocId = "snapshot";

// What a new device may skip: the cursor, or just below the lowest op this
// device holds marked as failed or holds back unopened, so the new device
// pulls those ops itself.
base::Result<int64_t> stands_for(sql::Connection& conn, int64_t cursor) {
  QV_ASSIGN(std::optional<int64_t> lowest, pull::lowest_unsettled_seq(conn));
  // With the cursor at 120 and the lowest unsettled op at 81, the snapshot stands for 80. A lowest
  // op of 121 leaves 120, and one of 0 is clamped to 0.
  if (lowest && *lowest - 1 < cursor) return std::max<int64_t>(*lowest - 1, 0);
  return cursor;
}

struct Sealed {
  Bytes bytes;
  wire::upload::OpMetadata meta;
};

using Boot = Outcome<std::optional<int64_t>, PullError>;
// A success that holds no number, which sets a fallback apart from a PullError.
Boot nothing() { return std::optional<int64_t>{}; }

}  // namespace

base::Result<bool> publish(db::Db& db, const config::SyncConfig& cfg, const keys::UserKeys& user,
                           const keys::DeviceKeys& device) {
  // relay_url and user_id are dereferenced further down without another test, so is_active() has
  // to cover both.
  if (!cfg.is_active()) return false;
  const int64_t cursor = cfg.last_seen_user_seq;

  Bytes payload;
  int64_t epoch = 0;
  std::optional<SecretKey32> content, meta;
  std::optional<SigningKey> sign;
  {
    QV_ASSIGN(auto guard, db.lock());
    sql::Connection& conn = guard.conn();
    const auto last = config::get_setting_i64(conn, "snapshot_last_seq");
    // With 100 stored, a cursor of 149 stops here and 150 goes on. A missing or negative value
    // does not hold the first snapshot back.
    if (last && *last >= 0 && cursor - *last < kPublishEvery) return false;
    QV_ASSIGN(int64_t unsent,
              conn.query_row("SELECT COUNT(*) FROM op_log WHERE state IN ('local_only','pending_upload')",
                             [](const sql::Row& r) { return r.i64(0); }));
    // Unsent edits are already in the tables, but no relay number covers them yet, so the copy
    // would hold more than its sequence number says.
    if (unsent > 0) return false;
    // Sealed under an epoch older than the account's, a revoked device
    // could read it.
    QV_ASSIGN(bool behind, pull::missing_newest_keys(conn));
    if (behind) return false;

    QV_ASSIGN(epoch, config::get_current_epoch(conn));
    QV_ASSIGN(int64_t seq, stands_for(conn, cursor));
    // Taken under the same hold as the checks above, so the copy matches the state they looked at.
    QV_ASSIGN(Snapshot snap, capture(conn, seq));
    QV_ASSIGN(payload, encode(snap));

    // All three keys belong to the epoch named in the metadata, because bootstrap looks up its
    // keys by that number alone.
    QV_ASSIGN(content, epoch::content_master_key_for_epoch(conn, user, epoch));
    if (!content) return base::err("no content key for the current epoch");
    QV_ASSIGN(meta, epoch::meta_key_for_epoch(conn, user, epoch));
    if (!meta) return base::err("no meta key for the current epoch");
    QV_ASSIGN(sign, epoch::user_sign_priv_for_epoch(conn, user, epoch));
    if (!sign) return base::err("no signing key for the current epoch");
  }

  // A fresh id for each attempt. It is sealed in with the payload, and bootstrap checks the author
  // against the id it gets on opening.
  const envelope::OpId op_id = codec::Uuid::random_v4().bytes;
  Bytes sealed = op_auth::seal_authored(*content, op_id, payload, device, *sign);
  const auto doc = envelope::doc_id_ct_from_bytes(
      *meta, ByteView(reinterpret_cast<const uint8_t*>(kDocId.data()), kDocId.size()));
  content.reset();
  meta.reset();
  sign.reset();
  const wire::upload::OpMetadata op{envelope::blob_hash_hex(sealed), sealed.size(), codec::base64_encode(doc),
                                    "snapshot", kSnapshotStream, epoch};
  const std::string url = *cfg.relay_url, uid = *cfg.user_id;
  // Kept for the log line, since the bytes are moved into the upload.
  const std::size_t size = sealed.size();

  // The op is announced before its bytes are sent. A failure between the two leaves an op listed
  // without a blob, which bootstrap meets as a 404.
  auto posted = wire::upload::post_ops(url, device, uid, {op});
  if (!posted.ok()) return base::err(posted.error().display());
  if (!posted.value().need_upload.empty()) {
    auto put = wire::upload::put_blob(url, device, uid, op.blob_hash, std::move(sealed));
    if (!put.ok()) return base::err(put.error().display());
  }

  {
    QV_ASSIGN(auto guard, db.lock());
    // Stored only after the relay calls succeed, so a failed round is tried again. The value is
    // the cursor, not the number the snapshot stands for: with the cursor at 200 and an unsettled
    // op at 81, storing 80 would let every later call through the gate.
    QV_TRY(guard->execute("INSERT OR REPLACE INTO settings (key, value) VALUES ('snapshot_last_seq', ?)",
                          std::to_string(cursor)));
  }
  logger()->info("snapshot: published at seq {} ({} bytes)", cursor, size);
  return true;
}

Outcome<std::optional<int64_t>, PullError> bootstrap(db::Db& db, const config::SyncConfig& cfg,
                                                     const keys::UserKeys& user, const keys::DeviceKeys& device) {
  if (cfg.last_seen_user_seq != 0) return nothing();
  {
    auto guard = db.lock();
    if (!guard.ok()) return PullError::db(guard.error());
    auto only = only_placeholder_pages(guard->conn());
    if (!only.ok()) return PullError::db(only.error());
    // An empty list passes: a device with no pages at all may start from a snapshot too. The lock
    // is released after this, so apply() repeats the test before it writes.
    if (!*only) return nothing();
  }
  const std::string url = cfg.relay_url.value_or(""), uid = cfg.user_id.value_or("");

  std::optional<wire::pull::RemoteOp> candidate;
  int64_t since = 0;
  // Numbers rise from page to page, so a later page's snapshot replaces an earlier candidate: with
  // snapshots at 60 and 110, the one at 110 is left at the end.
  while (true) {
    auto page = wire::pull::get_ops(url, device, uid, since, kListingPage, kSnapshotStream);
    if (!page.ok()) return PullError::from_wire(page.error());
    const auto& ops = page.value().ops;
    if (ops.empty()) break;
    // A relay that does not move forward ends the listing instead of looping.
    if (ops.back().user_seq <= since) break;
    since = ops.back().user_seq;
    // Read backwards, so the first match is the newest in this page.
    for (auto it = ops.rbegin(); it != ops.rend(); ++it) {
      if (it->op_kind == "snapshot") {
        candidate = *it;
        break;
      }
    }
    if (!page.value().has_more) break;
  }
  if (!candidate) return nothing();

  std::optional<SecretKey32> content;
  std::optional<SigningKey> sign;
  {
    auto guard = db.lock();
    if (!guard.ok()) return PullError::db(guard.error());
    auto c = epoch::content_master_key_for_epoch(guard->conn(), user, candidate->epoch);
    if (!c.ok()) return PullError::db(c.error());
    auto s = epoch::user_sign_priv_for_epoch(guard->conn(), user, candidate->epoch);
    if (!s.ok()) return PullError::db(s.error());
    content = std::move(*c);
    sign = std::move(*s);
  }
  if (!content) {
    logger()->warn("snapshot bootstrap: no content key for epoch {} — falling back to op replay", candidate->epoch);
    return nothing();
  }

  auto blob = wire::pull::get_blob(url, device, uid, candidate->blob_hash);
  if (!blob.ok()) {
    // Listed but never stored (an upload that failed after the announcement):
    // the ops are still there to replay.
    if (blob.error().kind == wire::WireError::Kind::Relay && blob.error().status == 404) {
      logger()->warn("snapshot bootstrap: snapshot bytes not on the relay ({}) — falling back to op replay",
                     blob.error().display());
      return nothing();
    }
    return PullError::from_wire(blob.error());
  }
  // Another blob's bytes, or damaged ones: a relay fault, asked again on
  // the next pass.
  if (envelope::blob_hash_hex(blob.value()) != candidate->blob_hash)
    return PullError::from_wire(wire::WireError::malformed("relay answered blob " + candidate->blob_hash +
                                                           " (snapshot) with bytes of another name"));

  // The bytes are now known to be the ones listed, so fetching them again would not help. Failures
  // from here to the decode fall back to replay instead of returning an error.
  auto opened = op_auth::open_authored(*content, blob.value());
  content.reset();
  if (!opened.ok()) {
    logger()->warn("snapshot bootstrap: open failed ({}) — falling back to op replay", opened.error().debug());
    return nothing();
  }
  const auto& op = opened.value();
  // Every writer of this system authors its ops; an unauthored or unvouched
  // snapshot is not trusted.
  if (!op.author) {
    logger()->warn("snapshot bootstrap: snapshot has no author — falling back to op replay");
    return nothing();
  }
  // A missing signing key for the epoch ends here as well, just like a signature that does not
  // match.
  if (!sign || !op_auth::verify_authored(op.op_id, *op.author, op.payload, sign->public_key())) {
    logger()->warn("snapshot bootstrap: author check failed for epoch {} — falling back to op replay",
                   candidate->epoch);
    return nothing();
  }
  sign.reset();

  auto snap = decode(op.payload);
  if (!snap.ok()) {
    logger()->warn("snapshot bootstrap: decode failed ({}) — falling back to op replay", snap.error());
    return nothing();
  }

  auto guard = db.lock();
  if (!guard.ok()) return PullError::db(guard.error());
  // apply() opens its own transaction and rolls back on failure, so the fallback finds the cursor
  // unmoved. It also refuses if a real page was written during the download.
  auto applied = apply(guard->conn(), *snap);
  if (!applied.ok()) {
    logger()->warn("snapshot bootstrap: apply failed ({}) — falling back to op replay", applied.error());
    return nothing();
  }
  logger()->info("snapshot bootstrap: applied {} rows, cursor -> {}", *applied, snap->user_seq);
  // apply() has stored this number in the database, but the caller's cfg still says 0, so the pull
  // must go on from the returned value.
  return std::optional<int64_t>(snap->user_seq);
}

}  // namespace sync::snapshot
}  // namespace quorvel
