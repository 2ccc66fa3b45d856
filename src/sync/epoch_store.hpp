// The keys of one epoch as the sync and attachment passes ask for them:
// epoch 0 from the user keys, epoch N from its stored secret; and the
// account's recovery key derived from the stored phrase. The caller holds the
// Db lock on the connection; nothing is logged or written here, and no
// partial key is handed out.
#pragma once

#include <cstdint>
#include <optional>

#include "base/result.hpp"
#include "store/sqlite.hpp"
#include "sync/epoch.hpp"
#include "sync/keys.hpp"

inline namespace quorvel {
namespace sync::epoch {

// None when the epoch's secret is not held (no row, or not 32 bytes); the
// database's text on a failed read. Epoch 0 reads nothing.
base::Result<std::optional<SecretKey32>> content_master_key_for_epoch(sql::Connection& conn,
                                                                      const keys::UserKeys& user, int64_t epoch);
base::Result<std::optional<SecretKey32>> meta_key_for_epoch(sql::Connection& conn, const keys::UserKeys& user,
                                                            int64_t epoch);
base::Result<std::optional<SigningKey>> user_sign_priv_for_epoch(sql::Connection& conn, const keys::UserKeys& user,
                                                                 int64_t epoch);

// The recovery X25519 secret of the stored phrase; none when no phrase is
// stored; "stored phrase is invalid: {}" for one that does not read.
base::Result<std::optional<SecretKey32>> recovery_kex_from_stored_phrase(sql::Connection& conn);
// Its public key; the secret is wiped.
base::Result<std::optional<PublicKey32>> recovery_kex_pub_from_stored_phrase(sql::Connection& conn);

}  // namespace sync::epoch
}  // namespace quorvel
