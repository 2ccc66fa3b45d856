// The strict reader with its large member left in place: the same texts
// accepted and refused, with the same error texts and members, as the
// reader that reads every member.
#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "sync/strict_json.hpp"

namespace {

namespace strict_json = sync::strict_json;
using namespace std::string_literals;

// The order is part of the test: a member is reported by its index here, so "p" is field 1, the
// number passed to the in-place reader and compared in the loop below.
constexpr std::array<std::string_view, 3> kFields = {"av", "p", "aid"};

// Reads each text twice, once with the reader that copies every member and once with the one that
// may leave "p" in the text. The first result is the yardstick, so the table need not say which
// texts are valid.
TEST(SyncStrictJson, LargeMemberInPlaceReadsAsTheWholeReader) {
  // Brackets that are never closed, so this text has two possible complaints, depth and a missing
  // end; both readers must report the same one.
  const std::string deep(200, '[');
  struct Case {
    const char* what;
    std::string text;
    // Compared for accepted texts alone. Where the text is refused the loop moves on before this
    // flag is read, and no view may be returned whatever it says.
    bool in_place;  // whether the member is left in the text
  };
  // The rows with a NUL use the s suffix, because a plain literal turned into a string would end
  // at the NUL and never show the reader the bytes after it.
  const Case cases[] = {
      {"envelope", R"({"av":1,"p":"QUJD","aid":"x"})", true},
      {"white space around the member", " {\"av\":1 ,\n\"p\"\t:\r \"QUJDRA==\" , \"aid\":\"x\"} ", true},
      {"member first and last", R"({"p":"QUJD"})", true},
      {"empty payload", R"({"p":"","av":1})", true},
      {"not base64 but plain", R"({"p":"e30 !#$%&'()*,-.~","av":1})", true},
      {"unknown members before it", R"({"zz":{"p":"x","q":[1,{"p":"y"}]},"s":"a\"p\":\"b","p":"QUJD"})", true},
      {"escaped key", R"({"\u0070":"QUJD"})", false},
      {"escape inside", R"({"p":"QU\u004aD"})", false},
      {"escaped slash inside", R"({"p":"QU\/D"})", false},
      {"DEL inside", "{\"p\":\"QU\x7f\"}", false},
      {"UTF-8 inside", "{\"p\":\"QU\xc3\xa9\"}", false},
      {"bad UTF-8 inside", "{\"p\":\"QU\xc3\"}", false},
      {"control byte inside", "{\"p\":\"QU\x01\"}", false},
      {"only nested", R"({"x":{"p":"QUJD"}})", false},
      {"not a string", R"({"p":12,"av":1})", false},
      {"p twice", R"({"p":"QUJD","p":"QUJD"})", true},
      {"p twice, escaped second", R"({"p":"QUJD","\u0070":"QUJD"})", true},
      {"av twice after it", R"({"av":1,"p":"QUJD","av":2})", true},
      {"trailing bytes", R"({"p":"QUJD"} x)", true},
      {"two values", R"({"p":"QUJD"}{"p":"QUJD"})", true},
      {"trailing comma", R"({"p":"QUJDRA==",})", true},
      {"unclosed object", R"({"p":"QUJD")", true},
      {"unclosed string", R"({"av":1,"p":"QUJD)", false},
      {"missing colon before it", R"({"av" "p":"QUJD"})", true},
      {"bad token before it", R"({"av":tru,"p":"QUJD"})", true},
      {"bracket closed early", R"({"av":1]"p":"QUJD"})", false},
      {"key as value", R"({"av":"p":"QUJD"})", true},
      {"NUL after it", "{\"p\":\"QUJD\",\"aid\":\"\0\"}"s, true},
      {"NUL before it", "{\"aid\":\"\0\",\"p\":\"QUJD\"}"s, true},
      {"byte-order mark", "\xEF\xBB\xBF{\"p\":\"QUJD\"}", false},
      {"nesting past the limit after it", R"({"p":"QUJD","z":)" + deep, true},
      {"an array", R"([{"p":"QUJD"}])", false},
      {"a string", R"("p")", false},
      {"empty", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto whole = strict_json::read_object(c.text, kFields);
    std::optional<std::string_view> in_place;
    const auto fast = strict_json::read_object(c.text, kFields, 1, in_place);
    // Agreement is asserted first, since the lines below read either the error or the value of
    // both results.
    ASSERT_EQ(fast.ok(), whole.ok()) << (whole.ok() ? fast.error() : whole.error());
    if (!whole.ok()) {
      EXPECT_EQ(fast.error(), whole.error());
      // A refused text must not leave a view behind, or a caller could use a payload from a
      // message that failed to parse.
      EXPECT_FALSE(in_place.has_value());
      continue;
    }
    EXPECT_EQ(in_place.has_value(), c.in_place);
    ASSERT_EQ(fast->size(), whole->size());
    for (std::size_t i = 0; i < whole->size(); ++i) {
      const auto& want = (*whole)[i];
      const auto& got = (*fast)[i];
      EXPECT_EQ(got.field, want.field);
      if (got.field == 1 && in_place) {
        EXPECT_EQ(got.value, "");
        // Raw text and decoded value can be equal because the rows with an escape inside the
        // member expect no view.
        EXPECT_EQ(*in_place, want.value.get<std::string>());
      } else {
        EXPECT_EQ(got.value, want.value);
      }
    }
  }
}

}  // namespace
