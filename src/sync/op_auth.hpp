// The authored envelope: inside every op envelope, the operation's payload
// with two Ed25519 signatures — the writing device's over the op, and the
// epoch's user signing key's over that device's public key. Sealing,
// opening and checking are separate: opening never checks signatures.
// Pure functions, any thread.
#pragma once

#include <optional>
#include <string>

#include "sync/envelope.hpp"
#include "sync/keys.hpp"
#include "sync/outcome.hpp"
#include "sync/secret.hpp"

inline namespace quorvel {
namespace sync::op_auth {

struct OpAuthor {
  std::string aid;  // as found, not parsed
  PublicKey32 apk;
  Signature64 osig;
  Signature64 asig;
};

struct OpenedOp {
  envelope::OpId op_id;
  Bytes payload;                  // the whole plaintext when unauthored
  std::optional<OpAuthor> author;  // absent when unauthored
};

class OpenError {
 public:
  enum class Kind { Decrypt, Malformed };
  static OpenError decrypt(envelope::DecryptError e) { return OpenError(Kind::Decrypt, e, {}); }
  static OpenError malformed(std::string text) {
    return OpenError(Kind::Malformed, envelope::DecryptError::Aead, std::move(text));
  }

  Kind kind() const { return kind_; }
  envelope::DecryptError decrypt_error() const { return decrypt_; }
  const std::string& text() const { return text_; }
  // `Decrypt(Aead)` or `Malformed("...")`, the form callers log.
  std::string debug() const;

 private:
  OpenError(Kind k, envelope::DecryptError d, std::string t) : kind_(k), decrypt_(d), text_(std::move(t)) {}
  Kind kind_;
  envelope::DecryptError decrypt_;
  std::string text_;
};

// The sealed bytes of `payload` authored by `device` under the epoch whose
// content key and user signing key are given. Cannot fail.
Bytes seal_authored(const SecretKey32& content_key, const envelope::OpId& op_id, ByteView payload,
                    const keys::DeviceKeys& device, const SigningKey& user_sign);

// Opens the op envelope and reads the authored envelope inside. Plaintext
// that is not a version-1 authored envelope comes back unauthored.
Outcome<OpenedOp, OpenError> open_authored(const SecretKey32& content_key, ByteView sealed);

// Whether the epoch's user key vouches for `author.apk` and `author.apk`
// signed op id + payload. No reason is given.
bool verify_authored(const envelope::OpId& op_id, const OpAuthor& author, ByteView payload,
                     const PublicKey32& user_public_key);

// The two halves of verify_authored. Every op of one device under one epoch
// carries the same vouching signature, so a caller checking many may keep
// the first half's answer for that (user key, apk, asig).
bool user_vouches(const OpAuthor& author, const PublicKey32& user_public_key);
bool author_signed(const envelope::OpId& op_id, const OpAuthor& author, ByteView payload);

}  // namespace sync::op_auth
}  // namespace quorvel
