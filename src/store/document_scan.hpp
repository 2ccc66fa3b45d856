// One pass over a page document's JSON text, without building its tree: the
// full-text pieces, and, when asked, the nodes that host pins and the targets
// of its references. The index reads only the text; the save reads all of it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace search {

struct DocumentScan {
  bool parsed = false;    // the text was read to its end
  bool repeated = false;  // a walked member appeared twice: the tree decides
  bool too_deep = false;  // nesting past the limit: nothing is walked
  std::string search_text;
  struct Hosting {
    std::string pin_id;
    std::size_t begin, end;  // the hosting node's own text
  };
  std::vector<Hosting> hosting;  // outermost hosting nodes, in document order
  std::set<std::string> page_refs, pin_refs;
  bool holds = false;  // a node of the text walk with non-blank text, or of a content type
};

// content_type: which node types hold something by themselves. Without it
// only the search text is read. With `words`, the same reading of the text
// also counts its words, as document_word_count does.
using ContentType = bool (*)(std::string_view type);
DocumentScan scan_document(std::string_view text, ContentType content_type, int64_t* words = nullptr);

}  // namespace search
