// Hashes and key derivations under the sync formats: SHA-256, HMAC-SHA256,
// HKDF-SHA256 (RFC 5869), PBKDF2-HMAC-SHA512 and BLAKE3. Pure and thread-safe.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "sync/secret.hpp"

inline namespace quorvel {
namespace sync::primitives {

using Digest32 = std::array<uint8_t, 32>;

Digest32 sha256(ByteView data);
Digest32 hmac_sha256(ByteView key, ByteView data);
Digest32 blake3(ByteView data);

inline ByteView as_bytes(std::string_view text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

// HKDF-SHA256 Extract; an empty salt is the RFC's default of 32 zero bytes.
SecretKey32 hkdf_extract(ByteView salt, ByteView ikm);
// HKDF-SHA256 Expand into `out` (at most 8160 bytes; more stops the program).
void hkdf_expand(const SecretKey32& prk, ByteView info, std::span<uint8_t> out);
// Extract then one Expand of 32 bytes.
SecretKey32 hkdf(ByteView salt, ByteView ikm, ByteView info);

// PBKDF2-HMAC-SHA512 into `out`.
void pbkdf2_hmac_sha512(ByteView password, ByteView salt, uint32_t rounds, std::span<uint8_t> out);

}  // namespace sync::primitives
}  // namespace quorvel
