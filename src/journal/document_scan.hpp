// What a save derives from a page document, read in one pass over its text:
// the full-text content, the pins it hosts and the targets of its
// references. The same answers as building the document's tree and walking
// it with search::extract_search_text, collect_pin_nodes and the reference
// collectors, without the tree: a 50 KB document is thousands of small
// allocations that the save would build only to read and free them again.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "journal/pin_cache.hpp"

namespace commands {

struct DocumentFacts {
  bool parsed = false;      // false: not JSON, or nesting past the limit
  std::string search_text;  // "" when the document has no text pieces
  HostingMap pins;
  std::set<std::string> page_refs, pin_refs;
  // is_page_empty's answer, when the scan read the document; none when it
  // could not (the caller asks is_page_empty).
  std::optional<bool> empty;
};

DocumentFacts scan_document(std::string_view text);

// The same facts from the document's tree; the scan falls back to it for a
// text it cannot read alone (a repeated member in a walked node).
DocumentFacts document_facts_from_tree(std::string_view text);

}  // namespace commands
