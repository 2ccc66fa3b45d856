/*
 * Stored document text becomes a JSON tree here, and the other functions walk that tree by
 * recursion through "content" arrays. parse_document bounds the nesting before a tree exists,
 * which also bounds how deep those walks recurse. The walkers treat a missing or wrongly typed
 * member as absent instead of failing. is_page_empty joins the two halves, parsing a text and then
 * looking for the first thing worth keeping.
 */
#include "journal/document.hpp"

#include "base/json_reader.hpp"
#include "base/text.hpp"

namespace commands {
namespace {

using base::json;

bool is_type(const json& node, std::string_view name) {
  auto type = node.find("type");
  return type != node.end() && type->is_string() && type->get_ref<const std::string&>() == name;
}

// The "content" array of an object node, or null.
const json* content_of(const json& node) {
  auto content = node.find("content");
  if (content == node.end() || !content->is_array()) return nullptr;
  return &*content;
}

json* content_of(json& node) {
  auto content = node.find("content");
  if (content == node.end() || !content->is_array()) return nullptr;
  return &*content;
}

// Only the key goes: an attrs object left without members stays in the node as {}.
void erase_attr(json& node, const char* key) {
  auto attrs = node.find("attrs");
  if (attrs != node.end() && attrs->is_object()) attrs->erase(key);
}

}  // namespace

ParsedDocument parse_document(std::string_view text) {
  ParsedDocument out;
  // The depth is measured on the text, before any tree is built. A text past the limit leaves
  // `value` empty either way, and `too_deep` tells valid JSON from broken text.
  if (base::nests_deeper_than(text, base::kMaxJsonDepth)) {
    // Only a document that is valid JSON beyond the limit counts as one.
    out.too_deep = json::accept(text.begin(), text.end());
    return out;
  }
  out.value = base::read_json_value(text);
  return out;
}

bool contains_media_node(const json& value) {
  // Arrays are accepted as well as nodes, so the function can call itself on a node's content
  // array.
  if (value.is_array()) {
    for (const auto& e : value)
      if (contains_media_node(e)) return true;
    return false;
  }
  if (!value.is_object()) return false;
  if (is_type(value, "localImage") || is_type(value, "attachment")) return true;
  const json* content = content_of(value);
  return content && contains_media_node(*content);
}

namespace {

// Nodes that are content by themselves, whatever text they hold: a page
// holding only one of these is not empty.
bool is_content_node(const json& node) {
  auto type = node.find("type");
  return type != node.end() && type->is_string() && is_content_node_type(type->get_ref<const std::string&>());
}

}  // namespace

bool is_content_node_type(std::string_view type) {
  // is_page_empty and the document scan both take their content nodes from this list, so a type
  // added here changes both answers.
  static constexpr std::string_view kinds[] = {"localImage", "attachment", "chart",  "table",
                                               "horizontalRule", "pageRef", "pinRef"};
  for (auto k : kinds)
    if (type == k) return true;
  return false;
}

void extract_text_recursive(const json& value, std::vector<std::string>& out) {
  if (value.is_array()) {
    // Array elements are visited in order and append to the same `out`, so a paragraph holding "a"
    // and "b" adds two strings, not one joined text.
    for (const auto& e : value) extract_text_recursive(e, out);
    return;
  }
  if (!value.is_object()) return;
  auto text = value.find("text");
  if (text != value.end() && text->is_string()) out.push_back(text->get<std::string>());
  if (const json* content = content_of(value)) extract_text_recursive(*content, out);
}

void strip_pin_ids_in_place(json& value) {
  if (!value.is_object()) return;
  // For a "pinRef" node the pinId names the pin it refers to, so it is kept. The node's children
  // are still walked and stripped.
  if (!is_type(value, "pinRef")) erase_attr(value, "pinId");
  if (json* content = content_of(value))
    for (auto& e : *content) strip_pin_ids_in_place(e);
}

void strip_block_ids_in_place(json& value) {
  if (!value.is_object()) return;
  erase_attr(value, "blockId");
  if (json* content = content_of(value))
    for (auto& e : *content) strip_block_ids_in_place(e);
}

namespace {

// Whether any node reached through the content arrays holds a non-blank
// text or is content by itself; stops at the first, copying no text.
bool holds_something(const json& value) {
  if (value.is_array()) {
    for (const auto& e : value)
      if (holds_something(e)) return true;
    return false;
  }
  if (!value.is_object()) return false;
  auto text = value.find("text");
  // Text of white space alone does not count, but the node may still qualify by its type or its
  // children.
  if (text != value.end() && text->is_string() && !base::text::is_blank(text->get_ref<const std::string&>()))
    return true;
  if (is_content_node(value)) return true;
  const json* content = content_of(value);
  return content && holds_something(*content);
}

}  // namespace

bool is_page_empty(const std::optional<std::string>& content_json) {
  if (!content_json || base::text::is_blank(*content_json)) return true;
  ParsedDocument doc = parse_document(*content_json);
  // This test must come before the one on `value`: a too deep document has no value either and
  // would be reported as empty.
  if (doc.too_deep) return false;
  if (!doc.value) return true;
  return !holds_something(*doc.value);
}

}  // namespace commands
