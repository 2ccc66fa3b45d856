/*
 * Creates, fetches and recovers the epoch secrets from which an account's keys for an epoch are
 * derived. Rotation draws a new secret, wraps it for the remaining devices and publishes it;
 * fetching is the receiving side, which unwraps the copies made for this device and then repairs
 * local rows; phrase recovery unwraps with the recovery key instead. The three share the stored
 * secrets and the current epoch in the local database, and a secret is stored before the current
 * epoch is set to it. Network calls run outside the database lock.
 */
#include "sync/rotation.hpp"

#include <algorithm>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/log.hpp"
#include "sync/codec.hpp"
#include "sync_config/config.hpp"
#include "sync/epoch.hpp"
#include "sync/epoch_store.hpp"
#include "sync/wire/devices.hpp"
#include "sync/wire/epochs.hpp"

inline namespace quorvel {
namespace sync::rotation {
namespace {

std::shared_ptr<spdlog::logger> logger() {
  static const auto log = base::log::get("quorvel_lib::sync::rotation");
  return log;
}

// Runs `step` on the connection under the lock, released when it returns.
template <class F>
auto locked(db::Db& db, F&& step) -> decltype(step(std::declval<sql::Connection&>())) {
  // A lock that cannot be had becomes an error result, so the step's return type must be
  // constructible from base::Err. Each call locks anew, so two calls in a row are not one atomic
  // step.
  auto guard = db.lock();
  if (!guard.ok()) return base::Err{db::kPoisoned};
  return step(guard->conn());
}

base::Result<bool> held(db::Db& db, int64_t epoch) {
  return locked(db, [&](sql::Connection& c) -> base::Result<bool> {
    QV_ASSIGN(auto secret, config::get_epoch_secret(c, epoch));
    return secret.has_value();
  });
}

base::Status store_secret(db::Db& db, int64_t epoch, const SecretKey32& secret) {
  return locked(db, [&](sql::Connection& c) { return config::put_epoch_secret(c, epoch, secret.bytes()); });
}

// Epochs above 0 among `epochs` whose secret this device lacks.
base::Result<std::vector<int64_t>> keyless(sql::Connection& c, const std::vector<int64_t>& epochs) {
  std::vector<int64_t> out;
  for (int64_t e : epochs) {
    // Epoch 0 is the fallback and is never reported as lacking a key.
    if (e <= 0) continue;
    QV_ASSIGN(auto secret, config::get_epoch_secret(c, e));
    if (!secret) out.push_back(e);
  }
  return out;
}

base::Result<std::vector<int64_t>> distinct_epochs(sql::Connection& c, std::string_view sql) {
  return c.query_all<int64_t>(sql, [](const sql::Row& r) { return r.i64(0); });
}

// The repairs after the secrets are stored, under one lock.
base::Status repair(sql::Connection& c, int64_t relay_current) {
  // The current epoch is made usable first, because the operations further down are moved to it.
  QV_ASSIGN(int64_t current, config::get_current_epoch(c));
  if (current > 0) {
    QV_ASSIGN(auto secret, config::get_epoch_secret(c, current));
    if (!secret) {
      logger()->warn("sync tick: epoch {} has no key on this device; falling back to epoch 0", current);
      QV_TRY(c.execute("UPDATE sync_state SET current_epoch = 0 WHERE id = 1"));
    }
  }

  // Only unsealed rows can change epoch; existing ciphertext was made with the keys of the epoch
  // its row names.
  QV_ASSIGN(auto op_epochs, distinct_epochs(c, "SELECT DISTINCT epoch FROM op_log WHERE state = 'local_only' "
                                               "AND ciphertext IS NULL AND epoch > 0"));
  QV_ASSIGN(auto keyless_ops, keyless(c, op_epochs));
  // Read again because the fallback may have changed it: if the current epoch was 5 without a key,
  // it is now 0, and unsealed operations of epoch 5 move to 0.
  QV_ASSIGN(current, config::get_current_epoch(c));
  for (int64_t e : keyless_ops) {
    QV_TRY(c.execute("UPDATE op_log SET epoch = ? WHERE state = 'local_only' AND ciphertext IS NULL AND epoch = ?",
                     current, e));
  }

  QV_ASSIGN(auto object_epochs, distinct_epochs(c, "SELECT DISTINCT object_epoch FROM attachments "
                                                   "WHERE object_epoch > 0"));
  QV_ASSIGN(auto keyless_objects, keyless(c, object_epochs));
  // The object key goes together with its epoch, and the retry fields restart at zero, so nothing
  // of the upload under the unavailable key is carried over.
  for (int64_t e : keyless_objects) {
    QV_TRY(c.execute("UPDATE attachments SET object_key = NULL, object_epoch = NULL, upload_attempts = 0, "
                     "upload_retry_at_ms = 0 WHERE object_epoch = ?",
                     e));
  }

  // What the relay says is the account's newest epoch: a device without
  // its key seals nothing new (the upload pass asks).
  QV_TRY(c.execute("INSERT OR REPLACE INTO op_log_meta (key, value) VALUES ('relay_current_epoch', ?)",
                   std::to_string(relay_current)));
  // Epoch 0 needs no stored secret; a higher one is followed only when its secret is here. With
  // relay epoch 6 and only 5 held, the current epoch stays as it is, while 6 is still recorded
  // above.
  bool follow = relay_current == 0;
  if (!follow) {
    QV_ASSIGN(auto secret, config::get_epoch_secret(c, relay_current));
    follow = secret.has_value();
  }
  if (follow) QV_TRY(config::set_current_epoch(c, relay_current));
  return {};
}

}  // namespace

// Insists on exactly 32 decoded bytes, which the copy into the fixed-size array relies on. The
// field name only labels the error, as in "device_kex_pub is 31 bytes, expected 32".
base::Result<PublicKey32> decode32(std::string_view text, std::string_view field) {
  auto bytes = codec::base64_decode(text);
  if (!bytes.ok()) return base::Err{std::string(field) + " base64: " + bytes.error()};
  if (bytes->size() != 32) {
    return base::Err{std::string(field) + " is " + std::to_string(bytes->size()) + " bytes, expected 32"};
  }
  PublicKey32 out;
  std::copy(bytes->begin(), bytes->end(), out.begin());
  return out;
}

base::Result<int64_t> rotate_after_revoke(db::Db& db, const keys::DeviceKeys& device, std::string_view relay_url,
                                          std::string_view user_id, std::string_view revoked_device_id) {
  // The devices that remain, each ready before anything is drawn.
  auto listed = wire::devices::list_devices(relay_url, device, user_id);
  if (!listed.ok()) return base::Err{listed.error().display()};
  std::vector<wire::devices::DeviceInfo> remaining;
  for (auto& d : listed.value()) {
    // The id test leaves out the device being revoked even if the relay's list does not show it as
    // revoked yet.
    if (!d.revoked_at && d.id != revoked_device_id) remaining.push_back(std::move(d));
  }
  if (remaining.empty()) return base::Err{"rotation aborted: no remaining devices to wrap to"};
  // One unready device stops the rotation, since skipping it would leave it without a copy of the
  // new secret.
  for (const auto& d : remaining) {
    if (!d.device_kex_pub || d.device_kex_pub->empty() || d.device_sign_pub.empty()) {
      return base::Err{"device " + d.id + " is not ready for rotation (kex/sign pubkey not yet published)"};
    }
  }

  // This device's current epoch.
  QV_ASSIGN(int64_t local_epoch, locked(db, [](sql::Connection& c) { return config::get_current_epoch(c); }));

  // The secret, its copies for the devices and their attestations.
  const SecretKey32 secret = SecretKey32::random();
  // The signing key derived from the new secret signs each remaining device's public signing key;
  // those signatures are the attestations.
  const epoch::EpochKeys epoch_keys = epoch::epoch_keys_from_secret(secret);
  std::vector<std::pair<std::string, Bytes>> wrapped, attestations;
  // A malformed device key returns from this loop, before anything has been published or stored.
  for (const auto& d : remaining) {
    QV_ASSIGN(PublicKey32 kex_pub, decode32(*d.device_kex_pub, "device_kex_pub"));
    QV_ASSIGN(Bytes copy, epoch::wrap_epoch_secret(secret, kex_pub));
    wrapped.emplace_back(d.id, std::move(copy));
    QV_ASSIGN(PublicKey32 sign_pub, decode32(d.device_sign_pub, "device_sign_pub"));
    const Signature64 sig = epoch_keys.user_sign.sign(sign_pub);
    attestations.emplace_back(d.id, Bytes(sig.begin(), sig.end()));
  }

  // The recovery key, and the relay's epoch: a device that has not yet
  // adopted the latest epoch must not publish an existing number.
  int64_t new_epoch = local_epoch + 1;
  auto relay_keys = wire::epochs::get_epoch_keys(relay_url, device, user_id);
  // A failed read is not fatal: the number stays at the local epoch plus one and no recovery copy
  // is added.
  if (!relay_keys.ok()) {
    logger()->warn("rotation: could not read recovery key ({}); proceeding device-only", relay_keys.error().display());
  } else {
    // With local epoch 3 and relay epoch 5 the new one is 6; the local number alone would give 4,
    // which the relay has already passed.
    new_epoch = std::max(local_epoch, relay_keys.value().current_epoch) + 1;
    const auto& recovery = relay_keys.value().recovery_kex_pub;
    if (!recovery) {
      logger()->warn(
          "rotation: no recovery key published yet — epoch {} is device-only recoverable until a phrase-holding "
          "device publishes one",
          new_epoch);
    } else {
      // A missing recovery key only brings a warning, but one that is present and malformed aborts
      // the rotation.
      QV_ASSIGN(PublicKey32 recovery_pub, decode32(*recovery, "recovery_kex_pub"));
      QV_ASSIGN(Bytes copy, epoch::wrap_epoch_secret(secret, recovery_pub));
      wrapped.emplace_back("recovery", std::move(copy));
    }
  }

  // Publish; nothing is stored locally before the relay holds it.
  auto posted = wire::epochs::post_epochs(relay_url, device, user_id, new_epoch, std::move(wrapped),
                                          std::move(attestations));
  if (!posted.ok()) return base::Err{posted.error().display()};

  // Store and raise. Should this fail, adoption stores the copy wrapped
  // to this device on the next tick.
  QV_TRY(locked(db, [&](sql::Connection& c) -> base::Status {
    // Secret first, so a failed write here cannot leave the current epoch pointing at a key that
    // was not stored. An error at this stage does not mean the rotation failed at the relay, which
    // has already accepted it.
    QV_TRY(config::put_epoch_secret(c, new_epoch, secret.bytes()));
    return config::set_current_epoch(c, new_epoch);
  }));
  return posted.value();
}

// Can be repeated on each tick: an epoch already held is skipped, so the result counts only the
// secrets stored by this call.
base::Result<int64_t> fetch_and_store_epoch_keys(db::Db& db, const keys::DeviceKeys& device,
                                                 std::string_view relay_url, std::string_view user_id) {
  auto fetched = wire::epochs::get_epoch_keys(relay_url, device, user_id);
  if (!fetched.ok()) return base::Err{fetched.error().display()};
  const auto& answer = fetched.value();

  int64_t stored = 0;
  for (const auto& [epoch, copy] : answer.rows) {
    QV_ASSIGN(bool have, held(db, epoch));
    if (have) continue;
    auto secret = epoch::unwrap_epoch_secret(copy, device.kex);
    if (!secret.ok()) {
      // One bad copy must not block every later epoch and the repairs.
      logger()->warn("sync tick: epoch {} does not open with this device's key: {}", epoch, secret.error());
      continue;
    }
    QV_TRY(store_secret(db, epoch, *secret));
    ++stored;
  }

  // Runs even when nothing new was stored, as the relay's current epoch may have changed. It
  // follows the loop so that fresh secrets count as held and rows of their epochs are not moved or
  // reset.
  QV_TRY(locked(db, [&](sql::Connection& c) { return repair(c, answer.current_epoch); }));
  return stored;
}

// Works without a copy wrapped to this device, but needs the phrase stored locally. It sets the
// current epoch itself and does not run the repairs.
base::Result<int64_t> recover_epoch_keys_from_phrase(db::Db& db, const keys::DeviceKeys& device,
                                                     std::string_view relay_url, std::string_view user_id) {
  QV_ASSIGN(auto recovery,
            locked(db, [](sql::Connection& c) { return epoch::recovery_kex_from_stored_phrase(c); }));
  if (!recovery) return base::Err{"no phrase stored on this device; cannot recover epoch keys"};

  auto fetched = wire::epochs::get_recovery_keys(relay_url, device, user_id);
  if (!fetched.ok()) return base::Err{fetched.error().display()};

  int64_t stored = 0;
  int64_t highest_held = 0;
  for (const auto& [epoch, copy] : fetched.value()) {
    QV_ASSIGN(bool have, held(db, epoch));
    if (!have) {
      auto secret = epoch::unwrap_epoch_secret(copy, *recovery);
      if (!secret.ok()) {
        logger()->warn("phrase recovery: epoch {} does not open with the recovery key: {}", epoch, secret.error());
        continue;
      }
      QV_TRY(store_secret(db, epoch, *secret));
      ++stored;
    }
    // Epochs held before count as well as new ones, while one that does not open is passed over.
    // With 1 held, 2 opened and 3 failing, stored is 1 and highest_held is 2.
    highest_held = std::max(highest_held, epoch);
  }

  // When the answer yields no usable epoch, the current one is left alone instead of being set to
  // 0.
  if (highest_held > 0) {
    QV_TRY(locked(db, [&](sql::Connection& c) { return config::set_current_epoch(c, highest_held); }));
  }
  return stored;
}

}  // namespace sync::rotation
}  // namespace quorvel
