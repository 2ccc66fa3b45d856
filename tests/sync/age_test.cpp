// The age v1 writer and reader: round trips across chunk edges, refusal of
// damaged or foreign files, and interop with Debian's age / age-keygen.
#include <gtest/gtest.h>

#include "sync/age.hpp"
#include "sync_test_util.hpp"

namespace {

namespace age = sync::age;
using sync_test::Bytes;

// Feeds the plaintext in writes of 1, 10, 73, 514, 3601, 25210 and then up to 176473 bytes. For
// 200000 bytes the first six reach offset 29409 and the seventh carries the remaining 170591, so
// one write crosses three chunk edges. For empty input the loop never runs, and finish() alone has
// to produce a complete file.
Bytes encrypt(const sync::PublicKey32& to, const Bytes& plain) {
  auto enc = age::Encryptor::to_x25519(to);
  EXPECT_TRUE(enc.ok());
  // Uneven writes exercise the chunk buffering.
  std::size_t pos = 0, step = 1;
  while (pos < plain.size()) {
    const std::size_t n = std::min(step, plain.size() - pos);
    EXPECT_TRUE(enc->write(sync::ByteView(plain).subspan(pos, n)).ok());
    pos += n;
    step = step * 7 + 3;
  }
  auto out = enc->finish();
  EXPECT_TRUE(out.ok());
  return std::move(out).value();
}

// The stage at which opening fails, with its text; "" when it opens.
struct Opened {
  // One of "setup", "passphrase", "decrypt" or "read". A passphrase file also leaves error empty,
  // so only this field tells success from failure.
  std::string stage;
  std::string error;
  // Filled only when stage is "".
  Bytes plain;
};

// Runs the reader's steps in their required order and stops at the first that fails. Parsing the
// header takes no key, so a bad MAC or a wrong identity can only show at the decrypt stage, and
// damage to the payload chunks only in read_all().
Opened open(const Bytes& file, const sync::SecretKey32& identity) {
  auto dec = age::Decryptor::read_header(file);
  if (!dec.ok()) return {"setup", dec.error(), {}};
  // Asked before decrypt(), so a passphrase file is reported as such whatever identity the caller
  // passed.
  if (dec->is_passphrase()) return {"passphrase", "", {}};
  auto reader = dec->decrypt(identity);
  if (!reader.ok()) return {"decrypt", reader.error(), {}};
  auto plain = reader->read_all();
  if (!plain.ok()) return {"read", plain.error(), {}};
  return {"", "", Bytes(plain->begin(), plain->end())};
}

// Offset of the first payload byte. The search stops at the first line starting with three dashes,
// which comes before any binary data, then steps past that line's newline. The file must have such
// a closing line: without one, npos + 1 wraps to 0 and the result is the end of the first line
// instead.
std::size_t header_end(const Bytes& file) {
  const std::string text = sync_test::text_of(file);
  return text.find('\n', text.find("\n---") + 1) + 1;
}

// One byte below, at and above a full chunk of 65536, then two full chunks and one byte more. The
// exact multiples matter because their last chunk is full and must still be marked as final.
const std::size_t kEdgeSizes[] = {0, 1, 32, 65535, 65536, 65537, 131072, 131073, 200000};

TEST(SyncAge, RoundTripsAcrossChunkEdges) {
  const auto identity = sync::SecretKey32::random();
  const auto recipient = sync::x25519_public_key(identity);
  for (std::size_t n : kEdgeSizes) {
    SCOPED_TRACE(n);
    const Bytes plain = sync_test::pseudo_random(n, static_cast<uint32_t>(n));
    const Bytes file = encrypt(recipient, plain);
    // Rounds up, so an exact multiple gets no empty chunk after it: 65536 gives 1 and 65537 gives
    // 2. Empty input still has one chunk, which the formula alone would count as 0.
    const std::size_t chunks = n == 0 ? 1 : (n + age::kChunkSize - 1) / age::kChunkSize;
    // After the header come a 16-byte nonce, the data, and a 16-byte tag per chunk. For 200000
    // bytes that is 4 chunks and 16 + 200000 + 64 = 200080 bytes.
    EXPECT_EQ(file.size(), header_end(file) + 16 + n + 16 * chunks);
    const Opened o = open(file, identity);
    EXPECT_EQ(o.stage, "") << o.error;
    EXPECT_EQ(o.plain, plain);
  }
}

// finish() seals the final chunk, so nothing may follow it; a second finish() is refused just as a
// late write is.
TEST(SyncAge, WriterRefusesUseAfterFinish) {
  auto enc = age::Encryptor::to_x25519(sync::x25519_public_key(sync::SecretKey32::random()));
  ASSERT_TRUE(enc->finish().ok());
  EXPECT_FALSE(enc->write(sync_test::bytes_of("x")).ok());
  EXPECT_FALSE(enc->finish().ok());
  // A low-order recipient key yields no shared secret.
  EXPECT_FALSE(age::Encryptor::to_x25519(sync::PublicKey32{}).ok());
}

TEST(SyncAge, RefusesDamagedAndForeignFiles) {
  const auto identity = sync::SecretKey32::random();
  const auto recipient = sync::x25519_public_key(identity);
  const Bytes small = encrypt(recipient, sync_test::bytes_of("the secret"));
  // Two chunks, the last with 100 bytes of data and a 16-byte tag. The cases that drop or shorten
  // the final chunk are cut from this file.
  const Bytes big = encrypt(recipient, sync_test::pseudo_random(age::kChunkSize + 100, 1));
  // Exactly one full chunk. A byte added here lies past the largest possible chunk and reads as
  // trailing data, while a byte added to the small file joins its short chunk and breaks the tag.
  const Bytes full = encrypt(recipient, sync_test::pseudo_random(age::kChunkSize, 2));
  const std::string header = sync_test::text_of(small).substr(0, header_end(small));
  const Bytes small_payload(small.begin() + static_cast<long>(header.size()), small.end());

  // Puts the payload of the small file behind an altered header, so the header is the only thing
  // that differs from a file that opens.
  auto with_header = [&](std::string h) {
    Bytes out = sync_test::bytes_of(h);
    out.insert(out.end(), small_payload.begin(), small_payload.end());
    return out;
  };
  // Changes the first occurrence only. The text must be in the header, since std::string::replace
  // throws when find() returns npos.
  auto replace = [&](std::string from, std::string to) {
    std::string h = header;
    h.replace(h.find(from), from.size(), to);
    return with_header(h);
  };
  auto plus = [](Bytes b, std::string tail) {
    b.insert(b.end(), tail.begin(), tail.end());
    return b;
  };
  // Runs from the dashes through the newline that ends the header.
  const std::string mac_line = header.substr(header.find("\n---") + 1);
  std::string flipped_mac = mac_line;
  // Index 5 is the second MAC character, after "--- " and the first. Swapping in another base64
  // letter keeps the line well formed, so the failure comes from comparing the MAC and not from
  // parsing it.
  flipped_mac[5] = flipped_mac[5] == 'A' ? 'B' : 'A';

  struct Case {
    const char* what;
    Bytes file;
    const char* stage;
    const char* error;
  };
  // Ordered by the stage that refuses them. A CR before the newline becomes part of the version
  // line, hence the version error. Cutting 110 bytes from the big file leaves 6 of its final 116,
  // too few for a tag, so it is truncated; cutting 1 byte from the small one leaves 25 of 26,
  // enough to try and fail authentication.
  const Case cases[] = {
      {"empty", {}, "setup", "not an age file: no header"},
      {"another format", sync_test::bytes_of("GIF89a\n\x01\x02"), "setup", "not an age file: bad version line"},
      {"armoured", sync_test::bytes_of("-----BEGIN AGE ENCRYPTED FILE-----\nYWdl\n-----END AGE ENCRYPTED FILE-----\n"),
       "setup", "not an age file: bad version line"},
      {"other version", replace("org/v1", "org/v2"), "setup", "unsupported age format version"},
      {"CRLF lines", replace("\n-> ", "\r\n-> "), "setup", "unsupported age format version"},
      {"header only", Bytes(small.begin(), small.begin() + static_cast<long>(header.size())), "setup",
       "truncated payload nonce"},
      {"no closing line", sync_test::bytes_of(header.substr(0, header.find("---"))), "setup",
       "invalid header: unexpected end of header"},
      {"no stanza", sync_test::bytes_of("age-encryption.org/v1\n" + mac_line), "setup", "invalid header: no recipients"},
      {"bad MAC text", replace(mac_line, "--- !!\n"), "setup", "invalid header: malformed MAC"},
      {"MAC without space", replace(mac_line, "---" + mac_line.substr(4)), "setup",
       "invalid header: malformed closing line"},
      {"scrypt with another stanza", replace("-> X25519", "-> scrypt AAAAAAAAAAAAAAAAAAAAAA 18\nAAAA\n-> X25519"),
       "setup", "invalid header: an scrypt stanza must be the only one"},
      {"empty stanza argument", replace("-> X25519 ", "-> X25519  "), "setup",
       "invalid header: malformed stanza arguments"},
      {"flipped MAC", replace(mac_line, flipped_mac), "decrypt", "bad header MAC"},
      {"foreign stanza", replace("-> X25519 ", "-> ssh-ed25519 Zm9v "), "decrypt",
       "no identity matched any of the recipients"},
      {"X25519 stanza with two arguments", replace("-> X25519 ", "-> X25519 extra "), "decrypt",
       "invalid X25519 stanza"},
      {"trailing data", plus(full, "x"), "read", "trailing data after the final chunk"},
      {"byte after a short final chunk", plus(small, "x"), "read", "payload chunk failed authentication"},
      {"cut payload", Bytes(small.begin(), small.end() - 1), "read", "payload chunk failed authentication"},
      {"payload cut to its nonce", Bytes(small.begin(), small.begin() + static_cast<long>(header.size()) + 16),
       "read", "payload has no final chunk"},
      {"final chunk dropped", Bytes(big.begin(), big.begin() + static_cast<long>(header_end(big) + 16 + age::kChunkSize + 16)),
       "read", "payload ends without its final chunk"},
      {"short final chunk", Bytes(big.begin(), big.end() - 110), "read", "truncated payload chunk"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Opened o = open(c.file, identity);
    EXPECT_EQ(o.stage, c.stage);
    // Compared as whole texts, so rewording an error in the reader means changing it here too.
    EXPECT_EQ(o.error, c.error);
  }
  // The right file with the wrong identity.
  const Opened wrong = open(small, sync::SecretKey32::random());
  // A stanza of the right type that does not unwrap is treated like one of a foreign type: both
  // end with no match.
  EXPECT_EQ(wrong.stage, "decrypt");
  EXPECT_EQ(wrong.error, "no identity matched any of the recipients");
}

// No single changed byte anywhere in a file goes unnoticed.
TEST(SyncAge, EveryFlippedByteIsRefused) {
  const auto identity = sync::SecretKey32::random();
  const Bytes file = encrypt(sync::x25519_public_key(identity), sync_test::pseudo_random(32, 3));
  // The header takes 22 + 54 + 44 + 48 = 168 bytes, then 16 of nonce, 32 of data and 16 of tag.
  // The loop below therefore reaches every part of the format.
  ASSERT_EQ(file.size(), 232u);
  for (std::size_t i = 0; i < file.size(); ++i) {
    // 0x20 changes the case of a letter, which leaves base64 valid, and 0x80 leaves ASCII. 0x01
    // can turn a closing '0' into '1', which differs only in the 2 spare bits of a 43-character
    // field, so the decoder must refuse non-zero spare bits.
    for (uint8_t mask : {0x01, 0x20, 0x80}) {
      Bytes damaged = file;
      damaged[i] ^= mask;
      EXPECT_NE(open(damaged, identity).stage, "") << "byte " << i << " mask " << int(mask);
    }
  }
}

TEST(SyncAge, TextForms) {
  const auto identity = sync::SecretKey32::random();
  const std::string id_text = age::identity_to_string(identity);
  EXPECT_EQ(id_text.substr(0, 16), "AGE-SECRET-KEY-1");
  // Bech32: a 15-character prefix, the separator '1', 52 characters for 256 bits at 5 bits each,
  // and 6 of checksum. The recipient's prefix "age" has 3, which gives 62.
  EXPECT_EQ(id_text.size(), 74u);
  EXPECT_TRUE(*age::parse_identity(id_text) == identity);
  const std::string rcpt = age::recipient_to_string(sync::x25519_public_key(identity));
  EXPECT_EQ(rcpt.substr(0, 4), "age1");
  EXPECT_EQ(rcpt.size(), 62u);
  EXPECT_EQ(*age::parse_recipient(rcpt), sync::x25519_public_key(identity));
  // Both forms hold 32 bytes, so the prefix is what keeps a secret key from being taken for a
  // recipient, and the reverse.
  EXPECT_FALSE(age::parse_recipient(id_text).ok());
  EXPECT_FALSE(age::parse_identity(rcpt).ok());
}

// ---- Interop with Debian's age ----

struct CliKey {
  std::filesystem::path file;
  sync::SecretKey32 identity;
  // Printed by age-keygen itself and not derived by our code, so comparing the two checks our key
  // derivation.
  std::string recipient;
};

CliKey keygen(const std::filesystem::path& dir, const std::string& name) {
  CliKey k;
  k.file = dir / name;
  auto r = sync_test::run("/usr/bin/age-keygen -o '" + k.file.string() + "'");
  EXPECT_EQ(r.rc, 0) << r.err;
  const std::string text = sync_test::text_of(sync_test::read_file(k.file));
  // The key file opens with comment lines, so the identity is found by its prefix and cut at the
  // end of its line.
  const std::size_t at = text.find("AGE-SECRET-KEY-1");
  auto id = age::parse_identity(text.substr(at, text.find('\n', at) - at));
  EXPECT_TRUE(id.ok()) << id.error();
  // EXPECT_TRUE does not return, so the result is tested again before it is read.
  if (id.ok()) k.identity = *id;
  auto pub = sync_test::run("/usr/bin/age-keygen -y '" + k.file.string() + "'");
  k.recipient = pub.out.substr(0, pub.out.find('\n'));
  return k;
}

TEST(SyncAgeOracle, AgeCliReadsOursAndWeReadTheirs) {
  // A missing program fails the test; it does not skip it.
  ASSERT_TRUE(sync_test::have_program("/usr/bin/age"));
  ASSERT_TRUE(sync_test::have_program("/usr/bin/age-keygen"));
  testing_support::TempDir dir;
  const CliKey key = keygen(dir.path(), "key.txt");
  const CliKey other = keygen(dir.path(), "other.txt");
  // Our text form of their public key is theirs.
  EXPECT_EQ(age::recipient_to_string(sync::x25519_public_key(key.identity)), key.recipient);
  // Encryption below uses the key as parsed from their text, which puts parse_recipient into the
  // interop check as well.
  const auto pub = *age::parse_recipient(key.recipient);

  for (std::size_t n : kEdgeSizes) {
    SCOPED_TRACE(n);
    const Bytes plain = sync_test::pseudo_random(n, static_cast<uint32_t>(n + 77));
    const auto ours = dir.path() / "ours.age";
    sync_test::write_file(ours, encrypt(pub, plain));
    auto dec = sync_test::run("/usr/bin/age -d -i '" + key.file.string() + "' '" + ours.string() + "'");
    ASSERT_EQ(dec.rc, 0) << dec.err;
    EXPECT_EQ(sync_test::bytes_of(dec.out), plain);

    const auto plain_file = dir.path() / "plain";
    const auto theirs = dir.path() / "theirs.age";
    sync_test::write_file(plain_file, plain);
    auto enc = sync_test::run("/usr/bin/age -r " + key.recipient + " -o '" + theirs.string() + "' '" +
                              plain_file.string() + "'");
    ASSERT_EQ(enc.rc, 0) << enc.err;
    const Opened o = open(sync_test::read_file(theirs), key.identity);
    EXPECT_EQ(o.stage, "") << o.error;
    EXPECT_EQ(o.plain, plain);
  }

  // Two recipients: each identity finds its own stanza.
  const auto plain_file = dir.path() / "two";
  sync_test::write_file(plain_file, sync_test::bytes_of("shared"));
  const auto both = dir.path() / "both.age";
  // The stanza for `other` comes first, so the identity of `key` must pass over one that does not
  // unwrap before it finds its own.
  ASSERT_EQ(sync_test::run("/usr/bin/age -r " + other.recipient + " -r " + key.recipient + " -o '" +
                           both.string() + "' '" + plain_file.string() + "'")
                .rc,
            0);
  EXPECT_EQ(open(sync_test::read_file(both), key.identity).plain, sync_test::bytes_of("shared"));
  EXPECT_EQ(open(sync_test::read_file(both), other.identity).plain, sync_test::bytes_of("shared"));
  EXPECT_EQ(open(sync_test::read_file(both), sync::SecretKey32::random()).stage, "decrypt");

  // A passphrase file made by `age -p` is recognised as such.
  const auto pass = dir.path() / "pass.age";
  auto p = sync_test::run(std::string(sync_test::kPython) + " " + sync_test::oracle_script("age_passphrase.py") +
                          " '" + plain_file.string() + "' '" + pass.string() + "' 'correct horse'");
  ASSERT_EQ(p.rc, 0) << p.err;
  EXPECT_EQ(open(sync_test::read_file(pass), key.identity).stage, "passphrase");
}

}  // namespace
