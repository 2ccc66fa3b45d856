/*
 * Converts between random bits, recovery words and key sets. Making a phrase appends a checksum to
 * the entropy and cuts the bits into word numbers; reading one reverses this and accepts the words
 * only if the checksum agrees. Both ways end in the private Phrase constructor with single-spaced
 * text, and the derivation depends on that because it hashes the text itself. A phrase is
 * stretched into a seed, and the seed is split by label into the four user keys. Device keys are
 * random and have no link to the phrase.
 */
#include "sync/keys.hpp"

#include <algorithm>
#include <array>
#include <vector>

#include "sync/labels.hpp"
#include "sync/primitives.hpp"

inline namespace quorvel {
namespace sync::keys {

// Generated at configure time from data/bip39-english.txt after its SHA-256 is checked.
extern const char kBip39EnglishText[];

namespace {

using primitives::as_bytes;

constexpr std::size_t kWords = 2048;

// Built and checked on the first call, then shared. The entries are views into the embedded text,
// so no words are copied.
const std::array<std::string_view, kWords>& word_list() {
  static const std::array<std::string_view, kWords> list = [] {
    std::array<std::string_view, kWords> out;
    std::string_view text(kBip39EnglishText);
    std::size_t n = 0;
    while (!text.empty()) {
      // On a last line without a newline, `nl` is npos: substr then takes the rest, and the test
      // further down ends the loop.
      const std::size_t nl = text.find('\n');
      std::string_view word = text.substr(0, nl);
      if (!word.empty()) {
        // Tested before the write, so a 2049th word stops the program instead of landing past the
        // array.
        if (n == kWords) fatal("bip39 word list has more than 2048 words");
        out[n++] = word;
      }
      if (nl == std::string_view::npos) break;
      text.remove_prefix(nl + 1);
    }
    // A word's position is its 11-bit value, so a missing or moved word would change what phrases
    // mean. word_index also needs the sorted order for its binary search.
    if (n != kWords || !std::is_sorted(out.begin(), out.end())) fatal("bip39 word list is damaged");
    return out;
  }();
  return list;
}

// lower_bound gives the first entry not below `word`, so equality must still be tested. Matching
// is by exact bytes, and a hit lies in 0 to 2047.
std::optional<uint16_t> word_index(std::string_view word) {
  const auto& list = word_list();
  auto it = std::lower_bound(list.begin(), list.end(), word);
  if (it == list.end() || *it != word) return std::nullopt;
  return static_cast<uint16_t>(it - list.begin());
}

// Length of the Unicode White_Space character at the front of `s`, or 0.
std::size_t space_length(std::string_view s) {
  // Plain char may be signed, in which case comparing it with values such as 0xc2 would never
  // match.
  const auto b = [&](std::size_t i) { return static_cast<uint8_t>(s[i]); };
  if (s.empty()) return 0;
  const uint8_t c = b(0);
  if (c == ' ' || (c >= 0x09 && c <= 0x0d)) return 1;
  if (c == 0xc2 && s.size() >= 2 && (b(1) == 0x85 || b(1) == 0xa0)) return 2;
  if (s.size() < 3) return 0;
  if (c == 0xe1 && b(1) == 0x9a && b(2) == 0x80) return 3;  // U+1680
  if (c == 0xe2 && b(1) == 0x80 && ((b(2) >= 0x80 && b(2) <= 0x8a) || b(2) == 0xa8 || b(2) == 0xa9 || b(2) == 0xaf)) {
    return 3;  // U+2000..200A, U+2028, U+2029, U+202F
  }
  if (c == 0xe2 && b(1) == 0x81 && b(2) == 0x9f) return 3;  // U+205F
  if (c == 0xe3 && b(1) == 0x80 && b(2) == 0x80) return 3;  // U+3000
  return 0;
}

// The returned views point into `text`, which must outlive them. Leading, trailing and repeated
// white space yields no empty words.
std::vector<std::string_view> split_words(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t start = std::string_view::npos;
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t sp = space_length(text.substr(i));
    if (sp > 0) {
      if (start != std::string_view::npos) words.push_back(text.substr(start, i - start));
      start = std::string_view::npos;
      i += sp;
    } else {
      if (start == std::string_view::npos) start = i;
      // Stepping by one byte is enough: in UTF-8 the lead bytes tested by space_length do not
      // occur inside another character.
      ++i;
    }
  }
  if (start != std::string_view::npos) words.push_back(text.substr(start));
  return words;
}

bool valid_word_count(std::size_t n) { return n == 12 || n == 15 || n == 18 || n == 21 || n == 24; }

std::string word_count_error(std::size_t n) {
  return "mnemonic has an invalid word count: " + std::to_string(n) +
         ". Word count must be 12, 15, 18, 21, or 24";
}

// Names the position and not the word, which keeps phrase content out of error texts.
std::string unknown_word_error(std::size_t i) {
  return "mnemonic contains an unknown word (word " + std::to_string(i) + ")";
}

// The entropy bytes followed by one checksum byte (of which the first
// entropy_bytes / 4 bits count) packed into 11-bit word indexes.
std::string words_of(std::span<const uint8_t> bits_source, std::size_t word_count) {
  const auto& list = word_list();
  std::string out;
  for (std::size_t w = 0; w < word_count; ++w) {
    uint32_t idx = 0;
    for (std::size_t k = 0; k < 11; ++k) {
      // Bits are taken from the high end of each byte. Word 1 starts at bit 11, which is byte 1
      // with a shift of 7 - 3 = 4. For 24 words this reads 264 bits, exactly 33 bytes.
      const std::size_t bit = w * 11 + k;
      idx = (idx << 1) | ((bits_source[bit / 8] >> (7 - bit % 8)) & 1u);
    }
    if (w > 0) out.push_back(' ');
    out.append(list[idx]);
  }
  return out;
}

}  // namespace

Phrase::~Phrase() { wipe(text_.data(), text_.size()); }

// Counting spaces works because both makers of a Phrase join the words with one space and none at
// the ends.
std::size_t Phrase::word_count() const {
  return static_cast<std::size_t>(std::count(text_.begin(), text_.end(), ' ')) + 1;
}

Phrase generate_seed_phrase() {
  SecretArray<33> buf;  // 32 entropy bytes and the checksum byte
  random_fill(buf.mutable_bytes().first<32>());
  auto digest = primitives::sha256(buf.bytes().first<32>());
  // 24 words hold 264 bits, and 256 of them are entropy, so the checksum is exactly one whole
  // digest byte.
  buf.mutable_bytes()[32] = digest[0];
  wipe(digest.data(), digest.size());
  Phrase phrase(words_of(buf.bytes(), 24));
  if (phrase.word_count() != 24) fatal("32-byte entropy is valid bip39");
  return phrase;
}

base::Result<Phrase> read_phrase(std::string_view text) {
  const std::vector<std::string_view> words = split_words(text);
  if (words.empty()) return base::err(word_count_error(0));
  // Comes before the count check and so decides which error is shown: two words with an unknown
  // first one report word 0, while two known words report a count of 2.
  if (!word_index(words[0])) return base::err(unknown_word_error(0));
  if (!valid_word_count(words.size())) return base::err(word_count_error(words.size()));

  // 11 bits per word: entropy (32 bits per 3 words) then its checksum.
  SecretArray<33> bits;
  // The count has been checked by now, so at most 24 * 11 = 264 bits go into the 33 bytes. Only
  // one bits are set, so the buffer has to start out as zeros.
  for (std::size_t w = 0; w < words.size(); ++w) {
    const std::optional<uint16_t> idx = word_index(words[w]);
    if (!idx) return base::err(unknown_word_error(w));
    for (std::size_t k = 0; k < 11; ++k) {
      const std::size_t bit = w * 11 + k;
      if ((*idx >> (10 - k)) & 1) bits.data()[bit / 8] = static_cast<uint8_t>(bits.data()[bit / 8] | (0x80 >> (bit % 8)));
    }
  }
  // For 12 words: 16 entropy bytes, 4 checksum bits and mask 0xf0. For 24 words: 32 bytes, 8 bits
  // and mask 0xff. The checksum sits at the top of the byte that follows the entropy.
  const std::size_t entropy_bytes = words.size() * 4 / 3;
  const std::size_t checksum_bits = entropy_bytes / 4;
  auto digest = primitives::sha256(bits.bytes().first(entropy_bytes));
  const uint8_t mask = static_cast<uint8_t>(0xff << (8 - checksum_bits));
  const bool checksum_ok = (digest[0] & mask) == (bits.data()[entropy_bytes] & mask);
  wipe(digest.data(), digest.size());
  if (!checksum_ok) {
    return base::err("the mnemonic has an invalid checksum");
  }

  // Rejoined with single spaces because bip39_seed hashes the text. The same words typed with tabs
  // or double spaces must give the same keys.
  std::string joined;
  for (std::size_t w = 0; w < words.size(); ++w) {
    if (w > 0) joined.push_back(' ');
    joined.append(words[w]);
  }
  return Phrase(std::move(joined));
}

Seed bip39_seed(const Phrase& phrase) {
  Seed seed;
  // The salt and the round count are part of the format: changing either gives other keys for
  // every existing phrase.
  primitives::pbkdf2_hmac_sha512(as_bytes(phrase.text()), as_bytes("mnemonic"), 2048, seed.mutable_bytes());
  return seed;
}

UserKeys user_keys_from_phrase(const Phrase& phrase) {
  const Seed seed = bip39_seed(phrase);
  // The 64-byte seed is condensed into one 32-byte key, from which the four outputs are expanded.
  // Their differing labels make the outputs differ, so a label must not be reused for a second
  // purpose.
  const SecretKey32 prk = primitives::hkdf_extract({}, seed.bytes());
  SecretKey32 sign_seed;
  SecretKey32 kex;
  SecretKey32 content;
  SecretKey32 meta;
  primitives::hkdf_expand(prk, as_bytes(labels::kUserSign), sign_seed.mutable_bytes());
  primitives::hkdf_expand(prk, as_bytes(labels::kUserKex), kex.mutable_bytes());
  primitives::hkdf_expand(prk, as_bytes(labels::kUserContent), content.mutable_bytes());
  primitives::hkdf_expand(prk, as_bytes(labels::kUserMeta), meta.mutable_bytes());
  return UserKeys{SigningKey::from_seed(sign_seed.bytes()), kex, content, meta, std::nullopt};
}

DeviceKeys generate_device_keys() {
  return DeviceKeys{SigningKey::generate(), SecretKey32::random(), codec::Uuid::random_v4()};
}

std::string sync_generate_phrase() { return generate_seed_phrase().text(); }

}  // namespace sync::keys
}  // namespace quorvel
