// A page document's text and its word count, for the plain-text archive
// and the command-line status. Pure functions over a document prepared by
// markdown::prepare_doc; nothing here fails or touches the database.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/json.hpp"

namespace export_::markdown {

// What was written, one piece a line: each paragraph, heading and Q&A line
// (a line break in it starts a new line; a page reference reads "→ label",
// a pin reference "↗ label"), a code block's text as written, a block's
// title, a day marker's date and focus. Pieces of white space only are left
// out; every piece ends with "\n"; "" for a document with no text.
std::string doc_text(const base::ordered_json& prepared);

// Words as the page's editor counts them: the text of the document with a
// space at every block, day markers left out, split at white space.
int64_t doc_word_count(const base::ordered_json& prepared);

// doc_word_count(prepare_doc_text(content_json)), read straight from the
// stored text by search::document_word_count, the count the index keeps
// for each page.
int64_t stored_doc_word_count(std::string_view content_json);

}  // namespace export_::markdown
