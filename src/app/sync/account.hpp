// The account and device commands (quota, devices, revocation, e-mail,
// deletion) and the relay health check. Each runs on the dispatcher's pool;
// the database lock is held for the preflight and the last-seen lookups
// only, never across a relay call.
#pragma once

#include "app/sync/sync_commands.hpp"
#include "base/ts_type.hpp"

namespace commands::sync_cmd {

struct QuotaDto {
  int64_t used = 0;
  std::optional<int64_t> cap;
  std::string tier;
  base::ordered_json to_json() const;
  // Its JSON's shape as the page sees it, key for key with its to_json.
  static constexpr const char* ts_name = "QuotaDto";
  static auto ts_fields() {
    return std::make_tuple(base::ts::field("used", &QuotaDto::used), base::ts::field("cap", &QuotaDto::cap),
                           base::ts::field("tier", &QuotaDto::tier));
  }
};

struct DeviceDto {
  std::string id;
  std::optional<std::string> label;
  int64_t created_at = 0;
  std::optional<int64_t> revoked_at;
  std::optional<std::string> device_kex_pub;
  std::string device_sign_pub;
  std::optional<int64_t> last_seen_ms;
  base::ordered_json to_json() const;
  // Its JSON's shape as the page sees it, key for key with its to_json.
  static constexpr const char* ts_name = "DeviceDto";
  static auto ts_fields() {
    return std::make_tuple(base::ts::field("id", &DeviceDto::id), base::ts::field("label", &DeviceDto::label),
                           base::ts::field("created_at", &DeviceDto::created_at),
                           base::ts::field("revoked_at", &DeviceDto::revoked_at),
                           base::ts::field("device_kex_pub", &DeviceDto::device_kex_pub),
                           base::ts::field("device_sign_pub", &DeviceDto::device_sign_pub),
                           base::ts::field("last_seen_ms", &DeviceDto::last_seen_ms));
  }
};

struct EmailStatusDto {
  std::optional<std::string> email;
  bool verified = false;
  base::ordered_json to_json() const;
  // Its JSON's shape as the page sees it, key for key with its to_json.
  static constexpr const char* ts_name = "EmailStatusDto";
  static auto ts_fields() {
    return std::make_tuple(base::ts::field("email", &EmailStatusDto::email),
                           base::ts::field("verified", &EmailStatusDto::verified));
  }
};

// What a relay call needs, read under one lock hold.
struct Preflight {
  std::string relay_url;
  std::string user_id;  // empty when not needed and not enrolled
  sync::keys::DeviceKeys device;
};
base::Result<Preflight> relay_preflight(db::Db& db, bool need_user);

base::Result<QuotaDto> sync_quota(db::Db& db);
base::Result<std::vector<DeviceDto>> sync_list_devices(db::Db& db);
base::Status sync_revoke_device(db::Db& db, const std::string& target_device_id);
base::Result<EmailStatusDto> sync_account_email_status(db::Db& db);
base::Status sync_set_account_email(db::Db& db, const std::string& email, const std::string& password);
// The relay deletion, then (stopping the worker first) the local reset.
base::Status sync_delete_account_body(db::Db& db, sync::worker::WorkerSlot& slot);
base::Result<base::json> sync_relay_health(const std::string& relay_url);
std::string_view reason_phrase(int status);

}  // namespace commands::sync_cmd
