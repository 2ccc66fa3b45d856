// The page document helpers: reading, text and media walks, id stripping
// and the emptiness test.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "journal/document.hpp"
#include "journal/document_scan.hpp"

namespace {

using base::json;
using commands::is_page_empty;

// Each level adds one object and one array around the leaf; one level gives
// {"type":"doc","content":[{"type":"list","content":[leaf]}]}. All closers are the same text, so
// appending them in any order is fine.
std::string nested_lists(int levels, const std::string& leaf) {
  std::string open, close;
  for (int i = 0; i < levels; ++i) {
    open += R"({"type":"list","content":[)";
    close += "]}";
  }
  return R"({"type":"doc","content":[)" + open + leaf + close + "]}";
}

TEST(PagesDocument, EmptinessTest) {
  const std::string text_leaf = R"({"type":"text","text":"deep words"})";
  // Besides text and media, a page counts as written if it holds a chart, table, rule or
  // reference. Paragraph titles and day markers do not count. Type names must match exactly, so
  // "LocalImage" and "attachment " are nothing, and neither attrs nor a content given as a string
  // is searched for nodes.
  struct Case {
    std::optional<std::string> doc;
    bool empty;
  } cases[] = {
      {std::nullopt, true},
      {"", true},
      {" \n\t\u3000", true},
      {"not json {", true},
      {"null", true},
      {"[]", true},
      {"42", true},
      {R"("bare text")", true},
      {R"({"type":"doc"})", true},
      {R"({"type":"doc","content":[]})", true},
      {R"({"type":"doc","content":[{"type":"paragraph","content":[{"type":"text","text":""}]}]})", true},
      {R"({"type":"doc","content":[{"type":"paragraph","content":[{"type":"text","text":" \u00a0 "}]}]})", true},
      {R"({"type":"doc","content":[{"type":"paragraph","attrs":{"blockTitle":"Title"},"content":[]}]})", true},
      {R"({"type":"doc","content":[{"type":"dayMarker","attrs":{"date":"2026-01-02"}}]})", true},
      {R"({"type":"doc","content":[{"type":"paragraph","attrs":{"x":{"type":"attachment"}}}]})", true},
      {R"({"type":"doc","content":[{"type":"LocalImage"},{"type":"attachment "}]})", true},
      {R"({"type":"doc","content":"{\"type\":\"localImage\"}"})", true},
      {R"({"type":"doc","content":[{"type":"paragraph","content":[{"type":"text","text":"hi"}]}]})", false},
      {R"([{"type":"text","text":"x"}])", false},
      {R"({"type":"doc","content":[{"type":"localImage","attrs":{"src":"a.png"}}]})", false},
      {R"({"type":"doc","content":[{"type":"list","content":[{"type":"listItem","content":[{"type":"localImage"}]}]}]})",
       false},
      {R"({"type":"doc","content":[{"type":"paragraph","content":[{"type":"attachment"}]}]})", false},
      // Content without any text of its own still counts.
      {R"({"type":"doc","content":[{"type":"chart","attrs":{"kind":"mermaid","source":""}}]})", false},
      {R"({"type":"doc","content":[{"type":"blockquote","content":[{"type":"chart"}]}]})", false},
      {R"({"type":"doc","content":[{"type":"table","attrs":{"blockTitle":"Title"},"content":[]}]})", false},
      {R"({"type":"doc","content":[{"type":"horizontalRule"}]})", false},
      {R"({"type":"doc","content":[{"type":"paragraph","content":[{"type":"pageRef","attrs":{"pageId":"p"}}]}]})", false},
      {R"({"type":"doc","content":[{"type":"paragraph","content":[{"type":"pinRef","attrs":{"pinId":"x"}}]}]})", false},
      // Nested past the reading limit: kept, never taken for empty.
      {nested_lists(200, text_leaf), false},
      {nested_lists(200, "{}"), false},
      {nested_lists(200, "{}").substr(10), true},  // cut: not JSON at all
      {nested_lists(60, text_leaf), false},
  };
  for (const auto& c : cases) {
    // Only the first 120 characters are printed on failure, as the deeply nested documents run to
    // thousands.
    EXPECT_EQ(is_page_empty(c.doc), c.empty) << (c.doc ? c.doc->substr(0, 120) : "none");
    // The save's one-pass reading answers the same wherever it answers.
    if (!c.doc) continue;
    // No value means the one-pass scan did not decide, which is allowed. A value that differs from
    // is_page_empty is not, because a page would then be judged differently depending on the path
    // taken.
    const std::optional<bool> scanned = commands::scan_document(*c.doc).empty;
    if (scanned) {
      EXPECT_EQ(*scanned, c.empty) << c.doc->substr(0, 120);
    }
  }
}

// By that count 62 lists make 127 levels and still parse, and 63 make 129 and do not; the sum is
// always odd, so 128 itself cannot be built here.
TEST(PagesDocument, ParseDocumentMarksTooDeep) {
  // doc, its content, two per list, the leaf: 2n + 3 levels; 128 is the most.
  EXPECT_TRUE(commands::parse_document(nested_lists(62, "{}")).value);
  auto deep = commands::parse_document(nested_lists(63, "{}"));
  EXPECT_FALSE(deep.value);
  EXPECT_TRUE(deep.too_deep);
  // Broken text fails too, but without the too_deep mark. The mark lets a caller keep a document
  // that is merely too deep and treat this one as unreadable.
  auto bad = commands::parse_document("{\"a\":");
  EXPECT_FALSE(bad.value);
  EXPECT_FALSE(bad.too_deep);
}

TEST(PagesDocument, TextAndMediaWalks) {
  // Text is taken from any node reached, the root included, if it is a string. The number 7 is
  // passed over, and so are the heading's two texts: one sits in attrs, the other under a content
  // that is an object and not an array.
  json doc = json::parse(R"({"type":"doc","text":"root","content":[
      {"type":"paragraph","content":[{"type":"text","text":"a"},{"type":"text","text":""},
                                     {"type":"text","text":7}]},
      {"type":"heading","attrs":{"text":"never"},"content":{"type":"text","text":"not an array"}},
      {"type":"blockquote","content":[{"type":"paragraph","content":[{"type":"text","text":"b"}]}]}]})");
  std::vector<std::string> texts;
  commands::extract_text_recursive(doc, texts);
  // Document order is kept, and the empty string stays in the list; leaving it out is up to the
  // caller.
  EXPECT_EQ(texts, (std::vector<std::string>{"root", "a", "", "b"}));
  EXPECT_FALSE(commands::contains_media_node(doc));

  for (const char* scalar : {"null", "3", R"("localImage")", "true"}) {
    json v = json::parse(scalar);
    // The walk appends to the vector it is given, so it must be emptied before each round.
    texts.clear();
    commands::extract_text_recursive(v, texts);
    EXPECT_TRUE(texts.empty()) << scalar;
    EXPECT_FALSE(commands::contains_media_node(v)) << scalar;
  }
  // A bare array works as the root, and an item that is no object is stepped over without ending
  // the search.
  EXPECT_TRUE(commands::contains_media_node(json::parse(R"([1, {"type":"attachment"}])")));
}

TEST(PagesDocument, StrippingPinAndBlockIds) {
  // The last node has no type and still loses its pinId: pinRef is the exception that keeps one.
  // The table's title and the page reference's target show that other attributes are left alone.
  json doc = json::parse(R"({"type":"doc","content":[
      {"type":"paragraph","attrs":{"pinId":"p1"},"content":[
        {"type":"pinRef","attrs":{"pinId":"p2","blockId":"b0"}},
        {"type":"pageRef","attrs":{"targetId":"x","blockId":"b1"}}]},
      {"type":"table","attrs":{"pinId":"p3","blockId":"b2","blockTitle":"T"}},
      {"attrs":{"pinId":"p4"}}]})");
  commands::strip_pin_ids_in_place(doc);
  commands::strip_block_ids_in_place(doc);
  EXPECT_EQ(base::canonical_dump(doc),
            R"({"content":[{"attrs":{},"content":[{"attrs":{"pinId":"p2"},"type":"pinRef"},)"
            R"({"attrs":{"targetId":"x"},"type":"pageRef"}],"type":"paragraph"},)"
            R"({"attrs":{"blockTitle":"T"},"type":"table"},{"attrs":{}}],"type":"doc"})");

  // With an array as the root nothing is stripped, unlike the text and media walks, which do enter
  // one. The ids in it stay as they were.
  json root_array = json::parse(R"([{"type":"paragraph","attrs":{"pinId":"p","blockId":"b"}}])");
  const json before = root_array;
  commands::strip_pin_ids_in_place(root_array);
  commands::strip_block_ids_in_place(root_array);
  EXPECT_EQ(root_array, before);
}

}  // namespace
