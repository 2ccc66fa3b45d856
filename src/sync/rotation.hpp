// Moving the account to a new key epoch after a revocation, adopting the
// epochs other devices publish, and getting every epoch back from the
// recovery phrase. Each runs on its caller's thread, takes the Db lock for
// one database step at a time and never holds it across a relay call or an
// unwrap. Errors are plain texts: the relay's display text, the database's
// message, "poisoned lock: another task failed inside", or the texts below.
// Log lines go to quorvel_lib::sync::rotation and never carry a key.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/result.hpp"
#include "store/db.hpp"
#include "sync/keys.hpp"

inline namespace quorvel {
namespace sync::rotation {

// Canonical padded base64 of exactly 32 bytes; "{field} base64: {reason}"
// or "{field} is {n} bytes, expected 32".
base::Result<PublicKey32> decode32(std::string_view text, std::string_view field);

// Draws a new epoch secret, wraps it to every device the relay lists that
// is neither revoked nor `revoked_device_id` (and to the recovery key when
// one is published), signs their attestations with the new epoch's user-sign
// key and publishes all of it; only then stores the secret and raises the
// current epoch. The new epoch is one above the higher of this device's
// current epoch and the relay's. Answers the relay's current epoch.
base::Result<int64_t> rotate_after_revoke(db::Db& db, const keys::DeviceKeys& device, std::string_view relay_url,
                                          std::string_view user_id, std::string_view revoked_device_id);

// Stores every epoch secret the relay holds wrapped to this device and not
// yet held (a copy that does not open is logged and skipped), then repairs
// what a keyless epoch would block: the current epoch, unsealed local ops
// and uploaded attachment objects of keyless epochs; finally follows the
// relay's current epoch when its secret is held. Answers how many secrets
// it stored.
base::Result<int64_t> fetch_and_store_epoch_keys(db::Db& db, const keys::DeviceKeys& device,
                                                 std::string_view relay_url, std::string_view user_id);

// Stores the epoch secrets the relay holds wrapped to the recovery key of
// the stored phrase (copies that do not open are logged and skipped) and
// raises the current epoch to the highest epoch then held. Answers how many
// secrets it stored.
base::Result<int64_t> recover_epoch_keys_from_phrase(db::Db& db, const keys::DeviceKeys& device,
                                                     std::string_view relay_url, std::string_view user_id);

}  // namespace sync::rotation
}  // namespace quorvel
