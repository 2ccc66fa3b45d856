// Snapshot publishing and bootstrap over the relay. Publish puts a snapshot
// of this device's tables on stream 3 from time to time (quiet ticks, at most
// once per 50 sequence numbers); bootstrap starts an empty device from the
// newest one. Both take the Db lock per step, never across a relay call or
// a seal, and reach the relay only through the relay client.
#pragma once

#include <cstdint>
#include <optional>

#include "base/result.hpp"
#include "store/db.hpp"
#include "sync_config/config.hpp"
#include "sync/keys.hpp"
#include "sync/outcome.hpp"
#include "engine/snapshot/pull_error.hpp"

inline namespace quorvel {
namespace sync::snapshot {

inline constexpr int64_t kPublishEvery = 50;
inline constexpr int32_t kSnapshotStream = 3;
inline constexpr int64_t kListingPage = 500;

// True when a snapshot was published, false when there was nothing to do.
base::Result<bool> publish(db::Db& db, const config::SyncConfig& cfg, const keys::UserKeys& user,
                           const keys::DeviceKeys& device);

// The user_seq of the snapshot applied, or none (the pull continues from the
// configuration's cursor); a snapshot that cannot be used falls back with a
// warning, never an error.
Outcome<std::optional<int64_t>, PullError> bootstrap(db::Db& db, const config::SyncConfig& cfg,
                                                     const keys::UserKeys& user, const keys::DeviceKeys& device);

}  // namespace sync::snapshot
}  // namespace quorvel
