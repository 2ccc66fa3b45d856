// Recovery phrases (making, reading), BIP-39 seeds, user and device keys.
#include <gtest/gtest.h>

#include <set>
#include <sstream>

#include "sync/codec.hpp"
#include "sync/keys.hpp"
#include "sync/primitives.hpp"
#include "sync_test_util.hpp"

namespace {

namespace keys = sync::keys;

// An item ends at a separator or at the end of the text, so "a  b" yields an empty middle item,
// while "a b " yields just two items and an empty text none. The tests rely on both: a doubled
// space shows up as an empty word, and output ending in a newline does not count as one line more.
std::vector<std::string> split(const std::string& text, char sep) {
  std::vector<std::string> out;
  std::stringstream ss(text);
  for (std::string item; std::getline(ss, item, sep);) out.push_back(item);
  return out;
}

// A valid 12-word phrase (BIP-39 reference vector) and a valid 24-word one.
const std::string k12 = "legal winner thank year wave sausage worth useful legal winner thank yellow";
// 24 words of 11 bits make 264 bits, of which BIP-39 gives the last 8 to the checksum. The final
// word "art" therefore carries the whole checksum, and putting "abandon" in its place makes the
// phrase invalid.
const std::string k24 =
    "abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon "
    "abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon art";

TEST(SyncKeys, GeneratedPhrasesAreFresh24WordPhrases) {
  const keys::Phrase a = keys::generate_seed_phrase();
  const keys::Phrase b = keys::generate_seed_phrase();
  EXPECT_NE(a.text(), b.text());
  for (const keys::Phrase* p : {&a, &b}) {
    const auto words = split(p->text(), ' ');
    EXPECT_EQ(words.size(), 24u);
    // split turns a doubled or leading space into an empty item, so this catches separators that
    // the word count alone would report less clearly.
    for (const auto& w : words) EXPECT_FALSE(w.empty()) << "double space in the text form";
    EXPECT_NE(p->text().front(), ' ');
    // split drops an empty item at the end of the text, so a trailing space has to be looked for
    // directly.
    EXPECT_NE(p->text().back(), ' ');
    // The text form must be a fixed point: reading it back succeeds, checksum included, and writes
    // the same text again.
    auto back = keys::read_phrase(p->text());
    ASSERT_TRUE(back.ok()) << back.error();
    EXPECT_EQ(back->text(), p->text());
  }
  EXPECT_EQ(split(keys::sync_generate_phrase(), ' ').size(), 24u);
}

// The table pins which error wins when several apply. Unknown words come before the word count,
// and the count before the checksum: "notaword abandon" also has a wrong count, yet it is the word
// that gets reported.
TEST(SyncKeys, ReadingRuleErrorsInOrder) {
  const std::string count = "mnemonic has an invalid word count: ";
  const std::string count_tail = ". Word count must be 12, 15, 18, 21, or 24";
  // Every word here is known and one is missing from 24, so reading gets past the word lookup and
  // stops at the count.
  std::string words23;
  for (int i = 0; i < 23; ++i) words23 += i ? " abandon" : "abandon";
  // The count is right and the words are known, so just the checksum is left to fail. The phrase
  // differs from k24 in its last word alone.
  std::string bad_checksum;
  for (int i = 0; i < 24; ++i) bad_checksum += i ? " abandon" : "abandon";
  std::string capital = k12;
  // "thank" occurs twice in k12, and find returns the first, which is word 2 counted from zero.
  // The expected error names that index and shows that matching is case-sensitive.
  capital.replace(capital.find("thank"), 5, "Thank");

  struct Case {
    std::string text;
    std::string error;
  };
  const Case cases[] = {
      {"", count + "0" + count_tail},
      {" \t\n ", count + "0" + count_tail},
      {"notaword abandon", "mnemonic contains an unknown word (word 0)"},
      {"Legal winner", "mnemonic contains an unknown word (word 0)"},
      {"legal winner thank", count + "3" + count_tail},
      {words23, count + "23" + count_tail},
      {"legal notaword " + std::string("thank year wave sausage worth useful legal winner thank yellow"),
       "mnemonic contains an unknown word (word 1)"},
      {capital, "mnemonic contains an unknown word (word 2)"},
      {bad_checksum, "the mnemonic has an invalid checksum"},
      {"legal winner thank year wave sausage worth useful legal winner thank winner",
       "the mnemonic has an invalid checksum"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = keys::read_phrase(c.text);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), c.error);
  }
}

TEST(SyncKeys, SpacingDoesNotChangeTheKeys) {
  // Keys of the single-spaced text, against which the keys of every other spacing are compared.
  const auto reference = keys::user_keys_from_phrase(*keys::read_phrase(k24));
  std::string tabs = k24, lines = k24, doubled = k24;
  std::replace(tabs.begin(), tabs.end(), ' ', '\t');
  std::replace(lines.begin(), lines.end(), ' ', '\n');
  // Builds three irregularities at once: two spaces in front, two between words, and a mixed run
  // of white space at the end.
  doubled = "  " + [&] {
    std::string s;
    for (char c : k24) s += c == ' ' ? std::string("  ") : std::string(1, c);
    return s;
  }() + " \r\n";
  // "abandon " is 8 bytes, so substr(8) starts at the second word and the two UTF-8 bytes of the
  // no-break space take the place of the one plain space.
  const std::string unicode_space = "abandon\xC2\xA0" + k24.substr(8);  // U+00A0 after the first word
  for (const std::string& text : {tabs, lines, doubled, unicode_space}) {
    auto p = keys::read_phrase(text);
    ASSERT_TRUE(p.ok()) << p.error();
    // Reading normalises the separators to single spaces. Without that, the same words typed with
    // other spacing would lead to another seed and so to other keys.
    EXPECT_EQ(p->text(), k24);
    const auto k = keys::user_keys_from_phrase(*p);
    EXPECT_EQ(k.sign.public_key(), reference.sign.public_key());
    EXPECT_TRUE(k.kex == reference.kex);
    EXPECT_TRUE(k.content_master_key == reference.content_master_key);
    EXPECT_TRUE(k.meta_key == reference.meta_key);
  }
}

TEST(SyncKeys, UserKeysAreDeterministicAndDistinct) {
  for (const std::string& text : {k12, k24}) {
    auto p = keys::read_phrase(text);
    ASSERT_TRUE(p.ok()) << p.error();
    const auto a = keys::user_keys_from_phrase(*p);
    const auto b = keys::user_keys_from_phrase(*p);
    EXPECT_TRUE(a.sign.seed() == b.sign.seed());
    EXPECT_TRUE(a.kex == b.kex && a.content_master_key == b.content_master_key && a.meta_key == b.meta_key);
    // The user id is not derived from the phrase. It stays unset until a caller assigns it.
    EXPECT_FALSE(a.user_id.has_value());
    // A set drops duplicates, so a size of 4 proves that the four secrets differ pairwise. The
    // same key coming out for two purposes would shrink it to 3.
    std::set<std::string> distinct = {sync::codec::hex_lower(a.sign.seed().bytes()),
                                      sync::codec::hex_lower(a.kex.bytes()),
                                      sync::codec::hex_lower(a.content_master_key.bytes()),
                                      sync::codec::hex_lower(a.meta_key.bytes())};
    EXPECT_EQ(distinct.size(), 4u);
  }
  // Another phrase, other keys.
  EXPECT_FALSE(keys::user_keys_from_phrase(*keys::read_phrase(k12)).meta_key ==
               keys::user_keys_from_phrase(*keys::read_phrase(k24)).meta_key);
}

// Pins the derivation: these keys must never change once data exists.
TEST(SyncKeys, UserKeysOfAFixedPhrase) {
  // Repeats the derivation step by step from the primitives: BIP-39 seed, HKDF extract with no
  // salt, then one expand for each key. A change to a label, the salt or the seed step makes the
  // two sides differ.
  const auto k = keys::user_keys_from_phrase(*keys::read_phrase(k24));
  const auto seed = keys::bip39_seed(*keys::read_phrase(k24));
  const auto prk = sync::primitives::hkdf_extract({}, seed.bytes());
  std::array<uint8_t, 32> expect;
  // All four keys come from the same extracted key, and just the label tells them apart. Each
  // expand overwrites the buffer, so its comparison has to come before the next call.
  sync::primitives::hkdf_expand(prk, sync::primitives::as_bytes("quorvel-user-sign-v1"), expect);
  EXPECT_EQ(sync::codec::hex_lower(k.sign.seed().bytes()), sync::codec::hex_lower(expect));
  sync::primitives::hkdf_expand(prk, sync::primitives::as_bytes("quorvel-user-kex-v1"), expect);
  EXPECT_EQ(sync::codec::hex_lower(k.kex.bytes()), sync::codec::hex_lower(expect));
  sync::primitives::hkdf_expand(prk, sync::primitives::as_bytes("quorvel-content-master-v1"), expect);
  EXPECT_EQ(sync::codec::hex_lower(k.content_master_key.bytes()), sync::codec::hex_lower(expect));
  sync::primitives::hkdf_expand(prk, sync::primitives::as_bytes("quorvel-meta-key-v1"), expect);
  EXPECT_EQ(sync::codec::hex_lower(k.meta_key.bytes()), sync::codec::hex_lower(expect));
}

TEST(SyncKeys, DeviceKeysAreRandom) {
  const auto a = keys::generate_device_keys();
  const auto b = keys::generate_device_keys();
  EXPECT_NE(a.sign.public_key(), b.sign.public_key());
  EXPECT_FALSE(a.kex == b.kex);
  EXPECT_NE(a.device_id, b.device_id);
  // In the hyphenated form index 14 follows 8 digits, a hyphen, 4 digits and another hyphen. That
  // is the version digit, which is 4 for a random UUID.
  EXPECT_EQ(a.device_id.to_string()[14], '4');
}

// python3-mnemonic accepts our phrases and derives the same seeds from its own.
TEST(SyncKeysOracle, Python3Mnemonic) {
  // A missing interpreter fails the test instead of skipping it, so the outside check cannot drop
  // out unnoticed.
  ASSERT_TRUE(sync_test::have_program(sync_test::kPython));
  const std::string script = sync_test::oracle_script("mnemonic_oracle.py");

  std::string ours;
  // One phrase to a line. The script has to answer with one "1" for each, so a single refused
  // phrase changes the output.
  for (int i = 0; i < 20; ++i) ours += keys::generate_seed_phrase().text() + "\n";
  auto check = sync_test::run(std::string(sync_test::kPython) + " " + script + " check", ours);
  ASSERT_EQ(check.rc, 0) << check.err;
  std::string all_valid;
  for (int i = 0; i < 20; ++i) all_valid += "1\n";
  EXPECT_EQ(check.out, all_valid);

  // Each output line holds a phrase, a tab and the expected seed in lower-case hex. This checks
  // reading and seed derivation on phrases this code did not generate.
  auto vectors = sync_test::run(std::string(sync_test::kPython) + " " + script + " vectors 25");
  ASSERT_EQ(vectors.rc, 0) << vectors.err;
  const auto lines = split(vectors.out, '\n');
  ASSERT_EQ(lines.size(), 25u);
  for (const auto& line : lines) {
    const auto parts = split(line, '\t');
    ASSERT_EQ(parts.size(), 2u);
    auto p = keys::read_phrase(parts[0]);
    ASSERT_TRUE(p.ok()) << p.error();
    EXPECT_EQ(sync::codec::hex_lower(keys::bip39_seed(*p).bytes()), parts[1]);
  }

  auto list = sync_test::run(std::string(sync_test::kPython) + " " + script + " wordlist");
  ASSERT_EQ(list.rc, 0) << list.err;
  // Compared as whole texts, so a different order, a missing word or a changed line ending in the
  // bundled list fails too. A word's position is its 11-bit value, which makes the order as
  // important as the spelling.
  EXPECT_EQ(list.out, sync_test::text_of(sync_test::read_file(testing_support::source_dir() / "src" / "sync" /
                                                               "data" / "bip39-english.txt")));
}

}  // namespace
