// Test helper for the Markdown writer's differential test: the page's
// writer runs in vitest, this one natively, over the same documents.
//
//   markdown_writer_cli < DOCS > OUT
//
// DOCS: a JSON array of documents (any JSON values, as a caller may hold).
// OUT:  {"page": [...], "clipboard": [...], "plain": [...], "words": [...],
//        "text": [...]}: each document's Markdown in the three forms, its
//        word count and its text, in input order.
#include <iostream>
#include <iterator>
#include <string>

#include "export/document_text.hpp"
#include "export/markdown_writer.hpp"

int main() {
  using base::ordered_json;
  namespace md = export_::markdown;
  const std::string input{std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>()};
  const ordered_json docs = ordered_json::parse(input, nullptr, /*allow_exceptions=*/false);
  if (!docs.is_array()) {
    std::cerr << "markdown_writer_cli: the input is not a JSON array\n";
    return 2;
  }
  ordered_json out{{"page", ordered_json::array()},
                   {"clipboard", ordered_json::array()},
                   {"plain", ordered_json::array()},
                   {"words", ordered_json::array()},
                   {"text", ordered_json::array()}};
  for (const ordered_json& doc : docs) {
    const ordered_json prepared = md::prepare_doc(doc);
    out["page"].push_back(md::render_doc(prepared, md::Form::Page));
    out["clipboard"].push_back(md::render_doc(prepared, md::Form::Clipboard));
    out["plain"].push_back(md::render_doc(prepared, md::Form::Plain));
    out["words"].push_back(md::doc_word_count(prepared));
    out["text"].push_back(md::doc_text(prepared));
  }
  std::cout << out.dump();
  return 0;
}
