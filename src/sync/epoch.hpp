// The cryptography of key epochs: the keys derived from an epoch secret,
// wrapping an epoch secret to one device's X25519 key in an age v1 file and
// unwrapping it, and the account's recovery key derived from the BIP-39 seed.
// Pure functions; nothing is logged or stored here.
#pragma once

#include "base/result.hpp"
#include "sync/keys.hpp"
#include "sync/secret.hpp"

inline namespace quorvel {
namespace sync::epoch {

struct EpochKeys {
  SecretKey32 content_master;
  SecretKey32 meta_key;
  SigningKey user_sign;
};

// HKDF-SHA256 (no salt) of the secret, three labelled expands. Cannot fail.
EpochKeys epoch_keys_from_secret(const SecretKey32& secret);

// A binary age v1 file with one X25519 stanza for `recipient` and the 32
// secret bytes as payload (232 bytes).
base::Result<Bytes> wrap_epoch_secret(const SecretKey32& secret, const PublicKey32& recipient);

// The 32-byte secret of a file wrapped to the public half of `kex_secret`.
base::Result<SecretKey32> unwrap_epoch_secret(ByteView wrapped, const SecretKey32& kex_secret);

// The recovery X25519 secret of a BIP-39 seed. Cannot fail.
SecretKey32 recovery_kex_from_seed(const keys::Seed& seed);

}  // namespace sync::epoch
}  // namespace quorvel
