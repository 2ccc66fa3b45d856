/*
 * Renders a page's stored JSON document as Markdown that should read back as the same structure.
 * Text is parsed, wrapped as a "doc" node and normalised, so the renderer meets only the newer
 * list, recipe and Q&A shapes; it must be given a prepared document. Blocks go through render_body
 * by type, which calls back into render_siblings for nested content, and an empty string means
 * "writes nothing" all the way up. Inline content goes through render_inline, which tracks open
 * marks and the positions of their delimiters. Escaping depends on whether the text starts a line
 * and on whether it stands in a heading or a table cell.
 */
#include "export/markdown_writer.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <utility>
#include <vector>

#include <unicode/uchar.h>

#include "base/json_reader.hpp"
#include "base/text.hpp"
#include "export/js_text.hpp"

namespace export_::markdown {
namespace {

using J = base::ordered_json;

// Nesting deeper than any editor writes is not rendered.
constexpr int kMaxDepth = 500;
// Stored documents nest two JSON levels per node; past this no render
// depth is reached anyway.
constexpr int kParseDepth = 2 * kMaxDepth + 64;

const char* const kDiagramLanguage = "mermaid";

// ---- input ------------------------------------------------------------------

const J& empty_object() {
  // One static object, so that attrs and rec can return a reference when there is nothing to refer
  // to. Code that wants to change attributes has to copy them first.
  static const J o = J::object();
  return o;
}

bool is_node(const J& v) {
  if (!v.is_object()) return false;
  auto t = v.find("type");
  return t != v.end() && t->is_string();
}

// Only for a value that passed is_node: the lookup is dereferenced unchecked. kids returns such
// values only, so its results can be passed on directly.
const std::string& type_of(const J& n) { return n.find("type")->get_ref<const std::string&>(); }

std::vector<const J*> kids(const J& n) {
  std::vector<const J*> out;
  auto c = n.find("content");
  if (c == n.end() || !c->is_array()) return out;
  for (const J& k : *c)
    if (is_node(k)) out.push_back(&k);
  return out;
}

// Attributes that are absent or not an object read as an empty object, so a caller can look up a
// name without a check of its own.
const J& attrs(const J& n) {
  auto a = n.find("attrs");
  return a != n.end() && a->is_object() ? *a : empty_object();
}

// The member, or null when absent (the page's `undefined`).
const J* get(const J& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

bool is_string(const J* v) { return v && v->is_string(); }
const std::string& string_ref(const J* v) { return v->get_ref<const std::string&>(); }

// A non-empty string, else none.
std::optional<std::string> str(const J* v) {
  if (!is_string(v) || string_ref(v).empty()) return std::nullopt;
  return string_ref(v);
}

std::string string_or(const J* v, const std::string& fallback) { return is_string(v) ? string_ref(v) : fallback; }

bool is_true(const J* v) { return v && v->is_boolean() && v->get<bool>(); }

bool equals(const J* v, const char* s) { return is_string(v) && string_ref(v) == s; }

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
bool ends_with(std::string_view s, std::string_view p) {
  return s.size() >= p.size() && s.substr(s.size() - p.size()) == p;
}

std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

std::vector<std::string> split_lines(std::string_view s) {
  // Gives at least one line, "" for an empty text, and "a\n" gives "a" and "". join with "\n" is
  // the exact reverse, which lets callers change single lines and put the text back together.
  std::vector<std::string> out;
  std::size_t start = 0;
  while (true) {
    const std::size_t nl = s.find('\n', start);
    if (nl == std::string_view::npos) {
      out.emplace_back(s.substr(start));
      return out;
    }
    out.emplace_back(s.substr(start, nl - start));
    start = nl + 1;
  }
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

// ---- load normalisation -------------------------------------------------------

J empty_doc() { return J{{"type", "doc"}, {"content", J::array()}}; }

// Three stored shapes are accepted: an array of nodes becomes the content of a new doc, a doc is
// taken as it is, and a single node of another type is wrapped in a doc. Anything else gives an
// empty doc, so the result passes is_node in each case, as normalise needs.
J to_doc(const J& v) {
  if (v.is_array()) {
    J content = J::array();
    for (const J& n : v)
      if (is_node(n)) content.push_back(n);
    return J{{"type", "doc"}, {"content", std::move(content)}};
  }
  if (!is_node(v)) return empty_doc();
  if (type_of(v) == "doc") return v;
  return J{{"type", "doc"}, {"content", J::array({v})}};
}

const char* old_list_marker(const std::string& type) {
  if (type == "taskList") return "task";
  if (type == "bulletList") return "bullet";
  if (type == "orderedList") return "ordered";
  return nullptr;
}

bool list_marker(const J* v) {
  return equals(v, "bullet") || equals(v, "task") || equals(v, "ordered") || equals(v, "plain");
}

J pair_qa(const J& children) {
  // Paragraphs are taken two by two as question and answer. P1, P2, P3 become the pair (P1, P2)
  // and the pair (P3, empty paragraph). A node of another type first closes a waiting question and
  // is then kept as it is, so content that is already made of qaPair nodes comes out unchanged.
  J out = J::array();
  std::optional<J> pending;
  auto flush = [&] {
    if (pending) out.push_back(J{{"type", "qaPair"}, {"content", J::array({*pending, J{{"type", "paragraph"}}})}});
    pending.reset();
  };
  for (const J& child : children) {
    if (!is_node(child)) continue;
    if (type_of(child) == "paragraph") {
      if (pending) {
        out.push_back(J{{"type", "qaPair"}, {"content", J::array({*pending, child})}});
        pending.reset();
      } else {
        pending = child;
      }
    } else {
      flush();
      out.push_back(child);
    }
  }
  flush();
  return out;
}

// Takes a typed "Q: " off the question and "A: " off the answer, since the renderer writes its own
// labels and would show them twice. Both children must be paragraphs and the prefix must start the
// first text node; otherwise the words stay.
void strip_qa_prefixes(J& pair) {
  J& content = pair["content"];
  if (content.size() != 2) return;
  for (const J& k : content)
    if (!is_node(k) || type_of(k) != "paragraph") return;
  const char* prefixes[] = {"Q: ", "A: "};
  for (int i = 0; i < 2; ++i) {
    J& p = content[static_cast<std::size_t>(i)];
    auto c = p.find("content");
    if (c == p.end() || !c->is_array() || c->empty()) continue;
    J& first = c->front();
    if (!is_node(first) || type_of(first) != "text") continue;
    auto text = first.find("text");
    if (text == first.end() || !text->is_string()) continue;
    std::string& s = text->get_ref<std::string&>();
    if (!starts_with(s, prefixes[i])) continue;
    s.erase(0, 3);
    // "Q: " alone leaves an empty text node, which is removed; a paragraph left with no nodes
    // loses its content member too, like one that was empty from the start.
    if (s.empty()) c->erase(c->begin());
    if (c->empty()) p.erase("content");
  }
}

// Parent first and iterative, as stored documents may nest deeply.
void normalise(J& doc) {
  struct Item {
    // Points into the document itself. It stays valid because a node's content is rearranged
    // before pointers to its children are pushed, and is not rearranged again afterwards.
    J* node;
    const char* inherited;
  };
  std::vector<Item> stack{{&doc, nullptr}};
  while (!stack.empty()) {
    auto [node, inherited] = stack.back();
    stack.pop_back();
    J& n = *node;
    const char* child_marker = nullptr;
    // A copy, not a reference: the branches below overwrite the node's type while this value is
    // still being compared.
    const std::string type = type_of(n);
    if (const char* marker = old_list_marker(type)) {
      // The old list type is handed to its direct children, where a listItem without a marker of
      // its own needs it. The start number is removed here, so a converted orderedList counts from
      // 1, while a node stored as "list" keeps its start for render_list.
      child_marker = marker;
      n["type"] = "list";
      if (auto a = n.find("attrs"); a != n.end() && a->is_object()) {
        a->erase("itemTypeName");
        a->erase("start");
        if (a->empty()) n.erase("attrs");
      }
    } else if (type == "taskItem") {
      n["type"] = "listItem";
      // Copied because attrs may return the shared empty object, which must not be changed.
      J a = attrs(n);
      const bool checked = is_true(get(a, "checked"));
      a["marker"] = "task";
      a["checked"] = checked;
      n["attrs"] = std::move(a);
    } else if (type == "listItem") {
      J a = attrs(n);
      // A marker that is already valid wins over the list around it. Without one, an item in an
      // old orderedList becomes "ordered" and an item anywhere else "bullet", also directly in an
      // old taskList, where only a taskItem becomes a task.
      if (!list_marker(get(a, "marker"))) {
        a["marker"] = inherited && std::strcmp(inherited, "ordered") == 0 ? "ordered" : "bullet";
        a["checked"] = false;
        n["attrs"] = std::move(a);
      }
    } else if (type == "algorithmBlock") {
      n["type"] = "recipeBlock";
    }
    auto c = n.find("content");
    if (c == n.end() || !c->is_array()) continue;
    const std::string& now = type_of(n);
    // The pairs made here are pushed as children below, so each loses its typed prefixes when its
    // own turn comes. A stored qaPair takes the same way.
    if (now == "qaBlock") *c = pair_qa(*c);
    if (now == "qaPair") strip_qa_prefixes(n);
    J& content = n["content"];
    if (!content.is_array()) continue;
    for (std::size_t i = content.size(); i-- > 0;)
      if (is_node(content[i])) stack.push_back({&content[i], child_marker});
  }
}

// ---- inline -------------------------------------------------------------------

struct Opts {
  // Escapes "#" everywhere in the text, because a run of them at the end of a heading would be
  // read as its closing run and dropped.
  bool heading = false;
  // Leaves a "|" that starts a line alone: cell_text escapes each one in the finished cell, and
  // doing both would show a backslash.
  bool cell = false;
};

struct Ctx {
  Form form;
  // How many folders the written file lies below the one that holds "images", used for image links
  // only. The depth passed between the render functions is something else: the nesting level in
  // the document.
  int depth;
};

// Characters that can mean something anywhere in a line. Those that matter only at its start, such
// as "#", "+" or "1.", are handled line by line in escape.
bool always_escaped(char c) {
  switch (c) {
    case '\\': case '`': case '*': case '_': case '{': case '}': case '[': case ']':
    case '<': case '>': case '~': case '&':
      return true;
    default:
      return false;
  }
}

bool address_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

// The empty comment: a line for an empty item's title to stand on, the
// text of an empty task item (GFM reads a task only with text), and a split
// in a text no reader should link.
const char* const kNothing = "<!-- -->";

// GFM reads web and e-mail addresses in text as links, escapes or not (it
// reads them after escapes); the empty comment splits the address, and
// every reader shows it as nothing.
std::string escape_addresses(const std::string& s) {
  std::string out;
  out.reserve(s.size() + 4);
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s.compare(i, 3, "://") == 0) {
      out += kNothing;
      out += "://";
      i += 2;
      continue;
    }
    out += s[i];
  }
  std::string www;
  www.reserve(out.size());
  for (std::size_t i = 0; i < out.size(); ++i) {
    if (i + 3 < out.size() && (out[i] | 0x20) == 'w' && (out[i + 1] | 0x20) == 'w' && (out[i + 2] | 0x20) == 'w' &&
        out[i + 3] == '.') {
      www.append(out, i, 3);
      www += kNothing;
      www += '.';
      i += 3;
      continue;
    }
    www += out[i];
  }
  std::string at;
  at.reserve(www.size());
  for (std::size_t i = 0; i < www.size(); ++i) {
    const char c = www[i];
    // The character before "@" must be one that can end a mailbox name, and a letter or digit must
    // follow. A lone "@name" or a final "a@" is therefore left as written.
    const bool before = address_char(c) || c == '.' || c == '_' || c == '+' || c == '-';
    if (before && i + 2 < www.size() && www[i + 1] == '@' && address_char(www[i + 2])) {
      at += c;
      at += kNothing;
      at += '@';
      ++i;
      continue;
    }
    at += c;
  }
  return at;
}

// The order matters. Characters are escaped first and addresses split second, as the empty comment
// would otherwise have its own "<" escaped and show up as text. Line starts come last, when the
// lines have their final characters. With line_start false the first line is taken to continue one
// already begun, and only the lines after it get the line-start rules.
std::string escape(std::string_view text, bool line_start, Opts opts) {
  std::string s;
  s.reserve(text.size() + 8);
  for (char c : text) {
    if (always_escaped(c) || (opts.heading && c == '#')) s += '\\';
    s += c;
  }
  s = escape_addresses(s);
  std::vector<std::string> lines = split_lines(s);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i == 0 && !line_start) continue;
    std::string& line = lines[i];
    std::size_t at = 0;
    while (at < line.size() && (line[at] == ' ' || line[at] == '\t')) ++at;
    const char c = at < line.size() ? line[at] : '\0';
    // The first character after the indent decides. "=" is here because a line of them under a
    // text turns that text into a heading, as "-" does; "*" and ">" need no entry, being escaped
    // everywhere.
    if (c == '#' || c == '+' || c == '-' || c == '=' || (!opts.cell && c == '|')) {
      line.insert(at, 1, '\\');
    } else {
      // A number is a list marker only when "." or ")" follows it, so the backslash goes between
      // them: "12. x" becomes "12\. x", while "12 x" stays.
      std::size_t d = at;
      while (d < line.size() && line[d] >= '0' && line[d] <= '9') ++d;
      if (d > at && d < line.size() && (line[d] == '.' || line[d] == ')')) line.insert(d, 1, '\\');
    }
    // White space that starts a line is dropped, or read as code when it is
    // four columns wide; its first character as a character reference is kept.
    if (!line.empty() && line[0] == ' ') line.replace(0, 1, "&#32;");
    else if (!line.empty() && line[0] == '\t') line.replace(0, 1, "&#9;");
  }
  return join(lines, "\n");
}

std::size_t longest_backtick_run(std::string_view text) {
  std::size_t longest = 0;
  for (std::size_t i = 0; i < text.size();) {
    if (text[i] != '`') {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < text.size() && text[j] == '`') ++j;
    longest = std::max(longest, j - i);
    i = j;
  }
  return longest;
}

std::string code_span(std::string_view text) {
  // The delimiter is one backtick longer than the longest run inside, so nothing in the text can
  // close it: a run of two inside gives a delimiter of three.
  const std::size_t longest = longest_backtick_run(text);
  const std::string run(longest + 1, '`');
  // CommonMark removes one space from each end of a span that has one at both, unless the text is
  // all spaces. A text of that kind gets an extra pair to lose. A backtick at either end needs the
  // space too, or it would join the delimiter.
  const bool spaced = text.size() >= 2 && text.front() == ' ' && text.back() == ' ' && !js::all_space(text);
  const bool pad = starts_with(text, "`") || ends_with(text, "`") || spaced;
  const std::string p = pad ? " " : "";
  return run + p + std::string(text) + p + run;
}

// Line breaks and backticks are percent-coded first, as neither can be escaped in a destination.
// An empty address, or one with white space or angle brackets, is then written in angle brackets:
// "a b" needs them. In the bare form parentheses are escaped instead, so that a ")" in the address
// does not end the link.
std::string link_destination(std::string_view href) {
  std::string s;
  for (char c : href) {
    if (c == '\n') s += "%0A";
    else if (c == '\r') s += "%0D";
    else if (c == '`') s += "%60";
    else s += c;
  }
  bool bracket = s.empty();
  for (std::size_t at = 0; at < s.size() && !bracket;) {
    const uint32_t cp = js::next_code_point(s, at);
    if (js::is_space(cp) || cp == '<' || cp == '>') bracket = true;
  }
  std::string out;
  if (bracket) {
    out += '<';
    for (char c : s) {
      if (c == '\\' || c == '<' || c == '>') out += '\\';
      out += c;
    }
    return out + '>';
  }
  for (char c : s) {
    if (c == '\\' || c == '(' || c == ')') out += '\\';
    out += c;
  }
  return out;
}

// Only these schemes ever reach an anchor; the text a browser would judge
// has control characters and blanks removed first.
bool safe_href(const J* href) {
  if (!is_string(href)) return false;
  // The cleaned copy serves only to read the scheme; the link is written from the original text. "
  // HTTPS:x" cleans to "HTTPS:x" and is accepted as "https". "a/b" stops at the slash, where a
  // colon is required, so a relative address is refused.
  const std::string& h = string_ref(href);
  std::string cleaned;
  for (std::size_t at = 0; at < h.size();) {
    const std::size_t start = at;
    const uint32_t cp = js::next_code_point(h, at);
    if (cp <= 0x20 || (cp >= 0x7F && cp <= 0x9F)) continue;
    cleaned.append(h, start, at - start);
  }
  const char first = cleaned.empty() ? '\0' : cleaned[0];
  if (!((first >= 'a' && first <= 'z') || (first >= 'A' && first <= 'Z'))) return false;
  std::size_t i = 1;
  while (i < cleaned.size()) {
    const char c = cleaned[i];
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
                    c == '.' || c == '-';
    if (!ok) break;
    ++i;
  }
  if (i >= cleaned.size() || cleaned[i] != ':') return false;
  std::string scheme = cleaned.substr(0, i);
  for (char& c : scheme)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return scheme == "http" || scheme == "https" || scheme == "mailto" || scheme == "quorvel";
}

bool known_mark(const std::string& t) {
  return t == "bold" || t == "italic" || t == "strike" || t == "code" || t == "underline" || t == "link";
}

struct Mark {
  std::string type;
  std::string key;   // its attributes as JSON text, which tells two marks apart
  std::string href;  // links only
};

bool same_mark(const Mark& a, const Mark& b) { return a.type == b.type && a.key == b.key; }

// The marks the renderer can write, at most one of each type, the first winning. Unknown marks and
// links whose address safe_href refuses are left out, and the text itself is then written without
// them. Absent and null attributes both give the key "null", so such marks count as the same one.
std::vector<Mark> marks_of(const J& n) {
  std::vector<Mark> out;
  auto ms = n.find("marks");
  if (ms == n.end() || !ms->is_array()) return out;
  for (const J& m : *ms) {
    if (!m.is_object()) continue;
    const J* type = get(m, "type");
    if (!is_string(type) || !known_mark(string_ref(type))) continue;
    const std::string& t = string_ref(type);
    if (std::any_of(out.begin(), out.end(), [&](const Mark& o) { return o.type == t; })) continue;
    const J* a = get(m, "attrs");
    const J* href = a && a->is_object() ? get(*a, "href") : nullptr;
    if (t == "link" && !safe_href(href)) continue;
    Mark mark{t, a && !a->is_null() ? js::stringify(*a) : "null", ""};
    if (t == "link") mark.href = string_ref(href);
    out.push_back(std::move(mark));
  }
  return out;
}

// `alt`: the underscore forms, for a mark that opens right where a "*" run
// closed (the two runs would read as one).
std::string open_mark(const Mark& m, bool alt) {
  if (m.type == "bold") return alt ? "__" : "**";
  if (m.type == "italic") return alt ? "_" : "*";
  if (m.type == "strike") return "~~";
  if (m.type == "underline") return "<u>";
  if (m.type == "link") return "[";
  return "";
}

std::string close_mark(const Mark& m, bool alt) {
  if (m.type == "bold") return alt ? "__" : "**";
  if (m.type == "italic") return alt ? "_" : "*";
  if (m.type == "strike") return "~~";
  if (m.type == "underline") return "</u>";
  if (m.type == "link") return "](" + link_destination(m.href) + ")";
  return "";
}

std::string last_segment(std::string_view path) {
  // Both slash and backslash separate, and empty segments are skipped: "a/b/" gives "b" and "/"
  // gives "". The loop runs one step past the end so that the last segment is closed like the
  // others.
  std::string last;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= path.size(); ++i) {
    if (i == path.size() || path[i] == '/' || path[i] == '\\') {
      if (i > start) last = std::string(path.substr(start, i - start));
      start = i + 1;
    }
  }
  return last;
}

std::string image_link(std::string_view name, int depth) {
  // At least one "../" is written, also for depth 0. Depth 2 and "a b.png" give
  // "../../images/a%20b.png". The URI coding keeps parentheses, so they are coded here: a ")"
  // would end the link.
  std::string out = repeat("../", std::max(1, depth)) + "images/";
  for (char c : js::encode_uri_component(name)) {
    if (c == '(') out += "%28";
    else if (c == ')') out += "%29";
    else out += c;
  }
  return out;
}

bool blob_hash(const std::optional<std::string>& h) {
  if (!h || h->size() != 64) return false;
  return std::all_of(h->begin(), h->end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::string export_image_name(const std::optional<std::string>& hash, const std::optional<std::string>& filename) {
  // The first eight digits of a full 64-digit hash start the name, and "blob" stands in for a
  // missing or malformed one. Each run of other bytes becomes one "-", so "my photo (1).png"
  // without a hash gives "blob-my-photo-1-.png".
  const std::string prefix = blob_hash(hash) ? hash->substr(0, 8) : "blob";
  const std::string given = filename ? *filename : "image";
  std::string base;
  bool in_run = false;
  for (char c : given) {
    const bool kept = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
                      c == '_' || c == '-';
    if (kept) {
      base += c;
      in_run = false;
    } else if (!in_run) {
      base += '-';
      in_run = true;
    }
  }
  // Leading dots go as well as dashes, and a name left empty becomes "image". A name of one
  // accented letter and ".png" turns into "-.png" and ends as "png" behind the prefix.
  std::size_t lead = 0;
  while (lead < base.size() && (base[lead] == '-' || base[lead] == '.')) ++lead;
  base.erase(0, lead);
  while (!base.empty() && base.back() == '-') base.pop_back();
  return prefix + "-" + (base.empty() ? "image" : base);
}

std::string file_link(const J& a) {
  // The label is made one line by turning each run of white space into one space and dropping it
  // at both ends; the target comes from the unchanged file name through export_image_name. A name
  // with nothing left is shown as "file".
  std::string name;
  bool space = false;
  for (char c : string_or(get(a, "filename"), "")) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      space = true;
      continue;
    }
    if (space && !name.empty()) name += ' ';
    space = false;
    name += c;
  }
  if (name.empty()) name = "file";
  std::string out = "[" + escape(name, false, {}) + "](../files/";
  for (char c : js::encode_uri_component(export_image_name(str(get(a, "blob_hash")), str(get(a, "filename"))))) {
    if (c == '(') out += "%28";
    else if (c == ')') out += "%29";
    else out += c;
  }
  return out + ")";
}

std::string local_image_name(const J& a) {
  // A local path wins over src. From src the query and fragment are cut before the last segment is
  // taken, as either may hold a slash, and the segment is then decoded because image_link codes it
  // again: "x/a%20b.png?v=1" gives "a b.png".
  if (auto local = str(get(a, "localPath"))) {
    std::string last = last_segment(*local);
    return last.empty() ? "image" : last;
  }
  if (auto src = str(get(a, "src"))) {
    const std::size_t cut = src->find_first_of("?#");
    std::string name = js::decode_uri_component_or_same(last_segment(std::string_view(*src).substr(0, cut)));
    return name.empty() ? "image" : name;
  }
  return "image";
}

// One inline node as the renderer walks it; neighbouring code texts are
// merged into one, which keeps the first one's marks.
struct Inline {
  const J* node;
  std::optional<std::string> merged;

  const std::string& type() const { return type_of(*node); }
  bool has_text() const { return merged || is_string(get(*node, "text")); }
  std::string text() const {
    if (merged) return *merged;
    const J* t = get(*node, "text");
    return is_string(t) ? string_ref(t) : "";
  }
};

bool has_code(const std::vector<Mark>& marks) {
  return std::any_of(marks.begin(), marks.end(), [](const Mark& m) { return m.type == "code"; });
}

// Neighbouring code texts are one code span: two spans side by side would
// read as one run of backticks.
std::vector<Inline> merge_code(const std::vector<const J*>& given) {
  std::vector<Inline> out;
  // A code text joins the item before it only when that one is code too; since the joined text is
  // kept in the item, a third neighbour is added to both. Any node between them starts a new span.
  auto is_code = [](const Inline& x) { return x.type() == "text" && x.has_text() && has_code(marks_of(*x.node)); };
  for (const J* n : given) {
    Inline item{n, std::nullopt};
    if (!out.empty() && is_code(out.back()) && is_code(item)) out.back().merged = out.back().text() + item.text();
    else out.push_back(std::move(item));
  }
  return out;
}

// one_line is set for headings and table cells, where a line break would end the construct, so a
// hardBreak becomes a space there. A reference shows its stored label, else its id, else "?". An
// unknown type gives "", which render_inline skips without closing any mark.
std::string inline_node(const J& n, const Ctx& ctx, bool one_line) {
  const J& a = attrs(n);
  const std::string& type = type_of(n);
  if (type == "hardBreak") return one_line ? " " : "  \n";
  if (type == "pageRef" || type == "pinRef") {
    auto label = str(get(a, "labelSnapshot"));
    if (!label) label = str(get(a, type == "pageRef" ? "targetId" : "pinId"));
    return "[[" + escape(label.value_or("?"), false, {}) + "]]";
  }
  if (type == "localImage")
    return "![" + escape(string_or(get(a, "alt"), ""), false, {}) + "](" + image_link(local_image_name(a), ctx.depth) +
           ")";
  if (type == "attachment") {
    // A copied file is named by a link as the folder export writes it, which pastes back as the file.
    if (!equals(get(a, "kind"), "image")) return ctx.form == Form::Clipboard ? file_link(a) : "";
    return "![" + escape(string_or(get(a, "filename"), ""), false, {}) + "](" +
           image_link(export_image_name(str(get(a, "blob_hash")), str(get(a, "filename"))), ctx.depth) + ")";
  }
  return "";
}

// One written delimiter by its place in the output: bytes from `at` up to but not including `end`.
// Text may only be added behind the recorded runs until flank_runs has used them.
struct DelimRun {
  std::size_t at, end;
  char ch;
  bool open;
};

bool ascii_punct(uint32_t c) {
  return (c >= '!' && c <= '/') || (c >= ':' && c <= '@') || (c >= '[' && c <= '`') || (c >= '{' && c <= '~');
}

// A side every reader takes as white space or punctuation.
bool plain_side(std::optional<uint32_t> c) {
  // No character at all, the edge of the text, counts as plain. In punct_side the same edge is not
  // punctuation.
  return !c || *c == ' ' || *c == '\t' || *c == '\n' || ascii_punct(*c);
}

bool punct_side(std::optional<uint32_t> c) {
  if (!c) return false;
  if (ascii_punct(*c)) return true;
  switch (base::text::char_type(static_cast<UChar32>(*c))) {
    case U_CONNECTOR_PUNCTUATION: case U_DASH_PUNCTUATION: case U_START_PUNCTUATION: case U_END_PUNCTUATION:
    case U_INITIAL_PUNCTUATION: case U_FINAL_PUNCTUATION: case U_OTHER_PUNCTUATION: case U_MATH_SYMBOL:
    case U_CURRENCY_SYMBOL: case U_MODIFIER_SYMBOL: case U_OTHER_SYMBOL:
      return true;
    default:
      return false;
  }
}

// The character that starts at `i`, and its length.
std::optional<uint32_t> char_at(const std::string& s, std::size_t i, std::size_t& len) {
  if (i >= s.size()) return std::nullopt;
  std::size_t at = i;
  const uint32_t cp = js::next_code_point(s, at);
  len = at - i;
  return cp;
}

// The character that ends at `i`, and its length.
std::optional<uint32_t> char_before(const std::string& s, std::size_t i, std::size_t& len) {
  if (i == 0) return std::nullopt;
  std::size_t start = i - 1;
  while (start > 0 && i - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
  std::size_t at = start;
  const uint32_t cp = js::next_code_point(s, at);
  if (at != i) {
    len = 1;
    return static_cast<unsigned char>(s[i - 1]);
  }
  len = i - start;
  return cp;
}

std::string char_ref(uint32_t cp) { return "&#" + std::to_string(cp) + ";"; }

// A delimiter run only opens when it is left-flanking and only closes when
// it is right-flanking: a run between a letter outside and punctuation
// inside ("price**($5)**now") is neither, and an underscore run with a
// letter outside is both. The outside letter is then written as a
// character reference, which ends in (or starts with) punctuation.
std::string flank_runs(std::string out, const std::vector<DelimRun>& runs) {
  std::vector<std::vector<DelimRun>> groups;
  for (const DelimRun& r : runs) {
    // Delimiters that touch, with the same character and direction, read as one run: bold closing
    // right before another "*" is judged by what stands outside both.
    if (!groups.empty()) {
      const DelimRun& last = groups.back().back();
      if (last.end == r.at && last.ch == r.ch && last.open == r.open) {
        groups.back().push_back(r);
        continue;
      }
    }
    groups.push_back({r});
  }
  // Last group first: a reference is longer than the letter it replaces, and working backwards
  // leaves the positions of the groups still to come correct.
  for (std::size_t k = groups.size(); k-- > 0;) {
    const auto& g = groups[k];
    const std::size_t at = g.front().at, end = g.back().end;
    const char ch = g.front().ch;
    const bool open = g.front().open;
    std::size_t inner_len = 0, outer_len = 0;
    const auto inner = open ? char_at(out, end, inner_len) : char_before(out, at, inner_len);
    const auto outer = open ? char_before(out, at, outer_len) : char_at(out, end, outer_len);
    // In "price**($5)**now" both inner sides are punctuation and both outer sides letters, so the
    // "e" becomes reference 101 and the "n" reference 110. For "_" the inner side is not asked, as
    // a letter outside is enough to stop the run from working.
    if (plain_side(outer) || (ch != '_' && !punct_side(inner))) continue;
    if (open) out.replace(at - outer_len, outer_len, char_ref(*outer));
    else out.replace(end, outer_len, char_ref(*outer));
  }
  return out;
}

// Runs of blank lines outside code read as one; code keeps its own.
std::string collapse(const std::string& s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    if (s[i] != '\n') {
      out += s[i++];
      continue;
    }
    std::size_t j = i;
    while (j < s.size() && s[j] == '\n') ++j;
    out.append(std::min<std::size_t>(j - i, 2), '\n');
    i = j;
  }
  return out;
}

bool blank_tail(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c == ' ' || c == '\t'; });
}

// Inline content as Markdown. Marks shared by neighbouring texts stay open
// across them, and white space is kept outside a mark's delimiters so every
// delimiter reads as one.
std::string render_inline(const std::vector<const J*>& given, const Ctx& ctx, Opts opts) {
  // For each text the marks it does not share are closed, held white space is written, new marks
  // are opened and the text follows without its outer spaces. Bold "a " before plain "b" thus
  // gives "**a** b": the space waits in pending_space until the bold has closed. `stack` holds the
  // open marks, outermost first, and alt_of the form each was opened in.
  std::vector<Inline> content = merge_code(given);
  // Breaks and spaces that end the text show nothing in Markdown.
  auto blank_end = [](const Inline& n) {
    if (n.type() == "hardBreak") return true;
    return n.type() == "text" && n.has_text() && js::all_space(n.text()) && !has_code(marks_of(*n.node));
  };
  while (!content.empty() && blank_end(content.back())) content.pop_back();

  std::string out;
  bool line_blank = true;  // the current output line holds only white space so far
  // A mention's "]]" right before "(" would read as a link's text and destination.
  bool after_mention = false;
  auto emit = [&](const std::string& given) {
    if (given.empty()) return;
    const std::string s = after_mention && given[0] == '(' ? "\\" + given : given;
    after_mention = false;
    const std::size_t nl = s.rfind('\n');
    // After a line break only the part behind it counts; otherwise the line stays blank only while
    // everything added is blank. escape gets this flag as its line_start, so a wrong value would
    // leave a "#" or "-" at a line's start active.
    line_blank = nl != std::string::npos ? blank_tail(std::string_view(s).substr(nl + 1)) : line_blank && blank_tail(s);
    out += s;
  };
  std::vector<Mark> stack;
  std::vector<bool> alt_of;
  std::vector<DelimRun> runs;
  auto emit_delim = [&](const std::string& s, bool open) {
    // Links and underline tags are not recorded: the flanking rule concerns only "*", "_" and "~"
    // runs.
    const bool delimiters =
        !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c == '*' || c == '_' || c == '~'; });
    // Recorded before emit, while the output's size is still the place where the run will start.
    if (delimiters) runs.push_back({out.size(), out.size() + s.size(), s[0], open});
    emit(s);
  };
  std::string pending_space;
  auto close_to = [&](std::size_t n) {
    // Closes from the innermost mark outwards until n are left, each with the same characters it
    // was opened with, as Markdown needs strict nesting.
    while (stack.size() > n) {
      const bool alt = alt_of.back();
      alt_of.pop_back();
      const Mark m = stack.back();
      stack.pop_back();
      emit_delim(close_mark(m, alt), false);
    }
  };
  auto flush_space = [&] {
    emit(escape(pending_space, line_blank, opts));
    pending_space.clear();
  };
  auto has = [](const std::vector<Mark>& list, const Mark& m) {
    return std::any_of(list.begin(), list.end(), [&](const Mark& o) { return same_mark(o, m); });
  };

  for (std::size_t index = 0; index < content.size(); ++index) {
    const Inline& n = content[index];
    if (n.type() != "text") {
      const std::string text = inline_node(*n.node, ctx, opts.heading || opts.cell);
      if (text.empty()) continue;
      // References, images and breaks stand outside every mark; the next text opens its marks
      // again.
      close_to(0);
      // Spaces before a line break read as nothing, so none are written.
      if (n.type() == "hardBreak" && text != " ") pending_space.clear();
      flush_space();
      // A line of spaces alone would read as a blank line.
      emit(text == "  \n" && line_blank ? "\\\n" : text);
      after_mention = n.type() == "pageRef" || n.type() == "pinRef";
      continue;
    }
    const std::string text = n.text();
    if (text.empty()) continue;
    const std::vector<Mark> marks = marks_of(*n.node);
    const bool code = has_code(marks);
    std::vector<Mark> outer;
    for (const Mark& m : marks)
      if (m.type != "code") outer.push_back(m);
    std::string lead, core = text, trail;
    // Outer spaces are split off because a delimiter beside a space inside does not work. Code
    // keeps its spaces, which belong to what was written.
    if (!code) {
      const std::size_t start = text.size() - js::trim_start(text).size();
      const std::size_t end = js::trim_end(text).size();
      lead = text.substr(0, std::min(start, text.size()));
      core = end > start ? text.substr(start, end - start) : "";
      trail = end > start ? text.substr(end) : "";
    }
    if (core.empty()) {
      // Marks it does not share end before it.
      std::size_t shared = 0;
      while (shared < stack.size() && has(outer, stack[shared])) ++shared;
      // A blank text writes no delimiters of its own. Between two bold texts a bold space leaves
      // the bold open, while a plain space closes it first, so the space ends up outside.
      close_to(shared);
      pending_space += text;
      continue;
    }
    std::size_t keep = 0;
    while (keep < stack.size() && has(outer, stack[keep])) ++keep;
    // Only the outermost run of shared marks can stay open. A mark shared by this text but opened
    // inside one that ends must close with it, and it is opened again below.
    close_to(keep);
    pending_space += lead;
    flush_space();
    // Marks that run on longer open first, so fewer delimiters close and reopen.
    struct Opening {
      Mark m;
      std::size_t order, run;
    };
    std::vector<Opening> opening;
    for (const Mark& m : outer) {
      if (has(stack, m)) continue;
      std::size_t k = index;
      while (k < content.size() && content[k].type() == "text" && has(marks_of(*content[k].node), m)) ++k;
      // The run counts the texts from here on that carry the mark. With bold on two texts and
      // italic on the first alone, bold has 2 and italic 1, so bold opens first and stays open
      // when the italic closes. Equal runs keep the stored order.
      opening.push_back({m, opening.size(), k - index});
    }
    std::stable_sort(opening.begin(), opening.end(), [](const Opening& a, const Opening& b) {
      return a.run != b.run ? a.run > b.run : a.order < b.order;
    });
    // Bold and italic opened together take different characters ("**_"):
    // a run of three would pair with runs inside it unevenly.
    bool alt = !runs.empty() && !runs.back().open && runs.back().ch == '*' && runs.back().end == out.size();
    for (const Opening& o : opening) {
      // "!" before a link's "[" would make it an image.
      if (o.m.type == "link" && !out.empty() && out.back() == '!' && (out.size() == 1 || out[out.size() - 2] != '\\'))
        out.insert(out.size() - 1, "\\");
      emit_delim(open_mark(o.m, alt), true);
      stack.push_back(o.m);
      alt_of.push_back(alt);
      if (o.m.type == "bold" || o.m.type == "italic") alt = !alt;
    }
    emit(code ? code_span(core) : escape(core, line_blank, opts));
    // Held until the next item shows which marks end before it.
    pending_space = trail;
  }
  // Space still held at this point is dropped, as it would show nothing. flank_runs has to come
  // before collapse, because collapse removes characters and would make the recorded positions
  // wrong.
  close_to(0);
  // A text's own line breaks never open a run of blank lines or start or end the block.
  std::string done = collapse(flank_runs(std::move(out), runs));
  const std::size_t first = done.find_first_not_of('\n');
  if (first == std::string::npos) return "";
  const std::size_t last = done.find_last_not_of('\n');
  return done.substr(first, last - first + 1);
}

// ---- blocks -------------------------------------------------------------------

std::string plain_text(const J& n) {
  if (type_of(n) == "text") return string_or(get(n, "text"), "");
  std::string out;
  for (const J* k : kids(n)) out += plain_text(*k);
  return out;
}

// One question with text and a blank or absent answer makes the whole block "open". With none of
// that kind there is no state, and the comment line leaves the field out.
std::optional<std::string> qa_state(const J& n) {
  for (const J* pair : kids(n)) {
    const auto parts = kids(*pair);
    const J* q = parts.size() > 0 ? parts[0] : nullptr;
    const J* a = parts.size() > 1 ? parts[1] : nullptr;
    if (q && !js::all_space(plain_text(*q)) && (!a || js::all_space(plain_text(*a)))) return "open";
  }
  return std::nullopt;
}

const char* kind_of(const std::string& type) {
  static const std::pair<const char*, const char*> kinds[] = {
      {"decisionBlock", "decision"}, {"qaBlock", "qa"}, {"recipeBlock", "recipe"}, {"table", "table"},
      {"chart", "chart"},            {"codeBlock", "code"}, {"attachment", "attachment"}};
  for (const auto& [t, k] : kinds)
    if (type == t) return k;
  return nullptr;
}

// Limits a field to characters that cannot end the comment or be taken for another field: there is
// no space, "=" or ">". block_comment leaves out a value that fails and writes the rest.
bool field_value(std::string_view v) {
  if (v.empty()) return false;
  return std::all_of(v.begin(), v.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
           c == ':' || c == '-';
  });
}

std::optional<std::string> block_comment(const J& n, const Ctx& ctx) {
  // The plain form has no such lines and the clipboard form has them for decisions only, without
  // the id. In the page form a decision with blockId "b1" and no blockState gives id=b1
  // kind=decision state=standing. A block with neither kind nor state, such as a paragraph, gets
  // no line.
  if (ctx.form == Form::Plain) return std::nullopt;
  const J& a = attrs(n);
  const std::string& type = type_of(n);
  const char* kind = kind_of(type);
  const bool decision = type == "decisionBlock";
  if (ctx.form == Form::Clipboard && !decision) return std::nullopt;
  std::optional<std::string> state;
  if (decision) state = equals(get(a, "blockState"), "superseded") ? "superseded" : "standing";
  else if (type == "qaBlock") state = qa_state(n);
  // No pins are known to a document written without its page's pins.
  if (!kind && !state) return std::nullopt;
  const std::pair<const char*, std::optional<std::string>> fields[] = {
      {"id", ctx.form == Form::Page && is_string(get(a, "blockId")) ? std::optional(string_ref(get(a, "blockId")))
                                                                      : std::nullopt},
      {"kind", kind ? std::optional<std::string>(kind) : std::nullopt},
      {"state", state},
      {"at", decision && is_string(get(a, "blockStateAt")) ? std::optional(string_ref(get(a, "blockStateAt")))
                                                           : std::nullopt},
  };
  std::string out = "<!-- quorvel block";
  for (const auto& [name, v] : fields)
    if (v && field_value(*v)) out += std::string(" ") + name + "=" + *v;
  return out + " -->";
}

// A title is one line: a line break in it would end the title line.
std::string title_line(std::string_view title) {
  const std::string t(js::trim(title));
  std::string one;
  for (std::size_t at = 0; at < t.size();) {
    std::size_t next = at;
    if (!js::is_space(js::next_code_point(t, next))) {
      one.append(t, at, next - at);
      at = next;
      continue;
    }
    // A run of white space that holds a line break becomes one space.
    std::size_t end = at;
    bool breaks = false;
    // The whole run is measured before anything is written, as a line break may come late in it.
    // "a", space, line break, space, "b" gives "a b", while two plain spaces between words are
    // both kept.
    while (end < t.size()) {
      std::size_t after = end;
      if (!js::is_space(js::next_code_point(t, after))) break;
      if (t[end] == '\r' || t[end] == '\n') breaks = true;
      end = after;
    }
    if (breaks) one += ' ';
    else one.append(t, at, end - at);
    at = end;
  }
  return "**" + escape(one, false, {}) + "**";
}

// The lines that go directly above a block, comment first. No empty line may separate them from
// the body, so render_block joins them with single line breaks.
std::vector<std::string> block_lines(const J& n, const Ctx& ctx) {
  std::vector<std::string> lines;
  if (auto comment = block_comment(n, ctx)) lines.push_back(*comment);
  const J* title = get(attrs(n), "blockTitle");
  if (is_string(title) && !js::all_space(string_ref(title))) lines.push_back(title_line(string_ref(title)));
  return lines;
}

std::string render_body(const J& n, const Ctx& ctx, int depth, bool in_cell = false, bool alt_list = false);

// A block with its comment and title lines; "" when the block writes nothing.
std::string render_block(const J& n, const Ctx& ctx, int depth, bool alt_list = false) {
  std::string body = render_body(n, ctx, depth, false, alt_list);
  if (body.empty()) return "";
  std::vector<std::string> lines = block_lines(n, ctx);
  lines.push_back(std::move(body));
  return join(lines, "\n");
}

// Sibling blocks with an empty line between. A list right after a list
// takes the other markers ("*" and ")"): with the same ones CommonMark
// reads the two as one list.
std::string render_siblings(const std::vector<const J*>& nodes, const Ctx& ctx, int depth) {
  std::vector<std::string> parts;
  bool prev_list = false, prev_alt = false;
  for (const J* c : nodes) {
    const bool list = type_of(*c) == "list";
    // Three lists in a row take "-", "*" and "-" again. A sibling that writes nothing is passed
    // over before prev_list is set, so lists on both sides of an empty paragraph still get
    // different markers.
    const bool alt = list && prev_list && !prev_alt;
    std::string s = render_block(*c, ctx, depth, alt);
    if (s.empty()) continue;
    parts.push_back(std::move(s));
    prev_list = list;
    prev_alt = alt;
  }
  return join(parts, "\n\n");
}

// The level grows by one with each nesting, and render_body stops past kMaxDepth, which bounds the
// recursion.
std::string render_children(const J& n, const Ctx& ctx, int depth) { return render_siblings(kids(n), ctx, depth + 1); }

bool line_terminator_at(std::string_view s, std::size_t at, std::size_t& len) {
  // The line ends JavaScript knows: LF, CR, and U+2028 and U+2029 with three bytes each. `at` must
  // lie inside the text.
  if (s[at] == '\n' || s[at] == '\r') {
    len = 1;
    return true;
  }
  if (s.substr(at, 3) == "\xE2\x80\xA8" || s.substr(at, 3) == "\xE2\x80\xA9") {
    len = 3;
    return true;
  }
  return false;
}

// Longer than every backtick run in the text, so no line of it closes the
// fence and no run reads as the fence's own.
std::string fence_for(std::string_view text) {
  const std::size_t longest = longest_backtick_run(text);
  // Three backticks at least, as Markdown requires; a text with a run of three gets a fence of
  // four.
  return std::string(std::max<std::size_t>(3, longest + 1), '`');
}


std::string render_list(const J& n, const Ctx& ctx, int depth, bool alt) {
  std::vector<std::string> lines;
  // A list read with a start number keeps it for its first numbered run.
  int64_t counter = 0;
  if (const J* start = get(attrs(n), "start"); start && start->is_number()) {
    const double d = start->is_number_float() ? start->get<double>()
                     : start->is_number_unsigned() ? static_cast<double>(start->get<uint64_t>())
                                                   : static_cast<double>(start->get<int64_t>());
    // One less than the start, as the counter is raised before it is written: start 5 gives 4 here
    // and "5. " on the first item. Fractions, negative numbers and values past nine digits are
    // ignored, and the list then starts at 1.
    if (std::isfinite(d) && std::floor(d) == d && d >= 0 && d <= 999999999) counter = static_cast<int64_t>(d) - 1;
  }
  const std::string bullet = alt ? "*" : "-";
  for (const J* item : kids(n)) {
    if (type_of(*item) != "listItem") continue;
    const J& a = attrs(*item);
    const bool task = equals(get(a, "marker"), "task");
    std::string marker;
    if (equals(get(a, "marker"), "ordered")) {
      // A later number is never read, but past nine digits it is no marker at all.
      marker = std::to_string(std::min<int64_t>(++counter, 999999999)) + (alt ? ") " : ". ");
    } else {
      // A bullet or task ends the numbered run, so a numbered item after it starts at 1 again.
      counter = 0;
      marker = task ? bullet + (is_true(get(a, "checked")) ? " [x] " : " [ ] ") : bullet + " ";
    }
    const std::string body(js::trim(render_children(*item, ctx, depth)));
    // An item's title is its first line: before the marker, CommonMark would
    // read it as more of the item before. Before the item's text it ends in a
    // line break, or other readers would read the two as one line.
    const J* title = get(a, "blockTitle");
    const bool titled = is_string(title) && !js::all_space(string_ref(title));
    if (!titled && body.empty()) {
      // A copy's empty task is the box alone, as people write one.
      lines.push_back(task && ctx.form != Form::Clipboard ? marker + kNothing : std::string(js::trim_end(marker)));
      continue;
    }
    const std::vector<const J*> children = kids(*item);
    // Rendered once more to see whether the first paragraph writes anything: an empty one followed
    // by a nested list would leave the title's line-break backslash with no text after it.
    const bool text_first =
        !children.empty() && type_of(*children[0]) == "paragraph" && !render_body(*children[0], ctx, depth + 1).empty();
    const std::string own =
        titled ? title_line(string_ref(title)) + (text_first ? "\\" : "") + "\n" + (body.empty() ? kNothing : body) : body;
    std::vector<std::string> parts = split_lines(own);
    // CommonMark's item content starts after the bullet: the task box is text.
    const std::string indent(task ? 2 : marker.size(), ' ');
    lines.push_back(marker + parts[0]);
    // Later lines are indented to the item's content column, four spaces under "10. ", or they
    // would fall out of the item. Empty lines stay empty, without trailing spaces.
    for (std::size_t i = 1; i < parts.size(); ++i) lines.push_back(parts[i].empty() ? parts[i] : indent + parts[i]);
  }
  return join(lines, "\n");
}

std::string cell_text(const J& cell, const Ctx& ctx, int depth) {
  std::vector<std::string> parts;
  // A Markdown row is one line, so the cell's blocks are rendered in cell mode and joined by
  // spaces, and line breaks left in them become spaces below. "|" is escaped on the finished text,
  // which also covers one inside a code span.
  for (const J* c : kids(cell)) parts.push_back(render_body(*c, ctx, depth + 1, true));
  const std::string joined(js::trim(join(parts, " ")));
  std::string out;
  for (char c : joined) {
    if (c == '|') out += "\\|";
    else if (c == '\n') out += ' ';
    else out += c;
  }
  return out;
}

std::string render_table(const J& n, const Ctx& ctx, int depth) {
  std::vector<const J*> rows;
  for (const J* r : kids(n))
    if (type_of(*r) == "tableRow") rows.push_back(r);
  if (rows.empty()) return "";
  const std::vector<const J*> first = kids(*rows[0]);
  if (first.empty()) return "";
  // The first row is the header only when every cell in it is a tableHeader. GFM has no table
  // without a header row, so otherwise a row of empty cells is written in its place and the first
  // row becomes an ordinary one.
  const bool headed = std::all_of(first.begin(), first.end(), [](const J* c) { return type_of(*c) == "tableHeader"; });
  auto row = [](const std::vector<std::string>& cells) { return "| " + join(cells, " | ") + " |"; };
  std::vector<std::string> header;
  for (const J* c : first) header.push_back(headed ? cell_text(*c, ctx, depth) : "");
  std::vector<std::string> lines{row(header), row(std::vector<std::string>(header.size(), "---"))};
  // Starts behind the header row if it was taken from the table, else at the first row, so no row
  // is lost or written twice.
  for (std::size_t i = headed ? 1 : 0; i < rows.size(); ++i) {
    std::vector<std::string> cells;
    for (const J* c : kids(*rows[i])) cells.push_back(cell_text(*c, ctx, depth));
    lines.push_back(row(cells));
  }
  return join(lines, "\n");
}

const std::array<const char*, 3>& section_heads(const std::string& type) {
  static const std::array<const char*, 3> recipe{"### Given", "### Steps", "### Result"};
  static const std::array<const char*, 3> decision{"### Considered", "### Chose", "### Because"};
  return type == "recipeBlock" ? recipe : decision;
}

// Reads the same arrays that render_sections writes from, so a changed section header is
// recognised here without another edit.
bool section_line(std::string_view line) {
  for (const char* type : {"recipeBlock", "decisionBlock"})
    for (const char* head : section_heads(type))
      if (line == head) return true;
  return false;
}

bool day_line(std::string_view line) {
  // The shape is "## YYYY-MM-DD": three characters and ten, with the dashes at 7 and 10. After it
  // comes the end of the line, or a dash between spaces, five bytes in UTF-8, and a focus on the
  // same line. Only the digits' places are checked, not whether the date exists.
  if (!starts_with(line, "## ") || line.size() < 13) return false;
  for (std::size_t i = 3; i < 13; ++i) {
    const char c = line[i];
    const bool dash = i == 7 || i == 10;
    if (dash ? c != '-' : (c < '0' || c > '9')) return false;
  }
  std::string_view rest = line.substr(13);
  if (rest.empty()) return true;
  if (!starts_with(rest, " \xE2\x80\x94 ")) return false;
  rest = rest.substr(5);
  for (std::size_t i = 0; i < rest.size(); ++i) {
    std::size_t len;
    if (line_terminator_at(rest, i, len)) return false;
  }
  return true;
}

std::string render_sections(const J& n, const Ctx& ctx, int depth) {
  const std::vector<const J*> children = kids(n);
  const auto& heads = section_heads(type_of(n));
  std::vector<std::string> parts;
  for (std::size_t i = 0; i < 3; ++i) {
    // The header goes by position: the first child stands under the first header, and so on.
    // Missing children get no header, children past the third are not written, and a child that
    // writes nothing still keeps its header.
    if (i >= children.size()) continue;
    parts.emplace_back(heads[i]);
    std::string block = render_block(*children[i], ctx, depth + 1);
    if (!block.empty()) parts.push_back(std::move(block));
    if (i < 2) parts.emplace_back("");
  }
  return std::string(js::trim_end(join(parts, "\n")));
}

// ---- diagrams ---------------------------------------------------------------

bool undefined_or_null(const J* v) { return !v || v->is_null(); }

std::string escape_diagram_text(const J* v) {
  if (undefined_or_null(v)) return "";
  std::string s(js::trim(js::string_of(*v)));
  // A label of white space only becomes one space, while an absent one gives "". Labels are put in
  // double quotes by the callers, so a quote inside is written as Mermaid's "#quot;". A CR LF pair
  // gives one space, and angle brackets are dropped.
  if (s.empty()) return " ";
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '"') out += "#quot;";
    else if (c == '\r') {
      out += ' ';
      if (i + 1 < s.size() && s[i + 1] == '\n') ++i;
    } else if (c == '\n') out += ' ';
    else if (c == '<' || c == '>') continue;
    else out += c;
  }
  return out;
}

// One "_" per UTF-16 unit, as the page's pattern replaces them.
std::string diagram_id(const J* v) {
  // Nodes and edges both name their ends through this, so an edge still finds its node after the
  // change: "step 1" is "step_1" in both. A character past U+FFFF gives two underscores, and an
  // absent or empty id gives "n".
  const std::string s = undefined_or_null(v) ? "" : js::string_of(*v);
  std::string out;
  for (std::size_t at = 0; at < s.size();) {
    const uint32_t cp = js::next_code_point(s, at);
    const bool kept = (cp >= 'A' && cp <= 'Z') || (cp >= 'a' && cp <= 'z') || (cp >= '0' && cp <= '9') || cp == '_';
    if (kept) out += static_cast<char>(cp);
    else out += std::string(static_cast<std::size_t>(js::utf16_units(cp)), '_');
  }
  return out.empty() ? "n" : out;
}

bool is_blank(const J* v) { return undefined_or_null(v) || js::all_space(js::string_of(*v)); }

std::vector<const J*> arr(const J* v) {
  std::vector<const J*> out;
  if (v && v->is_array())
    for (const J& e : *v) out.push_back(&e);
  return out;
}

// `rec(v)`: the value when it is an object (an array has no named members).
const J& rec(const J* v) { return v && v->is_object() ? *v : empty_object(); }

// Mermaid would read brackets in a bare mindmap label as a node shape and "%%" as a comment, so
// diagram_text writes such a label quoted behind an id.
bool mind_syntax(std::string_view label) {
  if (label.find("%%") != std::string_view::npos) return true;
  return label.find_first_of("()[]{}") != std::string_view::npos;
}

// In a timeline line a colon separates the date from the event, so one inside either text is
// written as a character code.
std::string colon(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == ':') out += "#58;";
    else out += c;
  }
  return out;
}

std::string diagram_text(const std::string& kind, const J& source) {
  // "" means no diagram can be drawn, for a source that is a plain value or a kind not handled
  // below. An array passes and then reads as an empty object, so a flowchart gives its "flowchart
  // TB" line alone.
  if (kind.empty() || source.is_null() || !(source.is_object() || source.is_array())) return "";
  const J& src = source.is_object() ? source : empty_object();
  std::vector<std::string> lines;
  if (kind == "flowchart") {
    lines.push_back(std::string("flowchart ") + (equals(get(src, "direction"), "LR") ? "LR" : "TB"));
    for (const J* item : arr(get(src, "nodes"))) {
      const J& nd = rec(item);
      const std::string shape = get(nd, "shape") ? js::string_of(*get(nd, "shape")) : "undefined";
      std::pair<const char*, const char*> s{"[", "]"};
      if (shape == "rounded") s = {"(", ")"};
      else if (shape == "diamond") s = {"{", "}"};
      else if (shape == "circle") s = {"((", "))"};
      lines.push_back("  " + diagram_id(get(nd, "id")) + s.first + "\"" + escape_diagram_text(get(nd, "label")) +
                      "\"" + s.second);
    }
    for (const J* item : arr(get(src, "edges"))) {
      const J& e = rec(item);
      const std::string from = diagram_id(get(e, "from")), to = diagram_id(get(e, "to"));
      if (is_blank(get(e, "label"))) lines.push_back("  " + from + " --> " + to);
      else lines.push_back("  " + from + " -->|\"" + escape_diagram_text(get(e, "label")) + "\"| " + to);
    }
  } else if (kind == "mindmap") {
    lines.emplace_back("mindmap");
    const std::string central = is_blank(get(src, "central")) ? "idea" : escape_diagram_text(get(src, "central"));
    lines.push_back("  root((\"" + central + "\"))");
    struct Item {
      const J* b;
      int level;
    };
    std::vector<Item> stack;
    auto push = [&](const J* list, int level) {
      const auto items = arr(list);
      // Pushed in reverse so that branches come out in their stored order, each followed by its
      // own children. Mermaid reads the tree from the indentation: level 1 gets four spaces, two
      // more than the root line.
      for (std::size_t i = items.size(); i-- > 0;) stack.push_back({&rec(items[i]), level});
    };
    push(get(src, "branches"), 1);
    while (!stack.empty()) {
      const Item it = stack.back();
      stack.pop_back();
      const std::string label = escape_diagram_text(get(*it.b, "label"));
      const std::string indent(static_cast<std::size_t>(2 * (it.level + 1)), ' ');
      lines.push_back(mind_syntax(label) ? indent + diagram_id(get(*it.b, "id")) + "[\"" + label + "\"]"
                                         : indent + label);
      push(get(*it.b, "children"), it.level + 1);
    }
  } else if (kind == "timeline") {
    lines.emplace_back("timeline");
    if (!is_blank(get(src, "title"))) lines.push_back("  title " + escape_diagram_text(get(src, "title")));
    for (const J* item : arr(get(src, "events"))) {
      const J& e = rec(item);
      // An event with neither date nor label is skipped. With only a label, a middle dot fills the
      // date's place, since the line needs something before its colon.
      if (is_blank(get(e, "date")) && is_blank(get(e, "label"))) continue;
      const std::string date = is_blank(get(e, "date")) ? "\xC2\xB7" : colon(escape_diagram_text(get(e, "date")));
      const std::string star = equals(get(e, "kind"), "milestone") ? "\xE2\x98\x85 " : "";
      lines.push_back("  " + date + " : " + star + colon(escape_diagram_text(get(e, "label"))));
    }
  } else {
    return "";
  }
  return join(lines, "\n");
}

std::string render_chart(const J& n) {
  const J& a = attrs(n);
  const std::string kind = str(get(a, "kind")).value_or("flowchart");
  const J* given = get(a, "source");
  const J source = given ? *given : J();
  // Kind and source are kept as JSON in a comment above the drawing, so the chart's data survives
  // what the drawn text drops or changes. The member order is fixed by the order of these two
  // assignments.
  J pair = J::object();
  pair["kind"] = kind;
  pair["source"] = source;
  std::string json;
  const std::string raw = js::stringify(pair);
  for (std::size_t i = 0; i < raw.size(); ++i) {
    // This sequence would end the HTML comment early. It can occur only inside a JSON string,
    // where the escape for ">" stands for the same character, so a parser gets the original text
    // back.
    if (raw.compare(i, 3, "-->") == 0) {
      json += "--\\u003e";
      i += 2;
    } else {
      json += raw[i];
    }
  }
  const bool known = kind == "flowchart" || kind == "mindmap" || kind == "timeline";
  // An unknown kind is drawn as a flowchart from the same source, while the JSON above keeps the
  // name that was given. A source that cannot be drawn leaves a block with the kind and "(empty)".
  std::string text = collapse(diagram_text(known ? kind : "flowchart", source));
  if (text.empty()) text = kind + "\n  (empty)";
  const std::string fence = fence_for(text);
  return "<!-- quorvel:chart-source:" + json + " -->\n" + fence + kDiagramLanguage + "\n" + text + "\n" + fence;
}

std::string render_code(const J& n) {
  const J* language = get(attrs(n), "language");
  const std::string lang = is_string(language) ? std::string(js::trim(string_ref(language))) : "";
  std::string text;
  for (const J* k : kids(n)) text += plain_text(*k);
  const std::string fence = fence_for(text);
  // A backtick or line break in the info string would end the fence.
  const std::string info = lang.find_first_of("`\n") != std::string::npos ? "" : lang;
  // A line break is added before the closing fence only when the text does not end in one; the
  // fence must start its own line, and a second break would add an empty line to the code.
  return fence + info + "\n" + text + (ends_with(text, "\n") ? "" : "\n") + fence;
}

// Out-of-range levels are clamped, 9 to 6 and 0 to 1. A level that is missing, no number or not
// whole, such as 2.5, gives 1.
int heading_level(const J* v) {
  if (!v || !v->is_number()) return 1;
  double d = v->is_number_float() ? v->get<double>()
             : v->is_number_unsigned() ? static_cast<double>(v->get<uint64_t>())
                                       : static_cast<double>(v->get<int64_t>());
  if (!std::isfinite(d) || std::floor(d) != d) return 1;
  return static_cast<int>(std::min(6.0, std::max(1.0, d)));
}

std::string render_body(const J& n, const Ctx& ctx, int depth, bool in_cell, bool alt_list) {
  // Writes one node without its comment and title lines, which render_block adds. "" tells the
  // caller to leave the node out; it is also the answer past the nesting limit and for a type no
  // branch handles, whose children are then not written either.
  if (depth > kMaxDepth) return "";
  const J& a = attrs(n);
  const std::string& type = type_of(n);
  if (type == "paragraph") {
    std::string text = render_inline(kids(n), ctx, {false, in_cell});
    // A line of spaces alone reads as a blank line.
    return js::all_space(text) ? "" : text;
  }
  if (type == "heading") {
    const int level = heading_level(get(a, "level"));
    const std::string text = render_inline(kids(n), ctx, {true, in_cell});
    const std::string hashes(static_cast<std::size_t>(level), '#');
    if (text.empty()) return hashes;
    const std::string line = hashes + " " + text;
    // A heading that would read as a section header or a day marker gets a
    // closing "#" run, which CommonMark and our reader both drop.
    return section_line(line) || day_line(line) ? line + " #" : line;
  }
  if (type == "blockquote") {
    const std::string inner(js::trim_end(render_children(n, ctx, depth)));
    if (inner.empty()) return "";
    std::vector<std::string> lines = split_lines(inner);
    // An empty line inside gets a bare ">", as a line without one would end the quote and start a
    // second.
    for (std::string& l : lines) l = l.empty() ? ">" : "> " + l;
    return join(lines, "\n");
  }
  if (type == "list") return render_list(n, ctx, depth, alt_list);
  // A table inside a cell writes nothing, since a row has no way to hold one.
  if (type == "table") return in_cell ? "" : render_table(n, ctx, depth);
  if (type == "codeBlock") return render_code(n);
  if (type == "chart") return render_chart(n);
  if (type == "recipeBlock" || type == "decisionBlock") return render_sections(n, ctx, depth);
  if (type == "qaBlock") {
    std::vector<std::string> parts;
    for (const J* pair : kids(n)) {
      // Pairs go through render_body, not render_block, so a pair gets no comment or title line of
      // its own.
      std::string s = render_body(*pair, ctx, depth + 1);
      if (!s.empty()) parts.push_back(std::move(s));
    }
    return join(parts, "\n\n");
  }
  if (type == "qaPair") {
    const auto parts = kids(n);
    const std::string qt = parts.size() > 0 ? render_inline(kids(*parts[0]), ctx, {}) : "";
    const std::string at = parts.size() > 1 ? render_inline(kids(*parts[1]), ctx, {}) : "";
    // Both labels are written as soon as either side has text, so an unanswered question keeps its
    // empty answer line. Children past the second are not read.
    return qt.empty() && at.empty() ? "" : "**Q:** " + qt + "\n\n**A:** " + at;
  }
  if (type == "dayMarker") {
    const std::string date = string_or(get(a, "date"), "");
    const J* wm = get(a, "whatMatters");
    const std::string focus = is_string(wm) ? std::string(js::trim(string_ref(wm))) : "";
    if (date.empty() && focus.empty()) return "";
    // The focus is escaped as heading text, because the whole marker is a heading line. Without a
    // focus the dash is left out as well, which gives the short form day_line also recognises.
    return "## " + date + (focus.empty() ? "" : " \xE2\x80\x94 " + collapse(escape(focus, false, {true, false})));
  }
  if (type == "horizontalRule") return "---";
  if (type == "attachment" || type == "localImage") return inline_node(n, ctx, false);
  return "";
}

}  // namespace

std::optional<Form> form_from_name(std::string_view name) {
  if (name == "page") return Form::Page;
  if (name == "clipboard") return Form::Clipboard;
  if (name == "plain") return Form::Plain;
  return std::nullopt;
}

base::ordered_json prepare_doc(const base::ordered_json& content) {
  // Works on a copy, so the caller's document stays as it was.
  J doc = to_doc(content);
  normalise(doc);
  return doc;
}

bool document_text_allowed(std::string_view content_json) {
  // The page's parser takes no byte-order mark and no NUL; nlohmann would
  // skip the one and stop at the other.
  return !starts_with(content_json, "\xEF\xBB\xBF") && base::nul_byte(content_json) == std::string_view::npos &&
         !base::nests_deeper_than(content_json, kParseDepth);
}

std::optional<base::ordered_json> read_document(std::string_view content_json) {
  // Checked before parsing, so that a text nested too deeply never reaches the parser.
  if (!document_text_allowed(content_json)) return std::nullopt;
  return base::read_json_value<J>(content_json);
}

base::ordered_json prepare_doc_text(std::string_view content_json) {
  auto value = read_document(content_json);
  // A text that cannot be read gives an empty document instead of an error; a caller that must
  // tell the two apart has to use read_document.
  return value ? prepare_doc(*value) : empty_doc();
}

std::string render_doc(const base::ordered_json& prepared, Form form, int depth) {
  // Only the page form uses the given depth, raised to at least 1; the other forms link images as
  // from depth 1.
  const Ctx ctx{form, form == Form::Page ? std::max(1, depth) : 1};
  const std::string body = is_node(prepared) ? render_siblings(kids(prepared), ctx, 0) : "";
  // The result ends in exactly one line break, and a document with nothing to write gives "\n".
  return std::string(js::trim_end(body)) + "\n";
}

std::string doc_markdown(const base::ordered_json& content, Form form, int depth) {
  return render_doc(prepare_doc(content), form, depth);
}

std::string escape_text(std::string_view text, bool line_start, EscapeOptions opts) {
  return escape(text, line_start, {opts.heading, opts.cell});
}

std::string line_paragraph(std::string_view text, bool struck) {
  // Builds a one-paragraph document so that a plain line gets the same escaping and mark handling
  // as page text: a struck "x" gives "~~x~~". A blank line gives "", and no line break is added at
  // the end.
  J node{{"type", "text"}, {"text", std::string(text)}};
  if (struck) node["marks"] = J::array({J{{"type", "strike"}}});
  const J paragraph{{"type", "paragraph"}, {"content", J::array({std::move(node)})}};
  const Ctx ctx{Form::Plain, 1};
  return render_body(paragraph, ctx, 0);
}

}  // namespace export_::markdown
