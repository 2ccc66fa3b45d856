#include <map>
#include <set>
#include <tuple>
#include <vector>

#include <algorithm>
#include "base/log.hpp"
#include "journal/document.hpp"
#include "sync/codec.hpp"
#include "sync/envelope.hpp"
#include "sync/epoch_store.hpp"
#include "sync/op_auth.hpp"
#include "engine/pass/passes.hpp"
#include "sync/wire/upload.hpp"
#include "sync/yjs/yjs.hpp"

inline namespace quorvel {
namespace sync::upload {
namespace {

std::shared_ptr<spdlog::logger> logger() {
  static const auto log = base::log::get("quorvel_lib::sync::upload");
  return log;
}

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
  // failed blob send or a crash otherwise strands them for good. The first
  // term is the unsent-state index's own: without it every pass walks the
  // whole log, large documents and all.
  // A device that has seen a newer epoch than its own, without its key,
  // seals nothing new: under the old epoch a revoked device could read it.
  // What it already sealed still goes.
  auto behind = sync::pull::missing_newest_keys(conn);
  if (!behind.ok()) return db_err(behind.error());
  if (*behind)
    logger()->warn("upload: this device has not received the account's newest keys — new writes stay local");
  auto current = config::get_current_epoch(conn);
  if (!current.ok()) return db_err(current.error());
  auto rows = conn.query_all<PendingOp>(
      std::string("SELECT op_id, op_kind, doc_id, stream_id, payload_blob, ciphertext, epoch FROM op_log "
                  "WHERE state != 'committed' AND state IN ('local_only', 'pending_upload') ") +
          (*behind ? "AND ciphertext IS NOT NULL " : "") + "ORDER BY hlc_ts ASC, rowid ASC LIMIT ?",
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
    if (!op.ciphertext) {
      // Recorded before this device adopted a newer epoch: sealed under the
      // current one.
      if (op.epoch < *current) {
        auto retagged = conn.execute("UPDATE op_log SET epoch = ? WHERE op_id = ?", *current, op.op_id);
        if (!retagged.ok()) return db_err(retagged.error());
        op.epoch = *current;
      }
      auto id = codec::Uuid::parse(op.op_id);
      if (!id.ok()) return db_err("op_id " + op.op_id + " is not a valid UUID: " + id.error());
      auto content = epoch::content_master_key_for_epoch(conn, user, op.epoch);
      if (!content.ok()) return db_err(content.error());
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
    if (!meta_keys.count(op.epoch)) {
      auto meta = epoch::meta_key_for_epoch(conn, user, op.epoch);
      if (!meta.ok()) return db_err(meta.error());
      if (!*meta) return db_err("no meta key for epoch " + std::to_string(op.epoch) + " on emit");
      meta_keys.emplace(op.epoch, **meta);
    }
  }
  return batch;
}

// The compaction's progress: saves the relay holds up to this user_seq were
// looked at. Named anew when received saves joined, so a journal compacted
// before looks at its received ones from the start.
constexpr const char* kCompactedKey = "relayed_saves_compacted_through";
constexpr int64_t kCompactWindow = 2000;

// A save of this device the relay acknowledged, or one received and merged
// without error. Each is compacted only against a newer one of its own
// origin: this device's own rows are what a fresh upload sends again.
constexpr const char* kRelayedSave =
    "((state = 'committed' AND device_id IS NULL) OR "
    "(state = 'received' AND device_id IS NOT NULL AND merge_error IS NULL))";

struct SentSave {
  int64_t rowid = 0;
  std::string kind, page_id, op;
  int64_t hlc = 0;
  bool own = false;
};

struct OlderSave {
  int64_t rowid = 0;
  int64_t hlc = 0;
  std::string payload;
};

std::string text_of(const sql::Bytes& b) { return std::string(reinterpret_cast<const char*>(b.data()), b.size()); }

// The update member of a CRDT save's payload, decoded.
std::optional<Bytes> update_of(const base::json& payload) {
  auto fields = payload.find("fields");
  if (fields == payload.end() || !fields->is_object()) return std::nullopt;
  auto text = fields->find("update");
  if (text == fields->end() || !text->is_string()) return std::nullopt;
  auto bytes = codec::base64_decode(text->get_ref<const std::string&>());
  if (!bytes.ok()) return std::nullopt;
  return std::move(*bytes);
}

// One page's older acknowledged saves against its newest: folded into it,
// then left without their document.
base::Status compact_page(sql::Connection& conn, const SentSave& newest, int64_t through) {
  QV_ASSIGN(auto older, conn.query_all<OlderSave>(
                            "SELECT rowid, hlc_ts, payload_blob FROM op_log WHERE doc_id = ?1 AND op_kind = ?2 AND "
                            "hlc_ts < ?3 AND (device_id IS NULL) = ?6 AND " + std::string(kRelayedSave) +
                                " AND user_seq IS NOT NULL AND "
                                "user_seq <= ?4 AND json_valid(CAST(payload_blob AS TEXT)) AND "
                                "json_extract(CAST(payload_blob AS TEXT), '$.op') = ?5 AND "
                                "json_type(CAST(payload_blob AS TEXT), '$.superseded') IS NULL ORDER BY rowid",
                            [](const sql::Row& r) -> base::Result<OlderSave> {
                              OlderSave o;
                              QV_ASSIGN(o.rowid, r.i64(0));
                              QV_ASSIGN(o.hlc, r.i64(1));
                              QV_ASSIGN(auto bytes, r.blob(2));
                              o.payload = text_of(bytes);
                              return o;
                            },
                            newest.page_id, newest.kind, newest.hlc, through, newest.op, newest.own));
  if (older.empty()) return {};
  QV_ASSIGN(auto stored, conn.query_row("SELECT payload_blob FROM op_log WHERE rowid = ?",
                                        [](const sql::Row& r) { return r.blob(0); }, newest.rowid));
  auto payload = base::parse_json(text_of(stored));
  if (!payload.ok() || !payload->is_object()) return {};
  // A peer missing the page after a collection brings it back for a save
  // with text and not for an empty one: were the older saves gone, a fresh
  // upload of this log (a reset relay) would leave it away.
  auto fields = payload->find("fields");
  if (fields == payload->end() || !fields->is_object()) return {};
  auto doc = fields->find("content_json");
  if (doc == fields->end() || !doc->is_string() || commands::is_page_empty(doc->get<std::string>())) return {};
  if (newest.kind == "page_yjs") {
    // The log's fold of a page (a page brought back, a snapshot's carried
    // op) takes every update in log order; the newest row now carries them.
    // Received rows come in relay order, not clock order, so the newest may
    // stand before older ones: the fold keeps the log's order all the same.
    std::vector<std::pair<int64_t, Bytes>> updates;
    for (const OlderSave& o : older) {
      auto p = base::parse_json(o.payload);
      if (!p.ok() || !p->is_object()) return {};
      auto update = update_of(*p);
      if (!update) return {};
      updates.emplace_back(o.rowid, std::move(*update));
    }
    auto update = update_of(*payload);
    if (!update) return {};
    updates.emplace_back(newest.rowid, std::move(*update));
    std::stable_sort(updates.begin(), updates.end(),
                     [](const auto& x, const auto& y) { return x.first < y.first; });
    std::optional<Bytes> state;
    for (const auto& [rowid, u] : updates) {
      std::optional<std::span<const uint8_t>> prior;
      if (state) prior = std::span<const uint8_t>(*state);
      auto folded = yjs::apply_update(prior, u);
      if (!folded.ok()) return {};  // kept as they are: the fold refuses them
      state = std::move(*folded);
    }
    (*fields)["update"] = codec::base64_encode(*state);
    const std::string text = base::canonical_dump(*payload);
    QV_TRY(conn.execute("UPDATE op_log SET payload_blob = ? WHERE rowid = ?", sql::BlobRef{text.data(), text.size()},
                        newest.rowid));
  }
  // The rows stay, with their ids and sequence numbers (the pull knows
  // them, every device lists them), their clocks and sub-operations (the
  // missing-page rule asks for the newest save); only the document goes.
  for (const OlderSave& o : older) {
    const base::json stub = {{"op", newest.op},          {"page_id", newest.page_id}, {"fields", base::json::object()},
                             {"hlc_ts", o.hlc},          {"superseded", true}};
    const std::string text = base::canonical_dump(stub);
    QV_TRY(conn.execute("UPDATE op_log SET payload_blob = ?, ciphertext = NULL WHERE rowid = ?",
                        sql::BlobRef{text.data(), text.size()}, o.rowid));
  }
  return {};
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

base::Status compact_sent_saves(sql::Connection& conn, int64_t cursor) {
  // A snapshot stands for the cursor, or below the lowest failed or held
  // op: its carried log folds the updates up to there, so none of them may
  // move above it.
  QV_ASSIGN(std::optional<int64_t> failed, sync::pull::lowest_unsettled_seq(conn));
  const int64_t through = failed ? std::min(cursor, *failed - 1) : cursor;
  auto stored = conn.query_row("SELECT CAST(value AS INTEGER) FROM op_log_meta WHERE key = ?",
                               [](const sql::Row& r) { return r.i64(0); }, std::string(kCompactedKey));
  if (!stored.ok() && stored.error() != sql::kNoRows) return stored.take_error();
  // A sequence that started over (a reset relay) is looked at from its start.
  int64_t from = stored.ok() ? *stored : 0;
  if (from > through) from = 0;
  if (through <= from) return {};
  // At most a window of sequence numbers a pass: a long history that never
  // was compacted is taken a piece at a time, not under one long lock.
  const int64_t upto = std::min(through, from + kCompactWindow);
  QV_ASSIGN(auto sent, conn.query_all<SentSave>(
                           "SELECT rowid, op_kind, doc_id, json_extract(CAST(payload_blob AS TEXT), '$.op'), hlc_ts, "
                           "device_id IS NULL FROM op_log WHERE user_seq > ?1 AND user_seq <= ?2 AND " +
                               std::string(kRelayedSave) +
                               " AND doc_id IS NOT NULL AND op_kind IN ('page_blob', 'page_yjs') AND "
                               "json_valid(CAST(payload_blob AS TEXT)) AND "
                               "json_extract(CAST(payload_blob AS TEXT), '$.op') IN ('save_page_content', "
                               "'save_trail_content', 'yjs_update') ORDER BY hlc_ts DESC",
                           [](const sql::Row& r) -> base::Result<SentSave> {
                             SentSave s;
                             QV_ASSIGN(s.rowid, r.i64(0));
                             QV_ASSIGN(s.kind, r.text(1));
                             QV_ASSIGN(s.page_id, r.text(2));
                             QV_ASSIGN(s.op, r.text(3));
                             QV_ASSIGN(s.hlc, r.i64(4));
                             QV_ASSIGN(s.own, r.flag(5));
                             return s;
                           },
                           from, upto));
  // Their sealed copies too: the relay holds them, nothing sends a
  // committed row again but a fresh upload, which seals anew, and nothing
  // sends a received row at all.
  QV_TRY(conn.execute("UPDATE op_log SET ciphertext = NULL WHERE user_seq > ?1 AND user_seq <= ?2 AND " +
                          std::string(kRelayedSave) +
                          " AND op_kind IN ('page_blob', 'page_yjs') AND ciphertext IS NOT NULL",
                      from, upto));
  std::set<std::tuple<bool, std::string, std::string, std::string>> seen;
  for (const SentSave& s : sent) {
    if (!seen.emplace(s.own, s.kind, s.page_id, s.op).second) continue;  // newest first: the rest are older
    QV_TRY(compact_page(conn, s, upto));
  }
  QV_TRY(conn.execute("INSERT OR REPLACE INTO op_log_meta (key, value) VALUES (?, ?)", std::string(kCompactedKey),
                      std::to_string(upto)));
  return {};
}

UploadResult run_pass(db::Db& db, const config::SyncConfig& cfg, const keys::UserKeys& user,
                      const keys::DeviceKeys& device) {
  UploadReport report;
  if (!cfg.is_active()) return report;
  const std::string& url = *cfg.relay_url;
  const std::string& uid = *cfg.user_id;
  {
    // Never fails the pass: the rows stay as they were.
    auto guard = db.lock();
    if (!guard.ok()) return db_err(guard.error());
    sql::Connection& conn = guard->conn();
    auto sp = sql::Savepoint::begin(conn, "compact_sent");
    if (sp.ok()) {
      if (compact_sent_saves(conn, cfg.last_seen_user_seq).ok()) (void)sp->commit();
    }
  }
  for (;;) {
    std::map<int64_t, SecretKey32> meta_keys;
    auto selected = select_and_seal(db, user, device, meta_keys);
    if (!selected.ok()) return selected.error();
    std::vector<PendingOp> batch = std::move(selected.value());
    if (batch.empty()) return report;

    std::vector<wire::upload::OpMetadata> meta;
    meta.reserve(batch.size());
    for (const PendingOp& op : batch) {
      const std::string& doc = op.doc_id ? *op.doc_id : op.op_id;
      const auto ct = envelope::doc_id_ct_from_bytes(
          meta_keys.at(op.epoch), ByteView(reinterpret_cast<const uint8_t*>(doc.data()), doc.size()));
      meta.push_back({op.blob_hash, op.ciphertext->size(), codec::base64_encode(ct), op.op_kind, op.stream_id,
                      op.epoch});
    }
    meta_keys.clear();

    auto posted = wire::upload::post_ops(url, device, uid, meta);
    if (!posted.ok()) return UploadError::from_wire(posted.error());

    uint64_t acked = 0, uploaded = 0;
    {
      auto guard = db.lock();
      if (!guard.ok()) return db_err(guard.error());
      for (const auto& ack : posted.value().ack) {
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
    if (acked + uploaded == 0) return report;
  }
}

}  // namespace sync::upload
}  // namespace quorvel
