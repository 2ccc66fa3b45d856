// The sync commands: status, settings, resets, enrolment, on-demand passes,
// account and devices, and pairing. Bodies take the shared state as the
// dispatcher binds it; asynchronous ones run on the dispatcher's pool and
// never hold the database lock across a relay call or a pause. The calls
// into the sync engine go through `EngineSeams`, set at registration.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "base/ts_type.hpp"
#include "base/result.hpp"
#include "command/dispatch.hpp"
#include "op_log/op_log.hpp"
#include "store/db.hpp"
#include "sync/keys.hpp"
#include "sync/worker_slot.hpp"

namespace commands {
struct PairingSecrets;
}

namespace commands::sync_cmd {

// ---- Texts several commands share ----
inline constexpr const char* kPoisoned = "poisoned lock: another task failed inside";
inline constexpr const char* kDeviceNotConfigured = "device not configured";
inline constexpr const char* kAccountRelayUnset = "relay_url not set";
inline constexpr const char* kPairRelayUnset = "relay url not set";
inline constexpr const char* kAccountNotEnrolled = "not enrolled";
inline constexpr const char* kPairNotEnrolled = "device not enrolled";
inline constexpr const char* kUserKeysMissing = "user keys missing";
inline constexpr const char* kEngineMissing = "sync is not available in this build";

// ---- What the commands need of the sync engine ----
struct EngineSeams {
  // One whole sync tick on the calling thread; its outcome is dropped.
  std::function<void(const db::DbRef&, const sync::keys::UserKeys&, const sync::keys::DeviceKeys&, const op_log::EngineRef&)> tick;
  // One upload pass; answers the log line's counts (posted, uploaded, acked)
  // or the pass's display text.
  struct UploadReport {
    int64_t posted = 0, uploaded = 0, acked = 0;
  };
  std::function<base::Result<UploadReport>(const db::DbRef&, const sync::keys::UserKeys&, const sync::keys::DeviceKeys&)>
      upload_pass;
  // Re-runs the failed merges on a locked connection; answers how many recovered.
  std::function<base::Result<int64_t>(sql::Connection&)> replay_failed_merges;
  // Records an enrolment (and clears blank placeholders when the relay
  // already holds the account's operations), optionally enabling sync.
  std::function<base::Status(const db::DbRef&, std::string_view relay_url, const sync::keys::DeviceKeys&,
                             std::string_view user_id, std::string_view device_id, int64_t enrolled_at_ms,
                             bool enable)>
      finish_enrollment;
  // Starts a worker over the stored configuration; none when the keys are
  // incomplete. Defaults to the launch's spawner.
  std::function<base::Result<std::optional<sync::worker::WorkerHandle>>(const db::DbRef&, const op_log::EngineRef&)>
      spawn;
};

// The seams with every engine call answering kEngineMissing (spawn: the
// launch's spawner).
EngineSeams default_seams();
// The seams the registered commands use; replaced before registration or by
// tests.
EngineSeams& seams();

// White space removed at both ends.
std::string_view trim(std::string_view text);

// ---- Records ----
struct SyncStatusDto {
  std::optional<std::string> relay_url, user_id, device_id;
  bool enabled = false;
  bool configured = false;
  int64_t last_seen_user_seq = 0;
  std::optional<int64_t> last_sync_at_ms;
  std::optional<std::string> last_error;
  bool keys_at_rest_unprotected = false;
  bool revoked = false;
  // Received operations whose merge failed and still fails.
  int64_t failed_merges = 0;
  // Received operations held back, by reason: no key for their epoch yet,
  // not opening, author check failed (forged or not vouched for).
  int64_t held_no_key = 0;
  int64_t held_unopened = 0;
  int64_t held_unauthored = 0;
  // This device has seen a newer epoch than it holds keys for: it keeps its
  // new writes on the device until it has them.
  bool newest_keys_missing = false;
  base::ordered_json to_json() const;
  // Its JSON's shape as the page sees it, key for key with its to_json.
  static constexpr const char* ts_name = "SyncStatusDto";
  static auto ts_fields() {
    return std::make_tuple(base::ts::field("relay_url", &SyncStatusDto::relay_url),
                           base::ts::field("user_id", &SyncStatusDto::user_id),
                           base::ts::field("device_id", &SyncStatusDto::device_id),
                           base::ts::field("enabled", &SyncStatusDto::enabled),
                           base::ts::field("configured", &SyncStatusDto::configured),
                           base::ts::field("last_seen_user_seq", &SyncStatusDto::last_seen_user_seq),
                           base::ts::field("last_sync_at_ms", &SyncStatusDto::last_sync_at_ms),
                           base::ts::field("last_error", &SyncStatusDto::last_error),
                           base::ts::field("keys_at_rest_unprotected", &SyncStatusDto::keys_at_rest_unprotected),
                           base::ts::field("revoked", &SyncStatusDto::revoked),
                           base::ts::field("failed_merges", &SyncStatusDto::failed_merges),
                           base::ts::field("held_no_key", &SyncStatusDto::held_no_key),
                           base::ts::field("held_unopened", &SyncStatusDto::held_unopened),
                           base::ts::field("held_unauthored", &SyncStatusDto::held_unauthored),
                           base::ts::field("newest_keys_missing", &SyncStatusDto::newest_keys_missing));
  }
};

struct SyncErrorDto {
  int64_t at_ms = 0;
  std::string kind, message;
  base::ordered_json to_json() const;
  // Its JSON's shape as the page sees it, key for key with its to_json.
  static constexpr const char* ts_name = "SyncErrorDto";
  static auto ts_fields() {
    return std::make_tuple(base::ts::field("at_ms", &SyncErrorDto::at_ms), base::ts::field("kind", &SyncErrorDto::kind),
                           base::ts::field("message", &SyncErrorDto::message));
  }
};

struct SyncEnrollResultDto {
  std::string user_id, device_id;
  base::ordered_json to_json() const;
  // Its JSON's shape as the page sees it, key for key with its to_json.
  static constexpr const char* ts_name = "SyncEnrollResultDto";
  static auto ts_fields() {
    return std::make_tuple(base::ts::field("user_id", &SyncEnrollResultDto::user_id),
                           base::ts::field("device_id", &SyncEnrollResultDto::device_id));
  }
};

// ---- Status and settings ----
base::Result<SyncStatusDto> sync_status_inner(db::Db& db);
base::Status sync_set_enabled(db::Db& db, bool enabled);
base::Status sync_set_relay_url(db::Db& db, const std::string& url);
base::Result<std::optional<std::string>> sync_reveal_phrase(db::Db& db);
base::Result<std::vector<SyncErrorDto>> sync_error_history(db::Db& db, std::optional<int64_t> limit);

// ---- Resets ----
base::Status start_over_in_a_new_sequence_space(sql::Connection& conn);
// The old account's history retired before another identity takes over:
// every sent operation unsent, the cursor 0, then the start-over.
base::Status retire_history(sql::Connection& conn);
base::Status sync_reset_inner(db::Db& db);
base::Status sync_switch_relay_inner(db::Db& db, std::string_view new_url);
base::Status sync_force_reupload(db::Db& db);
// Takes the running worker out of the slot and stops it, with no lock held
// while its threads are joined.
base::Status stop_worker(sync::worker::WorkerSlot& slot);
// Puts `handle` into the slot and stops what it held, after the slot lock.
base::Status install_worker(sync::worker::WorkerSlot& slot, std::optional<sync::worker::WorkerHandle> handle);

// ---- Pairing payload ----
// `sec` is the pairing secret's text (four groups of eight hex digits); it
// reaches the new device only through the payload, never through the relay.
struct QrPayload {
  std::string relay, uid, tok, sec;
};
// Strict reading: one object, the four members present and strings, none
// twice; other members ignored. The error is the reader's message.
base::Result<QrPayload> read_qr_payload(std::string_view text);
std::string write_qr_payload(const QrPayload& payload);

struct PairStatus {
  std::string status;
  std::optional<std::string> user_id, device_id;
};
// Polls the pairing status until "ready"; `pause` sleeps the given ms.
base::Result<PairStatus> wait_for_pair_ready(std::string_view relay_url, std::string_view user_id,
                                             std::string_view pair_token, uint32_t attempts,
                                             const std::function<void(int64_t)>& pause);

// The pause of the pairing waits; tests shorten it.
std::function<void(int64_t)>& pair_pause();

// Adds every sync command row to the table.
void register_sync(command::CommandTable& table);

}  // namespace commands::sync_cmd
