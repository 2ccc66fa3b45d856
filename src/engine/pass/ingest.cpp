#include <charconv>

#include "base/clock.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "sync/codec.hpp"
#include "engine/merge/merge.hpp"
#include "engine/pass/passes.hpp"

inline namespace quorvel {
namespace sync::pull {
namespace {

std::shared_ptr<spdlog::logger> logger() {
  static const auto log = base::log::get("quorvel_lib::sync::pull");
  return log;
}

// The merge under a savepoint of its own: anything but a clean answer
// leaves none of its statements behind.
struct Merged {
  bool ok = false;                   // any outcome but Malformed
  std::optional<std::string> error;  // the mark, when not ok
  merge::MergeOutcome outcome = merge::MergeOutcome::Malformed;
};

base::Result<Merged> merge_guarded(sql::Connection& conn, const std::string& kind, const Bytes& payload,
                                   int64_t user_seq, const base::json* parsed = nullptr,
                                   merge::DeferredUpkeep* deferred = nullptr) {
  QV_ASSIGN(sql::Savepoint sp, sql::Savepoint::begin(conn, "qv_merge"));
  // The upkeep held back comes back with the statements rolled back.
  std::optional<merge::DeferredUpkeep::Checkpoint> held;
  if (deferred) held = deferred->checkpoint();
  auto answer = parsed ? merge::apply(conn, kind, payload, *parsed, deferred) : merge::apply(conn, kind, payload);
  const std::string where = "(op_kind=" + kind + ", user_seq=" + std::to_string(user_seq) + ")";
  if (answer.ok() && answer.value() != merge::MergeOutcome::Malformed) {
    QV_TRY(sp.commit());
    return Merged{true, std::nullopt, answer.value()};
  }
  sp.rollback();
  if (deferred) deferred->restore(std::move(*held));
  if (answer.ok()) return Merged{false, "skipped_malformed " + where};
  return Merged{false, "merge error " + where + ": " + answer.error().display()};
}

// Raises the persisted clock to a received value (the receive rule of a
// hybrid logical clock); never lowers it.
base::Result<bool> absorb_clock(sql::Connection& conn, int64_t hlc) {
  if (hlc <= 0) return false;
  const int64_t physical = hlc >> 16, logical = hlc & 0xFFFF;
  QV_ASSIGN(int64_t changed, conn.execute(
      "INSERT INTO hlc_state (id, physical_ms, logical) VALUES (1, ?1, ?2) "
      "ON CONFLICT(id) DO UPDATE SET physical_ms = excluded.physical_ms, logical = excluded.logical "
      "WHERE hlc_state.physical_ms < excluded.physical_ms OR "
      "(hlc_state.physical_ms = excluded.physical_ms AND hlc_state.logical < excluded.logical)",
      physical, logical));
  return changed > 0;
}

}  // namespace

int64_t sane_hlc_of(const base::json& doc, int64_t now_ms, int64_t user_seq) {
  int64_t value = 0;
  if (doc.is_object()) {
    const auto it = doc.find("hlc_ts");
    if (it != doc.end() && it->is_number_integer()) {
      if (it->is_number_unsigned()) {
        if (it->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) return 0;
        value = static_cast<int64_t>(it->get<uint64_t>());
      } else {
        value = it->get<int64_t>();
      }
    }
  }
  if (value < 0 || (value >> 16) > now_ms + kClockSlackMs) {
    logger()->warn("pull: implausible hlc_ts {} (now_ms {}) for user_seq={} — demoting to 0", value, now_ms,
                   user_seq);
    return 0;
  }
  return value;
}

int64_t sane_hlc(std::string_view payload, int64_t now_ms, int64_t user_seq) {
  return sane_hlc_of(base::json::parse(payload.begin(), payload.end(), nullptr, false), now_ms, user_seq);
}

base::Result<bool> apply_remote_op(sql::Connection& conn, const wire::pull::RemoteOp& op, const std::string& op_id,
                                   const Bytes& sealed, const Bytes& payload, bool* raised_clock,
                                   merge::DeferredUpkeep* deferred, PulledChanges* touched) {
  const int64_t now = base::now_ms();
  auto decoded = codec::base64_decode(op.doc_id_ct);
  const Bytes doc_id_ct = decoded.ok() ? std::move(*decoded) : Bytes{};
  // Read once for the row and the merge. A text the merge's reader refuses
  // (nested past its limit) is still read whole for the row's clock and id,
  // and the merge then answers it as before.
  const std::string_view text(reinterpret_cast<const char*>(payload.data()), payload.size());
  auto read = base::parse_json(text);
  const bool merge_reads = read.ok();
  const base::json parsed =
      merge_reads ? std::move(*read) : base::json::parse(payload.begin(), payload.end(), nullptr, false);
  const int64_t hlc = sane_hlc_of(parsed, now, op.user_seq);
  // The relay's kind is in clear and unsigned: a payload that names its own
  // kind is taken at its word.
  std::string kind = op.op_kind;
  if (auto told = kind_told_by(parsed); told && *told != kind) {
    logger()->warn("pull: relay listed user_seq={} as {} but its payload is {} — taking the payload's", op.user_seq,
                   op.op_kind, *told);
    kind = std::string(*told);
  }
  // The row it changes, as its writer recorded it: the backfill must see a
  // received row as covered, or it re-records it as a local write stamped
  // with this device's clock.
  const std::optional<std::string> doc_id = op_log::doc_id_of(kind, parsed);
  QV_ASSIGN(int64_t inserted, conn.execute(
      "INSERT OR IGNORE INTO op_log (op_id, op_kind, doc_id, doc_id_ct, stream_id, payload_blob, ciphertext, hlc_ts, "
      "device_id, state, user_seq, applied_at, created_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, 'received', ?, ?, ?)",
      op_id, kind, doc_id, doc_id_ct, static_cast<int64_t>(op.stream_id), payload, sealed, hlc, op.device_id,
      op.user_seq, now, op.created_at));
  QV_ASSIGN(bool raised, absorb_clock(conn, hlc));
  if (raised_clock) *raised_clock = raised;
  QV_ASSIGN(Merged merged,
            merge_guarded(conn, kind, payload, op.user_seq, merge_reads ? &parsed : nullptr,
                          merge_reads ? deferred : nullptr));
  if (merged.error) {
    if (merged.error->rfind("skipped_malformed", 0) == 0)
      logger()->warn("pull: merge {}", *merged.error);
    else
      logger()->warn("pull: {}", *merged.error);
  }
  // A row inserted just now holds no mark: only a mark, or an older row's,
  // needs the write.
  if (merged.error || inserted == 0)
    QV_TRY(conn.execute("UPDATE op_log SET merge_error = ? WHERE op_id = ?", merged.error, op_id));
  if (merged.ok && touched) touched->note(kind, parsed);
  return merged.ok;
}

base::Result<bool> remerge_as(sql::Connection& conn, const std::string& op_id, const std::string& kind) {
  QV_ASSIGN(auto row, conn.query_row(
                          "SELECT payload_blob, user_seq FROM op_log WHERE op_id = ?",
                          [](const sql::Row& r) -> base::Result<std::pair<Bytes, int64_t>> {
                            QV_ASSIGN(Bytes payload, r.blob(0));
                            QV_ASSIGN(std::optional<int64_t> seq, r.opt_i64(1));
                            return std::make_pair(std::move(payload), seq.value_or(0));
                          },
                          op_id));
  const std::string_view text(reinterpret_cast<const char*>(row.first.data()), row.first.size());
  const base::json parsed = base::json::parse(text.begin(), text.end(), nullptr, false);
  // A payload that names its kind is merged under no other.
  if (auto told = kind_told_by(parsed); told && *told != kind) return false;
  QV_ASSIGN(sql::Savepoint sp, sql::Savepoint::begin(conn, "qv_remerge"));
  QV_ASSIGN(Merged merged, merge_guarded(conn, kind, row.first, row.second));
  // Only a merge the kind takes up settles it: a kind the merge does not
  // know, or a sub-operation it does not know, says the listing is wrong.
  if (!merged.ok ||
      (merged.outcome != merge::MergeOutcome::Applied && merged.outcome != merge::MergeOutcome::NotApplied)) {
    sp.rollback();
    return false;
  }
  QV_TRY(conn.execute("UPDATE op_log SET op_kind = ?, doc_id = ?, merge_error = NULL WHERE op_id = ?", kind,
                      op_log::doc_id_of(kind, parsed), op_id));
  QV_TRY(sp.commit());
  logger()->info("pull: op {} merged under its new listing as {}", op_id, kind);
  return true;
}

base::Result<uint64_t> replay_failed_merges(sql::Connection& conn) {
  struct Marked {
    std::string op_id, kind;
    Bytes payload;
    int64_t user_seq = 0;
  };
  QV_ASSIGN(std::vector<Marked> rows,
            conn.query_all<Marked>(
                "SELECT op_id, op_kind, payload_blob, user_seq FROM op_log WHERE merge_error IS NOT NULL "
                "ORDER BY user_seq IS NULL, user_seq, hlc_ts, rowid",
                [](const sql::Row& r) -> base::Result<Marked> {
                  Marked m;
                  QV_ASSIGN(m.op_id, r.text(0));
                  QV_ASSIGN(m.kind, r.text(1));
                  QV_ASSIGN(m.payload, r.blob(2));
                  QV_ASSIGN(std::optional<int64_t> seq, r.opt_i64(3));
                  m.user_seq = seq.value_or(0);
                  return m;
                }));
  uint64_t recovered = 0;
  for (const Marked& m : rows) {
    // The merge and the cleared mark commit together, or neither does.
    QV_ASSIGN(sql::Savepoint sp, sql::Savepoint::begin(conn, "qv_replay"));
    QV_ASSIGN(Merged merged, merge_guarded(conn, m.kind, m.payload, m.user_seq));
    if (!merged.ok) continue;  // rolled back inside; the old mark stays
    QV_TRY(conn.execute("UPDATE op_log SET merge_error = NULL WHERE op_id = ?", m.op_id));
    QV_TRY(sp.commit());
    ++recovered;
  }
  return recovered;
}

}  // namespace sync::pull
}  // namespace quorvel
