/*
 * Sends queued op_log rows to the relay in batches and marks them committed with the sequence
 * number it gives back. Each round selects and seals rows under the database lock, posts their
 * metadata, commits those the relay acknowledges, then sends the ciphertext of those it asks for
 * and commits them one by one. Progress is kept in the state column of op_log, so a pass that
 * stops on an error leaves the remaining rows for a later one.
 */
#include <map>
#include <vector>

#include <algorithm>
#include "sync/codec.hpp"
#include "sync/envelope.hpp"
#include "sync/epoch_store.hpp"
#include "sync/op_auth.hpp"
#include "sync/pass/passes.hpp"
#include "sync/wire/upload.hpp"

inline namespace quorvel {
namespace sync::upload {
namespace {

// One op_log row on its way out. ciphertext may be empty when read, but select_and_seal returns a
// batch only once each entry has both ciphertext and blob_hash, so run_pass dereferences it
// without a check.
struct PendingOp {
  std::string op_id;
  std::string op_kind;
  std::optional<std::string> doc_id;
  int32_t stream_id = 0;
  Bytes payload;
  std::optional<Bytes> ciphertext;
  int64_t epoch = 0;
  std::string blob_hash;
};

UploadError db_err(std::string text) { return UploadError::db(std::move(text)); }

// Select, seal and look up the meta keys under one lock, so an operation is
// sealed once even when two passes run side by side.
Outcome<std::vector<PendingOp>, UploadError> select_and_seal(db::Db& db, const keys::UserKeys& user,
                                                             const keys::DeviceKeys& device,
                                                             std::map<int64_t, SecretKey32>& meta_keys) {
  auto guard = db.lock();
  if (!guard.ok()) return db_err(guard.error());
  sql::Connection& conn = guard->conn();
  // pending_upload rows are taken up again with their stored ciphertext: a
  // failed blob send or a crash otherwise strands them for good.
  auto rows = conn.query_all<PendingOp>(
      "SELECT op_id, op_kind, doc_id, stream_id, payload_blob, ciphertext, epoch FROM op_log "
      "WHERE state IN ('local_only', 'pending_upload') ORDER BY hlc_ts ASC, rowid ASC LIMIT ?",
      [](const sql::Row& r) -> base::Result<PendingOp> {
        PendingOp p;
        QV_ASSIGN(p.op_id, r.text(0));
        QV_ASSIGN(p.op_kind, r.text(1));
        QV_ASSIGN(p.doc_id, r.opt_text(2));
        QV_ASSIGN(int64_t stream, r.i64(3));
        p.stream_id = static_cast<int32_t>(stream);
        QV_ASSIGN(p.payload, r.blob(4));
        QV_ASSIGN(p.ciphertext, r.opt_blob(5));
        QV_ASSIGN(p.epoch, r.i64(6));
        return p;
      },
      kBatchSize);
  if (!rows.ok()) return db_err(rows.error());
  std::vector<PendingOp> batch = std::move(*rows);
  for (PendingOp& op : batch) {
    // A row that already has ciphertext keeps it, so a retry offers the relay the same bytes and
    // the same blob hash.
    if (!op.ciphertext) {
      auto id = codec::Uuid::parse(op.op_id);
      if (!id.ok()) return db_err("op_id " + op.op_id + " is not a valid UUID: " + id.error());
      auto content = epoch::content_master_key_for_epoch(conn, user, op.epoch);
      if (!content.ok()) return db_err(content.error());
      // The first check catches a failed lookup, this one a lookup that worked but found no key
      // for the epoch.
      if (!*content) return db_err("no content key for epoch " + std::to_string(op.epoch) + " on emit");
      auto sign = epoch::user_sign_priv_for_epoch(conn, user, op.epoch);
      if (!sign.ok()) return db_err(sign.error());
      if (!*sign) return db_err("no user-sign key for epoch " + std::to_string(op.epoch) + " on emit");
      Bytes sealed = op_auth::seal_authored(**content, id->bytes, op.payload, device, **sign);
      auto stored = conn.execute("UPDATE op_log SET ciphertext = ? WHERE op_id = ?", sealed, op.op_id);
      if (!stored.ok()) return db_err(stored.error());
      op.ciphertext = std::move(sealed);
    }
    op.blob_hash = envelope::blob_hash_hex(*op.ciphertext);
    // One lookup serves the operations that share an epoch: five rows across epochs 2 and 3 need
    // two. Rows sealed earlier need the key too, since run_pass computes their document id field
    // on each post.
    if (!meta_keys.count(op.epoch)) {
      auto meta = epoch::meta_key_for_epoch(conn, user, op.epoch);
      if (!meta.ok()) return db_err(meta.error());
      if (!*meta) return db_err("no meta key for epoch " + std::to_string(op.epoch) + " on emit");
      meta_keys.emplace(op.epoch, **meta);
    }
  }
  return batch;
}

Outcome<int64_t, UploadError> commit(db::Db& db, const std::string& op_id, int64_t user_seq) {
  auto guard = db.lock();
  if (!guard.ok()) return db_err(guard.error());
  auto r = guard->conn().execute("UPDATE op_log SET state = 'committed', user_seq = ? WHERE op_id = ?", user_seq,
                                 op_id);
  if (!r.ok()) return db_err(r.error());
  return *r;
}

}  // namespace

UploadResult run_pass(db::Db& db, const config::SyncConfig& cfg, const keys::UserKeys& user,
                      const keys::DeviceKeys& device) {
  UploadReport report;
  if (!cfg.is_active()) return report;
  const std::string& url = *cfg.relay_url;
  const std::string& uid = *cfg.user_id;
  for (;;) {
    std::map<int64_t, SecretKey32> meta_keys;
    auto selected = select_and_seal(db, user, device, meta_keys);
    if (!selected.ok()) return selected.error();
    std::vector<PendingOp> batch = std::move(selected.value());
    if (batch.empty()) return report;

    std::vector<wire::upload::OpMetadata> meta;
    meta.reserve(batch.size());
    for (const PendingOp& op : batch) {
      // An operation without a document id puts its own op_id in that place.
      const std::string& doc = op.doc_id ? *op.doc_id : op.op_id;
      // at() finds its key because select_and_seal filled the map for each epoch in the batch.
      const auto ct = envelope::doc_id_ct_from_bytes(
          meta_keys.at(op.epoch), ByteView(reinterpret_cast<const uint8_t*>(doc.data()), doc.size()));
      meta.push_back({op.blob_hash, op.ciphertext->size(), codec::base64_encode(ct), op.op_kind, op.stream_id,
                      op.epoch});
    }
    // The keys serve only the metadata, so they are dropped before the network calls.
    meta_keys.clear();

    auto posted = wire::upload::post_ops(url, device, uid, meta);
    if (!posted.ok()) return UploadError::from_wire(posted.error());

    uint64_t acked = 0, uploaded = 0;
    {
      auto guard = db.lock();
      if (!guard.ok()) return db_err(guard.error());
      for (const auto& ack : posted.value().ack) {
        // Acknowledgements name a blob hash, not an op_id, so each is matched back to the batch;
        // one that matches nothing is ignored.
        for (const PendingOp& op : batch) {
          if (op.blob_hash != ack.blob_hash) continue;
          auto r = guard->conn().execute("UPDATE op_log SET state = 'committed', user_seq = ? WHERE op_id = ?",
                                         ack.user_seq, op.op_id);
          if (!r.ok()) return db_err(r.error());
          ++acked;
          break;
        }
      }
    }
    const auto& need = posted.value().need_upload;
    for (const PendingOp& op : batch) {
      if (std::find(need.begin(), need.end(), op.blob_hash) == need.end()) continue;
      {
        // The lock covers this update alone and is not held during put_blob. The state test in the
        // WHERE clause keeps a row that has already moved on, say to committed by another pass,
        // from being set back.
        auto guard = db.lock();
        if (!guard.ok()) return db_err(guard.error());
        auto r = guard->conn().execute(
            "UPDATE op_log SET state = 'pending_upload' WHERE op_id = ? AND state = 'local_only'", op.op_id);
        if (!r.ok()) return db_err(r.error());
      }
      auto seq = wire::upload::put_blob(url, device, uid, op.blob_hash, *op.ciphertext);
      if (!seq.ok()) return UploadError::from_wire(seq.error());
      auto c = commit(db, op.op_id, seq.value());
      if (!c.ok()) return c.error();
      ++uploaded;
    }
    report.batches += 1;
    report.posted += batch.size();
    report.acked += acked;
    report.uploaded += uploaded;
    // A round without progress would select the same rows again and loop for ever, so it ends the
    // pass. With 2 acknowledged and 1 uploaded the next batch is read; with 0 and 0 the report is
    // returned, this batch still counted in it.
    if (acked + uploaded == 0) return report;
  }
}

}  // namespace sync::upload
}  // namespace quorvel
