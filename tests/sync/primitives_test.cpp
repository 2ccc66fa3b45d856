// Published vectors for the primitives under every sync format, and the
// strict text codecs.
#include <gtest/gtest.h>

#include <random>

#include "sync/bech32.hpp"
#include "sync/codec.hpp"
#include "sync/primitives.hpp"
#include "sync/secret.hpp"
#include "sync_test_util.hpp"

namespace {

using sync_test::unhex;
using sync_test::unhex_array;
namespace codec = sync::codec;
namespace prim = sync::primitives;

std::string hex(sync::ByteView b) { return codec::hex_lower(b); }

TEST(SyncPrimitives, Ed25519Rfc8032Vectors) {
  struct Case {
    const char* seed;
    const char* pub;
    const char* msg;
    const char* sig;
  };
  const Case cases[] = {
      {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
       "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
       "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b"},
      {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
       "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
       "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00"},
      {"c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
       "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
       "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc6594a7c15e9716ed28dc027beceea1ec40a"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pub);
    const auto seed = unhex_array<32>(c.seed);
    const sync::SigningKey key = sync::SigningKey::from_seed(seed);
    EXPECT_EQ(hex(key.public_key()), c.pub);
    // The key keeps its seed unchanged, which is what lets it be stored and rebuilt later.
    EXPECT_EQ(hex(key.seed().bytes()), c.seed);
    const auto msg = unhex(c.msg);
    const auto sig = key.sign(msg);
    // Ed25519 signing is deterministic, so the signature can be compared byte for byte and not
    // merely verified.
    EXPECT_EQ(hex(sig), c.sig);
    EXPECT_TRUE(sync::ed25519_verify(key.public_key(), msg, sig));
    auto bad = sig;
    // Byte 10 lies in the first half of the signature, the encoded point. A single changed bit
    // there is enough to fail.
    bad[10] ^= 1;
    EXPECT_FALSE(sync::ed25519_verify(key.public_key(), msg, bad));
  }
  // A public key that is no curve point never verifies.
  sync::PublicKey32 not_a_point;
  not_a_point.fill(0xff);
  EXPECT_FALSE(sync::ed25519_verify(not_a_point, {}, sync::Signature64{}));
}

TEST(SyncPrimitives, X25519Rfc7748Vectors) {
  // Section 5.2: an unclamped scalar is clamped when used.
  const sync::SecretKey32 scalar(unhex_array<32>("a54f4c828768a77796d343651b334a1868cc800ff7302462a754596d7106aaec"));
  // The first scalar byte is a5, whose three lowest bits are not zero. Clamping makes it a0, so a
  // multiplication that skipped this step would miss the expected result.
  const auto u = unhex_array<32>("e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c");
  EXPECT_EQ(hex(sync::x25519_shared(scalar, u)->bytes()),
            "c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552");

  // Section 6.1: Diffie-Hellman.
  const sync::SecretKey32 alice(unhex_array<32>("7707424a079a42c75475c4f8a03391df5bd0a774af47a81c34a6d18b90bf13eb"));
  const sync::SecretKey32 bob(unhex_array<32>("5dafade0eaed6963904de9d7bc9a6208e7f665b912b9747ce6c2049c571ebee6"));
  EXPECT_EQ(hex(sync::x25519_public_key(alice)), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  EXPECT_EQ(hex(sync::x25519_public_key(bob)), "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
  const char* shared = "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742";
  // Each side combines its own secret with the other's public key, and both must arrive at the
  // same bytes. Checking both directions catches swapped arguments.
  EXPECT_EQ(hex(sync::x25519_shared(alice, sync::x25519_public_key(bob))->bytes()), shared);
  EXPECT_EQ(hex(sync::x25519_shared(bob, sync::x25519_public_key(alice))->bytes()), shared);

  // A low-order peer key gives no shared secret.
  EXPECT_FALSE(sync::x25519_shared(alice, sync::PublicKey32{}).has_value());
}

TEST(SyncPrimitives, HkdfRfc5869Vectors) {
  const auto ikm = sync_test::Bytes(22, 0x0b);
  // Test case 1: salt and info.
  const auto salt = unhex("000102030405060708090a0b0c");
  const auto info = unhex("f0f1f2f3f4f5f6f7f8f9");
  auto prk = prim::hkdf_extract(salt, ikm);
  EXPECT_EQ(hex(prk.bytes()), "077709362c2e32df0ddc3f0dc47bba6390b6c73bb50f9c3122ec844ad7c2b3e5");
  // 42 bytes need two SHA-256 blocks, 32 and then 10, so this also covers the chaining from one
  // block to the next and the cut of the last one.
  std::array<uint8_t, 42> okm;
  prim::hkdf_expand(prk, info, okm);
  EXPECT_EQ(hex(okm), "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865");
  // Test case 3: no salt (the all-zero default) and no info.
  prk = prim::hkdf_extract({}, ikm);
  EXPECT_EQ(hex(prk.bytes()), "19ef24a32c717b167f33a91d6f648bdf96596776afdb6377ac434c1c293ccb04");
  // With prk replaced, the same buffer is filled again in full, so nothing from the first case is
  // left in it.
  prim::hkdf_expand(prk, {}, okm);
  EXPECT_EQ(hex(okm), "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8");
  // HKDF output of a shorter length is a prefix of a longer one. The one-call form returns 32
  // bytes, so it must equal the start of the 42 bytes above.
  EXPECT_EQ(hex(prim::hkdf({}, ikm, {}).bytes()), hex(std::span(okm).first(32)));
}

TEST(SyncPrimitives, HashVectors) {
  EXPECT_EQ(hex(prim::blake3(prim::as_bytes("abc"))),
            "6437b3ac38465133ffb63b75273a8db548c558465d79db03fd359c6cd5bd9d85");
  EXPECT_EQ(hex(prim::blake3({})), "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262");
  EXPECT_EQ(hex(prim::sha256({})), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // RFC 4231 test case 1.
  EXPECT_EQ(hex(prim::hmac_sha256(sync_test::Bytes(20, 0x0b), prim::as_bytes("Hi There"))),
            "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7");
  // BIP-39 reference seed ("abandon" x 11 + "about", passphrase "TREZOR").
  std::string phrase;
  // Each repetition ends with its own space, so adding "about" gives twelve words with single
  // spaces and none at the end. An extra space would change the seed.
  for (int i = 0; i < 11; ++i) phrase += "abandon ";
  phrase += "about";
  std::array<uint8_t, 64> seed;
  // BIP-39 uses the phrase as the password and "mnemonic" followed by the passphrase as the salt,
  // with 2048 rounds.
  prim::pbkdf2_hmac_sha512(prim::as_bytes(phrase), prim::as_bytes("mnemonicTREZOR"), 2048, seed);
  EXPECT_EQ(hex(seed),
            "c55257c360c07c72029aebc1b53c05ed0362ada38ead3e3e9efa3708e53495531f09a6987599d18264c1e1c92f2cf141630c7a3c4ab7c81b2f001698e7463b04");
}

TEST(SyncCodec, StrictBase64) {
  struct Case {
    const char* text;
    const char* decoded;  // hex, or nullptr for an error
    const char* reason;
  };
  // In "QR==" the R is 010001, and its last four bits lie beyond the single decoded byte, so they
  // must be zero as in the Q (010000) of "QQ==". Without this rule several texts would decode to
  // the same bytes. A byte outside the alphabet is reported before a wrong length: " QQ==" has 5
  // characters, yet the error names offset 0.
  const Case cases[] = {
      {"", "", nullptr},
      {"QQ==", "41", nullptr},
      {"QUI=", "4142", nullptr},
      {"QUJD", "414243", nullptr},
      {"+/+/", "fbffbf", nullptr},
      {"QQ", nullptr, "invalid length 2"},
      {"QQ=", nullptr, "invalid length 3"},
      {"QR==", nullptr, "non-zero trailing bits in the last symbol"},
      {"QUJ=", nullptr, "non-zero trailing bits in the last symbol"},
      {"Q===", nullptr, "invalid padding"},
      {"QQ==QQ==", nullptr, "invalid padding"},
      {" QQ==", nullptr, "invalid byte at offset 0"},
      {"QQ==\n", nullptr, "invalid byte at offset 4"},
      {"QU JD", nullptr, "invalid byte at offset 2"},
      {"-_-_", nullptr, "invalid byte at offset 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = codec::base64_decode(c.text);
    if (c.decoded) {
      ASSERT_TRUE(r.ok()) << r.error();
      EXPECT_EQ(hex(*r), c.decoded);
      // Encoding the result gives back the same text, so an accepted text is the one spelling of
      // its bytes.
      EXPECT_EQ(codec::base64_encode(*r), c.text);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), c.reason);
    }
  }
}

// The public reading is a table; the secret one is libsodium's. Both must
// take and refuse the same texts, and read the same bytes: every length up
// to a few groups, each with every position changed to a character that
// tests the edges of the alphabet and of the padding.
TEST(SyncCodec, PublicAndSecretReadingsAgree) {
  // The fixed seed makes each run test the same texts, so a failure can be repeated.
  std::mt19937 rng(7);
  const char swaps[] = {'=', '-', '_', ' ', '\n', 'A', 'B', 'P', 'Q', '/', '+', '9', '\x80', '\0'};
  int refused = 0;
  // Lengths 0 to 14 cover each padding form, none, one sign or two, over as many as five groups of
  // four characters.
  for (std::size_t len = 0; len <= 14; ++len) {
    sync::Bytes raw(len);
    for (auto& b : raw) b = static_cast<uint8_t>(rng());
    const std::string text = codec::base64_encode(raw);
    std::vector<std::string> texts{text};
    for (std::size_t at = 0; at < text.size(); ++at)
      for (char c : swaps) {
        std::string changed = text;
        // For 14 bytes the text has 20 characters, and 14 replacements at each position give 280
        // changed texts. Some equal the original or are valid in another way, so the loop below
        // compares the two readers and does not expect a refusal.
        changed[at] = c;
        texts.push_back(changed);
      }
    for (const std::string& t : texts) {
      // PrintToString escapes the newline, the zero byte and the non-ASCII byte, which would
      // garble or cut a plain message.
      SCOPED_TRACE(testing::PrintToString(t));
      auto pub = codec::base64_decode(t);
      auto sec = codec::base64_decode_secret(t);
      ASSERT_EQ(pub.ok(), sec.ok());
      if (pub.ok()) {
        EXPECT_EQ(*pub, sync::Bytes(sec->begin(), sec->end()));
      } else {
        // The error texts must agree as well, so switching a caller from one reader to the other
        // does not change what it reports.
        EXPECT_EQ(pub.error(), sec.error());
        ++refused;
      }
    }
    if (len > 0) {
      EXPECT_EQ(*codec::base64_decode(text), raw);
    }
  }
  // Shows that the refusal branch really ran. The loop would also pass if both readers accepted
  // everything.
  EXPECT_GT(refused, 0);
}

TEST(SyncCodec, UuidTextForms) {
  const std::string canonical = "67e55044-10b1-426f-9247-bb680e5fe0c8";
  const char* accepted[] = {"67e55044-10b1-426f-9247-bb680e5fe0c8", "67E55044-10B1-426F-9247-BB680E5FE0C8",
                            "67e5504410b1426f9247bb680e5fe0c8", "{67e55044-10b1-426f-9247-bb680e5fe0c8}",
                            "urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8"};
  for (const char* text : accepted) {
    auto u = codec::Uuid::parse(text);
    ASSERT_TRUE(u.ok()) << text << ": " << u.error();
    // Whatever form was read, the output is lower-case with hyphens and without braces or prefix,
    // so ids can be compared as text once they are parsed.
    EXPECT_EQ(u->to_string(), canonical);
  }
  // Besides the empty text, these are one digit short, have an underscore for a hyphen, end in a
  // non-hex letter, or are no UUID at all.
  const char* refused[] = {"", "67e55044-10b1-426f-9247-bb680e5fe0c", "67e55044-10b1-426f-9247_bb680e5fe0c8",
                           "67e55044-10b1-426f-9247-bb680e5fe0cg", "not a uuid"};
  for (const char* text : refused) EXPECT_FALSE(codec::Uuid::parse(text).ok()) << text;

  const auto v4 = codec::Uuid::random_v4().to_string();
  EXPECT_EQ(v4.size(), 36u);
  EXPECT_EQ(v4[14], '4');
  EXPECT_NE(v4, codec::Uuid::random_v4().to_string());
}

TEST(SyncCodec, Bech32RoundTripAndRefusals) {
  const auto data = sync_test::pseudo_random(32, 7);
  auto text = sync::bech32::encode("age", data);
  ASSERT_TRUE(text.ok());
  // 32 bytes are 256 bits, which need 52 symbols of 5 bits, and the checksum adds 6, giving 58
  // after the prefix "age" and the separator "1".
  EXPECT_EQ(text->size(), 62u);  // "age1" + 58
  auto back = sync::bech32::decode(*text);
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(back->hrp, "age");
  EXPECT_EQ(sync_test::Bytes(back->data.begin(), back->data.end()), data);

  std::string upper = *text;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Text in upper case throughout is accepted, while the mix of cases below is not.
  EXPECT_TRUE(sync::bech32::decode(upper).ok());
  std::string mixed = *text;
  mixed[0] = 'A';
  EXPECT_EQ(sync::bech32::decode(mixed).error(), "mixed case");
  std::string flipped = *text;
  // Index 10 lies past "age1", in the data. The replacement is picked to differ from what is there
  // and is itself a valid symbol, so it is the checksum that fails and not the character check.
  flipped[10] = flipped[10] == 'q' ? 'p' : 'q';
  EXPECT_EQ(sync::bech32::decode(flipped).error(), "invalid checksum");
  // Prefix and separator are present, but nothing is left to hold the six checksum symbols.
  EXPECT_FALSE(sync::bech32::decode("age1").ok());
}

}  // namespace
