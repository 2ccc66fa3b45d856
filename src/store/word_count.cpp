#include "store/word_count.hpp"

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include <unicode/utf8.h>

#include "base/json.hpp"
#include "base/json_reader.hpp"
#include "base/text.hpp"

namespace search {
namespace {

// The page's `\s`: Unicode White_Space without U+0085, with U+FEFF.
bool is_page_space(int32_t c) { return c == 0xFEFF || (c != 0x85 && base::text::is_white_space(c)); }

// Words begin where a character that is not white space follows one that
// is (or a block boundary); an ill-formed byte is no white space.
void count_words(std::string_view text, int64_t& words, bool& in_word) {
  const auto* p = reinterpret_cast<const uint8_t*>(text.data());
  const auto n = static_cast<int32_t>(text.size());
  for (int32_t at = 0; at < n;) {
    const uint8_t c = p[at];
    bool space;
    if (c < 0x80) {
      space = c == ' ' || (c >= 0x09 && c <= 0x0D);
      ++at;
    } else {
      UChar32 cp;
      U8_NEXT(p, at, n, cp);
      space = cp >= 0 && is_page_space(cp);
    }
    if (!space && !in_word) ++words;
    in_word = !space;
  }
}

// What the page's parser takes: no byte-order mark, no NUL, and no nesting
// past what the writer reads.
bool readable(std::string_view text) {
  return !text.starts_with("\xEF\xBB\xBF") && base::nul_byte(text) == std::string_view::npos &&
         !base::nests_deeper_than(text, kDocumentParseDepth);
}

// A document read as a tree of just what the count and the normalisation
// look at. Every value in a content list has a place (a list of two means
// two values, whatever they are); only objects carry a kind.
enum class Kind : uint8_t {
  Value,  // not an object
  None,   // an object without a string "type"
  Doc,
  DayMarker,
  Text,
  Inline,  // the other inline nodes
  Paragraph,
  QaBlock,
  QaPair,
  Other,
};

Kind kind_of(std::string_view type) {
  if (type == "text") return Kind::Text;
  if (type == "paragraph") return Kind::Paragraph;
  if (type == "doc") return Kind::Doc;
  if (type == "dayMarker") return Kind::DayMarker;
  if (type == "qaBlock") return Kind::QaBlock;
  if (type == "qaPair") return Kind::QaPair;
  if (type == "hardBreak" || type == "pageRef" || type == "pinRef" || type == "attachment" || type == "localImage")
    return Kind::Inline;
  return Kind::Other;
}

bool is_node(Kind k) { return k != Kind::Value && k != Kind::None; }

enum class Content : uint8_t { Absent, NotList, List };

struct Node {
  Kind kind = Kind::Value;
  Content content = Content::Absent;
  bool has_text = false;  // "text" is a string
  int32_t first = -1, last = -1, next = -1;  // the content list; the next in the parent's
  uint32_t text_at = 0, text_size = 0;       // into Tree::texts
};

struct Tree {
  std::vector<Node> nodes;
  std::string texts;

  int32_t add(Kind kind) {
    nodes.push_back(Node{kind});
    return static_cast<int32_t>(nodes.size() - 1);
  }
  void append(int32_t parent, int32_t child) {
    Node& p = nodes[static_cast<size_t>(parent)];
    if (p.last < 0) p.first = child;
    else nodes[static_cast<size_t>(p.last)].next = child;
    p.last = child;
  }
  Node& at(int32_t i) { return nodes[static_cast<size_t>(i)]; }
  std::string_view text(const Node& n) const { return std::string_view(texts).substr(n.text_at, n.text_size); }
};

// nlohmann's SAX interface. A repeated key leaves its last value, as the
// ordered tree keeps it; objects other than a content list's values (attrs,
// marks) are read past.
class TreeReader {
 public:
  explicit TreeReader(Tree& tree) : t_(tree) {}
  int32_t root = -1;
  bool root_is_list = false;

  bool null() { return scalar(); }
  bool boolean(bool) { return scalar(); }
  bool number_integer(base::json::number_integer_t) { return scalar(); }
  bool number_unsigned(base::json::number_unsigned_t) { return scalar(); }
  bool number_float(double, const std::string&) { return scalar(); }
  bool binary(base::json::binary_t&) { return scalar(); }
  bool string(std::string& s) {
    if (!in_member()) return scalar();
    Node& n = t_.at(frames_.back().owner);
    switch (frames_.back().key) {
      case Key::Type: n.kind = kind_of(s); break;
      case Key::Text:
        n.has_text = true;
        n.text_at = static_cast<uint32_t>(t_.texts.size());
        n.text_size = static_cast<uint32_t>(s.size());
        t_.texts += s;
        break;
      case Key::Content: n.content = Content::NotList; break;
      case Key::Other: break;
    }
    return true;
  }
  bool start_object(std::size_t) {
    int32_t node = -1;
    if (frames_.empty()) {
      node = root = t_.add(Kind::None);
    } else if (frames_.back().type == Frame::List) {
      node = t_.add(Kind::None);
      t_.append(frames_.back().owner, node);
    } else if (in_member()) {
      not_a_string_nor_list();
    }
    frames_.push_back(node >= 0 ? Frame{Frame::Object, node} : Frame{Frame::Skip, -1});
    return true;
  }
  bool key(std::string& k) {
    Frame& f = frames_.back();
    if (f.type == Frame::Object)
      f.key = k == "type" ? Key::Type : k == "text" ? Key::Text : k == "content" ? Key::Content : Key::Other;
    return true;
  }
  bool end_object() { return frames_.pop_back(), true; }
  bool start_array(std::size_t) {
    int32_t owner = -1;
    if (frames_.empty()) {
      owner = root = t_.add(Kind::Doc);
      root_is_list = true;
    } else if (frames_.back().type == Frame::List) {
      t_.append(frames_.back().owner, t_.add(Kind::Value));
    } else if (in_member() && frames_.back().key == Key::Content) {
      owner = frames_.back().owner;
    } else if (in_member()) {
      not_a_string_nor_list();
    }
    if (owner >= 0) {
      Node& n = t_.at(owner);
      n.content = Content::List;
      n.first = n.last = -1;
    }
    frames_.push_back(owner >= 0 ? Frame{Frame::List, owner} : Frame{Frame::Skip, -1});
    return true;
  }
  bool end_array() { return frames_.pop_back(), true; }

 private:
  enum class Key : uint8_t { Other, Type, Text, Content };
  struct Frame {
    enum Type : uint8_t { Object, List, Skip } type;
    int32_t owner;  // Object: the node; List: the node whose content it is
    Key key = Key::Other;
  };

  bool in_member() const { return !frames_.empty() && frames_.back().type == Frame::Object; }

  // A member's value that is neither a string nor a list.
  void not_a_string_nor_list() {
    Node& n = t_.at(frames_.back().owner);
    switch (frames_.back().key) {
      case Key::Type: n.kind = Kind::None; break;
      case Key::Text: n.has_text = false; break;
      case Key::Content: n.content = Content::NotList; break;
      case Key::Other: break;
    }
  }
  bool scalar() {
    if (frames_.empty()) return true;
    if (frames_.back().type == Frame::List) t_.append(frames_.back().owner, t_.add(Kind::Value));
    else if (in_member()) not_a_string_nor_list();
    return true;
  }

  Tree& t_;
  std::vector<Frame> frames_;
};

// pair_qa: paragraphs two by two into pairs, a last one alone with an empty
// answer; values that are no node dropped.
void pair_qa(Tree& t, int32_t block) {
  int32_t child = t.at(block).first;
  t.at(block).first = t.at(block).last = -1;
  int32_t pending = -1;
  auto pair = [&](int32_t question, int32_t answer) {
    const int32_t p = t.add(Kind::QaPair);
    t.at(p).content = Content::List;
    t.at(question).next = -1;
    t.at(answer).next = -1;
    t.append(p, question);
    t.append(p, answer);
    t.append(block, p);
  };
  while (child >= 0) {
    const int32_t next = t.at(child).next;
    const Kind k = t.at(child).kind;
    if (k == Kind::Paragraph) {
      if (pending >= 0) {
        pair(pending, child);
        pending = -1;
      } else {
        pending = child;
      }
    } else if (is_node(k)) {
      if (pending >= 0) pair(pending, t.add(Kind::Paragraph));
      pending = -1;
      t.at(child).next = -1;
      t.append(block, child);
    }
    child = next;
  }
  if (pending >= 0) pair(pending, t.add(Kind::Paragraph));
}

// strip_qa_prefixes: "Q: " off the question's first text, "A: " off the
// answer's; a text left empty goes, and a content list left empty.
void strip_qa_prefixes(Tree& t, int32_t pair) {
  const int32_t q = t.at(pair).first;
  const int32_t a = q >= 0 ? t.at(q).next : -1;
  if (a < 0 || t.at(a).next >= 0) return;
  if (t.at(q).kind != Kind::Paragraph || t.at(a).kind != Kind::Paragraph) return;
  const int32_t parts[] = {q, a};
  const std::string_view prefixes[] = {"Q: ", "A: "};
  for (int i = 0; i < 2; ++i) {
    Node& p = t.at(parts[i]);
    if (p.content != Content::List || p.first < 0) continue;
    Node& first = t.at(p.first);
    if (first.kind != Kind::Text || !first.has_text || !t.text(first).starts_with(prefixes[i])) continue;
    first.text_at += 3;
    first.text_size -= 3;
    if (first.text_size == 0) {
      p.first = first.next;
      if (p.first < 0) p.last = -1;
    }
    if (p.first < 0) p.content = Content::Absent;
  }
}

// The count of the tree a reader built of the whole text.
int64_t count_tree(Tree& t, const TreeReader& reader) {
  // As the page loads it: a list keeps its nodes, a node other than a
  // document is wrapped.
  int32_t doc = reader.root;
  if (reader.root_is_list) {
    int32_t child = t.at(doc).first;
    t.at(doc).first = t.at(doc).last = -1;
    while (child >= 0) {
      const int32_t next = t.at(child).next;
      t.at(child).next = -1;
      if (is_node(t.at(child).kind)) t.append(doc, child);
      child = next;
    }
  } else if (!is_node(t.at(doc).kind)) {
    return 0;
  } else if (t.at(doc).kind != Kind::Doc) {
    doc = t.add(Kind::Doc);
    t.at(doc).content = Content::List;
    t.append(doc, reader.root);
  }

  // Then normalised, parent first, through nodes only.
  std::vector<int32_t> stack{doc};
  while (!stack.empty()) {
    const int32_t n = stack.back();
    stack.pop_back();
    if (t.at(n).content != Content::List) continue;
    if (t.at(n).kind == Kind::QaBlock) pair_qa(t, n);
    if (t.at(n).kind == Kind::QaPair) strip_qa_prefixes(t, n);
    for (int32_t c = t.at(n).first; c >= 0; c = t.at(c).next)
      if (is_node(t.at(c).kind)) stack.push_back(c);
  }

  // As the editor walks: depth first over every object below the document.
  int64_t words = 0;
  bool in_word = false;
  std::vector<int32_t> resume;  // the next sibling of each node whose list is walked
  int32_t at = t.at(doc).content == Content::List ? t.at(doc).first : -1;
  while (at >= 0 || !resume.empty()) {
    if (at < 0) {
      at = resume.back();
      resume.pop_back();
      continue;
    }
    const Node& n = t.at(at);
    const int32_t next = n.next;
    if (n.kind == Kind::Value || n.kind == Kind::DayMarker) {
      at = next;
      continue;
    }
    if (n.kind == Kind::Text) {
      if (n.has_text) count_words(t.text(n), words, in_word);
    } else if (n.kind != Kind::Inline) {
      in_word = false;
    }
    if (n.content == Content::List && n.first >= 0) {
      resume.push_back(next);
      at = n.first;
    } else {
      at = next;
    }
  }
  return words;
}

}  // namespace

int64_t document_word_count(std::string_view content_json) {
  if (!readable(content_json)) return 0;
  Tree t;
  t.nodes.reserve(content_json.size() / 24 + 4);
  TreeReader reader(t);
  if (!base::read_json(content_json, reader) || reader.root < 0) return 0;
  return count_tree(t, reader);
}

struct WordCounter::State {
  Tree tree;
  TreeReader reader{tree};
  int depth = 0;
  bool stopped = false;  // a text that counts 0 whatever follows
};

WordCounter::WordCounter(std::string_view text) : s_(std::make_unique<State>()) {
  // What readable() refuses, but the nesting: that is counted on the way.
  s_->stopped = text.starts_with("\xEF\xBB\xBF") || base::nul_byte(text) != std::string_view::npos;
  if (!s_->stopped) s_->tree.nodes.reserve(text.size() / 24 + 4);
}

WordCounter::~WordCounter() = default;

bool WordCounter::null() { return !s_->stopped && s_->reader.null(); }
bool WordCounter::boolean(bool v) { return !s_->stopped && s_->reader.boolean(v); }
bool WordCounter::number_integer(int64_t v) { return !s_->stopped && s_->reader.number_integer(v); }
bool WordCounter::number_unsigned(uint64_t v) { return !s_->stopped && s_->reader.number_unsigned(v); }
bool WordCounter::number_float(double v, const std::string& text) {
  return !s_->stopped && s_->reader.number_float(v, text);
}
bool WordCounter::string(std::string& v) { return !s_->stopped && s_->reader.string(v); }
bool WordCounter::key(std::string& k) { return !s_->stopped && s_->reader.key(k); }
bool WordCounter::start_object(std::size_t n) {
  if (s_->stopped) return false;
  if (++s_->depth > kDocumentParseDepth) return s_->stopped = true, false;
  return s_->reader.start_object(n);
}
bool WordCounter::end_object() { return !s_->stopped && (--s_->depth, s_->reader.end_object()); }
bool WordCounter::start_array(std::size_t n) {
  if (s_->stopped) return false;
  if (++s_->depth > kDocumentParseDepth) return s_->stopped = true, false;
  return s_->reader.start_array(n);
}
bool WordCounter::end_array() { return !s_->stopped && (--s_->depth, s_->reader.end_array()); }

int64_t WordCounter::words(bool read_whole) {
  if (s_->stopped || !read_whole || s_->reader.root < 0) return 0;
  return count_tree(s_->tree, s_->reader);
}

}  // namespace search
