/*
 * Search text, hosted pins and reference targets are gathered from a document's text in one scan,
 * with the tree walk as the fallback. Both ways fill the same DocumentFacts, but only the scan
 * sets `empty`.
 */
#include "journal/document_scan.hpp"

#include "base/json_reader.hpp"
#include "journal/document.hpp"
#include "journal/refs.hpp"
#include "store/document_scan.hpp"
#include "store/search.hpp"

namespace commands {

// `empty` stays unset on this path, which sends the caller to is_page_empty.
DocumentFacts document_facts_from_tree(std::string_view text) {
  DocumentFacts out;
  const ParsedDocument parsed = parse_document(text);
  if (!parsed.value) return out;
  out.parsed = true;
  out.search_text = search::extract_search_text(*parsed.value).value_or("");
  collect_pin_nodes(*parsed.value, out.pins);
  collect_page_ref_targets(*parsed.value, out.page_refs);
  collect_pin_ref_targets(*parsed.value, out.pin_refs);
  return out;
}

DocumentFacts scan_document(std::string_view text) {
  DocumentFacts out;
  search::DocumentScan scan = search::scan_document(text, is_content_node_type);
  if (!scan.parsed) {
    // Reading a repeated member needs the tree's own rule for which value holds, so the whole
    // document is read again as a tree.
    if (scan.repeated) return document_facts_from_tree(text);
    // Not JSON, or nesting past the limit: neither is walked.
    return out;
  }
  out.parsed = true;
  out.search_text = std::move(scan.search_text);
  // The scan gives each hosting node as a byte range, `begin` included and `end` not, so a range
  // of 10 to 25 is 15 bytes. Only these slices become JSON values.
  for (auto& h : scan.hosting) {
    // The hosting node's own text, read alone, is the node the tree holds.
    auto node = base::read_json_value(text.substr(h.begin, h.end - h.begin));
    // One unreadable slice discards all facts gathered so far; the tree answers for the whole
    // document instead of a mix of both.
    if (!node) return document_facts_from_tree(text);
    out.pins[std::move(h.pin_id)].push_back(std::move(*node));
  }
  out.page_refs = std::move(scan.page_refs);
  out.pin_refs = std::move(scan.pin_refs);
  out.empty = !scan.holds;
  return out;
}

}  // namespace commands
