// The words of a stored page document, as the page's editor counts them:
// the text with a space at every block, day markers left out, split at the
// page's white space (JavaScript's `\s`). The index keeps this count beside
// each page's full-text row (table page_words), so a report of the
// journal's words reads no document. Pure; nothing here touches a database.
#pragma once

#include <cstdint>
#include <string_view>

namespace search {

// Nesting past which the page's writer reads no document: it counts none.
inline constexpr int kDocumentParseDepth = 2 * 500 + 64;

// The count of the document as the page loads it: only each node's type,
// text and content list are read, and of the load normalisation only what
// moves text or blocks (a node or a list wrapped as a document, Q&A pairing
// and its "Q: " / "A: " prefixes). 0 for a text that is not JSON, starts
// with a byte-order mark, holds a NUL or nests past kDocumentParseDepth.
int64_t document_word_count(std::string_view content_json);

}  // namespace search
