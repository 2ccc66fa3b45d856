// The age v1 file format (age-encryption.org/v1), binary form, with X25519
// recipients: what epoch secrets and pairing bundles are wrapped in. Files
// are built and read whole in memory. A passphrase (scrypt) file is
// recognised but never opened. Thread-safe; no I/O.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "sync/secret.hpp"

inline namespace quorvel {
namespace sync::age {

inline constexpr std::size_t kChunkSize = 64 * 1024;

// Encrypts to exactly one X25519 recipient; the payload is written through
// write() and sealed by finish().
class Encryptor {
 public:
  // Fails for a recipient key that yields no shared secret (low-order point).
  static base::Result<Encryptor> to_x25519(const PublicKey32& recipient);

  base::Status write(ByteView data);
  // The whole file: header, payload nonce and the STREAM chunks.
  base::Result<Bytes> finish();

 private:
  Encryptor() = default;
  void seal_chunk(bool last);

  Bytes out_;
  SecretKey32 payload_key_;
  SecretBytes pending_;
  uint64_t counter_ = 0;
  bool finished_ = false;
};

struct Stanza {
  std::vector<std::string> args;  // args[0] is the stanza type
  Bytes body;
};

// Reads and decrypts the payload of one file.
class PayloadReader {
 public:
  base::Result<SecretBytes> read_all() const;

 private:
  friend class Decryptor;
  PayloadReader(SecretKey32 key, ByteView ciphertext) : key_(key), ciphertext_(ciphertext) {}
  SecretKey32 key_;
  ByteView ciphertext_;
};

// The header of a file held by the caller; `file` must outlive it.
class Decryptor {
 public:
  // Fails for bytes that are not a binary age v1 file.
  static base::Result<Decryptor> read_header(ByteView file);

  // The file is encrypted to a passphrase instead of recipients.
  bool is_passphrase() const;
  const std::vector<Stanza>& stanzas() const { return stanzas_; }

  // Unwraps the file key with an X25519 identity and checks the header MAC.
  base::Result<PayloadReader> decrypt(const SecretKey32& identity) const;

 private:
  Decryptor() = default;
  std::vector<Stanza> stanzas_;
  ByteView mac_input_;
  std::array<uint8_t, 32> mac_{};
  std::array<uint8_t, 16> nonce_{};
  ByteView ciphertext_;
};

// Text forms: "age1..." recipients and "AGE-SECRET-KEY-1..." identities.
std::string recipient_to_string(const PublicKey32& recipient);
base::Result<PublicKey32> parse_recipient(std::string_view text);
// The result is key material; callers wipe it.
std::string identity_to_string(const SecretKey32& identity);
base::Result<SecretKey32> parse_identity(std::string_view text);

}  // namespace sync::age
}  // namespace quorvel
