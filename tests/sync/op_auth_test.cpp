// Authored envelopes: sealing, opening (authored, unauthored, malformed),
// checking, and python3-nacl as an independent reader.
#include <gtest/gtest.h>

#include "base/json.hpp"
#include "sync/codec.hpp"
#include "sync/envelope.hpp"
#include "sync/epoch.hpp"
#include "sync/op_auth.hpp"
#include "sync_test_util.hpp"

namespace {

namespace op_auth = sync::op_auth;
namespace env = sync::envelope;
namespace codec = sync::codec;
using sync_test::Bytes;

// Each test builds its own set of random keys and a random operation id, so no expected value may
// depend on a particular key.
struct Fixture {
  sync::SecretKey32 content = sync::SecretKey32::random();
  sync::keys::DeviceKeys device = sync::keys::generate_device_keys();
  sync::SigningKey user_sign = sync::SigningKey::generate();
  env::OpId op_id = codec::Uuid::random_v4().bytes;
};

std::string b64(sync::ByteView b) { return codec::base64_encode(b); }

// Opening and verifying are separate steps. The device's public key travels inside the envelope as
// apk, while the user's public key comes from the caller, who must already know which one to
// expect.
TEST(SyncOpAuth, SealOpenVerify) {
  Fixture f;
  const Bytes payload = sync_test::bytes_of(R"({"hlc_ts":1,"op":"page_blob"})");
  const Bytes sealed = op_auth::seal_authored(f.content, f.op_id, payload, f.device, f.user_sign);
  auto opened = op_auth::open_authored(f.content, sealed);
  ASSERT_TRUE(opened.ok()) << opened.error().debug();
  const auto& op = opened.value();
  // open_authored is given just the key and the sealed bytes, so the operation id it returns was
  // recovered from the envelope itself.
  EXPECT_EQ(op.op_id, f.op_id);
  EXPECT_EQ(op.payload, payload);
  ASSERT_TRUE(op.author.has_value());
  EXPECT_EQ(op.author->aid, f.device.device_id.to_string());
  EXPECT_EQ(op.author->apk, f.device.sign.public_key());
  EXPECT_TRUE(op_auth::verify_authored(op.op_id, *op.author, op.payload, f.user_sign.public_key()));

  // Another epoch's user key, a changed payload byte, another op id.
  EXPECT_FALSE(op_auth::verify_authored(op.op_id, *op.author, op.payload,
                                        sync::SigningKey::generate().public_key()));
  Bytes changed = payload;
  // Byte 3 is the "l" of "hlc_ts". Flipping its lowest bit gives "m", a change that leaves the
  // length alone and still has to break verification.
  changed[3] ^= 1;
  EXPECT_FALSE(op_auth::verify_authored(op.op_id, *op.author, changed, f.user_sign.public_key()));
  env::OpId other = op.op_id;
  // The signatures cover the operation id as well as the payload, so a signed payload cannot be
  // moved to another operation.
  other[0] ^= 1;
  EXPECT_FALSE(op_auth::verify_authored(other, *op.author, op.payload, f.user_sign.public_key()));
  // A public key that is not a curve point answers false.
  sync::PublicKey32 bad_point;
  bad_point.fill(0xff);
  EXPECT_FALSE(op_auth::verify_authored(op.op_id, *op.author, op.payload, bad_point));
  auto bad_author = *op.author;
  // Puts the bad point in the device key's place while the user key stays good, so both key
  // positions are exercised.
  bad_author.apk = bad_point;
  EXPECT_FALSE(op_auth::verify_authored(op.op_id, bad_author, op.payload, f.user_sign.public_key()));
}

TEST(SyncOpAuth, DecryptFailureKeepsTheEnvelopeError) {
  Fixture f;
  const Bytes sealed = op_auth::seal_authored(f.content, f.op_id, {}, f.device, f.user_sign);
  // A wrong key surfaces as an authentication failure inside the Decrypt kind, not as Malformed,
  // which is kept for envelopes that decrypt but hold bad fields.
  auto wrong = op_auth::open_authored(sync::SecretKey32::random(), sealed);
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error().kind(), op_auth::OpenError::Kind::Decrypt);
  EXPECT_EQ(wrong.error().debug(), "Decrypt(Aead)");
  // Five bytes are too few for an envelope, and the error says so instead of reporting a failed
  // authentication.
  auto short_input = op_auth::open_authored(f.content, Bytes(5));
  EXPECT_EQ(short_input.error().debug(), "Decrypt(Truncated)");
}

// Plaintexts sealed directly: which read as authored, unauthored or malformed.
TEST(SyncOpAuth, ReadingTheEnvelope) {
  Fixture f;
  // "{}" encodes to "e30=". The later case with "e30" is the same text without its padding.
  const std::string p = b64(sync_test::bytes_of("{}"));
  const std::string aid = f.device.device_id.to_string();
  const std::string apk = b64(f.device.sign.public_key());
  // All-zero bytes of the right length are enough here, because open_authored checks the
  // signatures' size and not their validity. An envelope that opens with an author has therefore
  // not been verified yet.
  const std::string sig = b64(sync::Signature64{});
  // The av argument is inserted without quotes so that cases can pass numbers, negatives or a
  // quoted string. The extra text goes in just before the closing brace and has to bring its own
  // leading comma.
  auto env_json = [&](const std::string& av, const std::string& p_text, const std::string& apk_text,
                      const std::string& osig_text, const std::string& extra = "") {
    return "{\"av\":" + av + ",\"p\":\"" + p_text + "\",\"aid\":\"" + aid + "\",\"apk\":\"" + apk_text +
           "\",\"osig\":\"" + osig_text + "\",\"asig\":\"" + sig + "\"" + extra + "}";
  };
  const std::string good = env_json("1", p, apk, sig);
  // Three outcomes: a plaintext without the exact authored shape is handed back as an unauthored
  // payload, one with the shape but an undecodable field is an error, and the rest are authored.
  enum Expect { kAuthored, kUnauthored, kMalformed };
  struct Case {
    const char* what;
    std::string plaintext;
    Expect expect;
    std::string malformed;
  };
  // To read as authored, the plaintext must be a single JSON object with av as the integer 1 and
  // the other required keys present as strings. A repeated p disqualifies it even when both values
  // agree. Key order, unknown keys and surrounding white space do not matter.
  const Case cases[] = {
      {"valid", good, kAuthored, ""},
      {"extra key", env_json("1", p, apk, sig, ",\"zz\":{\"n\":[1,2]}"), kAuthored, ""},
      {"white space around", " \r\n\t" + good + "\n ", kAuthored, ""},
      {"keys in another order", "{\"asig\":\"" + sig + "\",\"osig\":\"" + sig + "\",\"apk\":\"" + apk +
                                    "\",\"aid\":\"" + aid + "\",\"p\":\"" + p + "\",\"av\":1}",
       kAuthored, ""},
      {"av 2", env_json("2", p, apk, sig), kUnauthored, ""},
      {"av 0", env_json("0", p, apk, sig), kUnauthored, ""},
      {"av 256", env_json("256", p, apk, sig), kUnauthored, ""},
      {"av -1", env_json("-1", p, apk, sig), kUnauthored, ""},
      {"av 1.0", env_json("1.0", p, apk, sig), kUnauthored, ""},
      {"av as text", env_json("\"1\"", p, apk, sig), kUnauthored, ""},
      {"p twice", env_json("1", p, apk, sig, ",\"p\":\"" + p + "\""), kUnauthored, ""},
      {"trailing bytes", good + "x", kUnauthored, ""},
      {"two values", good + good, kUnauthored, ""},
      {"missing asig", "{\"av\":1,\"p\":\"" + p + "\",\"aid\":\"" + aid + "\",\"apk\":\"" + apk +
                           "\",\"osig\":\"" + sig + "\"}",
       kUnauthored, ""},
      {"aid null", "{\"av\":1,\"p\":\"" + p + "\",\"aid\":null,\"apk\":\"" + apk + "\",\"osig\":\"" + sig +
                       "\",\"asig\":\"" + sig + "\"}",
       kUnauthored, ""},
      {"another payload shape", R"({"hlc_ts":5,"op":"pin_op","page":"x"})", kUnauthored, ""},
      {"an array", "[1,2,3]", kUnauthored, ""},
      {"not JSON", "\xff\xfe binary", kUnauthored, ""},
      {"empty", "", kUnauthored, ""},
      {"p not base64", env_json("1", "e30", apk, sig), kMalformed, "payload b64: invalid length 3"},
      {"apk 31 bytes", env_json("1", p, b64(Bytes(31)), sig), kMalformed, "author_sign_pub not 32 bytes"},
      {"apk not base64", env_json("1", p, "!!", sig), kMalformed, "author_sign_pub not 32 bytes"},
      {"osig not base64", env_json("1", p, apk, "@@@@"), kMalformed, "op_sig not 64 bytes"},
      {"osig 63 bytes", env_json("1", p, apk, b64(Bytes(63))), kMalformed, "op_sig not 64 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Sealing through encrypt_op skips the authored layer, so any bytes can be placed inside a
    // properly encrypted envelope.
    const Bytes sealed = env::encrypt_op(f.content, f.op_id, sync_test::bytes_of(c.plaintext));
    auto r = op_auth::open_authored(f.content, sealed);
    if (c.expect == kMalformed) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().kind(), op_auth::OpenError::Kind::Malformed);
      EXPECT_EQ(r.error().text(), c.malformed);
      // The debug form adds the kind and quotes around the text. None of the messages in this
      // table contains a character that needs escaping, so plain concatenation gives the expected
      // string.
      EXPECT_EQ(r.error().debug(), "Malformed(\"" + c.malformed + "\")");
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.error().debug();
    EXPECT_EQ(r.value().op_id, f.op_id);
    if (c.expect == kAuthored) {
      ASSERT_TRUE(r.value().author.has_value());
      // An authored result carries the decoded content of p, not the JSON around it.
      EXPECT_EQ(sync_test::text_of(r.value().payload), "{}");
      EXPECT_EQ(r.value().author->aid, aid);
    } else {
      EXPECT_FALSE(r.value().author.has_value());
      // An unauthored result returns the decrypted bytes unchanged, including input that is empty
      // or not valid UTF-8.
      EXPECT_EQ(sync_test::text_of(r.value().payload), c.plaintext);
    }
  }
  // The asig length check comes last.
  const std::string short_asig = "{\"av\":1,\"p\":\"" + p + "\",\"aid\":\"" + aid + "\",\"apk\":\"" + apk +
                                 "\",\"osig\":\"" + sig + "\",\"asig\":\"" + b64(Bytes(65)) + "\"}";
  // The other fields are valid here, so reading reaches the last check. 65 bytes is one too many,
  // which shows that the length must match exactly and not merely be sufficient.
  auto r = op_auth::open_authored(f.content, env::encrypt_op(f.content, f.op_id, sync_test::bytes_of(short_asig)));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "authorized_sig not 64 bytes");
}

TEST(SyncOpAuth, DebugFormEscapesLikeAStringLiteral) {
  EXPECT_EQ(op_auth::OpenError::malformed("a\"b\\c\nd\x01").debug(), "Malformed(\"a\\\"b\\\\c\\nd\\u{1}\")");
}

// python3-nacl opens our envelopes and checks our signatures.
TEST(SyncOpAuthOracle, PythonNaclReadsOurEnvelopes) {
  ASSERT_TRUE(sync_test::have_program(sync_test::kPython));
  Fixture f;
  const auto epoch = sync::epoch::epoch_keys_from_secret(sync::SecretKey32::random());
  base::json cases = base::json::array();
  // The sizes run from an empty payload through a single byte to 100000 bytes. Each one adds two
  // cases, a bare envelope and an authored one.
  for (std::size_t n : {0u, 1u, 1024u, 100000u}) {
    const Bytes payload = sync_test::pseudo_random(n, static_cast<uint32_t>(n + 1));
    const auto op_id = codec::Uuid::random_v4().bytes;
    cases.push_back({{"kind", "envelope"},
                     {"content_key", codec::hex_lower(f.content.bytes())},
                     {"sealed", codec::hex_lower(env::encrypt_op(f.content, op_id, payload))},
                     {"plaintext", codec::hex_lower(payload)}});
    // Sends both public keys and the device id along with the sealed bytes, so the script can
    // check the author and the signatures without any of our signing secrets. The content key here
    // comes from the epoch, not from the fixture.
    cases.push_back(
        {{"kind", "authored"},
         {"content_key", codec::hex_lower(epoch.content_master.bytes())},
         {"sealed", codec::hex_lower(op_auth::seal_authored(epoch.content_master, op_id, payload, f.device,
                                                            epoch.user_sign))},
         {"payload", codec::hex_lower(payload)},
         {"user_pk", codec::hex_lower(epoch.user_sign.public_key())},
         {"device_pk", codec::hex_lower(f.device.sign.public_key())},
         {"device_id", f.device.device_id.to_string()}});
  }
  auto r = sync_test::run(std::string(sync_test::kPython) + " " + sync_test::oracle_script("nacl_oracle.py"),
                          cases.dump());
  // The exit code is checked first, so a crash in the script shows its error output and not just a
  // mismatch in the text below.
  ASSERT_EQ(r.rc, 0) << r.err;
  std::string all_ok;
  // One "ok" line is expected per case: four sizes with two cases each make 8. A script that stops
  // early gives too few lines and fails.
  for (std::size_t i = 0; i < cases.size(); ++i) all_ok += "ok\n";
  EXPECT_EQ(r.out, all_ok);
}

}  // namespace
