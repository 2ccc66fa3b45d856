// The native Markdown writer over the tables of documents it shares with
// the page's writer: each row's document written in the page form is the
// row's Markdown, byte for byte. The page's differential test runs the same
// rows through both writers.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "base/json.hpp"
#include "export/document_text.hpp"
#include "export/markdown_writer.hpp"

namespace {

namespace md = export_::markdown;
using base::ordered_json;

ordered_json rows_of(const std::string& file) {
  std::ifstream in(std::string(QUORVEL_MARKDOWN_FIXTURES) + "/" + file, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ordered_json::parse(ss.str(), nullptr, /*allow_exceptions=*/false);
}

TEST(MarkdownWriterTest, TablesOfDocumentsWriteTheirMarkdown) {
  for (const char* file : {"documents.json", "archive_documents.json"}) {
    const ordered_json rows = rows_of(file);
    ASSERT_TRUE(rows.is_array() && !rows.empty()) << file;
    for (const ordered_json& row : rows)
      EXPECT_EQ(md::doc_markdown(row.at("doc"), md::Form::Page), row.at("markdown").get<std::string>())
          << file << ": " << row.at("name").get<std::string>();
  }
}

TEST(MarkdownWriterTest, StoredTextsThatAreNoDocumentWriteNothing) {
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
  for (const Case& c : cases) EXPECT_EQ(md::doc_text(md::prepare_doc_text(c.doc)), c.text) << c.name;
}

}  // namespace
