// The op envelope: the symmetric layer under every byte string that leaves
// the device for the relay (op blobs, snapshots, attachment objects), and
// the two derivations that name things on the relay (blob hash, doc_id_ct).
// Pure functions, any thread; the per-op key lives only inside one call.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "sync/outcome.hpp"
#include "sync/secret.hpp"

inline namespace quorvel {
namespace sync::envelope {

using OpId = std::array<uint8_t, 16>;

inline constexpr std::size_t kOverhead = 32;  // op id in clear plus the tag

enum class DecryptError { Truncated, Aead };

// "ciphertext shorter than op_id prefix" / "aead authentication failed (...)".
std::string_view display(DecryptError e);
// The bare variant name.
std::string_view debug_name(DecryptError e);

// op id, then XChaCha20-Poly1305 of `plaintext` under a key derived from the
// content key and the op id (zero nonce, op id as associated data). Exactly
// 32 bytes longer than the plaintext. The same inputs give the same bytes.
Bytes encrypt_op(const SecretKey32& content_key, const OpId& op_id, ByteView plaintext);

struct Opened {
  OpId op_id;  // as read from the input; compared with nothing
  Bytes plaintext;
};

Outcome<Opened, DecryptError> decrypt_op(const SecretKey32& content_key, ByteView sealed);

// The size of the plaintext inside `sealed` (0 when it is too short to hold one).
inline std::size_t plaintext_size(ByteView sealed) { return sealed.size() < kOverhead ? 0 : sealed.size() - kOverhead; }

// decrypt_op into the caller's buffer of plaintext_size(sealed) bytes, for
// callers that keep only a part of the plaintext. The op id on success; on
// failure `out` holds nothing of use.
Outcome<OpId, DecryptError> decrypt_op_into(const SecretKey32& content_key, ByteView sealed, std::span<uint8_t> out);

// Lower-case hex of the BLAKE3 hash (64 characters).
std::string blob_hash_hex(ByteView bytes);

// HMAC-SHA256 keyed with an epoch's meta key.
std::array<uint8_t, 32> doc_id_ct_from_bytes(const SecretKey32& meta_key, ByteView bytes);

}  // namespace sync::envelope
}  // namespace quorvel
