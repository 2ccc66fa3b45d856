#include "store/document_scan.hpp"

#include <array>
#include <iterator>
#include <vector>

#include "base/json_reader.hpp"
#include "base/text.hpp"
#include "store/search.hpp"
#include "store/word_count.hpp"

namespace search {
namespace {

// Three walks share the pass. The search walk takes the root, the elements
// of every array it takes, and the elements of the "content" array of every
// object it takes. The node walk (pins and references) takes the root when
// it is an object and the objects in the "content" array of every node; the
// pin walk stops at a node that hosts a pin.
enum class Role : uint8_t { Skip, Object, Array, Attrs };

// The members the walks read, in a node and in its attrs.
enum Member : uint8_t { kOther, kText, kType, kAttrs, kContent };
enum AttrKey : uint8_t { kNoAttr, kBlockTitle, kFilename, kAlt, kPinId, kTargetId };

Member member_of(std::string_view key) {
  if (key == "text") return kText;
  if (key == "type") return kType;
  if (key == "attrs") return kAttrs;
  if (key == "content") return kContent;
  return kOther;
}

AttrKey attr_of(std::string_view key) {
  if (key == "blockTitle") return kBlockTitle;
  if (key == "filename") return kFilename;
  if (key == "alt") return kAlt;
  if (key == "pinId") return kPinId;
  if (key == "targetId") return kTargetId;
  return kNoAttr;
}

// A string kept in the scan's byte store.
struct Span {
  std::size_t off = 0, len = 0;
  bool set = false;
};

struct Frame {
  Role role = Role::Skip;
  bool node = false;            // an object of the node walk
  bool elements_nodes = false;  // an array whose object elements are nodes
  uint8_t seen = 0;             // members (or attrs keys) met so far, as bits
  uint8_t pending = 0;          // the member (or attrs key) of the next value
  std::size_t start = 0;        // offset of the object's "{"
  std::size_t piece_at = 0;     // where the pieces of its children begin
  std::size_t hosted_at = 0;    // where the hosting nodes below it begin
  Span text, type;
  std::array<Span, 6> attr;     // by AttrKey, written by the attrs frame
};

// Strings are copied once, into one store; frames are reused level by level,
// so a document costs no allocation per node.
class Scan {
 public:
  Scan(const base::json_reading::Reader& reader, std::size_t size, ContentType content_type)
      : reader_(reader), content_type_(content_type) {
    frames_.resize(16);
    bytes_.reserve(size / 2);
  }

  bool repeated = false;  // a walked member appeared twice: the tree decides
  bool too_deep = false;
  bool holds = false;
  std::vector<Span> pieces;
  std::vector<DocumentScan::Hosting> hosting;
  std::set<std::string> page_refs, pin_refs;

  std::string_view view(const Span& s) const { return std::string_view(bytes_).substr(s.off, s.len); }

  bool null() { return true; }
  bool boolean(bool) { return true; }
  bool number_integer(int64_t) { return true; }
  bool number_unsigned(uint64_t) { return true; }
  bool number_float(double, const std::string&) { return true; }
  bool binary(std::vector<std::uint8_t>&) { return true; }

  bool string(std::string& value) {
    if (depth_ == 0) return true;
    Frame& f = frames_[depth_ - 1];
    Span* into = nullptr;
    if (f.role == Role::Object) {
      if (f.pending == kText) into = &f.text;
      else if (f.pending == kType) into = &f.type;
    } else if (f.role == Role::Attrs && f.pending != kNoAttr) {
      into = &frames_[depth_ - 2].attr[f.pending];
    }
    if (into) *into = keep(value);
    return true;
  }

  bool key(std::string& key) {
    Frame& f = frames_[depth_ - 1];
    uint8_t which = 0;
    if (f.role == Role::Object) which = member_of(key);
    else if (f.role == Role::Attrs) which = attr_of(key);
    else return true;
    if (which != 0) {
      const auto bit = static_cast<uint8_t>(1u << which);
      if (f.seen & bit) {
        repeated = true;
        return false;
      }
      f.seen |= bit;
    }
    f.pending = which;
    return true;
  }

  bool start_object(std::size_t) {
    Role role = Role::Skip;
    bool node = false;
    if (depth_ == 0) {
      role = Role::Object;
      node = true;
    } else {
      const Frame& parent = frames_[depth_ - 1];
      if (parent.role == Role::Array) {
        role = Role::Object;
        node = parent.elements_nodes;
      } else if (parent.role == Role::Object && parent.pending == kAttrs) {
        role = Role::Attrs;
      }
    }
    Frame* f = push();
    if (!f) return false;
    f->role = role;
    f->node = node;
    if (role == Role::Object) {
      f->start = reader_.offset() - 1;
      f->piece_at = pieces.size();
      f->hosted_at = hosting.size();
    }
    return true;
  }

  bool end_object() {
    Frame& f = frames_[depth_ - 1];
    if (f.role == Role::Object) finish(f, reader_.offset());
    --depth_;
    return true;
  }

  bool start_array(std::size_t) {
    Role role = Role::Skip;
    bool elements_nodes = false;
    if (depth_ == 0) {
      role = Role::Array;
    } else {
      const Frame& parent = frames_[depth_ - 1];
      if (parent.role == Role::Array) {
        role = Role::Array;
      } else if (parent.role == Role::Object && parent.pending == kContent) {
        role = Role::Array;
        elements_nodes = parent.node;
      }
    }
    Frame* f = push();
    if (!f) return false;
    f->role = role;
    f->elements_nodes = elements_nodes;
    return true;
  }

  bool end_array() {
    --depth_;
    return true;
  }

 private:
  // The next level's frame, cleared; none past the nesting limit.
  Frame* push() {
    if (depth_ >= static_cast<std::size_t>(base::kMaxJsonDepth)) {
      too_deep = true;
      return nullptr;
    }
    if (depth_ == frames_.size()) frames_.resize(frames_.size() * 2);
    Frame& f = frames_[depth_++];
    f = Frame{};
    return &f;
  }

  Span keep(const std::string& value) {
    Span s{bytes_.size(), value.size(), true};
    bytes_.append(value);
    return s;
  }

  void finish(const Frame& f, std::size_t end) {
    // A node's own pieces come before its children's.
    std::array<Span, 4> own;
    std::size_t n = 0;
    if (f.text.set) own[n++] = f.text;
    for (AttrKey a : {kBlockTitle, kFilename, kAlt}) {
      if (!f.attr[a].set) continue;
      const std::string_view whole = view(f.attr[a]);
      const std::string_view trimmed = base::text::trim_white_space(whole);
      if (!trimmed.empty())
        own[n++] = Span{f.attr[a].off + static_cast<std::size_t>(trimmed.data() - whole.data()), trimmed.size(), true};
    }
    if (n)
      pieces.insert(pieces.begin() + static_cast<std::ptrdiff_t>(f.piece_at), own.begin(),
                    own.begin() + static_cast<std::ptrdiff_t>(n));
    if (!content_type_) return;
    // Emptiness is judged over the objects of the text walk: their text and type.
    const std::string_view type = f.type.set ? view(f.type) : std::string_view();
    if (!holds && ((f.text.set && !base::text::is_blank(view(f.text))) || (f.type.set && content_type_(type))))
      holds = true;
    if (!f.node) return;
    const bool pin_ref = f.type.set && type == "pinRef";
    const Span& target = f.attr[kTargetId];
    const Span& pin = f.attr[kPinId];
    if (f.type.set && type == "pageRef" && target.set && target.len) page_refs.emplace(view(target));
    if (pin_ref && pin.set && pin.len) pin_refs.emplace(view(pin));
    if (pin.set && !pin_ref) {
      // A node inside a hosting node belongs to the outer pin's cache.
      hosting.resize(f.hosted_at);
      hosting.push_back({std::string(view(pin)), f.start, end});
    }
  }

  const base::json_reading::Reader& reader_;
  const ContentType content_type_;
  std::vector<Frame> frames_;
  std::size_t depth_ = 0;
  std::string bytes_;
};

// One reading for the scan and the word count. Each hears the events until
// it answers false; the reading goes on while one of them still listens.
class ScanAndCount {
 public:
  ScanAndCount(Scan& scan, WordCounter& count) : scan_(scan), count_(count) {}
  bool scanned = true;  // the scan heard every event and took each

  bool null() { return both([&] { return scan_.null(); }, [&] { return count_.null(); }); }
  bool boolean(bool v) { return both([&] { return scan_.boolean(v); }, [&] { return count_.boolean(v); }); }
  bool number_integer(int64_t v) {
    return both([&] { return scan_.number_integer(v); }, [&] { return count_.number_integer(v); });
  }
  bool number_unsigned(uint64_t v) {
    return both([&] { return scan_.number_unsigned(v); }, [&] { return count_.number_unsigned(v); });
  }
  bool number_float(double v, const std::string& t) {
    return both([&] { return scan_.number_float(v, t); }, [&] { return count_.number_float(v, t); });
  }
  bool binary(std::vector<std::uint8_t>&) { return true; }
  bool string(std::string& v) { return both([&] { return scan_.string(v); }, [&] { return count_.string(v); }); }
  bool key(std::string& k) { return both([&] { return scan_.key(k); }, [&] { return count_.key(k); }); }
  bool start_object(std::size_t n) {
    return both([&] { return scan_.start_object(n); }, [&] { return count_.start_object(n); });
  }
  bool end_object() { return both([&] { return scan_.end_object(); }, [&] { return count_.end_object(); }); }
  bool start_array(std::size_t n) {
    return both([&] { return scan_.start_array(n); }, [&] { return count_.start_array(n); });
  }
  bool end_array() { return both([&] { return scan_.end_array(); }, [&] { return count_.end_array(); }); }

 private:
  template <class S, class C>
  bool both(S&& scan, C&& count) {
    if (scanned) scanned = scan();
    if (counting_) counting_ = count();
    return scanned || counting_;
  }

  Scan& scan_;
  WordCounter& count_;
  bool counting_ = true;
};

}  // namespace

DocumentScan scan_document(std::string_view text, ContentType content_type, int64_t* words) {
  DocumentScan out;
  base::json_reading::Reader reader(text);
  Scan scan(reader, text.size(), content_type);
  if (words) {
    WordCounter count(text);
    ScanAndCount both(scan, count);
    const bool read = reader.run(both);
    out.parsed = read && both.scanned;
    *words = count.words(read);
  } else {
    out.parsed = reader.run(scan);
  }
  out.repeated = scan.repeated;
  out.too_deep = scan.too_deep;
  if (!out.parsed) return out;
  std::size_t size = 0;
  for (const auto& piece : scan.pieces) size += piece.len + 1;
  out.search_text.reserve(size);
  for (std::size_t i = 0; i < scan.pieces.size(); ++i) {
    if (i) out.search_text += '\n';
    out.search_text += scan.view(scan.pieces[i]);
  }
  out.hosting = std::move(scan.hosting);
  out.page_refs = std::move(scan.page_refs);
  out.pin_refs = std::move(scan.pin_refs);
  out.holds = scan.holds;
  return out;
}

}  // namespace search
