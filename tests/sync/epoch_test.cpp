// Epoch keys, wrapped epoch secrets (also through Debian's age) and the
// recovery key.
#include <gtest/gtest.h>

#include "sync/age.hpp"
#include "sync/codec.hpp"
#include "sync/epoch.hpp"
#include "sync/keys.hpp"
#include "sync/primitives.hpp"
#include "sync_test_util.hpp"

namespace {

namespace epoch = sync::epoch;
using sync_test::Bytes;

TEST(SyncEpoch, KeysFromSecret) {
  const sync::SecretKey32 secret(sync_test::unhex_array<32>(std::string(64, '7')));
  const auto a = epoch::epoch_keys_from_secret(secret);
  const auto b = epoch::epoch_keys_from_secret(secret);
  EXPECT_TRUE(a.content_master == b.content_master && a.meta_key == b.meta_key);
  EXPECT_EQ(a.user_sign.public_key(), b.user_sign.public_key());
  // All three keys come from one secret and differ only through their labels, so two equal ones
  // would mean a label was used twice.
  EXPECT_FALSE(a.content_master == a.meta_key);
  EXPECT_FALSE(a.content_master == a.user_sign.seed());
  EXPECT_FALSE(a.meta_key == a.user_sign.seed());
  // Pinned labels.
  const auto prk = sync::primitives::hkdf_extract({}, secret.bytes());
  // One buffer serves all three labels, as each expand call overwrites its 32 bytes. Each
  // comparison therefore has to come before the next expand.
  std::array<uint8_t, 32> expect;
  // The extract step runs once with an empty salt, and the label alone selects the key. Changing a
  // label would change the keys of epochs whose secrets have already been handed out.
  sync::primitives::hkdf_expand(prk, sync::primitives::as_bytes("quorvel-epoch-content-master-v1"), expect);
  EXPECT_EQ(sync::codec::hex_lower(a.content_master.bytes()), sync::codec::hex_lower(expect));
  sync::primitives::hkdf_expand(prk, sync::primitives::as_bytes("quorvel-epoch-meta-key-v1"), expect);
  EXPECT_EQ(sync::codec::hex_lower(a.meta_key.bytes()), sync::codec::hex_lower(expect));
  sync::primitives::hkdf_expand(prk, sync::primitives::as_bytes("quorvel-epoch-user-sign-v1"), expect);
  EXPECT_EQ(sync::codec::hex_lower(a.user_sign.seed().bytes()), sync::codec::hex_lower(expect));

  // Epoch keys differ from the user keys of a phrase.
  const auto user = sync::keys::user_keys_from_phrase(sync::keys::generate_seed_phrase());
  const auto c = epoch::epoch_keys_from_secret(sync::SecretKey32::random());
  EXPECT_FALSE(c.content_master == user.content_master_key);
  EXPECT_FALSE(c.meta_key == user.meta_key);
}

TEST(SyncEpoch, WrapAndUnwrap) {
  const auto device = sync::SecretKey32::random();
  const auto secret = sync::SecretKey32::random();
  auto wrapped = epoch::wrap_epoch_secret(secret, sync::x25519_public_key(device));
  ASSERT_TRUE(wrapped.ok()) << wrapped.error();
  // The size follows from the age format with one X25519 recipient: a 22-byte version line, a
  // stanza of 54 + 44, a 48-byte MAC line, a 16-byte payload nonce, then the 32-byte secret with
  // its 16-byte tag. That makes 168 + 16 + 48 = 232.
  EXPECT_EQ(wrapped->size(), 232u);
  auto back = epoch::unwrap_epoch_secret(*wrapped, device);
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_TRUE(*back == secret);
  // Fresh randomness in every wrap.
  EXPECT_NE(*epoch::wrap_epoch_secret(secret, sync::x25519_public_key(device)), *wrapped);
}

TEST(SyncEpoch, UnwrapErrors) {
  const auto device = sync::SecretKey32::random();
  const auto pub = sync::x25519_public_key(device);
  // Encrypts n bytes through the age encryptor itself, because wrap_epoch_secret takes a 32-byte
  // key and so can't produce a payload of the wrong length.
  auto payload_of = [&](std::size_t n) {
    auto enc = sync::age::Encryptor::to_x25519(pub);
    EXPECT_TRUE(enc->write(sync_test::pseudo_random(n, 4)).ok());
    return *enc->finish();
  };
  // A hand-written header with a scrypt stanza. The expected error names the passphrase rather
  // than a failed authentication, so the stanza type has to be checked before decryption is tried.
  const std::string passphrase_file =
      "age-encryption.org/v1\n-> scrypt c2FsdHNhbHRzYWx0c2FsdA 18\n"
      "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA\n--- AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA\n"
      "0123456789abcdef0123456789abcdef0123456789abcdef";
  const Bytes w32 = payload_of(32);
  struct Case {
    const char* what;
    Bytes wrapped;
    const sync::SecretKey32 key;
    std::string error;
  };
  // The cases fail at different stages. Bad version lines and cut headers fail in setup, a foreign
  // key fails when the stanzas are matched, and a wrong length shows only after the payload has
  // been decrypted. The truncated header stops at byte 100 of 168, inside the stanza body that
  // starts at byte 76.
  const Case cases[] = {
      {"another device", *epoch::wrap_epoch_secret(sync::SecretKey32::random(), pub), sync::SecretKey32::random(),
       "age decrypt: no identity matched any of the recipients"},
      {"16-byte payload", payload_of(16), device, "epoch secret is 16 bytes, expected 32"},
      {"33-byte payload", payload_of(33), device, "epoch secret is 33 bytes, expected 32"},
      {"passphrase file", sync_test::bytes_of(passphrase_file), device,
       "epoch secret is passphrase-encrypted, not x25519"},
      {"random bytes", sync_test::bytes_of("\x01\x02garbage\n"), device,
       "age decryptor setup: not an age file: bad version line"},
      {"empty", {}, device, "age decryptor setup: not an age file: no header"},
      {"truncated header", Bytes(w32.begin(), w32.begin() + 100), device,
       "age decryptor setup: invalid header: unexpected end of stanza"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = epoch::unwrap_epoch_secret(c.wrapped, c.key);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), c.error);
  }
  // Damage in the payload is a read error.
  Bytes damaged = *epoch::wrap_epoch_secret(sync::SecretKey32::random(), pub);
  // The last byte belongs to the tag of the final payload chunk. The header stays intact, so setup
  // succeeds and the failure appears only on reading.
  damaged.back() ^= 1;
  EXPECT_EQ(epoch::unwrap_epoch_secret(damaged, device).error(), "age read: payload chunk failed authentication");
}

TEST(SyncEpoch, RecoveryKeyFromSeed) {
  const auto phrase = *sync::keys::read_phrase(
      "legal winner thank year wave sausage worth useful legal winner thank yellow");
  const auto seed = sync::keys::bip39_seed(phrase);
  const auto a = epoch::recovery_kex_from_seed(seed);
  // Derives the seed from the phrase a second time, so this covers both steps: the same words must
  // always lead back to the same recovery key.
  EXPECT_TRUE(a == epoch::recovery_kex_from_seed(sync::keys::bip39_seed(phrase)));
  EXPECT_TRUE(a == sync::primitives::hkdf({}, seed.bytes(), sync::primitives::as_bytes("quorvel-recovery-kex-v1")));
  const auto user = sync::keys::user_keys_from_phrase(phrase);
  // Both keys come from the same phrase, yet the recovery key must stay distinct from the user's
  // ordinary key exchange key.
  EXPECT_FALSE(a == user.kex);
  // A secret wrapped to the recovery key opens with it.
  const auto secret = sync::SecretKey32::random();
  auto wrapped = epoch::wrap_epoch_secret(secret, sync::x25519_public_key(a));
  EXPECT_TRUE(*epoch::unwrap_epoch_secret(*wrapped, a) == secret);
}

// What we wrap opens with `age -d -i`; what `age -r` wraps opens with ours.
TEST(SyncEpochOracle, AgeCliInterop) {
  ASSERT_TRUE(sync_test::have_program("/usr/bin/age"));
  testing_support::TempDir dir;
  const auto identity = sync::SecretKey32::random();
  std::string id_text = sync::age::identity_to_string(identity);
  const auto key_file = dir.path() / "key.txt";
  sync_test::write_file(key_file, sync_test::bytes_of(id_text + "\n"));
  const std::string recipient = sync::age::recipient_to_string(sync::x25519_public_key(identity));

  const auto secret = sync::SecretKey32::random();
  const auto wrapped_file = dir.path() / "wrapped.age";
  sync_test::write_file(wrapped_file, *epoch::wrap_epoch_secret(secret, sync::x25519_public_key(identity)));
  auto dec = sync_test::run("/usr/bin/age -d -i '" + key_file.string() + "' '" + wrapped_file.string() + "'");
  ASSERT_EQ(dec.rc, 0) << dec.err;
  // The payload is the bare 32 bytes with no encoding or newline, so the whole standard output
  // must equal the secret.
  EXPECT_EQ(sync_test::bytes_of(dec.out), Bytes(secret.bytes().begin(), secret.bytes().end()));

  const auto theirs = dir.path() / "theirs.age";
  // The length is given explicitly because a random secret may contain zero bytes, which would end
  // a C string early.
  const std::string raw(reinterpret_cast<const char*>(secret.data()), 32);
  auto enc = sync_test::run("/usr/bin/age -r " + recipient + " -o '" + theirs.string() + "'", raw);
  ASSERT_EQ(enc.rc, 0) << enc.err;
  const Bytes their_bytes = sync_test::read_file(theirs);
  // The tool's file has the same layout as ours, one X25519 stanza and one 32-byte payload, hence
  // the same size.
  EXPECT_EQ(their_bytes.size(), 232u);
  auto back = epoch::unwrap_epoch_secret(their_bytes, identity);
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_TRUE(*back == secret);
  sync::wipe(id_text.data(), id_text.size());
}

}  // namespace
