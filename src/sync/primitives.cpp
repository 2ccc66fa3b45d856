// HMAC and HKDF run on OpenSSL's low-level SHA-256 (SHA-NI where the CPU
// has it) with the pad states computed once per key: through EVP_KDF an
// HKDF costs some 5 us, which dominated sealing a 1 KB op envelope.
#define OPENSSL_SUPPRESS_DEPRECATED
#include "sync/primitives.hpp"

#include <blake3.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <initializer_list>

inline namespace quorvel {
namespace sync::primitives {
namespace {

constexpr std::size_t kBlock = 64;
constexpr std::size_t kMaxExpand = 255 * 32;

// The hash states after the inner and outer pad blocks of one HMAC key.
struct HmacKey {
  SHA256_CTX inner;
  SHA256_CTX outer;

  explicit HmacKey(ByteView key) {
    std::array<uint8_t, kBlock> block{};
    if (key.size() > kBlock) {
      SHA256(key.data(), key.size(), block.data());
    } else {
      std::copy(key.begin(), key.end(), block.begin());
    }
    for (auto& b : block) b ^= 0x36;
    SHA256_Init(&inner);
    SHA256_Update(&inner, block.data(), block.size());
    for (auto& b : block) b ^= 0x36 ^ 0x5c;
    SHA256_Init(&outer);
    SHA256_Update(&outer, block.data(), block.size());
    wipe(block.data(), block.size());
  }
  HmacKey(const HmacKey&) = default;
  ~HmacKey() {
    wipe(&inner, sizeof inner);
    wipe(&outer, sizeof outer);
  }

  void mac(std::initializer_list<ByteView> parts, uint8_t* out) const {
    SHA256_CTX ctx = inner;
    for (ByteView p : parts) SHA256_Update(&ctx, p.data(), p.size());
    SHA256_Final(out, &ctx);
    ctx = outer;
    SHA256_Update(&ctx, out, 32);
    // Final clears the buffered input and leaves only the digest in the state.
    SHA256_Final(out, &ctx);
  }
};

// An empty salt and 32 zero bytes give the same HMAC key.
const HmacKey& zero_salt() {
  static const HmacKey key(std::array<uint8_t, 32>{});
  return key;
}

}  // namespace

Digest32 sha256(ByteView data) {
  Digest32 out;
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_sha256(), nullptr) != 1) {
    fatal("SHA-256 failed");
  }
  return out;
}

Digest32 hmac_sha256(ByteView key, ByteView data) {
  Digest32 out;
  HmacKey(key).mac({data}, out.data());
  return out;
}

Digest32 blake3(ByteView data) {
  blake3_hasher hasher;
  blake3_hasher_init(&hasher);
  blake3_hasher_update(&hasher, data.data(), data.size());
  Digest32 out;
  blake3_hasher_finalize(&hasher, out.data(), out.size());
  return out;
}

SecretKey32 hkdf_extract(ByteView salt, ByteView ikm) {
  SecretKey32 prk;
  if (salt.empty()) {
    zero_salt().mac({ikm}, prk.data());
  } else {
    HmacKey(salt).mac({ikm}, prk.data());
  }
  return prk;
}

void hkdf_expand(const SecretKey32& prk, ByteView info, std::span<uint8_t> out) {
  if (out.size() > kMaxExpand) fatal("32-byte output is well below HKDF-SHA256's 8160-byte limit");
  const HmacKey key(prk.bytes());
  // T(i) = HMAC(PRK, T(i-1) || info || i): whole blocks go straight to `out`.
  uint8_t counter = 1;
  std::size_t filled = 0;
  for (; filled + 32 <= out.size(); filled += 32, ++counter) {
    const ByteView previous = filled == 0 ? ByteView() : ByteView(out.data() + filled - 32, 32);
    key.mac({previous, info, ByteView(&counter, 1)}, out.data() + filled);
  }
  if (filled < out.size()) {
    SecretKey32 last;
    const ByteView previous = filled == 0 ? ByteView() : ByteView(out.data() + filled - 32, 32);
    key.mac({previous, info, ByteView(&counter, 1)}, last.data());
    std::copy_n(last.data(), out.size() - filled, out.data() + filled);
  }
}

SecretKey32 hkdf(ByteView salt, ByteView ikm, ByteView info) {
  SecretKey32 prk = hkdf_extract(salt, ikm);
  SecretKey32 okm;
  hkdf_expand(prk, info, okm.mutable_bytes());
  return okm;
}

void pbkdf2_hmac_sha512(ByteView password, ByteView salt, uint32_t rounds, std::span<uint8_t> out) {
  if (PKCS5_PBKDF2_HMAC(reinterpret_cast<const char*>(password.data()), static_cast<int>(password.size()),
                        salt.data(), static_cast<int>(salt.size()), static_cast<int>(rounds), EVP_sha512(),
                        static_cast<int>(out.size()), out.data()) != 1) {
    fatal("PBKDF2-HMAC-SHA512 failed");
  }
}

}  // namespace sync::primitives
}  // namespace quorvel
