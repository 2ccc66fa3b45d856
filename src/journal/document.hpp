// The page document: reading a stored document text and the tree helpers
// that walk it (text, media nodes, pin and block id stripping). Pure
// functions over JSON values; none touches the database or fails.
// Callers: the page commands, page collection, the trails and sync code.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"

namespace commands {

// A stored document text read as JSON. `too_deep` marks valid JSON that
// nests deeper than base::kMaxJsonDepth: it is never walked, but it is
// not "nothing" either.
struct ParsedDocument {
  std::optional<base::json> value;  // none: not JSON, or too deep
  bool too_deep = false;
};
ParsedDocument parse_document(std::string_view text);

// Whether a "localImage" or "attachment" node occurs, walking only through
// "content" arrays.
bool contains_media_node(const base::json& value);

// Appends every "text" string in document order, a node's own text before
// its children's.
void extract_text_recursive(const base::json& value, std::vector<std::string>& out);

// Removes attrs.pinId from every node except "pinRef" nodes.
void strip_pin_ids_in_place(base::json& value);

// Removes attrs.blockId from every node.
void strip_block_ids_in_place(base::json& value);

// True when the document carries nothing: absent, blank, not JSON, or
// without non-blank text and without a content node (image, file, chart,
// table, rule, page or pin reference). A document too deeply
// nested to read is never called empty, so collection cannot remove it.
bool is_page_empty(const std::optional<std::string>& content_json);

// Whether a node of this type is content by itself, whatever text it holds
// (is_page_empty's content nodes).
bool is_content_node_type(std::string_view type);

}  // namespace commands
