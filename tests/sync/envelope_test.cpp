// The op envelope, the blob hash (against b3sum) and the document-id tag.
#include <gtest/gtest.h>
#include <sodium.h>

#include "sync/codec.hpp"
#include "sync/envelope.hpp"
#include "sync/primitives.hpp"
#include "sync_test_util.hpp"

namespace {

namespace env = sync::envelope;
using sync_test::Bytes;

const sync::SecretKey32 kKey(sync_test::unhex_array<32>("000819304d06603ce44daf5fc05ed62e689b1ee62bc7f7831c7e8cec6557a7c0"));
const env::OpId kOpId = sync_test::unhex_array<16>("67e5504410b1426f9247bb680e5fe0c8");

TEST(SyncEnvelope, SealsAndOpens) {
  for (std::size_t n : {0u, 1u, 1000u, 70000u}) {
    const Bytes plain = sync_test::pseudo_random(n, static_cast<uint32_t>(n));
    const Bytes sealed = env::encrypt_op(kKey, kOpId, plain);
    // A sealed op is the 16-byte op id in the clear, the ciphertext, which is as long as the
    // plaintext, and a 16-byte Poly1305 tag, so 1000 bytes become 1032.
    ASSERT_EQ(sealed.size(), n + 32);
    EXPECT_TRUE(std::equal(kOpId.begin(), kOpId.end(), sealed.begin()));
    auto opened = env::decrypt_op(kKey, sealed);
    ASSERT_TRUE(opened.ok());
    EXPECT_EQ(opened.value().op_id, kOpId);
    EXPECT_EQ(opened.value().plaintext, plain);
    // Same inputs, same bytes; another op id, another ciphertext.
    EXPECT_EQ(env::encrypt_op(kKey, kOpId, plain), sealed);
    env::OpId other = kOpId;
    other[15] ^= 1;
    const Bytes resealed = env::encrypt_op(kKey, other, plain);
    // The comparison starts after the prefix, since the prefixes differ anyway. At n = 0 only the
    // tag would be left to compare, so that size is skipped.
    if (n > 0) {
      EXPECT_FALSE(std::equal(sealed.begin() + 16, sealed.end(), resealed.begin() + 16));
    }
  }
}

// Pins the construction: XChaCha20-Poly1305 under HKDF-SHA256(content key,
// "quorvel-op-v1" || op id), zero nonce, op id as associated data.
TEST(SyncEnvelope, PerOpKeyConstruction) {
  // The label comes first and the raw op id follows with no separator, 13 + 16 = 29 bytes. Another
  // order, or a text form of the id, would derive another key.
  Bytes info = sync_test::bytes_of("quorvel-op-v1");
  info.insert(info.end(), kOpId.begin(), kOpId.end());
  const auto per_op = sync::primitives::hkdf({}, kKey.bytes(), info);
  const Bytes plain = sync_test::bytes_of("hello");
  const Bytes sealed = env::encrypt_op(kKey, kOpId, plain);
  Bytes out(plain.size());
  // A constant nonce works only because the key changes with the op id. Two different plaintexts
  // sealed under one content key and one op id would share both key and nonce.
  const std::array<uint8_t, 24> zero_nonce{};
  // Opens with libsodium directly, so an error made alike in encrypt_op and decrypt_op can't hide.
  // The ciphertext starts after the op id and its length includes the tag: 5 + 16 = 21 bytes here.
  ASSERT_EQ(crypto_aead_xchacha20poly1305_ietf_decrypt(out.data(), nullptr, nullptr, sealed.data() + 16,
                                                       sealed.size() - 16, kOpId.data(), kOpId.size(),
                                                       zero_nonce.data(), per_op.data()),
            0);
  EXPECT_EQ(out, plain);
}

TEST(SyncEnvelope, OpeningFailures) {
  const Bytes sealed = env::encrypt_op(kKey, kOpId, sync_test::bytes_of("payload bytes"));
  const sync::SecretKey32 other_key = sync::SecretKey32::random();
  struct Case {
    const char* what;
    Bytes input;
    const sync::SecretKey32* key;
    env::DecryptError error;
  };
  // Fifteen bytes can't hold an op id, so they count as truncated. From 16 bytes on the prefix can
  // be read, and an absent or short tag is reported as an authentication failure instead.
  std::vector<Case> cases = {
      {"15 bytes", Bytes(sealed.begin(), sealed.begin() + 15), &kKey, env::DecryptError::Truncated},
      {"empty", {}, &kKey, env::DecryptError::Truncated},
      {"op id only", Bytes(sealed.begin(), sealed.begin() + 16), &kKey, env::DecryptError::Aead},
      {"cut tag", Bytes(sealed.begin(), sealed.end() - 1), &kKey, env::DecryptError::Aead},
      {"other key", sealed, &other_key, env::DecryptError::Aead},
  };
  // Covers all 45 positions (13 + 32). A flip in the first 16 changes the op id, and with it both
  // the derived key and the associated data, so it fails just like damaged ciphertext.
  for (std::size_t i = 0; i < sealed.size(); ++i) {
    Bytes flipped = sealed;
    flipped[i] ^= 0x80;
    cases.push_back({"flipped byte", flipped, &kKey, env::DecryptError::Aead});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = env::decrypt_op(*c.key, c.input);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), c.error);
  }
  EXPECT_EQ(env::display(env::DecryptError::Truncated), "ciphertext shorter than op_id prefix");
  EXPECT_EQ(env::display(env::DecryptError::Aead),
            "aead authentication failed (wrong key, flipped op_id, or corrupted ciphertext)");
  EXPECT_EQ(env::debug_name(env::DecryptError::Truncated), "Truncated");
  EXPECT_EQ(env::debug_name(env::DecryptError::Aead), "Aead");
}

TEST(SyncEnvelope, DocIdTag) {
  const sync::SecretKey32 meta_a(sync_test::unhex_array<32>(std::string(64, 'a')));
  const sync::SecretKey32 meta_b(sync_test::unhex_array<32>(std::string(64, 'b')));
  const Bytes doc = sync_test::bytes_of("page:2024-01-01");
  const auto tag = env::doc_id_ct_from_bytes(meta_a, doc);
  // The tag is a plain HMAC with no random part, so one document id under one meta key gives the
  // same tag on every call.
  EXPECT_EQ(tag, sync::primitives::hmac_sha256(meta_a.bytes(), doc));
  EXPECT_EQ(tag, env::doc_id_ct_from_bytes(meta_a, doc));
  EXPECT_NE(tag, env::doc_id_ct_from_bytes(meta_b, doc));
  EXPECT_EQ(sync::codec::base64_encode(tag).size(), 44u);
}

// blob_hash_hex agrees with b3sum around the 1 KiB chunk and 64 KiB edges.
TEST(SyncEnvelopeOracle, BlobHashMatchesB3sum) {
  ASSERT_TRUE(sync_test::have_program("/usr/bin/b3sum"));
  testing_support::TempDir dir;
  const std::size_t sizes[] = {0, 1, 63, 64, 65, 1023, 1024, 1025, 2048, 2049, 4097, 65535, 65536, 65537,
                               131072, 131073, 1048579};
  // With --no-names b3sum prints one bare hash per line in argument order, so files must join the
  // command in the same order as hashes join ours.
  std::string cmd = "/usr/bin/b3sum --no-names";
  std::vector<std::string> ours;
  for (std::size_t n : sizes) {
    const Bytes data = sync_test::pseudo_random(n, static_cast<uint32_t>(n * 31 + 5));
    const auto path = dir.path() / std::to_string(n);
    sync_test::write_file(path, data);
    cmd += " '" + path.string() + "'";
    const std::string h = env::blob_hash_hex(data);
    EXPECT_EQ(h.size(), 64u);
    EXPECT_EQ(h.find_first_not_of("0123456789abcdef"), std::string::npos);
    ours.push_back(h);
  }
  auto r = sync_test::run(cmd);
  ASSERT_EQ(r.rc, 0) << r.err;
  std::string expected;
  for (const auto& h : ours) expected += h + "\n";
  EXPECT_EQ(r.out, expected);
}

}  // namespace
