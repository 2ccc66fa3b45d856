// Pairing: the key bundle that hands the user keys (and a new device
// identity) to a joining device, wrapped in age v1 to that device's
// ephemeral X25519 key, and the six-digit short authentication string both
// devices show. Pure functions: no database, network or logging.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "sync/codec.hpp"
#include "sync/keys.hpp"
#include "sync/secret.hpp"

inline namespace quorvel {
namespace sync::pair {

// Seven texts; the key fields are wiped when the bundle is released.
struct KeyBundle {
  std::string user_sign_priv;
  std::string user_kex_priv;
  std::string content_master_key;
  std::string meta_key;
  std::string user_id;
  std::string device_sign_priv;  // empty when not set
  std::string device_id;         // empty when not set

  KeyBundle() = default;
  KeyBundle(const KeyBundle&) = default;
  KeyBundle(KeyBundle&&) = default;
  KeyBundle& operator=(const KeyBundle&) = default;
  KeyBundle& operator=(KeyBundle&&) = default;
  ~KeyBundle();
  bool operator==(const KeyBundle&) const = default;

  // Device fields empty. Fails when the keys carry no user id.
  static base::Result<KeyBundle> from_user_keys(const keys::UserKeys& keys);
  KeyBundle with_device_identity(std::span<const uint8_t, 32> device_sign_seed, const codec::Uuid& device_id) &&;
  // Reads the five user fields; the device fields are not looked at.
  base::Result<keys::UserKeys> into_user_keys() &&;

  // Compact JSON, keys in field order.
  base::Result<SecretBytes> to_json() const;
  // Strict reading: string values only, unknown keys skipped, a repeated
  // key refused, nothing after the object but white space.
  static base::Result<KeyBundle> from_json(std::string_view text);
};

// 32 bytes from strict padded base64, or "bundle field {} ..." errors.
base::Result<SecretKey32> decode32(std::string_view text, std::string_view field);

base::Result<Bytes> wrap_bundle(const KeyBundle& bundle, const PublicKey32& ephemeral_public);
base::Result<KeyBundle> unwrap_bundle(ByteView wrapped, const SecretKey32& ephemeral_secret);

// Six decimal digits from BLAKE3 of label, token, "\n", base64 of the key.
std::string compute_sas(const codec::Uuid& pair_token, const PublicKey32& ephemeral_public);

// A random secret carried only in the pairing payload, never through the
// relay. A six-digit code over values the relay chose alone can be matched
// by a relay that tries a million keys; with this secret in the code, and
// checking the wrapped bundle, a relay that substitutes keys cannot.
using PairSecret = SecretArray<16>;

// The code with the secret: the same input as above followed by the 16
// secret bytes, reduced the same way.
std::string compute_sas(const codec::Uuid& pair_token, const PublicKey32& ephemeral_public, const PairSecret& secret);

// HMAC-SHA256 under a key derived from the secret, over the token, "\n",
// base64 of the key the bundle is wrapped to, "\n" and the wrapped bytes.
std::array<uint8_t, 32> bundle_mac(const PairSecret& secret, const codec::Uuid& pair_token,
                                   const PublicKey32& ephemeral_public, ByteView wrapped);
// The wrapped bytes with their MAC in front: what travels as `wrapped`.
Bytes seal_wrapped(const PairSecret& secret, const codec::Uuid& pair_token, const PublicKey32& ephemeral_public,
                   ByteView wrapped);
// The age bytes of a sealed bundle once its MAC checked out for this key.
base::Result<Bytes> open_sealed(const PairSecret& secret, const codec::Uuid& pair_token,
                                const PublicKey32& ephemeral_public, ByteView sealed);

// HMAC-SHA256 under a key derived from the secret (a label of its own), over
// the token, "\n" and base64 of the joining device's ephemeral key. Only a
// device that read the payload can make it, so the existing device wraps
// nothing to a key the relay put in the joiner's place.
std::array<uint8_t, 32> joiner_mac(const PairSecret& secret, const codec::Uuid& pair_token,
                                   const PublicKey32& ephemeral_public);
// Checks, in constant time, the MAC the joining device sent beside its key
// (none when it sent none); refuses an absent or wrong one.
base::Status check_joiner_mac(const PairSecret& secret, const codec::Uuid& pair_token,
                              const PublicKey32& ephemeral_public, const std::optional<Bytes>& mac);

}  // namespace sync::pair
}  // namespace quorvel
