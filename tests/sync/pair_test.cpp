// The pairing key bundle (JSON, conversion, age wrapping) and the short
// authentication string.
#include <gtest/gtest.h>

#include <functional>

#include "sync/age.hpp"
#include "sync/codec.hpp"
#include "sync/pair.hpp"
#include "sync/primitives.hpp"
#include "sync_test_util.hpp"

namespace {

namespace pair = sync::pair;
namespace codec = sync::codec;
using sync_test::Bytes;

// Deriving keys from a phrase leaves user_id unset, and a bundle cannot be made without it, so the
// tests that need a bundle fill in a random one here.
sync::keys::UserKeys user_keys_with_id() {
  auto k = sync::keys::user_keys_from_phrase(sync::keys::generate_seed_phrase());
  k.user_id = codec::Uuid::random_v4();
  return k;
}

std::string b64(const Bytes& b) { return codec::base64_encode(b); }

TEST(SyncPair, BundleFromUserKeysAndBack) {
  auto keys = sync::keys::user_keys_from_phrase(sync::keys::generate_seed_phrase());
  // The id is checked while the bundle is being built, so keys without one are refused before
  // anything is serialised or encrypted.
  EXPECT_EQ(pair::KeyBundle::from_user_keys(keys).error(), "user_keys.user_id must be set before wrapping bundle");
  keys.user_id = codec::Uuid::random_v4();

  auto bundle = pair::KeyBundle::from_user_keys(keys);
  ASSERT_TRUE(bundle.ok());
  EXPECT_EQ(bundle->user_id, keys.user_id->to_string());
  // 32 bytes are ten full groups of 3 and one of 2, which is 11 groups of 4 base64 characters: 44,
  // the last being a padding sign.
  EXPECT_EQ(bundle->user_sign_priv.size(), 44u);
  // The opening brace, the quoted 14-letter name, the colon and the value's opening quote add up
  // to 19 characters. This pins user_sign_priv as the first field written.
  EXPECT_EQ(sync_test::text_of(*bundle->to_json()).substr(0, 19), "{\"user_sign_priv\":\"");
  // Unset device fields are written last, as empty strings, and are not left out.
  EXPECT_NE(sync_test::text_of(*bundle->to_json()).find(",\"device_sign_priv\":\"\",\"device_id\":\"\"}"),
            std::string::npos);

  const auto device = sync::keys::generate_device_keys();
  // The call consumes the bundle it is made on, so bundle must not be used after this line.
  pair::KeyBundle full = std::move(*bundle).with_device_identity(device.sign.seed().bytes(), device.device_id);
  EXPECT_EQ(full.device_id, device.device_id.to_string());
  EXPECT_TRUE(*pair::decode32(full.device_sign_priv, "device_sign_priv") == device.sign.seed());

  auto parsed = pair::KeyBundle::from_json(sync_test::text_of(*full.to_json()));
  ASSERT_TRUE(parsed.ok()) << parsed.error();
  // This comparison has to come before into_user_keys, which moves parsed away.
  EXPECT_EQ(*parsed, full);
  auto back = std::move(*parsed).into_user_keys();
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(back->sign.public_key(), keys.sign.public_key());
  EXPECT_TRUE(back->kex == keys.kex && back->content_master_key == keys.content_master_key &&
              back->meta_key == keys.meta_key);
  EXPECT_EQ(back->user_id, keys.user_id);
}

TEST(SyncPair, IntoUserKeysErrors) {
  const auto keys = user_keys_with_id();
  const pair::KeyBundle good = *pair::KeyBundle::from_user_keys(keys);
  struct Case {
    const char* what;
    std::function<void(pair::KeyBundle&)> edit;
    std::string error;  // "" for success
  };
  // The cases also fix the order of checks: the user id first, then the keys, with user_sign_priv
  // ahead of meta_key. A removed padding sign leaves 43 characters, which is refused as a length
  // error and not silently completed.
  const Case cases[] = {
      {"upper-case user id", [](pair::KeyBundle& b) {
         for (char& c : b.user_id) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
       }, ""},
      {"user id without hyphens", [](pair::KeyBundle& b) { std::erase(b.user_id, '-'); }, ""},
      {"bad user id before bad keys", [](pair::KeyBundle& b) {
         b.user_id = "nope";
         b.user_sign_priv = "!";
       }, "bundle user_id is not a UUID: invalid length 4, expected 32 hex digits with or without hyphens"},
      {"31 bytes", [](pair::KeyBundle& b) { b.user_kex_priv = b64(Bytes(31)); },
       "bundle field user_kex_priv is 31 bytes, expected 32"},
      {"33 bytes", [](pair::KeyBundle& b) { b.meta_key = b64(Bytes(33)); },
       "bundle field meta_key is 33 bytes, expected 32"},
      {"missing final =", [](pair::KeyBundle& b) { b.content_master_key.pop_back(); },
       "bundle field content_master_key not base64: invalid length 43"},
      {"first bad field wins", [](pair::KeyBundle& b) {
         b.meta_key = "x";
         b.user_sign_priv = b64(Bytes(1));
       }, "bundle field user_sign_priv is 1 bytes, expected 32"},
      {"device fields ignored", [](pair::KeyBundle& b) { b.device_sign_priv = "garbage"; }, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case edits its own copy, since into_user_keys consumes the bundle and the next case
    // needs the good one intact.
    pair::KeyBundle b = good;
    c.edit(b);
    auto r = std::move(b).into_user_keys();
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << r.error();
      // The ids are compared as parsed values, so an upper-case or unhyphenated spelling still
      // equals the original.
      EXPECT_EQ(r->user_id, keys.user_id);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), c.error);
    }
  }
}

TEST(SyncPair, JsonReadingRules) {
  const std::string k = "\"" + b64(Bytes(32, 1)) + "\"";
  const std::string uid = "\"67e55044-10b1-426f-9247-bb680e5fe0c8\"";
  // The five required fields without braces, so that a case can append more fields before closing
  // the object.
  const std::string base = "\"user_sign_priv\":" + k + ",\"user_kex_priv\":" + k + ",\"content_master_key\":" + k +
                           ",\"meta_key\":" + k + ",\"user_id\":" + uid;
  struct Case {
    const char* what;
    std::string json;
    std::string error;  // "" for success
  };
  // The expected offset 303 follows from the text: the five fields take 63, 63, 68, 58 and 49
  // bytes, 301 in all, and the braces add 2. The stray "x" is therefore the byte at offset 303,
  // counted from zero. A change to the fields in base moves this number.
  const Case cases[] = {
      {"no device fields", "{" + base + "}", ""},
      {"extra key", "{" + base + ",\"note\":[1,{\"a\":null}]}", ""},
      {"trailing white space", "{" + base + "} \n", ""},
      {"user_id twice", "{" + base + ",\"user_id\":" + uid + "}", "duplicate field `user_id`"},
      {"null value", "{" + base + ",\"device_id\":null}", "invalid type for `device_id`: expected a string"},
      {"number value", "{\"user_sign_priv\":5}", "invalid type for `user_sign_priv`: expected a string"},
      {"missing keys, first reported", "{\"meta_key\":" + k + "}", "missing field `user_sign_priv`"},
      {"missing user_id", "{\"user_sign_priv\":" + k + ",\"user_kex_priv\":" + k + ",\"content_master_key\":" + k +
                              ",\"meta_key\":" + k + "}",
       "missing field `user_id`"},
      {"trailing bytes", "{" + base + "}x", "invalid JSON at byte 303"},
      {"not an object", "[]", "invalid type: expected a JSON object"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = pair::KeyBundle::from_json(c.json);
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << r.error();
      // Absent device fields are no error and read as empty strings, the same values that an unset
      // identity is written with.
      EXPECT_EQ(r->device_id, "");
      EXPECT_EQ(r->device_sign_priv, "");
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), c.error);
    }
  }
  // A value that cannot be written is a serialisation error.
  pair::KeyBundle bad;
  // The byte 0xff cannot occur in UTF-8, so the id cannot be written as a JSON string.
  bad.user_id = "\xff";
  EXPECT_EQ(bad.to_json().error(), "field user_id is not valid UTF-8");
  // wrap_bundle passes the serialisation error on behind its own prefix. The recipient key is a
  // good one, so the failure can come just from the bundle.
  EXPECT_EQ(pair::wrap_bundle(bad, sync::x25519_public_key(sync::SecretKey32::random())).error(),
            "bundle serialization failed: field user_id is not valid UTF-8");
}

// The parse error never quotes the text it failed on: the bundle carries keys.
TEST(SyncPair, ParseErrorsDoNotQuoteKeyMaterial) {
  const std::string secret = b64(Bytes(32, 0x5a));
  // Three ways to break off around a secret: inside the string, after it but before the closing
  // brace, and with the value not quoted at all.
  for (const std::string& json : {"{\"user_sign_priv\":\"" + secret, "{\"user_sign_priv\":\"" + secret + "\"",
                                  "{\"user_sign_priv\":" + secret.substr(0, 20) + "}"}) {
    auto r = pair::KeyBundle::from_json(json);
    ASSERT_FALSE(r.ok());
    // Searching for the first 8 characters also catches an error that quotes a shortened piece of
    // the secret.
    EXPECT_EQ(r.error().find(secret.substr(0, 8)), std::string::npos) << r.error();
  }
}

TEST(SyncPair, WrapAndUnwrap) {
  const auto ephemeral = sync::SecretKey32::random();
  const auto device = sync::keys::generate_device_keys();
  // The device identity is included so that the round trip covers every field, not just those
  // derived from the phrase.
  const pair::KeyBundle bundle = std::move(*pair::KeyBundle::from_user_keys(user_keys_with_id()))
                                     .with_device_identity(device.sign.seed().bytes(), device.device_id);
  auto wrapped = pair::wrap_bundle(bundle, sync::x25519_public_key(ephemeral));
  ASSERT_TRUE(wrapped.ok()) << wrapped.error();
  auto back = pair::unwrap_bundle(*wrapped, ephemeral);
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(*back, bundle);

  // The prefixes of the errors below tell the stages apart: setup reads the header, decrypt looks
  // for a matching recipient, and read authenticates the payload.
  EXPECT_EQ(pair::unwrap_bundle(*wrapped, sync::SecretKey32::random()).error(),
            "age decrypt: no identity matched any of the recipients");
  EXPECT_EQ(pair::unwrap_bundle({}, ephemeral).error(), "age decryptor setup: not an age file: no header");
  // The file ends with the authentication tag of its last payload chunk. Cutting one byte leaves
  // the header readable, so the failure appears when the payload is read.
  Bytes cut(wrapped->begin(), wrapped->end() - 1);
  EXPECT_EQ(pair::unwrap_bundle(cut, ephemeral).error(), "age read: payload chunk failed authentication");
  // A file with a scrypt recipient and filler for the rest. The error must name the passphrase
  // recipient, so the type of recipient has to be noticed before the filler is found not to
  // decrypt.
  const std::string passphrase_file =
      "age-encryption.org/v1\n-> scrypt c2FsdHNhbHRzYWx0c2FsdA 18\n"
      "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA\n--- AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA\n"
      "0123456789abcdef0123456789abcdef";
  EXPECT_EQ(pair::unwrap_bundle(sync_test::bytes_of(passphrase_file), ephemeral).error(),
            "bundle is passphrase-encrypted, not x25519-recipient");

  // Plaintext that is not a bundle.
  auto enc = sync::age::Encryptor::to_x25519(sync::x25519_public_key(ephemeral));
  // This text is encrypted properly for the right recipient, so decryption succeeds and the
  // refusal comes from the rules for reading the bundle's JSON.
  ASSERT_TRUE(enc->write(sync_test::bytes_of("{\"user_id\":\"x\",\"user_id\":\"y\"}")).ok());
  EXPECT_EQ(pair::unwrap_bundle(*enc->finish(), ephemeral).error(), "bundle JSON parse: duplicate field `user_id`");
}

TEST(SyncPair, ShortAuthenticationString) {
  const auto token = *codec::Uuid::parse("67e55044-10b1-426f-9247-bb680e5fe0c8");
  const auto pub = sync_test::unhex_array<32>(std::string(64, '0'));
  // The 97-byte input, computed here by hand.
  const std::string input = std::string("quorvel-pair-v1\n") + "67e55044-10b1-426f-9247-bb680e5fe0c8\n" +
                            codec::base64_encode(pub);
  // 16 bytes of label with its newline, 37 of UUID with its newline and 44 of base64 give 97. The
  // public key has no newline after it.
  ASSERT_EQ(input.size(), 97u);
  const auto d = sync::primitives::blake3(sync::primitives::as_bytes(input));
  // Reads the first four digest bytes with the lowest first: 01 02 00 00 would give 513 and the
  // code "000513". A uint8_t is promoted to int, so the cast on the last byte keeps the shift by
  // 24 from reaching the sign bit.
  const uint32_t v = d[0] | d[1] << 8 | d[2] << 16 | static_cast<uint32_t>(d[3]) << 24;
  char expect[8];
  // The remainder is below 1000000, so it fits in six digits, and the format fills up with zeros
  // on the left. With the terminator that takes 7 of the 8 bytes.
  std::snprintf(expect, sizeof expect, "%06u", v % 1000000);
  EXPECT_EQ(pair::compute_sas(token, pub), expect);
  // The token's text case does not matter.
  EXPECT_EQ(pair::compute_sas(*codec::Uuid::parse("67E55044-10B1-426F-9247-BB680E5FE0C8"), pub), expect);

  // Always six digits; leading zeros kept; other inputs, other codes (mostly).
  int differing = 0;
  bool saw_leading_zero = false;
  for (int i = 0; i < 200; ++i) {
    // Going through hex turns the byte vector into the fixed-size array that compute_sas takes.
    auto p = sync_test::unhex_array<32>(codec::hex_lower(sync_test::pseudo_random(32, static_cast<uint32_t>(i))));
    const std::string sas = pair::compute_sas(token, p);
    ASSERT_EQ(sas.size(), 6u);
    ASSERT_EQ(sas.find_first_not_of("0123456789"), std::string::npos);
    // About one code in ten starts with a zero, so 200 keys should show some. If none did, the
    // padding would have gone untested.
    saw_leading_zero |= sas[0] == '0';
    differing += sas != expect;
  }
  EXPECT_TRUE(saw_leading_zero);
  // Codes have just a million values, so two keys may share one by chance. One match among the 200
  // is tolerated.
  EXPECT_GE(differing, 199);
  // The public key is the same on both sides, so a difference comes from the token, showing that
  // it enters the code as well.
  EXPECT_NE(pair::compute_sas(codec::Uuid::random_v4(), pub), pair::compute_sas(codec::Uuid::random_v4(), pub));
}

}  // namespace
