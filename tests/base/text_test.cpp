// The text helpers against ICU itself, linked into this test directly: the
// White_Space list kept without ICU, the categories, Alphabetic and the
// lower-casing through the library opened on first use, and the trimming
// against ICU's own backward read of the same bytes.
#include "base/text.hpp"

#include <gtest/gtest.h>
#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <string>
#include <vector>

namespace {

TEST(Text, PropertiesAnswerAsIcuForEveryCodePoint) {
  int white = 0, wrong_white = 0, wrong_type = 0, wrong_alpha = 0;
  for (UChar32 c = 0; c <= 0x10FFFF; ++c) {
    const bool icu_white = u_isUWhiteSpace(c);
    white += icu_white;
    const int wrong_before = wrong_white + wrong_type + wrong_alpha;
    wrong_white += base::text::is_white_space(c) != icu_white;
    wrong_type += base::text::char_type(c) != u_charType(c);
    wrong_alpha += base::text::is_alphabetic(c) != static_cast<bool>(u_hasBinaryProperty(c, UCHAR_ALPHABETIC));
    if (wrong_white + wrong_type + wrong_alpha > wrong_before && wrong_before < 3) ADD_FAILURE() << "U+" << std::hex << c;
  }
  EXPECT_EQ(white, 25);
  EXPECT_EQ(wrong_white, 0);
  EXPECT_EQ(wrong_type, 0);
  EXPECT_EQ(wrong_alpha, 0);
  EXPECT_FALSE(base::text::is_white_space(-1));
}

std::string icu_lower(const std::string& s) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

TEST(Text, LowerCasingAnswersAsIcu) {
  std::string grows;  // U+0130 lower-cases to two UTF-16 units
  for (int i = 0; i < 300; ++i) grows += "\xC4\xB0";
  const std::vector<std::string> cases = {
      "",
      "Plain ASCII, 123!",
      "\xC4\xB0stanbul I\xC4\xB1",            // İstanbul Iı: the root locale, not the Turkish one
      "\xCE\xA3\xCE\x91\xCE\xA3 \xCE\xA3",    // ΣΑΣ Σ: the final sigma
      "STRA\xC3\x9F" "E \xE1\xBA\x9E",        // STRAßE ẞ
      "\xC7\x84 \xC7\x85",                    // Ǆ ǅ
      "\xF0\x90\x90\x80\xF0\x9F\x98\x80",     // Deseret 𐐀 and an emoji
      "A\xFF" "B\xE2\x82" "C\xED\xA0\x80" "D", // invalid bytes and a surrogate become U+FFFD
      grows,
  };
  for (const std::string& c : cases) EXPECT_EQ(base::text::to_lower(c), icu_lower(c)) << c;
}

// The trim the command-line programs had: ICU's forward and backward reads.
std::string_view icu_trim(std::string_view text) {
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  const auto n = static_cast<int32_t>(text.size());
  int32_t begin = 0;
  while (begin < n) {
    int32_t next = begin;
    UChar32 c;
    U8_NEXT(s, next, n, c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    begin = next;
  }
  int32_t end = n;
  while (end > begin) {
    int32_t prev = end;
    UChar32 c;
    U8_PREV(s, begin, prev, c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    end = prev;
  }
  return text.substr(static_cast<size_t>(begin), static_cast<size_t>(end - begin));
}

TEST(Text, TrimmingTakesWhiteSpaceOnlyAndKeepsInvalidBytes) {
  struct Case {
    std::string in, out;
  };
  const std::vector<Case> cases = {
      {"", ""},
      {" \t\n a b \r\v\f", "a b"},
      {"\xE3\x80\x80x\xE2\x80\xA8\xC2\xA0", "x"},  // ideographic space, line separator, no-break space
      {"\xC2\x85\xE1\x9A\x80\xE2\x81\x9F", ""},
      {"\x80 ", "\x80"},                            // a stray continuation byte is text
      {" \xE2\x80", "\xE2\x80"},                    // so is a cut-off sequence
      {"\xE2\xE2\x80\xA8", "\xE2"},
      {"\xE2\x80\x8B", "\xE2\x80\x8B"},            // zero width space is not White_Space
  };
  for (const Case& c : cases) {
    EXPECT_EQ(base::text::trim_white_space(c.in), c.out) << c.in;
    EXPECT_EQ(base::text::trim_white_space(c.in), icu_trim(c.in)) << c.in;
    EXPECT_EQ(base::text::is_blank(c.in), c.out.empty()) << c.in;
  }
  // Views cut from inside a longer text, empty ones too: the bytes around a
  // view are not its own.
  const std::string text = " \xE2\x80\xA8" "a \n\n \xC2\xA0" "b\t ";
  for (size_t start = 0; start <= text.size(); ++start)
    for (size_t length = 0; start + length <= text.size(); ++length) {
      const std::string_view view = std::string_view(text).substr(start, length);
      EXPECT_EQ(base::text::trim_white_space(view), icu_trim(view)) << start << "+" << length;
      EXPECT_EQ(base::text::is_blank(view), icu_trim(view).empty()) << start << "+" << length;
    }
  // Every string of up to four bytes from those that make or break the
  // White_Space sequences.
  const std::string bytes = " \ta\xC2\x85\xA0\xE2\x80\xA8\xE3\xF0\x90\xE1\x9A";
  std::vector<std::string> level = {""};
  int mismatches = 0;
  for (int length = 1; length <= 4; ++length) {
    std::vector<std::string> next;
    for (const std::string& s : level)
      for (char b : bytes) {
        next.push_back(s + b);
        if (base::text::trim_white_space(next.back()) != icu_trim(next.back()) && ++mismatches <= 3)
          ADD_FAILURE() << "trims otherwise than ICU: " << ::testing::PrintToString(next.back());
      }
    level = std::move(next);
  }
  EXPECT_EQ(mismatches, 0);
}

}  // namespace
