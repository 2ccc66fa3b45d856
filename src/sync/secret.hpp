// Key material of sync: fixed-size secrets that wipe themselves, byte buffers
// whose whole allocation is wiped, and the Ed25519 / X25519 operations that
// every sync module signs, verifies and agrees keys with. Thread-safe.
//
// The sync code lives in `quorvel::sync`, an inline namespace, so callers
// write `sync::keys::...` without colliding with POSIX `::sync()`.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

inline namespace quorvel {
namespace sync {

using Bytes = std::vector<uint8_t>;
using ByteView = std::span<const uint8_t>;
using PublicKey32 = std::array<uint8_t, 32>;
using Signature64 = std::array<uint8_t, 64>;

// Makes sure libsodium is initialised; stops the program if it cannot be.
void ensure_sodium();

// Overwrites `n` bytes at `p` with zeros in a way the compiler keeps.
void wipe(void* p, std::size_t n);

// Fills `out` from the operating system's secure random source.
void random_fill(std::span<uint8_t> out);

// Stops the program with `message` (for states that no input can reach).
[[noreturn]] void fatal(std::string_view message);

// N secret bytes, overwritten with zeros when released. Copies are explicit
// duplicates of the bytes and wipe themselves too.
template <std::size_t N>
class SecretArray {
 public:
  SecretArray() { bytes_.fill(0); }
  explicit SecretArray(std::span<const uint8_t, N> bytes) {
    std::copy(bytes.begin(), bytes.end(), bytes_.begin());
  }
  SecretArray(const SecretArray& other) = default;
  SecretArray& operator=(const SecretArray& other) = default;
  ~SecretArray() { wipe(bytes_.data(), N); }

  static SecretArray random() {
    SecretArray s;
    random_fill(s.bytes_);
    return s;
  }

  std::span<const uint8_t, N> bytes() const { return bytes_; }
  std::span<uint8_t, N> mutable_bytes() { return bytes_; }
  const uint8_t* data() const { return bytes_.data(); }
  uint8_t* data() { return bytes_.data(); }
  static constexpr std::size_t size() { return N; }

  // Constant-time comparison.
  bool operator==(const SecretArray& other) const;

 private:
  std::array<uint8_t, N> bytes_;
};

bool secret_equal(const uint8_t* a, const uint8_t* b, std::size_t n);

template <std::size_t N>
bool SecretArray<N>::operator==(const SecretArray& other) const {
  return secret_equal(bytes_.data(), other.bytes_.data(), N);
}

// A 32-byte symmetric key (content, meta, epoch keys) or X25519 secret.
using SecretKey32 = SecretArray<32>;

// An allocator whose blocks are wiped before they are returned, so a
// buffer's whole capacity is cleared on growth and on release.
template <class T>
struct WipingAllocator {
  using value_type = T;
  WipingAllocator() = default;
  template <class U>
  WipingAllocator(const WipingAllocator<U>&) {}
  T* allocate(std::size_t n) { return std::allocator<T>().allocate(n); }
  void deallocate(T* p, std::size_t n) {
    wipe(p, n * sizeof(T));
    std::allocator<T>().deallocate(p, n);
  }
  template <class U>
  bool operator==(const WipingAllocator<U>&) const { return true; }
};

using SecretBytes = std::vector<uint8_t, WipingAllocator<uint8_t>>;

// An Ed25519 signing key (RFC 8032) held with its public key; wiped when released.
class SigningKey {
 public:
  static SigningKey from_seed(std::span<const uint8_t, 32> seed);
  static SigningKey generate();

  SecretKey32 seed() const;
  PublicKey32 public_key() const;
  // Deterministic signature over `message`.
  Signature64 sign(ByteView message) const;

 private:
  SigningKey() = default;
  SecretArray<64> sk_;  // libsodium layout: seed then public key
};

// False for a public key that is not a valid curve point or a signature
// that does not hold.
bool ed25519_verify(const PublicKey32& public_key, ByteView message, const Signature64& signature);

// X25519 (RFC 7748). The secret is clamped when used, never when stored.
PublicKey32 x25519_public_key(const SecretKey32& secret);
// None when the shared secret is all zeros (a low-order peer key).
std::optional<SecretKey32> x25519_shared(const SecretKey32& secret, const PublicKey32& peer);

}  // namespace sync
}  // namespace quorvel
