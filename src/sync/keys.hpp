// The sync identity grown from one recovery phrase: BIP-39 phrases in the
// English list (making, reading, seeds), the user keys every device derives
// from the phrase, and the device key set. Pure functions on the caller's
// thread; every secret here wipes itself when released.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "sync/codec.hpp"
#include "sync/secret.hpp"

inline namespace quorvel {
namespace sync::keys {

// A phrase that passed the reading rule: 12, 15, 18, 21 or 24 words of the
// English BIP-39 list with a valid checksum.
class Phrase {
 public:
  Phrase(const Phrase&) = default;
  Phrase(Phrase&&) = default;
  Phrase& operator=(const Phrase&) = default;
  Phrase& operator=(Phrase&&) = default;
  ~Phrase();

  // The words joined by single spaces.
  const std::string& text() const { return text_; }
  std::size_t word_count() const;

 private:
  friend base::Result<Phrase> read_phrase(std::string_view text);
  friend Phrase generate_seed_phrase();
  explicit Phrase(std::string text) : text_(std::move(text)) {}
  std::string text_;
};

// A new 24-word phrase from 32 bytes of OS randomness. Cannot fail.
Phrase generate_seed_phrase();

// Splits at runs of Unicode white space; no normalisation or case folding.
// Errors, the first failing test deciding: word count for no words, unknown
// word for the first word, word count, unknown word (position from 0), checksum.
base::Result<Phrase> read_phrase(std::string_view text);

// The 64-byte BIP-39 seed with the empty passphrase.
using Seed = SecretArray<64>;
Seed bip39_seed(const Phrase& phrase);

// The user's key set, which is also the key set of epoch 0.
struct UserKeys {
  SigningKey sign;
  SecretKey32 kex;
  SecretKey32 content_master_key;
  SecretKey32 meta_key;
  std::optional<codec::Uuid> user_id;
};

// Deterministic: the same phrase gives the same keys on every device;
// `user_id` stays absent. Costs one PBKDF2 of 2048 rounds.
UserKeys user_keys_from_phrase(const Phrase& phrase);

// This device's own keys.
struct DeviceKeys {
  SigningKey sign;
  SecretKey32 kex;
  codec::Uuid device_id;
};

// Random signing seed, X25519 secret and version-4 device id.
DeviceKeys generate_device_keys();

// The body of the `sync_generate_phrase` command: the text of a new phrase.
// Stores nothing; never fails.
std::string sync_generate_phrase();

}  // namespace sync::keys
}  // namespace quorvel
