// The page's Markdown writer on the native side: a page document (the
// editor's JSON form, as `content_json` stores it) written as the Markdown
// the page writes for it, byte for byte. The page archive calls it; a
// differential test runs it and the page's writer over one table of
// documents, so a rule changed in one must change in the other.
// Pure functions: nothing here fails, reads the database or locks.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/json.hpp"

namespace export_::markdown {

// Which Markdown: a page file (block comments with ids, kinds and states;
// a document written on its own knows no pins), the clipboard (decision
// comments only) or plain (no comments).
enum class Form { Page, Clipboard, Plain };

// "page", "clipboard" or "plain".
std::optional<Form> form_from_name(std::string_view name);

// A document from what a caller holds, as the page reads it on load: a doc
// object, a node (wrapped), a list of nodes; older list, task and algorithm
// forms and loose Q&A paragraphs normalised. Anything else is the empty
// document.
base::ordered_json prepare_doc(const base::ordered_json& content);

// A stored JSON text read as the page's JSON.parse reads it, members in
// their stored order; none when it is not JSON, or nests past what the
// writer would ever render.
std::optional<base::ordered_json> read_document(std::string_view content_json);

// What read_document asks of a text before it parses it: no byte-order
// mark, no NUL, no nesting past what the writer would ever render.
bool document_text_allowed(std::string_view content_json);

// prepare_doc of a stored JSON text; a text read_document refuses is the
// empty document.
base::ordered_json prepare_doc_text(std::string_view content_json);

// A prepared document's body: blocks with an empty line between them and
// one final newline ("\n" when nothing is written). `depth` is how many
// folders below the export root the file lies, for image links (Page only;
// the other forms link as one folder deep).
std::string render_doc(const base::ordered_json& prepared, Form form, int depth = 1);

// prepare_doc then render_doc.
std::string doc_markdown(const base::ordered_json& content, Form form, int depth = 1);

struct EscapeOptions {
  bool heading = false;  // every "#" escaped (a heading drops a closing run)
  bool cell = false;     // in a table cell "|" is escaped by the cell instead
};

// User text as Markdown text. `line_start` says whether the text begins a
// line; every line that starts with a block marker gets it escaped.
std::string escape_text(std::string_view text, bool line_start, EscapeOptions opts = {});

// One typed line as a paragraph of its own, by the paragraph rules (struck:
// between strike marks); "" when it would read as a blank line.
std::string line_paragraph(std::string_view text, bool struck);

}  // namespace export_::markdown
