// The streaming reader of a get_ops page against the tree reader: every
// text the streaming reader answers, the tree reader answers the same; every
// refusal is left to the tree reader and keeps its words.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sync/wire/ops_page.hpp"
#include "sync/wire/pull.hpp"

namespace wire = sync::wire;
namespace ops_page = sync::wire::ops_page;

namespace {

// Holds two readers of the same JSON page against each other: read_streaming, which may decline by
// returning nothing, and read_tree, which returns a page or an error. Texts start from record(),
// are altered by with_member() and wrapped by page(), while op() is the value an unaltered record
// must give, so record() and op() have to change together. The tests cover pages both readers
// answer, valid pages the streaming reader declines, refused pages with their error words, and
// one-byte edits of a page. Declined texts go through parse_get_ops_response, which must still
// give the tree reader's result.
const std::string kOpUuid = "0b9e2a4c-1f6d-4c3a-9e8b-7d6c5b4a3f21";

// One record with every required member, in the relay's order.
std::string record(const std::string& extra = "", int64_t seq = 1) {
  // The extra text goes in raw before the closing brace, so it must bring its own leading comma. A
  // lone "," therefore makes a record with a trailing comma.
  return "{\"user_seq\":" + std::to_string(seq) +
         R"(,"blob_hash":"ab12","blob_size":64,"doc_id_ct":"ZG9j","op_kind":"page_blob","stream_id":3,"device_id":")" +
         kOpUuid + R"(","created_at":1700000000000,"epoch":2)" + extra + "}";
}

// record() with the raw value text of `key` replaced; an empty `raw` drops
// the member.
std::string with_member(const std::string& key, const std::string& raw) {
  // Works on the compact form of record(): the key must be present and its colon directly followed
  // by the value. The 3 added to the key's length covers two quotes and the colon.
  std::string r = record();
  const auto at = r.find("\"" + key + "\":");
  const auto value = at + key.size() + 3;
  // Ends the value at the next comma or brace, which holds because no value in record() contains
  // either.
  const auto end = r.find_first_of(",}", value);
  if (!raw.empty()) return r.replace(value, end - value, raw);
  // A member that has a successor goes together with the comma after it. The last one, epoch, has
  // none, so the line below takes the comma before it instead.
  if (r[end] == ',') return r.erase(at, end + 1 - at);
  return r.erase(at - 1, end - at + 1);
}

std::string page(const std::string& rec) { return "{\"ops\":[" + rec + "]}"; }

wire::pull::RemoteOp op(int64_t seq = 1) {
  // The values are positional: the 3 is stream_id and the final 2 is epoch, as in record().
  return {seq, "ab12", 64, "ZG9j", "page_blob", 3, kOpUuid, 1700000000000, 2};
}

// Checks the one property that matters everywhere: the streaming reader
// never answers what the tree reader would not answer the same way.
void expect_agree(const std::string& text) {
  const auto streamed = ops_page::read_streaming(text);
  // Declining is allowed, so a streaming reader that declined everything would pass here. Callers
  // need a separate check that something is streamed.
  if (!streamed) return;
  const auto tree = ops_page::read_tree(text);
  // Stops before tree.value() is read from a failed result.
  ASSERT_TRUE(tree.ok()) << "streamed a page the tree refuses (" << tree.error().display() << "): " << text;
  EXPECT_EQ(*streamed, tree.value()) << text;
}

TEST(OpsPage, StreamsWellFormedPages) {
  using wire::pull::GetOpsResponse;
  // Builds the expected page for a single changed record, with has_more false.
  auto with = [](auto edit) {
    wire::pull::RemoteOp o = op();
    edit(o);
    return GetOpsResponse{{o}, false};
  };
  struct Case {
    std::string name, text;
    GetOpsResponse want;
  };
  // A missing ops or has_more reads as empty or false, and a missing stream_id or epoch as 0. In
  // the unicode case the explicit length of 13 bytes (2 + 4 + 1 + 2 + 4) keeps the embedded NUL,
  // which would otherwise end the string. In the escaped-key case the 10 characters replaced after
  // the brace are "user_seq" with its quotes.
  const std::vector<Case> cases = {
      {"empty object", "{}", {}},
      {"empty page", R"({"ops":[],"has_more":false})", {}},
      {"two records", "{\"ops\":[" + record() + "," + record("", 2) + "],\"has_more\":true}", {{op(), op(2)}, true}},
      {"has_more first", "{\"has_more\":true,\"ops\":[" + record() + "]}", {{op()}, true}},
      {"white space everywhere",
       " \t\r\n{ \"ops\" : [ { \"user_seq\" : 1 , \"blob_hash\" : \"ab12\" , \"blob_size\" : 64 , \"doc_id_ct\" : "
       "\"ZG9j\" , \"op_kind\" : \"page_blob\" , \"stream_id\" : 3 , \"device_id\" : \"" +
           kOpUuid + "\" , \"created_at\" : 1700000000000 , \"epoch\" : 2 } ] }\n ",
       {{op()}, false}},
      {"defaults",
       R"({"ops":[{"user_seq":1,"blob_hash":"ab12","blob_size":64,"doc_id_ct":"ZG9j","op_kind":"page_blob","device_id":")" +
           kOpUuid + R"(","created_at":1700000000000}]})",
       with([](auto& o) { o.stream_id = 0, o.epoch = 0; })},
      {"escapes", page(with_member("op_kind", R"("a\"\\\/\b\f\n\r\tz")")),
       with([](auto& o) { o.op_kind = "a\"\\/\b\f\n\r\tz"; })},
      {"unicode escapes and raw UTF-8",
       page(with_member("op_kind", "\"\\u00e9\\uD83D\\uDE00\\u0000\xC3\xA9\xF0\x9F\x98\x80\"")),
       with([](auto& o) { o.op_kind = std::string("\xC3\xA9\xF0\x9F\x98\x80\0\xC3\xA9\xF0\x9F\x98\x80", 13); })},
      {"escaped key", page(record().replace(1, 10, "\"user\\u005fseq\"")), {{op()}, false}},
      {"upper-case UUID", page(with_member("device_id", "\"0B9E2A4C-1F6D-4C3A-9E8B-7D6C5B4A3F21\"")),
       with([](auto& o) { o.device_id = "0B9E2A4C-1F6D-4C3A-9E8B-7D6C5B4A3F21"; })},
      {"integer edges",
       "{\"ops\":[" + with_member("epoch", "-999999999999999999") + "," + with_member("stream_id", "-2147483648") + "]}",
       {{with([](auto& o) { o.epoch = -999999999999999999; }).ops[0], with([](auto& o) { o.stream_id = INT32_MIN; }).ops[0]},
        false}},
      {"minus zero", page(with_member("epoch", "-0")),
       with([](auto& o) { o.epoch = 0; })},
      {"extra members of every kind",
       "{\"x\":{\"a\":[1,{\"b\":null}],\"c\":\"d\"},\"ops\":[" +
           record(R"(,"s":"\u00e9","n":-7,"t":true,"f":false,"z":null,"o":{},"a":[[],{}])") + "],\"y\":[]}",
       {{op()}, false}},
      {"same extra key in different objects", R"({"x":{"k":1},"ops":[],"y":{"k":2}})", {}},
  };
  for (const Case& c : cases) {
    const auto streamed = ops_page::read_streaming(c.text);
    ASSERT_TRUE(streamed.has_value()) << c.name;
    // Both readers are compared with the written-out value and not just with each other, so a
    // mistake they share would still show.
    EXPECT_EQ(*streamed, c.want) << c.name;
    const auto tree = ops_page::read_tree(c.text);
    ASSERT_TRUE(tree.ok()) << c.name << ": " << tree.error().display();
    EXPECT_EQ(tree.value(), c.want) << c.name;
  }
}

// Valid texts the streaming reader does not read itself: the page still
// comes back, through the tree reader.
TEST(OpsPage, LeavesUnusualNumbersAndDepthToTheTree) {
  // Wraps a 0 in 40 arrays: valid JSON, but nested deeper than the streaming reader follows.
  std::string deep = "0";
  for (int i = 0; i < 40; ++i) deep = "[" + deep + "]";
  // The 18-digit epoch in the previous test is streamed, while the 19-digit limits of int64 here
  // are declined. The float sits in an extra member, so it does not make the record invalid.
  const std::vector<std::string> texts = {
      page(with_member("user_seq", "9223372036854775807")),
      page(with_member("epoch", "-9223372036854775808")),
      page(record(",\"x\":1.5e3")),
      page(record(",\"x\":" + deep)),
  };
  for (const std::string& t : texts) {
    EXPECT_FALSE(ops_page::read_streaming(t).has_value()) << t;
    auto r = wire::pull::parse_get_ops_response(t);
    ASSERT_TRUE(r.ok()) << t << ": " << r.error().display();
    EXPECT_EQ(r.value().ops.size(), 1u);
  }
  // A double cannot hold 2^63 - 1 exactly, so equality shows that the number was not rounded on
  // the way.
  EXPECT_EQ(wire::pull::parse_get_ops_response(texts[0]).value().ops[0].user_seq, INT64_MAX);
  EXPECT_EQ(wire::pull::parse_get_ops_response(texts[1]).value().ops[0].epoch, INT64_MIN);
}

TEST(OpsPage, RefusalsKeepTheTreeReadersWords) {
  const std::string one = page(record());
  // The raw text replaces the whole value, so each case supplies its own quotes.
  const auto in_hash = [](const std::string& raw) { return page(with_member("blob_hash", raw)); };
  struct Case {
    // The wanted words are searched for inside the displayed error, so "invalid JSON" matches at
    // whatever byte the fault lies.
    std::string name, text, want;
  };
  // A null stream_id is refused although a missing one defaults to 0, and 64.0 is refused although
  // its value is whole. The stream_id 2147483648 is one above the 32-bit maximum. Byte positions
  // count from 0, so in "{} x" the fault is at 3, the x itself. The truncated page is cut inside
  // the key doc_id_ct.
  const std::vector<Case> cases = {
      {"repeated top-level key", R"({"ops":[],"ops":[]})", "duplicate field `ops`"},
      {"repeated has_more", R"({"has_more":true,"has_more":true})", "duplicate field `has_more`"},
      {"repeated extra key", R"({"x":1,"x":2})", "duplicate field `x`"},
      {"repeated record key", page(record(",\"blob_hash\":\"ab12\"")), "duplicate field `blob_hash`"},
      {"repeated record extra", page(record(",\"q\":1,\"q\":1")), "duplicate field `q`"},
      {"repeated key through an escape", page(record(",\"epoch\\u0000\":1,\"epoch\\u0000\":1")), "duplicate field"},
      {"repeated key deep in an extra", page(record(R"(,"x":[{"a":1,"a":2}])")), "duplicate field `a`"},
      {"missing user_seq", page(with_member("user_seq", "")), "missing field `user_seq`"},
      {"missing device_id", page(with_member("device_id", "")), "missing field `device_id`"},
      {"missing created_at", page(with_member("created_at", "")), "missing field `created_at`"},
      {"string for an integer", page(with_member("blob_size", "\"64\"")),
       "invalid type for `blob_size`: expected an integer"},
      {"fraction for an integer", page(with_member("blob_size", "64.0")),
       "invalid type for `blob_size`: expected an integer"},
      {"null stream_id", page(with_member("stream_id", "null")),
       "invalid type for `stream_id`: expected an integer"},
      {"stream_id above 32 bits", page(with_member("stream_id", "2147483648")),
       "invalid value for `stream_id`: integer out of range"},
      {"user_seq above 64 bits", page(with_member("user_seq", "9223372036854775808")),
       "invalid value for `user_seq`: integer out of range"},
      {"number for a string", page(with_member("doc_id_ct", "7")),
       "invalid type for `doc_id_ct`: expected a string"},
      {"not a UUID", page(with_member("device_id", "\"../../x\"")),
       "invalid value for `device_id`: expected a UUID"},
      {"record not an object", R"({"ops":[1]})", "invalid type for `ops`: expected an object"},
      {"ops not an array", R"({"ops":{}})", "invalid type for `ops`: expected an array"},
      {"has_more as text", R"({"has_more":"true"})", "invalid type for `has_more`: expected a boolean"},
      {"top level an array", "[]", "invalid type: expected a JSON object"},
      {"trailing text", "{} x", "invalid JSON at byte 3"},
      {"byte-order mark", "\xEF\xBB\xBF{}", "invalid JSON at byte 0"},
      {"truncated", one.substr(0, 60), "invalid JSON"},
      {"trailing comma in a record", page(record(",")), "invalid JSON"},
      {"control byte in a string", in_hash("\"a\tb\""), "invalid JSON"},
      {"invalid UTF-8", in_hash("\"a\xC0\xAF\""), "invalid JSON"},
      {"encoded surrogate", in_hash("\"\xED\xA0\x80\""), "invalid JSON"},
      {"lone low surrogate", in_hash("\"\\uDC00\""), "invalid JSON"},
      {"high surrogate alone", in_hash("\"\\uD800x\""), "invalid JSON"},
      {"unknown escape", in_hash("\"\\x41\""), "invalid JSON"},
      {"leading zero", page(with_member("blob_size", "064")), "invalid JSON"},
      {"bare minus", page(record(",\"x\":-")), "invalid JSON"},
      {"float overflow in an extra", page(record(",\"x\":1e999")), "invalid JSON"},
      {"misspelt literal", page(record(",\"x\":nul")), "invalid JSON"},
      {"empty text", "", "invalid JSON"},
  };
  for (const Case& c : cases) {
    // The streaming reader reports no error of its own; it declines, and the words come from the
    // tree reader.
    EXPECT_FALSE(ops_page::read_streaming(c.text).has_value()) << c.name;
    auto r = wire::pull::parse_get_ops_response(c.text);
    ASSERT_FALSE(r.ok()) << c.name;
    // Broken syntax and well-formed JSON of the wrong shape share this kind, so only the text
    // tells them apart.
    EXPECT_EQ(r.error().kind, wire::WireError::Kind::Malformed) << c.name;
    EXPECT_NE(r.error().display().find(c.want), std::string::npos) << c.name << ": " << r.error().display();
  }
}

// Every one-byte edit of a small page: deleted, replaced or preceded by a
// byte that matters to the grammar. Whatever the streaming reader answers,
// the tree reader answers the same.
TEST(OpsPage, OneByteEditsNeverSplitTheReaders) {
  // The nested extra, the escape and the literals give the edits more kinds of syntax to break
  // than a plain record has.
  const std::string base = "{\"ops\":[" + record(R"(,"x":[1,{"k":"\u00e9"}],"t":true)") + "],\"has_more\":false}";
  std::string bytes = "\"\\{}[],: 0-19.eEtfnx\x01\x7f\x80\xC3\xED\xF4";
  // Added separately because building the string from a literal stops at the first NUL.
  bytes.push_back('\0');
  // Runs one past the last byte so that insertion at the very end is tried too. Deleting and
  // replacing need an existing byte, hence the two guards.
  for (std::size_t i = 0; i <= base.size(); ++i) {
    if (i < base.size()) expect_agree(base.substr(0, i) + base.substr(i + 1));
    for (char b : bytes) {
      if (i < base.size()) expect_agree(base.substr(0, i) + b + base.substr(i + 1));
      expect_agree(base.substr(0, i) + b + base.substr(i));
    }
  }
  // Keeps the loop from passing emptily: the unedited page must really be streamed, not declined.
  EXPECT_TRUE(ops_page::read_streaming(base).has_value());
}

}  // namespace
