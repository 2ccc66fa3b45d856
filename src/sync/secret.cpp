/*
 * Wraps libsodium for random bytes, wiping, Ed25519 signatures and X25519 agreement. Functions
 * that draw or derive keys call ensure_sodium themselves; sign does not, because a SigningKey
 * starts in from_seed, which has already done so. A bad signature or peer key is reported to the
 * caller, while a failure that input should not cause ends in fatal.
 */
#include "sync/secret.hpp"

#include <sodium.h>

#include <cstdio>
#include <cstdlib>

#include "base/log.hpp"

inline namespace quorvel {
namespace sync {

void ensure_sodium() {
  // The function-local static runs sodium_init once, and concurrent first callers wait for it. A
  // result of 1 means already initialised, so only negative values count as failure.
  static const bool ready = sodium_init() >= 0;
  if (!ready) fatal("libsodium could not be initialised");
}

void wipe(void* p, std::size_t n) {
  if (p != nullptr && n != 0) sodium_memzero(p, n);
}

void random_fill(std::span<uint8_t> out) {
  ensure_sodium();
  randombytes_buf(out.data(), out.size());
}

void fatal(std::string_view message) {
  base::log::get("quorvel_lib::sync")->critical("{}", message);
  std::fprintf(stderr, "fatal: %.*s\n", static_cast<int>(message.size()), message.data());
  std::abort();
}

bool secret_equal(const uint8_t* a, const uint8_t* b, std::size_t n) {
  return sodium_memcmp(a, b, n) == 0;
}

SigningKey SigningKey::from_seed(std::span<const uint8_t, 32> seed) {
  ensure_sodium();
  SigningKey key;
  PublicKey32 pk;
  // sk_ receives the seed followed by the public key, so the separate pk output can be dropped.
  crypto_sign_ed25519_seed_keypair(pk.data(), key.sk_.data(), seed.data());
  return key;
}

SigningKey SigningKey::generate() {
  SecretKey32 seed = SecretKey32::random();
  return from_seed(seed.bytes());
}

SecretKey32 SigningKey::seed() const {
  return SecretKey32(sk_.bytes().first<32>());
}

PublicKey32 SigningKey::public_key() const {
  PublicKey32 pk;
  // Bytes 32 to 63 of sk_ are the public key, so nothing is recomputed from the seed.
  std::copy(sk_.bytes().begin() + 32, sk_.bytes().end(), pk.begin());
  return pk;
}

Signature64 SigningKey::sign(ByteView message) const {
  Signature64 sig;
  if (crypto_sign_ed25519_detached(sig.data(), nullptr, message.data(), message.size(), sk_.data()) != 0) {
    fatal("signature operation failed");
  }
  return sig;
}

bool ed25519_verify(const PublicKey32& public_key, ByteView message, const Signature64& signature) {
  ensure_sodium();
  return crypto_sign_ed25519_verify_detached(signature.data(), message.data(), message.size(),
                                             public_key.data()) == 0;
}

PublicKey32 x25519_public_key(const SecretKey32& secret) {
  ensure_sodium();
  PublicKey32 pk;
  crypto_scalarmult_curve25519_base(pk.data(), secret.data());
  return pk;
}

std::optional<SecretKey32> x25519_shared(const SecretKey32& secret, const PublicKey32& peer) {
  ensure_sodium();
  SecretKey32 shared;
  // libsodium refuses (non-zero) when the result is all zeros.
  if (crypto_scalarmult_curve25519(shared.data(), secret.data(), peer.data()) != 0) return std::nullopt;
  // The caller gets a copy; the local secret is wiped as it goes out of scope.
  return shared;
}

}  // namespace sync
}  // namespace quorvel
