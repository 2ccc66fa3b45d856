// Status, settings and the resets of the sync commands.
#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "app/sync/sync_commands.hpp"
#include "base/clock.hpp"
#include "engine/pass/passes.hpp"
#include "sync_config/config.hpp"
#include "sync/key_store.hpp"
#include "sync/wire/attachment_blob.hpp"

namespace commands::sync_cmd {

using base::ordered_json;

namespace {

// Gives an absent value as JSON null rather than leaving its key out, so the reader finds every
// key of the record.
template <class T>
ordered_json opt(const std::optional<T>& v) {
  return v ? ordered_json(*v) : ordered_json(nullptr);
}

}  // namespace

// The keys here and those of ts_fields in the header must change together, since the page's type
// is built from that list.
ordered_json SyncStatusDto::to_json() const {
  ordered_json j = ordered_json::object();
  j["relay_url"] = opt(relay_url);
  j["user_id"] = opt(user_id);
  j["device_id"] = opt(device_id);
  j["enabled"] = enabled;
  j["configured"] = configured;
  j["last_seen_user_seq"] = last_seen_user_seq;
  j["last_sync_at_ms"] = opt(last_sync_at_ms);
  j["last_error"] = opt(last_error);
  j["keys_at_rest_unprotected"] = keys_at_rest_unprotected;
  j["revoked"] = revoked;
  j["failed_merges"] = failed_merges;
  j["held_no_key"] = held_no_key;
  j["held_unopened"] = held_unopened;
  j["held_unauthored"] = held_unauthored;
  j["newest_keys_missing"] = newest_keys_missing;
  return j;
}

ordered_json SyncErrorDto::to_json() const {
  ordered_json j = ordered_json::object();
  j["at_ms"] = at_ms;
  j["kind"] = kind;
  j["message"] = message;
  return j;
}

ordered_json SyncEnrollResultDto::to_json() const {
  ordered_json j = ordered_json::object();
  j["user_id"] = user_id;
  j["device_id"] = device_id;
  return j;
}

// Gathers the configuration, key state and op_log counts under a single hold of the database lock,
// so the figures belong together. A failed read ends the call with its error instead of a
// half-filled status.
base::Result<SyncStatusDto> sync_status_inner(db::Db& db) {
  QV_ASSIGN(auto guard, db.lock());
  sql::Connection& conn = guard.conn();
  QV_ASSIGN(sync::config::SyncConfig cfg, sync::config::load(conn));
  SyncStatusDto dto;
  dto.relay_url = cfg.relay_url;
  dto.user_id = cfg.user_id;
  dto.device_id = cfg.device_id;
  dto.enabled = cfg.enabled;
  dto.last_seen_user_seq = cfg.last_seen_user_seq;
  dto.last_sync_at_ms = cfg.last_sync_at_ms;
  dto.last_error = cfg.last_error;
  // Configured needs both key sets. With user keys but no device keys it stays false, and so does
  // keys_at_rest_unprotected, which is not looked up in that case. A load that fails is an error,
  // not "unconfigured".
  QV_ASSIGN(auto user, sync::keys::load_user_keys(conn));
  if (user) {
    // Only the presence of the keys matters here, so each set is let go as soon as it is known to
    // exist.
    user.reset();
    QV_ASSIGN(auto device, sync::keys::load_device_keys(conn));
    if (device) {
      device.reset();
      dto.configured = true;
      dto.keys_at_rest_unprotected = sync::keys::secrets_unprotected_at_rest(conn);
    }
  }
  // A stored 1 alone means revoked; a setting that is absent or holds another number compares
  // unequal and gives false.
  dto.revoked = sync::config::get_setting_i64(conn, "sync_revoked") == std::optional<int64_t>(1);
  QV_ASSIGN(dto.failed_merges, conn.query_row("SELECT COUNT(*) FROM op_log WHERE merge_error IS NOT NULL",
                                              [](const sql::Row& r) { return r.i64(0); }));
  QV_ASSIGN(sync::pull::HeldCounts held, sync::pull::held_counts(conn));
  dto.held_no_key = held.no_key;
  dto.held_unopened = held.unopened;
  dto.held_unauthored = held.unauthored;
  QV_ASSIGN(dto.newest_keys_missing, sync::pull::missing_newest_keys(conn));
  return dto;
}

base::Status sync_set_enabled(db::Db& db, bool enabled) {
  QV_ASSIGN(auto guard, db.lock());
  return sync::config::set_enabled(guard.conn(), enabled);
}

base::Status sync_set_relay_url(db::Db& db, const std::string& url) {
  QV_ASSIGN(auto guard, db.lock());
  return sync::config::set_relay_url(guard.conn(), url);
}

// An account without a stored phrase is a success holding no value, so callers must tell that
// apart from an error.
base::Result<std::optional<std::string>> sync_reveal_phrase(db::Db& db) {
  QV_ASSIGN(auto guard, db.lock());
  QV_ASSIGN(auto phrase, sync::keys::legacy_phrase_string(guard.conn()));
  if (!phrase) return std::optional<std::string>();
  return std::optional<std::string>(std::string(phrase->data(), phrase->size()));
}

base::Result<std::vector<SyncErrorDto>> sync_error_history(db::Db& db, std::optional<int64_t> limit) {
  int64_t n = limit.value_or(20);
  // With no limit given 20 rows are asked for; 0 or -3 becomes 1 and 500 becomes 50. The lower
  // bound matters because SQLite reads a negative LIMIT as no limit at all.
  n = std::clamp<int64_t>(n, 1, 50);
  QV_ASSIGN(auto guard, db.lock());
  return guard.conn().query_all<SyncErrorDto>(
      "SELECT error_at_ms, error_kind, error_message FROM sync_error_history ORDER BY error_at_ms DESC LIMIT ?",
      [](const sql::Row& r) -> base::Result<SyncErrorDto> {
        SyncErrorDto e;
        QV_ASSIGN(e.at_ms, r.i64(0));
        QV_ASSIGN(e.kind, r.text(1));
        QV_ASSIGN(e.message, r.text(2));
        return e;
      },
      n);
}

// ---- Resets ----

base::Status start_over_in_a_new_sequence_space(sql::Connection& conn) {
  // Held listings name the old sequence; the new one lists what stands.
  QV_TRY(conn.exec("UPDATE op_log SET user_seq = NULL WHERE state = 'received'; DELETE FROM held_ops; "
                   "DELETE FROM op_log_meta WHERE key = 'relay_current_epoch';"));
  // Unsent operations other than attachments are closed without being sent: committed with no
  // user_seq and no ciphertext. Attachment operations keep their state because the next step still
  // has to choose among them by payload.
  QV_TRY(conn.exec(
      "UPDATE op_log SET state = 'committed', ciphertext = NULL, user_seq = NULL "
      "WHERE state IN ('local_only', 'pending_upload') AND op_kind != 'attachment_blob';"));
  // Attachment ops that only name a relay object (or revoke one) are retired;
  // those carrying their chunks go to the new sequence.
  std::vector<std::string> retire;
  {
    // The ids are gathered first and the statement ends with this block, so the updates below do
    // not change op_log while it is being read.
    QV_ASSIGN(auto st, conn.prepare("SELECT op_id, payload_blob FROM op_log WHERE op_kind = 'attachment_blob' "
                                    "AND state IN ('local_only', 'pending_upload')"));
    for (;;) {
      QV_ASSIGN(bool more, st.step());
      if (!more) break;
      auto row = st.row();
      auto id = row.text(0);
      auto payload = row.blob(1);
      // A row that cannot be read is passed over and keeps its unsent state.
      if (!id.ok() || !payload.ok()) continue;
      auto parsed = sync::wire::attachment_blob::AttachmentBlobPayload::from_slice(
          std::string_view(reinterpret_cast<const char*>(payload->data()), payload->size()));
      // Retiring takes a payload that parses and has no chunks. One that fails to parse is left
      // waiting, as is one with chunks.
      if (parsed.ok() && parsed->chunks_b64.empty()) retire.push_back(std::move(*id));
    }
  }
  for (const auto& id : retire) {
    QV_TRY(conn.execute("UPDATE op_log SET state = 'committed', ciphertext = NULL, user_seq = NULL WHERE op_id = ?",
                        id));
  }
  // Runs after the retirements, so the local_only rows still here are the attachment operations
  // going to the new sequence; they restart at epoch 0. Attachments forget their relay object and
  // their retry count and delay, as if never uploaded.
  QV_TRY(conn.exec(
      "UPDATE sync_state SET current_epoch = 0 WHERE id = 1; UPDATE op_log SET epoch = 0 WHERE state = 'local_only'; "
      "UPDATE attachments SET object_key = NULL, object_epoch = NULL, upload_attempts = 0, upload_retry_at_ms = 0;"));
  // Without its completion mark and cursor, the backfill does not take the old sequence's progress
  // for its own.
  QV_TRY(conn.exec(
      "DELETE FROM settings WHERE key = 'snapshot_last_seq'; "
      "DELETE FROM op_log_meta WHERE key IN ('backfill_complete', 'backfill_cursor');"));
  // The start time is stored as decimal text, and a clock set before 1970 gives 0 rather than a
  // negative number.
  QV_TRY(conn.execute("INSERT OR REPLACE INTO op_log_meta (key, value) VALUES ('backfill_since', ?)",
                      std::to_string(std::max<int64_t>(base::now_ms(), 0))));
  return {};
}

// Sent operations first become local_only so that the start-over can sort them. A committed page
// operation ends up committed again without its user_seq, while a committed attachment operation
// with chunks stays local_only and is sent anew.
base::Status retire_history(sql::Connection& conn) {
  QV_TRY(conn.exec(
      "UPDATE op_log SET ciphertext = NULL, state = 'local_only', user_seq = NULL WHERE state IN ('committed', "
      "'pending_upload'); UPDATE sync_state SET last_seen_user_seq = 0;"));
  return start_over_in_a_new_sequence_space(conn);
}

// Clears identity, relay address, keys and the revoked mark. Sent operations must be put back to
// local_only before the start-over, which looks at unsent states when it decides what to retire
// and what to send again.
base::Status sync_reset_inner(db::Db& db) {
  QV_ASSIGN(auto guard, db.lock());
  sql::Connection& conn = guard.conn();
  QV_TRY(conn.exec(
      "UPDATE sync_state SET enabled=0, user_id=NULL, device_id=NULL, relay_url=NULL, enrolled_at_ms=NULL, "
      "last_sync_at_ms=NULL, last_error=NULL, last_seen_user_seq=0; DELETE FROM sync_keys; "
      "UPDATE op_log SET state='local_only', ciphertext=NULL, user_seq=NULL WHERE state IN ('committed', "
      "'pending_upload'); DELETE FROM settings WHERE key = 'sync_revoked';"));
  return start_over_in_a_new_sequence_space(conn);
}

// The trimmed address is both what is checked and what is stored. The check comes before the lock
// and the first write, so a refused address leaves the present account as it was. Unlike a reset,
// this leaves the rows of sync_keys in place.
base::Status sync_switch_relay_inner(db::Db& db, std::string_view new_url) {
  std::string url(trim(new_url));
  QV_TRY(sync::config::validate_relay_url(url));
  QV_ASSIGN(auto guard, db.lock());
  sql::Connection& conn = guard.conn();
  QV_TRY(conn.execute(
      "UPDATE sync_state SET enabled = 0, user_id = NULL, device_id = NULL, enrolled_at_ms = NULL, "
      "last_sync_at_ms = NULL, last_error = NULL, last_seen_user_seq = 0, relay_url = ? WHERE id = 1",
      url));
  QV_TRY(conn.exec(
      "UPDATE op_log SET state='local_only', ciphertext=NULL, user_seq=NULL WHERE state IN ('committed', "
      "'pending_upload');"));
  return start_over_in_a_new_sequence_space(conn);
}

// Stays in the same sequence space: epochs and object keys are kept, and the start-over is not
// called. The delete has to come before the update, since it finds superseded saves by their
// committed state, which the update takes away. A payload that is not valid JSON is not deleted.
base::Status sync_force_reupload(db::Db& db) {
  QV_ASSIGN(auto guard, db.lock());
  // A save left without its document after a newer one (the upload's
  // compaction) has nothing to send: the newer one carries it.
  return guard.conn().exec(
      "DELETE FROM op_log WHERE state = 'committed' AND device_id IS NULL AND op_kind IN ('page_blob', 'page_yjs') "
      "AND json_valid(CAST(payload_blob AS TEXT)) AND "
      "json_extract(CAST(payload_blob AS TEXT), '$.superseded') IS NOT NULL; "
      "UPDATE op_log SET ciphertext = NULL, state = 'local_only', user_seq = NULL WHERE state IN ('committed', "
      "'pending_upload'); UPDATE sync_state SET last_seen_user_seq = 0; "
      "DELETE FROM op_log_meta WHERE key = 'backfill_complete';");
}

// Installing no handle leaves the slot empty.
base::Status stop_worker(sync::worker::WorkerSlot& slot) { return install_worker(slot, std::nullopt); }

base::Status install_worker(sync::worker::WorkerSlot& slot, std::optional<sync::worker::WorkerHandle> handle) {
  // The old handle is swapped out under the lock and joined with no lock held.
  {
    std::unique_lock lock(slot.mu, std::try_to_lock);
    if (!lock.owns_lock()) lock.lock();
    std::swap(slot.handle, handle);
  }
  // After the swap this holds the previous worker, if there was one. Ending it outside the block
  // lets its threads take the slot lock while they finish.
  handle.reset();
  return {};
}

}  // namespace commands::sync_cmd
