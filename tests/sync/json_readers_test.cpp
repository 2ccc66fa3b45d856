// Every place that reads JSON text against one table: each takes a text
// exactly when nlohmann's strict parser does, less what its own options
// refuse (a repeated key, nesting past the limit). The value of each case
// is set into the frame its reader expects.
#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "base/json_reader.hpp"
#include "bin/json_scan.hpp"
#include "engine/snapshot/record.hpp"
#include "sync/strict_json.hpp"
#include "sync/wire/ops_page.hpp"
#include "sync/wire/pull.hpp"

namespace {

using namespace std::string_literals;

enum class Repeat { None, Inside };  // a key given twice in one object of the value

struct Case {
  std::string name;
  std::string value;  // set as the member "x" of each reader's frame
  bool valid;         // as nlohmann reads it
  Repeat repeat = Repeat::None;
  int depth = 0;            // containers nested in the value
  std::string after = "";   // bytes after the whole frame
};

std::vector<Case> cases() {
  std::vector<Case> out = {
      {"integer", "1", true},
      {"string", R"("s")", true},
      {"nested", R"({"a":[1,2,{"b":null}],"c":"d"})", true, Repeat::None, 3},
      {"empty containers", R"([{},[]])", true, Repeat::None, 2},
      {"members out of byte order", R"({"b":1,"a":{"d":2,"c":3}})", true, Repeat::None, 2},
      {"literals", "[true,false,null]", true, Repeat::None, 1},
      {"white space", " \t\r\n[ 1 , 2 ]\n", true, Repeat::None, 1},
      {"trailing comma", "[1,]", false, Repeat::None, 1},
      {"member without value", R"({"a"})", false, Repeat::None, 1},
      {"comma after last member", R"({"a":1,})", false, Repeat::None, 1},
      {"missing comma", "[1 2]", false, Repeat::None, 1},
      {"cut literal", "tru", false},
      {"leading zero", "01", false},
      {"bare point", "1.", false},
      {"unknown escape", R"("\x")", false},
      {"short unicode escape", R"("\u12")", false},
      {"unterminated string", R"("abc)", false},
      {"raw newline in a string", "\"a\nb\"", false},
      {"cut UTF-8", "\"\xC3\"", false},
      {"encoded surrogate", "\"\xED\xA0\x80\"", false},
      {"overlong UTF-8", "\"\xC0\x80\"", false},
      {"raw UTF-8", "\"caf\xC3\xA9 \xF0\x9F\x98\x80\"", true},
      {"NUL in a string", "\"a\0b\""s, false},
      {"NUL after the value", "1", false, Repeat::None, 0, "\0"s},
      {"NUL and a second value after", "1", false, Repeat::None, 0, "\0{\"evil\":1}"s},
      {"text after the value", "1", false, Repeat::None, 0, " x"},
      {"white space after the value", "1", true, Repeat::None, 0, " \n"},
      {"repeated key", R"({"a":1,"a":2})", true, Repeat::Inside, 1},
      {"repeated key deeper", R"([{"b":{"a":1,"a":2}}])", true, Repeat::Inside, 3},
      {"repeated key once decoded", R"({"a":1,"\u0061":2})", true, Repeat::Inside, 1},
      {"same key in two objects", R"([{"a":1},{"a":2}])", true, Repeat::None, 2},
      {"u64 max", "18446744073709551615", true},
      {"past u64", "18446744073709551616", true},
      {"past i64 below", "-9223372036854775809", true},
      {"thirty digits", "123456789012345678901234567890", true},
      {"largest exponent", "1e308", true},
      {"exponent past double", "1e309", false},
      {"far past double", "-1e400", false},
      {"underflow", "1e-400", true},
      {"four hundred digits", std::string(400, '9'), false},
      {"fraction of three hundred digits", "0." + std::string(300, '9'), true},
      {"lone high surrogate", R"("\ud800")", false},
      {"lone low surrogate", R"("\udc00")", false},
      {"high surrogate then a letter", R"("\ud83d\u0041")", false},
      {"surrogate pair", R"("\ud83d\ude00")", true},
      {"escaped NUL", R"("\u0000")", true},
  };
  // The frame adds one level: 127 nested arrays fit the limit of 128, 128 do not.
  for (int d : {127, 128, 20000})
    out.push_back({"nesting " + std::to_string(d), std::string(d, '[') + std::string(d, ']'), true, Repeat::None, d});
  out.push_back({"unclosed nesting", std::string(50, '['), false, Repeat::None, 50});
  return out;
}

std::string shown(const Case& c) { return c.name; }

bool fits(const Case& c, int frame) { return c.depth + frame <= base::kMaxJsonDepth; }

// Accepted when valid, within the limit when `limited`, and without a
// repeated key when `unique`.
bool expected(const Case& c, int frame, bool limited, bool unique) {
  return c.valid && (!limited || fits(c, frame)) && (!unique || c.repeat == Repeat::None);
}

TEST(JsonReaders, EveryReaderAgreesOnOneTable) {
  constexpr std::array<std::string_view, 2> kFields = {"p", "x"};
  for (const Case& c : cases()) {
    SCOPED_TRACE(shown(c));
    const std::string bare = c.value + c.after;
    const std::string member = "{\"x\":" + c.value + "}" + c.after;
    const bool nlohmann_reads = !base::json::parse(bare, nullptr, false).is_discarded() &&
                                bare.find('\0') == std::string::npos;
    ASSERT_EQ(nlohmann_reads, c.valid) << "the table's label";

    EXPECT_EQ(base::read_json_value(bare).has_value(), expected(c, 0, false, false));
    // The writer of exported documents reads in declaration order; a repeated
    // key must end where nlohmann's own ordered parse leaves it.
    const auto ordered = base::read_json_value<base::ordered_json>(bare);
    EXPECT_EQ(ordered.has_value(), expected(c, 0, false, false));
    if (ordered) {
      EXPECT_EQ(ordered->dump(), base::ordered_json::parse(bare, nullptr, false).dump());
    }
    EXPECT_EQ(base::parse_json(bare).ok(), expected(c, 0, true, false));
    EXPECT_EQ(base::parse_json(member).ok(), expected(c, 1, true, false));

    // Sync's strict records: a repeated key counts only for the fields read.
    EXPECT_EQ(sync::strict_json::read_document(member).ok(), expected(c, 1, true, true));
    EXPECT_EQ(sync::strict_json::read_object(member, kFields).ok(), expected(c, 1, true, false));
    const std::string envelope = "{\"p\":\"QUJD\",\"x\":" + c.value + "}" + c.after;
    std::optional<std::string_view> in_place;
    const auto cut = sync::strict_json::read_object(envelope, kFields, 0, in_place);
    EXPECT_EQ(cut.ok(), expected(c, 1, true, false));
    EXPECT_EQ(cut.ok(), sync::strict_json::read_object(envelope, kFields).ok());

    const std::string record =
        "{\"v\":1,\"user_seq\":0,\"taken_at_ms\":0,\"tables\":{},\"x\":" + c.value + "}" + c.after;
    const auto zipped = sync::snapshot::gzip(record);
    ASSERT_TRUE(zipped.ok());
    const auto snapshot = sync::snapshot::decode(zipped.value());
    EXPECT_EQ(snapshot.ok(), expected(c, 1, true, true)) << (snapshot.ok() ? "" : snapshot.error());

    const std::string page = "{\"ops\":[],\"has_more\":false,\"x\":" + c.value + "}" + c.after;
    EXPECT_EQ(sync::wire::pull::parse_get_ops_response(page).ok(), expected(c, 1, true, true));
    if (const auto streamed = sync::wire::ops_page::read_streaming(page)) {
      const auto tree = sync::wire::ops_page::read_tree(page);
      ASSERT_TRUE(tree.ok());
      EXPECT_EQ(*streamed, tree.value());
    }

    EXPECT_EQ(json_scan::valid(bare), expected(c, 0, true, false));
    bool heard = false;
    const bool scanned = json_scan::members(member, [&](std::string_view key, json_scan::Span) { heard = key == "x"; });
    EXPECT_EQ(scanned, expected(c, 1, true, false));
    if (scanned) {
      EXPECT_TRUE(heard);
    }
  }
}

// What the frames leave out: the top level itself.
TEST(JsonReaders, TopLevelAndByteOrderMark) {
  const std::string bom = "\xEF\xBB\xBF{}";
  EXPECT_TRUE(base::parse_json(bom).ok());  // as nlohmann reads it
  EXPECT_TRUE(sync::snapshot::decode(sync::snapshot::gzip(
                                         "\xEF\xBB\xBF{\"v\":1,\"user_seq\":0,\"taken_at_ms\":0,\"tables\":{}}")
                                         .value())
                  .ok());
  // Sync's records and the scan take none.
  EXPECT_EQ(sync::strict_json::read_document(bom).error(), "invalid JSON at byte 0");
  EXPECT_FALSE(json_scan::valid(bom));
  EXPECT_EQ(sync::strict_json::read_document("[]").error(), "invalid type: expected a JSON object");
  EXPECT_TRUE(json_scan::valid("[]"));
  EXPECT_FALSE(json_scan::members("[]", [](std::string_view, json_scan::Span) {}));
}

}  // namespace
