/*
 * Turns a page document's JSON tree into plain text, one piece a line, and counts its words. The
 * text walk recurses through collect, which picks a rule by node type and writes its lines through
 * add_piece; the count walks with its own stack and carries one in-word flag from text to text.
 * The two differ in what they read: a day marker and a block title give text but no words. A
 * member that is absent or of the wrong type reads as empty, so a malformed node adds nothing.
 */
#include "export/document_text.hpp"

#include <cstdint>
#include <string_view>
#include <vector>

#include "export/js_text.hpp"
#include "export/markdown_writer.hpp"
#include "store/word_count.hpp"

namespace export_::markdown {
namespace {

using J = base::ordered_json;

// Past the writer's own nesting limit nothing is read.
constexpr int kMaxTextDepth = 500;

const J* member(const J& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

// A node without a string type reads as "", which matches no rule in collect, so its children are
// still read.
std::string node_type(const J& n) {
  const J* t = member(n, "type");
  return t && t->is_string() ? t->get<std::string>() : "";
}

std::string text_of(const J* v) { return v && v->is_string() ? v->get<std::string>() : ""; }

const J* attr(const J& n, const char* key) {
  const J* a = member(n, "attrs");
  return a ? member(*a, key) : nullptr;
}

template <class F>
void each_child(const J& n, F&& f) {
  const J* c = member(n, "content");
  if (!c || !c->is_array()) return;
  for (const J& k : *c)
    if (k.is_object()) f(k);
}

// In the word count these nodes leave the in-word flag alone, so the text "foo", a hardBreak and
// the text "bar" count as one word.
bool is_inline(const std::string& type) {
  return type == "text" || type == "hardBreak" || type == "pageRef" || type == "pinRef" || type == "attachment" ||
         type == "localImage";
}

bool is_textblock(const std::string& type) { return type == "paragraph" || type == "heading"; }

void add_piece(std::string& out, std::string_view piece) {
  if (js::all_space(piece)) return;
  out += piece;
  out += '\n';
}

// As the editor shows a reference: its label, or nothing.
std::string ref_label(const J& n) {
  const J* label = attr(n, "labelSnapshot");
  return label && !label->is_null() ? js::string_of(*label) : "";
}

std::string inline_text(const J& block) {
  std::string out;
  each_child(block, [&](const J& n) {
    const std::string type = node_type(n);
    if (type == "text") out += text_of(member(n, "text"));
    else if (type == "hardBreak") out += '\n';
    else if (type == "pageRef") out += "\xE2\x86\x92 " + ref_label(n);
    else if (type == "pinRef") out += "\xE2\x86\x97 " + ref_label(n);
  });
  return out;
}

std::string all_text(const J& n) {
  if (node_type(n) == "text") return text_of(member(n, "text"));
  std::string out;
  each_child(n, [&](const J& k) { out += all_text(k); });
  return out;
}

// The title is added before the type decides anything, so a titled code block gives its title line
// and then its text. doc_text starts the top blocks at depth 1, so levels 1 to 500 are read.
void collect(const J& n, int depth, std::string& out) {
  if (depth > kMaxTextDepth) return;
  const std::string type = node_type(n);
  const J* title = attr(n, "blockTitle");
  if (title && title->is_string()) add_piece(out, js::trim(title->get_ref<const std::string&>()));
  if (type == "dayMarker") {
    const std::string date = text_of(attr(n, "date"));
    const std::string focus(js::trim(text_of(attr(n, "whatMatters"))));
    add_piece(out, focus.empty() ? date : date + " \xE2\x80\x94 " + focus);
    return;
  }
  if (is_textblock(type)) {
    add_piece(out, inline_text(n));
    return;
  }
  if (type == "codeBlock") {
    add_piece(out, all_text(n));
    return;
  }
  // A chart, or an inline node standing outside a paragraph, gives at most its title.
  if (type == "chart" || is_inline(type)) return;
  each_child(n, [&](const J& k) { collect(k, depth + 1, out); });
}

// Words begin where a character that is not white space follows one that
// is (or a block boundary); ASCII is classed without decoding.
void count_words(std::string_view text, int64_t& words, bool& in_word) {
  for (std::size_t at = 0; at < text.size();) {
    const auto c = static_cast<unsigned char>(text[at]);
    bool space;
    if (c < 0x80) {
      space = c == ' ' || (c >= 0x09 && c <= 0x0D);
      ++at;
    } else {
      space = js::is_space(js::next_code_point(text, at));
    }
    // The flag comes in from the text before: "Hel" in bold followed by a plain "lo" is one word,
    // as the second text starts with in_word set.
    if (!space && !in_word) ++words;
    in_word = !space;
  }
}

}  // namespace

std::string doc_text(const base::ordered_json& prepared) {
  std::string out;
  each_child(prepared, [&](const J& k) { collect(k, 1, out); });
  return out;
}

int64_t doc_word_count(const base::ordered_json& prepared) {
  int64_t words = 0;
  bool in_word = false;
  // Depth first over the descendants, as the editor walks them.
  std::vector<const J*> stack;
  auto push_children = [&](const J& n) {
    const J* c = member(n, "content");
    if (!c || !c->is_array()) return;
    // Pushed last to first, so the first child is popped first. The order matters because in_word
    // passes from each text to the next.
    for (std::size_t i = c->size(); i-- > 0;)
      if ((*c)[i].is_object()) stack.push_back(&(*c)[i]);
  };
  push_children(prepared);
  while (!stack.empty()) {
    const J& n = *stack.back();
    stack.pop_back();
    const std::string type = node_type(n);
    if (type == "dayMarker") continue;
    if (type == "text") {
      if (const J* t = member(n, "text"); t && t->is_string()) count_words(t->get_ref<const std::string&>(), words, in_word);
    } else if (!is_inline(type)) {
      // A block ends the word before it: the paragraphs "one" and "two" count two words with no
      // white space between them.
      in_word = false;
    }
    push_children(n);
  }
  return words;
}

int64_t stored_doc_word_count(std::string_view content_json) { return search::document_word_count(content_json); }

}  // namespace export_::markdown
