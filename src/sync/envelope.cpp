/*
 * Seals and opens byte strings under a key derived afresh for each op id. The sealed form is the
 * 16-byte op id, the ciphertext and a 16-byte tag. decrypt_op only sizes a buffer and passes it to
 * decrypt_op_into, where the length checks and the decryption take place. The remaining functions
 * turn errors into text and compute names from bytes.
 */
#include "sync/envelope.hpp"

#include <sodium.h>

#include "sync/codec.hpp"
#include "sync/labels.hpp"
#include "sync/primitives.hpp"

inline namespace quorvel {
namespace sync::envelope {
namespace {

constexpr std::size_t kTag = crypto_aead_xchacha20poly1305_ietf_ABYTES;
// Ties the header's constant to libsodium's tag size; buffer sizes on both sides depend on their
// agreement.
static_assert(kTag + 16 == kOverhead);

// The HKDF info is the label followed by the op id. Changing the label or the order gives other
// keys, and data already sealed no longer opens.
SecretKey32 per_op_key(const SecretKey32& content_key, const OpId& op_id) {
  std::array<uint8_t, labels::kPerOp.size() + 16> info;
  std::copy(labels::kPerOp.begin(), labels::kPerOp.end(), info.begin());
  std::copy(op_id.begin(), op_id.end(), info.begin() + labels::kPerOp.size());
  return primitives::hkdf({}, content_key.bytes(), info);
}

// A constant nonce relies on the key changing with the op id. Two different plaintexts must not be
// sealed with the same content key and op id, as they would share a keystream.
const std::array<uint8_t, crypto_aead_xchacha20poly1305_ietf_NPUBBYTES> kZeroNonce{};

}  // namespace

std::string_view display(DecryptError e) {
  switch (e) {
    case DecryptError::Truncated:
      return "ciphertext shorter than op_id prefix";
    case DecryptError::Aead:
      break;
  }
  // Aead leaves the switch to reach this line, so the function also returns text for a value
  // outside the enum.
  return "aead authentication failed (wrong key, flipped op_id, or corrupted ciphertext)";
}

std::string_view debug_name(DecryptError e) { return e == DecryptError::Truncated ? "Truncated" : "Aead"; }

Bytes encrypt_op(const SecretKey32& content_key, const OpId& op_id, ByteView plaintext) {
  ensure_sodium();
  const SecretKey32 key = per_op_key(content_key, op_id);
  Bytes out(16 + plaintext.size() + kTag);
  std::copy(op_id.begin(), op_id.end(), out.begin());
  if (crypto_aead_xchacha20poly1305_ietf_encrypt(out.data() + 16, nullptr, plaintext.data(), plaintext.size(),
                                                 op_id.data(), op_id.size(), nullptr, kZeroNonce.data(),
                                                 key.data()) != 0) {
    fatal("encryption cannot fail with a valid 32-byte key");
  }
  return out;
}

Outcome<OpId, DecryptError> decrypt_op_into(const SecretKey32& content_key, ByteView sealed, std::span<uint8_t> out) {
  ensure_sodium();
  if (sealed.size() < 16) return DecryptError::Truncated;
  OpId op_id;
  std::copy(sealed.begin(), sealed.begin() + 16, op_id.begin());
  const ByteView body = sealed.subspan(16);
  // Inputs of 16 to 31 bytes have an op id but no whole tag, and count as a failed authentication,
  // not as truncated.
  if (body.size() < kTag) return DecryptError::Aead;
  // A wrong buffer size is a caller's mistake and not bad input, hence no DecryptError. The check
  // above must come first or the subtraction could wrap. A sealed input of 100 bytes needs a
  // buffer of 68.
  if (out.size() != body.size() - kTag) fatal("decrypt_op_into needs a buffer of the plaintext's size");
  const SecretKey32 key = per_op_key(content_key, op_id);
  if (crypto_aead_xchacha20poly1305_ietf_decrypt(out.data(), nullptr, nullptr, body.data(), body.size(),
                                                 op_id.data(), op_id.size(), kZeroNonce.data(), key.data()) != 0) {
    return DecryptError::Aead;
  }
  return op_id;
}

Outcome<Opened, DecryptError> decrypt_op(const SecretKey32& content_key, ByteView sealed) {
  Opened opened;
  // Input too short to hold a plaintext gives size 0 here, and decrypt_op_into then returns the
  // error before it compares sizes.
  opened.plaintext.resize(plaintext_size(sealed));
  auto op_id = decrypt_op_into(content_key, sealed, opened.plaintext);
  if (!op_id.ok()) return op_id.error();
  opened.op_id = op_id.value();
  return opened;
}

std::string blob_hash_hex(ByteView bytes) { return codec::hex_lower(primitives::blake3(bytes)); }

// No randomness goes in, so the same bytes under the same meta key keep the same name.
std::array<uint8_t, 32> doc_id_ct_from_bytes(const SecretKey32& meta_key, ByteView bytes) {
  return primitives::hmac_sha256(meta_key.bytes(), bytes);
}

}  // namespace sync::envelope
}  // namespace quorvel
