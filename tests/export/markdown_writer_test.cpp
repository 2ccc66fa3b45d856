// The native Markdown writer over the tables of documents it shares with
// the page's writer: each row's document written in the page form is the
// row's Markdown, byte for byte. The page's differential test runs the same
// rows through both writers.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <string>

#include "base/json.hpp"
#include "export/document_text.hpp"
#include "export/markdown_writer.hpp"

namespace {

namespace md = export_::markdown;
using base::ordered_json;

// Neither a missing file nor broken JSON throws here. With exceptions off the parser returns a
// discarded value, which is no array, so the caller must check before it walks the rows.
ordered_json rows_of(const std::string& file) {
  std::ifstream in(std::string(QUORVEL_MARKDOWN_FIXTURES) + "/" + file, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ordered_json::parse(ss.str(), nullptr, /*allow_exceptions=*/false);
}

TEST(MarkdownWriterTest, TablesOfDocumentsWriteTheirMarkdown) {
  for (const char* file : {"documents.json", "archive_documents.json"}) {
    const ordered_json rows = rows_of(file);
    // An empty table would pass the loop below without comparing anything, so it counts as a
    // failure, as does a file that could not be read or parsed.
    ASSERT_TRUE(rows.is_array() && !rows.empty()) << file;
    // at() throws when a row lacks a key, so a malformed row fails the test instead of being
    // skipped.
    for (const ordered_json& row : rows)
      EXPECT_EQ(md::doc_markdown(row.at("doc"), md::Form::Page), row.at("markdown").get<std::string>())
          << file << ": " << row.at("name").get<std::string>();
  }
}

TEST(MarkdownWriterTest, StoredTextsThatAreNoDocumentWriteNothing) {
  // Empty text, cut-off JSON, values that are no node, a list without nodes, a type that is no
  // string, and a good document behind a byte-order mark. Page form still ends in a newline, so
  // "nothing" is "\n" here.
  for (const char* text : {"", "{", "null", "\"text\"", "[1, 2]", "{\"type\": 3}", "\xEF\xBB\xBF{\"type\":\"doc\"}"})
    EXPECT_EQ(md::render_doc(md::prepare_doc_text(text), md::Form::Page), "\n") << text;
  // Nesting past what the writer renders is refused rather than walked.
  std::string deep;
  for (int i = 0; i < 2000; ++i) deep += R"({"type":"blockquote","content":[)";
  EXPECT_FALSE(md::read_document(deep).has_value());
}

// The plain-text archive's form of a document: what was written, a piece a
// line, nothing of the Markdown.
TEST(DocumentTextTest, EachPieceOfWritingOnItsOwnLine) {
  // The long documents are split over adjacent raw strings, which join into one literal, so a
  // piece may end in the middle of an object.
  struct Case {
    const char* name;
    const char* doc;
    const char* text;
  } cases[] = {
      {"marks leave no trace, a break starts a line",
       R"({"type":"doc","content":[{"type":"paragraph","content":[{"type":"text","text":"a *b*","marks":[{"type":"bold"}]},)"
       R"({"type":"hardBreak"},{"type":"text","text":"c"}]}]})",
       "a *b*\nc\n"},
      {"references read as the editor shows them",
       R"({"type":"doc","content":[{"type":"paragraph","content":[{"type":"pageRef","attrs":{"labelSnapshot":"Plan"}},)"
       R"({"type":"text","text":" and "},{"type":"pinRef","attrs":{"labelSnapshot":null}}]}]})",
       "\xE2\x86\x92 Plan and \xE2\x86\x97 \n"},
      {"blank blocks, rules and charts write nothing",
       R"({"type":"doc","content":[{"type":"paragraph"},{"type":"paragraph","content":[{"type":"text","text":"  "}]},)"
       R"({"type":"horizontalRule"},{"type":"chart","attrs":{"kind":"flowchart"}}]})",
       ""},
      {"a titled list, a table, a Q&A",
       R"({"type":"doc","content":[{"type":"list","attrs":{"blockTitle":" todo "},"content":[{"type":"listItem",)"
       R"("attrs":{"marker":"task","checked":false},"content":[{"type":"paragraph","content":[{"type":"text","text":"x"}]}]}]},)"
       R"({"type":"table","content":[{"type":"tableRow","content":[{"type":"tableCell","content":[{"type":"paragraph",)"
       R"("content":[{"type":"text","text":"k"}]}]},{"type":"tableCell","content":[{"type":"paragraph","content":[{"type":"text","text":"v"}]}]}]}]},)"
       R"({"type":"qaBlock","content":[{"type":"paragraph","content":[{"type":"text","text":"Q: why"}]},)"
       R"({"type":"paragraph","content":[{"type":"text","text":"A: because"}]}]}]})",
       "todo\nx\nk\nv\nwhy\nbecause\n"},
      {"code as written", R"({"type":"doc","content":[{"type":"codeBlock","content":[{"type":"text","text":"a\n\n\n  b"}]}]})",
       "a\n\n\n  b\n"},
  };
  // The text is prepared first, and that step takes the "Q: " and "A: " off the Q&A row, which is
  // why "why" and "because" are expected bare.
  for (const Case& c : cases) EXPECT_EQ(md::doc_text(md::prepare_doc_text(c.doc)), c.text) << c.name;
}


// status counts the words of a stored text without building the prepared
// document; each row's count must be the prepared document's, and the one
// given, which the row's comment explains.
TEST(DocumentTextTest, AStoredTextCountsAsItsPreparedDocument) {
  const auto p = [](const std::string& text) {
    return R"({"type":"paragraph","content":[{"type":"text","text":")" + text + R"("}]})";
  };
  // Takes the nodes joined by commas, without brackets around them.
  const auto doc = [](const std::string& content) { return R"({"type":"doc","content":[)" + content + "]}"; };
  // Two thousand nested quotes around one word, all closed again. The JSON is well formed and
  // holds the word "a", so its count of 0 comes from the nesting limit and not from a parse error.
  std::string deep;
  for (int i = 0; i < 2000; ++i) deep += R"({"type":"blockquote","content":[)";
  deep += p("a");
  for (int i = 0; i < 2000; ++i) deep += "]}";
  struct Case {
    const char* name;
    // A std::string and not a const char*, because the row with a NUL has to keep the byte after
    // its document; a C string would end before it and count the "a".
    std::string text;
    // Worked for "inline nodes join", 1 + 1 + 3 + 3: a, b, c and d run together as one word, since
    // neither the reference nor the hard break parts them and the label adds nothing. Then e is
    // one. The no-break and em spaces part x, y and z, but U+0085 does not, so z and w stay one
    // word. A, B and the emoji make the last three.
    int64_t words;
  } cases[] = {
      {"blocks part words", doc(p("one two") + R"(,{"type":"heading","content":[{"type":"text","text":"three"}]})"), 3},
      {"a node alone is wrapped", p("a b"), 2},
      {"a day marker alone is wrapped, so not read",
       R"({"type":"dayMarker","content":[{"type":"text","text":"x y"}]})", 0},
      {"a text alone is wrapped", R"({"type":"text","text":"a b"})", 2},
      // Of a list only the nodes stay: the typeless object's paragraph goes.
      {"a list keeps its nodes", "[" + p("a") + R"(,5,{"text":"zz"},{"content":[)" + p("x") + "]}," + p("b") + "]", 2},
      {"a document keeps its objects without a type", doc(R"({"content":[)" + p("x y") + "]},7"), 2},
      {"Q&A prefixes go", R"({"type":"qaBlock","content":[)" + p("Q: why not") + "," + p("A: because") + "]}", 3},
      // The empty answer parts the question's "a" from the loose "b".
      {"a lone question gets an empty answer",
       R"({"type":"qaBlock","content":[)" + p("Q: a") + R"(,{"type":"text","text":"b"}]})", 2},
      {"pairing drops what is no node",
       R"({"type":"qaBlock","content":[)" + p("Q: a") + R"(,{"content":[)" + p("hidden") + "]},3," + p("A: b") + "]}",
       2},
      {"an odd question last", R"({"type":"qaBlock","content":[)" + p("Q: x") + "," + p("A: y") + "," + p("Q: z") + "]}",
       3},
      {"a pair of three keeps its prefixes",
       R"({"type":"qaPair","content":[)" + p("Q: a") + "," + p("A: b") + "," + p("c") + "]}", 5},
      // The emptied text goes with what it holds, and so does the empty content.
      {"a prefix alone leaves no text",
       R"({"type":"qaPair","content":[{"type":"paragraph","content":[{"type":"text","text":"Q: ","content":[)" +
           p("kept") + "]}]}," + p("A:  b") + "]}",
       1},
      {"a prefix needs its blank and the first place",
       R"({"type":"qaPair","content":[)" + p("Q:a") +
           R"(,{"type":"paragraph","content":[{"type":"hardBreak"},{"type":"text","text":"A: b"}]}]})",
       3},
      {"a pair below an object without a type keeps its prefixes",
       doc(R"({"content":[{"type":"qaPair","content":[)" + p("Q: a") + "," + p("A: b") + "]}]}"), 4},
      {"a repeated key keeps its last value",
       doc(R"({"type":"paragraph","content":[{"type":"text","text":"one two","text":"three"}]},)"
           R"({"type":"text","type":"paragraph","content":[{"type":"text","text":"x"}],"content":[{"type":"text","text":"y z"}]},)"
           R"({"type":"paragraph","type":5,"content":[{"type":"text","text":"w"}]},)"
           R"({"type":"paragraph","content":[{"type":"text","text":"gone"}],"content":null})"),
       4},
      {"texts and lists off the content are not read",
       R"({"type":"paragraph","attrs":{"text":"no","content":[)" + p("no") +
           R"(]},"marks":[{"type":"text","text":"no"}],"content":[{"type":"text","text":"yes"}]})",
       1},
      {"a content that is no list",
       doc(R"({"type":"paragraph","content":{"type":"text","text":"no"}},{"type":"paragraph","content":"no"},)" + p("yes")),
       1},
      {"older lists, task items and algorithms",
       doc(R"({"type":"bulletList","attrs":{"start":1},"content":[{"type":"taskItem","attrs":{"checked":true},"content":[)" +
           p("a b") + R"(]}]},{"type":"orderedList","content":[{"type":"listItem","content":[)" + p("c") +
           R"(]}]},{"type":"algorithmBlock","content":[)" + p("d") + "]}"),
       4},
      {"inline nodes join, blocks and white space part",
       doc(R"({"type":"paragraph","content":[{"type":"text","text":"a"},{"type":"pageRef","attrs":{"labelSnapshot":"x y"}},)"
           R"({"type":"text","text":"b","content":[{"type":"text","text":"c"}]},{"type":"hardBreak"},{"type":"text","text":"d"}]},)" +
           p("e") + "," + p(R"(x\u00a0y\u2003z\u0085w)") + "," + p(R"(\u0041\t\u0042 \ud83d\ude00)")),
       1 + 1 + 3 + 3},
      {"a day marker's words", doc(R"({"type":"dayMarker","attrs":{"date":"2024-01-01"},"content":[)" + p("x") + "]}," + p("y")),
       1},
      {"not JSON", "{", 0},
      {"more after the value", doc(p("a")) + " x", 0},
      {"a byte-order mark", "\xEF\xBB\xBF" + doc(p("a")), 0},
      {"a NUL", doc(p("a")) + std::string(1, '\0'), 0},
      {"a value that is no node", "5", 0},
      {"nesting past what is written", deep, 0},
  };
  for (const Case& c : cases) {
    // Both counts are held to the fixed number, not just to each other, so a mistake they share
    // still fails and the failing line tells which of them moved.
    EXPECT_EQ(md::doc_word_count(md::prepare_doc_text(c.text)), c.words) << c.name;
    EXPECT_EQ(md::stored_doc_word_count(c.text), c.words) << c.name;
  }
}

// Documents drawn from the pieces the count and the normalisation look at,
// in every order and mix: both counts agree on each.
TEST(DocumentTextTest, DrawnDocumentsCountAlike) {
  // A fixed seed repeats the same draw on each run, so a failing document comes up again. The
  // order std::shuffle gives may differ between standard libraries.
  std::mt19937 rng(20240301);
  // Repeats are weights: three of the sixteen entries are text and two are paragraph, which gives
  // more documents with words. The entries carry their own quotes, so 5 and null go in bare, as
  // types that are no string.
  const char* types[] = {R"("doc")",      R"("paragraph")", R"("paragraph")", R"("text")",      R"("text")",
                         R"("text")",     R"("qaBlock")",   R"("qaPair")",    R"("dayMarker")", R"("hardBreak")",
                         R"("heading")",  R"("taskItem")",  R"("bulletList")", "5",             "null",
                         R"("algorithmBlock")"};
  // Prefixes with and without a word after them, a lone blank, a no-break space and an empty text,
  // plus a bare 7 as a text that is no string.
  const char* texts[] = {R"("Q: a")", R"("A: b")", R"("Q: ")", R"("A: ")", R"("a b")", R"(" ")", R"("x\u00a0y")", R"("")",
                         "7"};
  // n must be above zero, since a remainder by zero is undefined; the calls below pass array sizes
  // or constants.
  const auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
  // The remainder runs from 0 to 99, so chance(85) holds for 0 to 84.
  const auto chance = [&](int percent) { return static_cast<int>(rng() % 100) < percent; };
  // A std::function, because the lambda calls itself by this name; it captures the variable by
  // reference and runs after it is assigned.
  std::function<std::string(int)> value = [&](int depth) -> std::string {
    // At the top the draw is fixed at 9, so the result is an object. Below that, three in ten
    // values are a number, a text or an empty list, and the other seven are objects.
    const std::size_t what = depth == 0 ? 9 : pick(10);
    // The depth limit ends the recursion: objects appear at depths 0 to 5, and anything deeper is
    // the number 1.
    if (what == 0 || depth > 5) return "1";
    if (what == 1) return texts[pick(std::size(texts))];
    if (what == 2) return "[]";
    // Mostly a node with a type, a text or a content list; now and then a
    // repeated or misplaced member; in any order.
    std::vector<std::string> members;
    if (chance(85)) members.push_back(std::string(R"("type":)") + types[pick(std::size(types))]);
    if (chance(40)) members.push_back(std::string(R"("text":)") + texts[pick(std::size(texts))]);
    if (chance(75)) {
      std::string list = "[";
      // Zero to four children; m is drawn once, before the loop, so the bound does not change
      // while the children draw from the same generator.
      for (std::size_t k = 0, m = pick(5); k < m; ++k) list += (k ? "," : "") + value(depth + 1);
      // One time in ten the list is dropped for any drawn value, which gives contents that are a
      // number, a text or a single object.
      members.push_back(R"("content":)" + (chance(10) ? value(depth + 1) : list + "]"));
    }
    // Together with the earlier draw this can give an object two types, of which the last one
    // written counts.
    if (chance(15)) members.push_back(std::string(R"("type":)") + types[pick(std::size(types))]);
    if (chance(15)) members.push_back(R"("attrs":)" + value(depth + 1));
    // The shuffle decides which of two types comes last, and it often puts the content before the
    // type, so the direct count meets children before it knows what node holds them.
    std::shuffle(members.begin(), members.end(), rng);
    std::string out = "{";
    for (std::size_t i = 0; i < members.size(); ++i) out += (i ? "," : "") + members[i];
    return out + "}";
  };
  int with_words = 0;
  for (int i = 0; i < 3000; ++i) {
    std::string text = value(0);
    // One text in five is a bare list of two values, a form in which objects without a type are
    // dropped instead of kept.
    if (chance(20)) text = "[" + text + "," + value(0) + "]";
    const int64_t want = md::doc_word_count(md::prepare_doc_text(text));
    // The comparison adds 1 for a document with words and 0 for one without.
    with_words += want > 0;
    // An ASSERT stops at the first disagreement and prints that document, instead of up to 3000 of
    // them.
    ASSERT_EQ(md::stored_doc_word_count(text), want) << text;
  }
  // Two counts that agree on 0 prove little, so more than one document in ten must hold words. If
  // a change to the draw makes this fail, the comparison above has lost its worth.
  EXPECT_GT(with_words, 300);  // the draw reaches documents with words
}

}  // namespace
