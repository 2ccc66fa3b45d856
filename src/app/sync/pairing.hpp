// Device pairing commands. The existing device opens a session, shows the
// code of the joining device's key and, once the user confirmed and the MAC
// the joiner sent beside that key proves it read the payload's secret, wraps
// the account's keys to exactly that key; the new device deposits its key
// with that MAC, waits for the bundle and the session's readiness, stores and
// enrols.
#pragma once

#include "app/sync/sync_commands.hpp"
#include "base/ts_type.hpp"
#include "sync/secret.hpp"

namespace commands::sync_cmd {

using sync::PublicKey32;
using sync::SecretKey32;
using sync::Signature64;
using sync::Bytes;

struct PairExistingStartDto {
  std::string qr_payload, pair_token;
  int64_t expires_at = 0;
  base::ordered_json to_json() const;
  // Its JSON's shape as the page sees it, key for key with its to_json.
  static constexpr const char* ts_name = "PairExistingStartDto";
  static auto ts_fields() {
    return std::make_tuple(base::ts::field("qr_payload", &PairExistingStartDto::qr_payload),
                           base::ts::field("pair_token", &PairExistingStartDto::pair_token),
                           base::ts::field("expires_at", &PairExistingStartDto::expires_at));
  }
};
struct PairSasDto {
  std::string sas, ephemeral_pub_b64;
  base::ordered_json to_json() const;
  // Its JSON's shape as the page sees it, key for key with its to_json.
  static constexpr const char* ts_name = "PairSasDto";
  static auto ts_fields() {
    return std::make_tuple(base::ts::field("sas", &PairSasDto::sas),
                           base::ts::field("ephemeral_pub_b64", &PairSasDto::ephemeral_pub_b64));
  }
};
struct PairNewJoinDto {
  std::string sas, user_id, relay_url;
  base::ordered_json to_json() const;
  // Its JSON's shape as the page sees it, key for key with its to_json.
  static constexpr const char* ts_name = "PairNewJoinDto";
  static auto ts_fields() {
    return std::make_tuple(base::ts::field("sas", &PairNewJoinDto::sas),
                           base::ts::field("user_id", &PairNewJoinDto::user_id),
                           base::ts::field("relay_url", &PairNewJoinDto::relay_url));
  }
};
struct PairNewCompleteDto {
  std::string user_id, device_id;
  base::ordered_json to_json() const;
  // Its JSON's shape as the page sees it, key for key with its to_json.
  static constexpr const char* ts_name = "PairNewCompleteDto";
  static auto ts_fields() {
    return std::make_tuple(base::ts::field("user_id", &PairNewCompleteDto::user_id),
                           base::ts::field("device_id", &PairNewCompleteDto::device_id));
  }
};

base::Result<PairExistingStartDto> pair_existing_start(db::Db& db, uint32_t ttl_seconds);
base::Result<PairSasDto> pair_existing_fetch_sas(db::Db& db, const std::string& pair_token,
                                                 std::optional<uint32_t> attempts);
base::Status pair_existing_confirm(db::Db& db, const std::string& pair_token, const std::string& ephemeral_pub_b64,
                                   const std::string& new_device_label);
base::Result<PairNewJoinDto> pair_new_join(PairingSecrets& sessions, const std::string& qr_payload);
base::Result<PairNewCompleteDto> pair_new_complete(const db::DbRef& db, const op_log::EngineRef& engine,
                                                   PairingSecrets& sessions, sync::worker::WorkerSlot& slot,
                                                   const std::string& qr_payload, const std::string& device_label,
                                                   std::optional<uint32_t> poll_attempts);

// Forgets the pairings this process started, their secrets and shown keys (tests).
void forget_shown_keys();

}  // namespace commands::sync_cmd
