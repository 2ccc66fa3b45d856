/*
 * Looks up key material for a given epoch and for account recovery. The three epoch getters share
 * one path: epoch 0 is answered from the user keys passed in, and for another epoch
 * stored_epoch_keys loads the secret and derives the whole set, of which the getter returns one
 * key. Recovery goes from stored phrase to seed to X25519 secret to public key. Throughout, an
 * empty optional means nothing is held, and an error means that something failed.
 */
#include "sync/epoch_store.hpp"

#include "sync_config/config.hpp"
#include "sync/key_store.hpp"

inline namespace quorvel {
namespace sync::epoch {
namespace {

// The derived keys of a held epoch N > 0; none when not held.
base::Result<std::optional<EpochKeys>> stored_epoch_keys(sql::Connection& conn, int64_t epoch) {
  QV_ASSIGN(auto secret, config::get_epoch_secret(conn, epoch));
  if (!secret) return std::optional<EpochKeys>{};
  // The span reads exactly 32 bytes, so this depends on get_epoch_secret treating a secret of
  // another length as not held.
  const SecretKey32 key(std::span<const uint8_t, 32>(secret->data(), 32));
  return std::optional<EpochKeys>(epoch_keys_from_secret(key));
}

}  // namespace

base::Result<std::optional<SecretKey32>> content_master_key_for_epoch(sql::Connection& conn,
                                                                      const keys::UserKeys& user, int64_t epoch) {
  if (epoch == 0) return std::optional<SecretKey32>(user.content_master_key);
  // Nothing is cached: each call reads the row and derives all three keys again. A caller with
  // many items of one epoch does better to keep the result.
  QV_ASSIGN(auto keys, stored_epoch_keys(conn, epoch));
  if (!keys) return std::optional<SecretKey32>{};
  return std::optional<SecretKey32>(keys->content_master);
}

base::Result<std::optional<SecretKey32>> meta_key_for_epoch(sql::Connection& conn, const keys::UserKeys& user,
                                                            int64_t epoch) {
  if (epoch == 0) return std::optional<SecretKey32>(user.meta_key);
  QV_ASSIGN(auto keys, stored_epoch_keys(conn, epoch));
  // A missing epoch yields none and does not fall back to the epoch 0 key, which belongs to
  // different data.
  if (!keys) return std::optional<SecretKey32>{};
  return std::optional<SecretKey32>(keys->meta_key);
}

base::Result<std::optional<SigningKey>> user_sign_priv_for_epoch(sql::Connection& conn, const keys::UserKeys& user,
                                                                 int64_t epoch) {
  // The user's key is rebuilt from its seed, the same way epoch_keys_from_secret makes the signing
  // key of a later epoch.
  if (epoch == 0) return std::optional<SigningKey>(SigningKey::from_seed(user.sign.seed().bytes()));
  QV_ASSIGN(auto keys, stored_epoch_keys(conn, epoch));
  if (!keys) return std::optional<SigningKey>{};
  return std::optional<SigningKey>(keys->user_sign);
}

base::Result<std::optional<SecretKey32>> recovery_kex_from_stored_phrase(sql::Connection& conn) {
  QV_ASSIGN(auto text, keys::legacy_phrase_string(conn));
  if (!text) return std::optional<SecretKey32>{};
  auto phrase = keys::read_phrase(std::string_view(text->data(), text->size()));
  // A phrase that is present but unreadable is an error, so that the caller can tell it from one
  // that was never stored.
  if (!phrase.ok()) return base::Err{"stored phrase is invalid: " + phrase.error()};
  return std::optional<SecretKey32>(recovery_kex_from_seed(keys::bip39_seed(*phrase)));
}

base::Result<std::optional<PublicKey32>> recovery_kex_pub_from_stored_phrase(sql::Connection& conn) {
  QV_ASSIGN(auto secret, recovery_kex_from_stored_phrase(conn));
  // A missing phrase passes through as none; an invalid one has already returned as an error
  // above.
  if (!secret) return std::optional<PublicKey32>{};
  return std::optional<PublicKey32>(x25519_public_key(*secret));
}

}  // namespace sync::epoch
}  // namespace quorvel
