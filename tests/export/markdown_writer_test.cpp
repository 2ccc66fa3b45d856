// The native Markdown writer over the tables of documents it shares with
// the page's writer: each row's document written in the page form is the
// row's Markdown, byte for byte. The page's differential test runs the same
// rows through both writers.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "base/json.hpp"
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

}  // namespace
