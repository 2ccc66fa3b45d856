// The one-pass reading of a saved document must answer exactly what the tree
// walks answer: the full-text content, the hosted pins with their nodes, the
// reference targets and whether the page is empty.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "journal/document.hpp"
#include "journal/document_scan.hpp"

namespace {

using commands::DocumentFacts;

std::string describe(const DocumentFacts& f) {
  std::string out = std::string("parsed=") + (f.parsed ? "1" : "0") + " text=[" + f.search_text + "] pins={";
  for (const auto& [id, nodes] : f.pins) {
    out += id + ":";
    for (const auto& n : nodes) out += n.dump() + ";";
  }
  out += "} page_refs={";
  for (const auto& t : f.page_refs) out += t + ",";
  out += "} pin_refs={";
  for (const auto& t : f.pin_refs) out += t + ",";
  return out + "}";
}

void expect_same(const std::string& text) {
  const DocumentFacts tree = commands::document_facts_from_tree(text);
  const DocumentFacts scan = commands::scan_document(text);
  EXPECT_EQ(describe(scan), describe(tree)) << text;
  if (scan.empty) {
    EXPECT_EQ(*scan.empty, commands::is_page_empty(text)) << text;
  }
}

TEST(DocumentScan, AnswersWhatTheTreeWalksAnswerOnEdgeDocuments) {
  const std::vector<std::string> cases = {
      // the editor's shape
      R"({"type":"doc","content":[{"type":"paragraph","attrs":{"pinId":"p1","blockTitle":"  Title "},)"
      R"("content":[{"type":"text","text":"hello"},{"type":"pageRef","attrs":{"targetId":"t1"}}]}]})",
      // members in another order: type and attrs after content
      R"({"content":[{"content":[{"text":"a","type":"text"}],"attrs":{"blockTitle":"B","pinId":"p2"},"type":"x"}]})",
      // a hosting node inside a hosting node belongs to the outer pin
      R"({"type":"doc","content":[{"attrs":{"pinId":"outer"},"content":[{"attrs":{"pinId":"inner"},"type":"p"}]}]})",
      // an inner hosting node first, then its outer sibling's
      R"({"content":[{"content":[{"attrs":{"pinId":"a"}}]},{"attrs":{"pinId":"a"},"content":[{"text":"x"}]}]})",
      // pin mentions are references, not hosting; empty ids
      R"({"content":[{"type":"pinRef","attrs":{"pinId":"m1"}},{"type":"pinRef","attrs":{"pinId":""}},)"
      R"({"type":"pageRef","attrs":{"targetId":""}},{"attrs":{"pinId":""},"type":"p"}]})",
      // references below a hosting node still count
      R"({"content":[{"attrs":{"pinId":"h"},"content":[{"type":"pageRef","attrs":{"targetId":"deep"}}]}]})",
      // attrs and content of other types; text that is not a string
      R"({"content":[{"attrs":"x","text":5},{"attrs":{"pinId":7,"blockTitle":false},"content":{"text":"no"}}]})",
      // arrays inside content: the search walk enters them, the node walk does not
      R"({"content":[[{"text":"in array","attrs":{"pinId":"skipped"}}],{"text":"after"}]})",
      // a root array and root scalars
      R"([{"text":"one"},[{"text":"two","type":"pageRef","attrs":{"targetId":"no"}}],"three"])",
      R"("just text")", "42", "null", "[]", "{}",
      // the root itself hosting a pin, and as a reference
      R"({"attrs":{"pinId":"root","targetId":"r"},"type":"pageRef","text":"root text"})",
      // titles, file names and alt texts trimmed with Unicode white space
      "{\"content\":[{\"attrs\":{\"filename\":\"\\u00a0f.png\\u2003\",\"alt\":\" \",\"blockTitle\":\"\\t\"}}]}",
      // members of walked nodes nested where the walks do not go
      R"({"marks":[{"text":"mark","attrs":{"pinId":"m"}}],"text":{"text":"x"},"attrs":{"x":{"pinId":"y"}}})",
      // escapes and non-ASCII text inside a hosted node, kept as written
      R"({"content":[{"attrs":{"pinId":"\u00e9\n"},"content":[{"text":"\ud83d\ude00 \"q\" 1e5"}],"n":1.50}]})",
      // repeated members: walked ones (the tree keeps the last), ignored ones
      R"({"content":[{"text":"first","text":"second"}]})",
      R"({"content":[{"attrs":{"pinId":"a"},"attrs":{"pinId":"b"}}]})",
      R"({"content":[{"attrs":{"pinId":"a","pinId":"b"}}],"content":[]})",
      R"({"content":[{"x":1,"x":2,"attrs":{"blockId":"1","blockId":"2","pinId":"k"}}]})",
      // a byte-order mark, white space between tokens
      "\xEF\xBB\xBF { \"content\" : [ { \"attrs\" : { \"pinId\" : \"w\" } , \"text\" : \"t\" } ] } ",
      // not JSON, trailing text, nesting past the limit
      "", "{", R"({"content":[{"text":"x"}]} extra)", "{\"text\":\"\xff\"}",
      std::string(200, '[') + std::string(200, ']'),
      R"({"content":)" + std::string(130, '[') + std::string(130, ']') + "}",
      // the nesting limit itself, and one level past it
      R"({"content":)" + std::string(127, '[') + R"({"text":"deep"})" + std::string(127, ']') + "}",
      R"({"content":)" + std::string(126, '[') + R"({"text":"deep"})" + std::string(126, ']') + "}",
  };
  for (const auto& text : cases) expect_same(text);
}

// Random documents from the walks' own vocabulary, members in any order and
// sometimes repeated, values of every type where the walks expect others.
class Gen {
 public:
  explicit Gen(uint64_t seed) : rng_(seed) {}

  std::string value(int depth) {
    const int pick = depth > 5 ? roll(4) : roll(9);
    switch (pick) {
      case 0: return "null";
      case 1: return roll(2) ? "true" : "-1.5e3";
      case 2: return std::to_string(roll(100));
      case 3: return str();
      case 4:
      case 5: return array(depth);
      default: return object(depth);
    }
  }

 private:
  int roll(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }

  std::string str() {
    static const std::vector<std::string> kStrings = {
        R"("")",        R"("a")",        R"(" b ")",     R"("pageRef")", R"("pinRef")",     R"("p1")",
        R"("p2")",      R"("\u00a0")",   R"("x\ny")",    R"("\"q\"")",   R"("\u00e9t\u00e9")", R"("text")",
        R"("content")", R"("\ud83d\ude00")", R"("chart")",  R"("\u3000 ")"};
    return kStrings[static_cast<size_t>(roll(static_cast<int>(kStrings.size())))];
  }

  // Up to `most` distinct keys in random order; now and then one repeated.
  std::vector<std::string> some(std::vector<std::string> keys, int most) {
    std::shuffle(keys.begin(), keys.end(), rng_);
    keys.resize(static_cast<size_t>(roll(most + 1)));
    if (!keys.empty() && roll(12) == 0) keys.push_back(keys[static_cast<size_t>(roll(static_cast<int>(keys.size())))]);
    return keys;
  }

  std::string array(int depth) {
    std::string out = "[";
    const int n = roll(4);
    for (int i = 0; i < n; ++i) out += (i ? "," : "") + value(depth + 1);
    return out + "]";
  }

  std::string object(int depth) {
    static const std::vector<std::string> kKeys = {"type", "attrs", "content", "text", "marks", "other"};
    static const std::vector<std::string> kAttrKeys = {"pinId", "targetId", "blockTitle", "filename", "alt", "blockId"};
    std::string out = "{";
    const std::vector<std::string> keys = some(kKeys, 5);
    for (size_t i = 0; i < keys.size(); ++i) {
      const std::string& key = keys[i];
      std::string v;
      if (key == "attrs" && roll(4)) {
        v = "{";
        const std::vector<std::string> attrs = some(kAttrKeys, 4);
        for (size_t j = 0; j < attrs.size(); ++j)
          v += (j ? ",\"" : "\"") + attrs[j] + "\":" + (roll(5) ? str() : value(depth + 1));
        v += "}";
      } else if (key == "content" && roll(4)) {
        v = array(depth);
      } else if ((key == "type" || key == "text") && roll(3)) {
        v = str();
      } else {
        v = value(depth + 1);
      }
      out += (i ? ",\"" : "\"") + key + "\":" + v;
    }
    return out + "}";
  }

  std::mt19937_64 rng_;
};

TEST(DocumentScan, AnswersWhatTheTreeWalksAnswerOnRandomDocuments) {
  Gen gen(20261216);
  for (int i = 0; i < 6000; ++i) {
    const std::string text = gen.value(0);
    expect_same(text);
    if (HasFailure()) break;
  }
}

}  // namespace
