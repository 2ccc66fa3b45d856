// The fast reader and writer against nlohmann's own: the same texts
// accepted, the same values (types included) read, the same text written.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "base/json_reader.hpp"

namespace {

using base::json;

// Equal values of equal types: nlohmann's == takes 1, 1u and 1.0 as one.
bool same(const json& a, const json& b) {
  // Compared first, because the final == would take an integer 1 and a float 1.0 as equal.
  if (a.type() != b.type()) return false;
  if (a.is_object()) {
    // Equal sizes are settled first, so that ib cannot run past its end while the loop below
    // watches only ia.
    if (a.size() != b.size()) return false;
    for (auto ia = a.begin(), ib = b.begin(); ia != a.end(); ++ia, ++ib)
      if (ia.key() != ib.key() || !same(*ia, *ib)) return false;
    return true;
  }
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
      if (!same(a[i], b[i])) return false;
    return true;
  }
  // -0.0 == 0.0 holds for doubles, so the sign bit is compared as well; a reader that lost the
  // minus of "-0.0" would otherwise pass.
  if (a.is_number_float()) return a.get<double>() == b.get<double>() && std::signbit(a.get<double>()) == std::signbit(b.get<double>());
  return a == b;
}

// nlohmann's parser is the reference: if it discards the text the fast reader must refuse it,
// otherwise the fast reader must accept it and build the same tree. No expected values are written
// by hand, so a new edge case is just one more string.
void expect_like_nlohmann(const std::string& text) {
  // With exceptions off, a refused text comes back as a discarded value, which the branch below
  // tests.
  const json want = json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  const auto got = base::read_json_value(text);
  if (want.is_discarded()) {
    EXPECT_FALSE(got.has_value()) << "accepted: " << text;
  } else {
    ASSERT_TRUE(got.has_value()) << "refused: " << text;
    EXPECT_TRUE(same(*got, want)) << text << "\n read " << got->dump() << "\n want " << want.dump();
  }
}

TEST(JsonReader, EdgeTextsReadAsNlohmannReadsThem) {
  std::vector<std::string> texts = {
      // literals, space, the end of the text
      "", " ", "null", "true", "false", "nul", "tru", "falsey", " \t\r\n[ ]\n", "\v1", "[1] x", "[1],", "1 2",
      "\xEF\xBB\xBF{}", "\xEF\xBB{}", "\xEF", "{}\xEF\xBB\xBF",
      // numbers
      "0", "-0", "01", "-01", "-", "+1", "1.", ".5", "1.5", "1e5", "1E+5", "1e-5", "1e", "1e+", "-0.0", "0e0",
      "18446744073709551615", "18446744073709551616", "9223372036854775807", "-9223372036854775808",
      "-9223372036854775809", "1e308", "1e309", "-1e400", "1e-400", "123456789012345678901234567890",
      "0.1000000000000000055511151231257827", "[1,-2,3.25,4e2]", "1x", "[1-2]",
      // strings and their escapes
      R"("")", R"("a\"b\\c\/d\b\f\n\r\t")", R"("\u0000")", R"("\u00e9\u4E2D")", R"("\ud83d\ude00")",
      R"("\ud83d")", R"("\ude00")", R"("\ud83d\u0041")", R"("\ud83dx")", R"("\u12")", R"("\u12g4")", R"("\x")",
      "\"tab\there\"", "\"nl\nhere\"", "\"\x7f\"", "\"unterminated", "\"\\", "\"caf\xC3\xA9\"", "\"\xC3\"",
      "\"\xC0\x80\"", "\"\xC1\xBF\"", "\"\xE0\x9F\xBF\"", "\"\xE0\xA0\x80\"", "\"\xED\x9F\xBF\"", "\"\xED\xA0\x80\"",
      "\"\xF0\x8F\xBF\xBF\"", "\"\xF0\x90\x80\x80\"", "\"\xF4\x8F\xBF\xBF\"", "\"\xF4\x90\x80\x80\"", "\"\xF5\x80\x80\x80\"",
      "\"\xFF\"", "\"\x80\"", "\"\xE2\x82\"",
      // containers
      "{", "}", "[", "]", "[,]", "[1,]", "[,1]", "{,}", R"({"a":1,})", R"({"a"})", R"({"a":})", R"({"a" 1})",
      R"({1:2})", R"({"a":1 "b":2})", R"({"b":1,"a":[{},[],{"c":null}]})", R"({"a":1,"a":2})",
      R"([[[[[[[[[[]]]]]]]]]])", R"({"a":[1,{"b":[true,false,null]}]})", "[1]]", "{}}", "[}", "{]",
  };
  // Every byte that ends a run of plain text, at every place in a word.
  for (const std::string special : {"\"", "\\", "\x01", "\x1f", "\x7f", " ", "\xC3\xA9", "\xC3", "\xED\xA0\x80", "\\n"})
    for (size_t at = 0; at < 20; ++at) {
      // 19 letters between two quotes. Position 0 puts the special bytes right after the opening
      // quote and position 19 right before the closing one, so they meet every offset within an
      // eight-byte word, with longer and shorter runs around them.
      std::string text = "\"" + std::string(19, 'a') + "\"";
      text.insert(1 + at, special);
      texts.push_back(text);
    }
  for (const auto& text : texts) expect_like_nlohmann(text);
  // Nesting far deeper than any limit: the reader keeps it off the stack.
  expect_like_nlohmann(std::string(20000, '[') + std::string(20000, ']'));
  // One closing bracket short, so the deep text must also be refused, not only accepted when
  // complete.
  expect_like_nlohmann(std::string(20000, '[') + std::string(19999, ']'));
}

// Draws a value of random type. Cases 0 to 5 are scalars, 6 an array, 7 an object. Beyond depth 3
// only the scalars can be drawn, which ends the recursion: containers sit at depths 0 to 3 and
// their deepest members at 4.
json random_value(std::mt19937& rng, int depth) {
  // Gives 0 to n - 1, so n must be above zero.
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  static const std::vector<std::string> pieces = {"a", "é", "中", "😀", "\"", "\\", "/", "\n", "\t", "\x01", "\x1f", "\x7f", " ", "text"};
  auto text = [&] {
    std::string s;
    // Zero to five pieces, so empty strings and empty keys turn up too.
    for (int i = pick(6); i > 0; --i) s += pieces[static_cast<size_t>(pick(static_cast<int>(pieces.size())))];
    return s;
  };
  switch (depth > 3 ? pick(6) : pick(8)) {
    case 0: return nullptr;
    case 1: return pick(2) == 0;
    // Takes away 0, 2^31 or 2^32 from a 32-bit draw, which gives values that are all non-negative,
    // of mixed sign, or all negative.
    case 2: return static_cast<int64_t>(rng()) - static_cast<int64_t>(1u << 31) * pick(3);
    // Scaling by a power of two from -40 to 39 spreads the doubles over very small and very large
    // magnitudes.
    case 3: return std::ldexp(static_cast<double>(rng()) / 7.0, pick(80) - 40);
    case 4: return static_cast<uint64_t>(rng()) << 32 | rng();
    case 5: return text();
    case 6: {
      json a = json::array();
      for (int i = pick(5); i > 0; --i) a.push_back(random_value(rng, depth + 1));
      return a;
    }
    default: {
      json o = json::object();
      // A key drawn twice overwrites its earlier value, so the object may end up with fewer
      // members than the count drawn.
      for (int i = pick(5); i > 0; --i) o[text()] = random_value(rng, depth + 1);
      return o;
    }
  }
}

TEST(JsonReader, RandomTextsAndTheirMutationsReadAsNlohmannReadsThem) {
  // A constant seed gives the same texts on every run, so a failure can be reproduced.
  std::mt19937 rng(20261216);
  // Edits take single bytes from here, so the multi-byte characters at the end arrive in pieces
  // and produce broken UTF-8.
  static const std::string alphabet = "{}[]:,\"\\/ubfnrt0123456789.-+eE \n\xC3\xA9\xED\xA0\x80\xF0\x9F\x98\x80\x01";
  for (int round = 0; round < 4000; ++round) {
    const json value = random_value(rng, 0);
    // Every third text is indented by two spaces, which brings line breaks and space between
    // tokens into the comparison.
    std::string text = round % 3 == 0 ? value.dump(2) : value.dump();
    expect_like_nlohmann(text);
    // One to three edits. The loop stops if they empty the text, since the remainder by a size of
    // zero below would be undefined.
    for (int edits = 1 + static_cast<int>(rng() % 3); edits > 0 && !text.empty(); --edits) {
      const size_t at = rng() % text.size();
      const char c = alphabet[rng() % alphabet.size()];
      switch (rng() % 3) {
        case 0: text.erase(at, 1); break;
        case 1: text.insert(at, 1, c); break;
        default: text[at] = c;
      }
    }
    expect_like_nlohmann(text);
    // Stops at the first round that fails instead of printing thousands of follow-up reports.
    if (HasFailure()) return;
  }
}

TEST(JsonWriter, CanonicalDumpWritesWhatNlohmannWrites) {
  std::mt19937 rng(7);
  std::vector<json> values = {
      json::parse(R"({"z":1,"a":[1.5,-0.0,1e300,2.5e-300,null,true],"m":{"é":"\u0001\u001f\u007f\"\\/"}})"),
      json("\xC3"), json("ok\xFF" "after"), json("\xED\xA0\x80"), json::object({{"\xC3", 1}}),
      json(std::nan("")), json(INFINITY), json::binary({1, 2, 3}), json::array({json::binary({4}), "x"}),
      json(int64_t{-9223372036854775807 - 1}), json(uint64_t{18446744073709551615u}),
  };
  for (int i = 0; i < 3000; ++i) values.push_back(random_value(rng, 0));
  for (const std::string special : {"\"", "\\", "\x01", "\x1f", "\x7f", "\xC3\xA9", "\xC3", "\xF0\x9F\x98\x80"})
    for (size_t at = 0; at < 20; ++at) values.push_back(std::string(at, 'a') + special + std::string(19 - at, 'b'));
  for (int i = 0; i < 500; ++i) {
    std::string bytes;
    // Up to 11 arbitrary bytes, seldom valid UTF-8. They are used both as a value and as a key, so
    // the replacement of invalid bytes is compared in both places.
    for (int n = static_cast<int>(rng() % 12); n > 0; --n) bytes += static_cast<char>(rng() % 256);
    values.push_back(json::object({{"s", bytes}, {bytes, i}}));
  }
  // Long strings, as a document stored inside an operation, with every kind
  // of byte to escape; one broken at its end after the room is made.
  std::string doc;
  while (doc.size() < 20000) doc += "{\"type\":\"text\",\"text\":\"a\\b\tc\x01 \xC3\xA9 \xF0\x9F\x98\x80\"},";
  values.push_back(doc);
  values.push_back(json::object({{"fields", json::object({{"content_json", doc}})}, {"op", "save"}}));
  values.push_back(doc + "\xFF");
  for (const auto& v : values)
    ASSERT_EQ(base::canonical_dump(v), v.dump(-1, ' ', false, json::error_handler_t::replace));
}

TEST(JsonReader, ParseJsonKeepsItsLimitAndMessages) {
  // 129 levels is one past the limit and 128, tested next, is the last that passes.
  const std::string deep = std::string(129, '[') + std::string(129, ']');
  EXPECT_EQ(base::parse_json(deep).error(), "json nesting deeper than 128");
  EXPECT_TRUE(base::parse_json(std::string(128, '[') + std::string(128, ']')).ok());
  // nlohmann discards this cut-off text, so the comparison is between two calls of parse_json:
  // naming the limit 128 must give the same message as leaving it out.
  EXPECT_EQ(base::parse_json("[1,", 128).error(),
            json::parse("[1,", nullptr, false).is_discarded() ? base::parse_json("[1,").error() : "");
  const auto bad = base::parse_json("{\"a\":tru}");
  ASSERT_FALSE(bad.ok());
  EXPECT_NE(bad.error().find("parse error"), std::string::npos) << bad.error();
  EXPECT_EQ(base::parse_json(R"({"b":[1,2.5],"a":"x"})").value(), json::parse(R"({"a":"x","b":[1,2.5]})"));
}

// nlohmann's lexer takes a NUL byte for the end of the text; every reader
// here refuses a NUL as it refuses any other byte after the value, at any depth.
TEST(JsonReader, BytesAfterTheValueAreRefusedNulIncluded) {
  using namespace std::string_literals;
  // Deeper than parse_json's limit of 128, yet with bytes after the value the message expected
  // below is a parse error and not the nesting one.
  const std::string deep = std::string(129, '[') + std::string(129, ']');
  const std::vector<std::string> refused = {
      "{\"a\":1}\0{\"evil\":1}"s, "{\"a\":1} x"s, "{\"a\":1}\0"s, "\0"s, "[1]\0 "s, "\"a\0\""s,
      std::string(100, '[') + std::string(100, ']') + "\0[2]"s, deep + "\0[2]"s,
  };
  for (const std::string& text : refused) {
    // Escapes everything outside ASCII and cuts at 40 characters, so a NUL or a very deep text
    // stays readable in the failure message.
    const std::string shown = json(text).dump(-1, ' ', true, json::error_handler_t::replace).substr(0, 40);
    const auto parsed = base::parse_json(text);
    ASSERT_FALSE(parsed.ok()) << shown;
    EXPECT_NE(parsed.error().find("parse error at "), std::string::npos) << shown << ": " << parsed.error();
    EXPECT_FALSE(base::read_json_value(text).has_value()) << shown;
    json value;
    nlohmann::detail::json_sax_dom_parser<json> dom(value, /*allow_exceptions=*/false);
    EXPECT_FALSE(base::sax_parse(text, &dom)) << shown;
  }
  // The handler hears of the NUL at the byte nlohmann would name.
  struct Position : nlohmann::detail::json_sax_dom_parser<json> {
    using json_sax_dom_parser::json_sax_dom_parser;
    // The base class has no virtual functions, so this hides the inherited parse_error. It is
    // reached because sax_parse is handed a pointer to Position itself. Returning false tells the
    // parser to stop.
    bool parse_error(std::size_t at, const std::string&, const nlohmann::detail::exception&) {
      position = at;
      return false;
    }
    std::size_t position = 0;
  };
  json value;
  Position sax(value, false);
  EXPECT_FALSE(base::sax_parse("{\"a\":1}\0{\"evil\":1}"s, &sax));
  // The object {"a":1} takes 7 bytes, so the NUL after it is byte 8, counted from one.
  EXPECT_EQ(sax.position, 8u);
  EXPECT_EQ(base::parse_json("{\"a\":1}\0{\"evil\":1}"s).error(),
            "[json.exception.parse_error.101] parse error at byte 8: syntax error - unexpected NUL byte");
  // An escaped NUL is a character like any other.
  EXPECT_EQ(base::parse_json(R"({"a":"\u0000"})").value(), json({{"a", "\0"s}}));
}

}  // namespace
