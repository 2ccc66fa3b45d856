// The one reader of JSON text. nlohmann's own lexer copies every character
// twice on its way, which made reading a 50 KB document cost more than
// writing it to the database.
//
// It accepts exactly the texts nlohmann's strict parser accepts and hands the
// same events to the same handler (the SAX interface of nlohmann::json);
// depth limits and repeated keys are refused by the handler (Options and
// Checker for the readers that walk a text themselves). It does not describe
// failures: on `false`, a caller that answers where or why a text broke reads
// it again with nlohmann, which then fails the same way.
#pragma once

#include <charconv>
#include <cstdint>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "base/text.hpp"

namespace base {

namespace json_reading {

inline bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Bytes a string copies as they are: printable ASCII other than the quote
// and the backslash.
inline bool plain(unsigned char c) { return c >= 0x20 && c < 0x80 && c != '"' && c != '\\'; }

// The number of plain bytes from p on, eight at a time while a word holds no
// byte below 0x20, at or above 0x80, no quote and no backslash.
inline size_t plain_run(const unsigned char* p, const unsigned char* end) {
  constexpr uint64_t kOnes = 0x0101010101010101ull, kHigh = 0x8080808080808080ull;
  const unsigned char* start = p;
  while (end - p >= 8) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    const uint64_t below_space = (v - kOnes * 0x20) & ~v;
    const uint64_t quote = v ^ (kOnes * '"'), backslash = v ^ (kOnes * '\\');
    const uint64_t special = below_space | ((quote - kOnes) & ~quote) | ((backslash - kOnes) & ~backslash) | v;
    if (special & kHigh) break;
    p += 8;
  }
  while (p < end && plain(*p)) ++p;
  return static_cast<size_t>(p - start);
}

// The length of the well-formed UTF-8 sequence at p (its first byte >= 0x80),
// or 0 when the bytes there are not one.
inline size_t utf8_sequence(const unsigned char* p, const unsigned char* end) {
  const unsigned char c = *p;
  auto cont = [&](size_t i, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
    return p + i < end && p[i] >= lo && p[i] <= hi;
  };
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c == 0xE0) return cont(1, 0xA0) && cont(2) ? 3 : 0;
  if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) return cont(1) && cont(2) ? 3 : 0;
  if (c == 0xED) return cont(1, 0x80, 0x9F) && cont(2) ? 3 : 0;
  if (c == 0xF0) return cont(1, 0x90) && cont(2) && cont(3) ? 4 : 0;
  if (c >= 0xF1 && c <= 0xF3) return cont(1) && cont(2) && cont(3) ? 4 : 0;
  if (c == 0xF4) return cont(1, 0x80, 0x8F) && cont(2) && cont(3) ? 4 : 0;
  return 0;
}

inline int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// What a reader refuses beyond the grammar.
struct Options {
  int max_depth = 0;         // containers nested deeper are refused; 0: no limit
  bool unique_keys = false;  // a key given twice in one object is refused
};

// A handler that passes values over (see Reader::value): strings are
// checked but not decoded and numbers reach it untyped, zero or 0.0.
template <class Sax>
concept SkipsText = Sax::kSkipsText;

// The handler of Reader::skip_value: only nesting and keys are looked at.
struct Checker {
  static constexpr bool kSkipsText = true;
  explicit Checker(const Options& o, int depth = 0) : options(o), depth_(depth) {}
  Options options;

  bool reads_keys() const { return options.unique_keys; }
  bool null() { return true; }
  bool boolean(bool) { return true; }
  bool number_integer(json::number_integer_t) { return true; }
  bool number_unsigned(json::number_unsigned_t) { return true; }
  bool number_float(double, const std::string&) { return true; }
  bool string(std::string&) { return true; }
  bool start_array(std::size_t) { return open(); }
  bool end_array() { return --depth_, true; }
  bool start_object(std::size_t) {
    if (options.unique_keys) {
      if (keys_.size() <= objects_) keys_.emplace_back();
      keys_[objects_++].clear();
    }
    return open();
  }
  bool end_object() {
    if (options.unique_keys) --objects_;
    return --depth_, true;
  }
  bool key(std::string& k) {
    if (!options.unique_keys) return true;
    auto& seen = keys_[objects_ - 1];
    for (const std::string& s : seen)
      if (s == k) return false;
    seen.push_back(k);
    return true;
  }

 private:
  bool open() { return ++depth_ <= options.max_depth || options.max_depth <= 0; }
  int depth_;
  std::size_t objects_ = 0;
  std::vector<std::vector<std::string>> keys_;  // per open object, reused level by level
};

// The one JSON reader. run() reads a whole text to a SAX handler; the
// lexer's pieces below it serve the readers that walk a text themselves
// (a page of operations, the audit tool's scan) and must accept exactly
// what run() accepts.
class Reader {
 public:
  explicit Reader(std::string_view text)
      : begin_(reinterpret_cast<const unsigned char*>(text.data())), p_(begin_), end_(p_ + text.size()) {}
  // Over [at, end), for a walker that keeps pointers into the text.
  Reader(const char* at, const char* end)
      : begin_(reinterpret_cast<const unsigned char*>(at)), p_(begin_),
        end_(reinterpret_cast<const unsigned char*>(end)) {}

  // Bytes read so far: inside start_object, just past the "{"; inside
  // end_object, just past the "}".
  std::size_t offset() const { return static_cast<std::size_t>(p_ - begin_); }
  const char* at() const { return reinterpret_cast<const char*>(p_); }
  bool at_end() const { return p_ == end_; }
  // The byte at the cursor; not at_end().
  char peek() const { return static_cast<char>(*p_); }
  std::size_t left() const { return static_cast<std::size_t>(end_ - p_); }
  // Past `n` bytes a walker has read itself.
  void advance(std::size_t n) { p_ += n; }

  // The whole text: a byte-order mark (skipped, as nlohmann does; a broken
  // one fails), one value, white space.
  template <class Sax>
  bool run(Sax& sax) {
    if (p_ < end_ && *p_ == 0xEF) {
      if (end_ - p_ < 3 || p_[1] != 0xBB || p_[2] != 0xBF) return false;
      p_ += 3;
    }
    if (!value(sax)) return false;
    skip_space();
    return p_ == end_;
  }

  // One value from the cursor (white space before it skipped), its events
  // to `sax`; the cursor ends just past it.
  template <class Sax>
  bool value(Sax& sax) {
    const std::size_t outer = stack_.size();
    enum class Next { Value, Key, After };
    Next next = Next::Value;
    while (true) {
      if (next == Next::Key) {
        skip_space();
        if (p_ == end_ || *p_ != '"') return false;
        ++p_;
        if (!key_text(sax) || !sax.key(buffer_)) return false;
        skip_space();
        if (p_ == end_ || *p_ != ':') return false;
        ++p_;
        next = Next::Value;
        continue;
      }
      if (next == Next::Value) {
        skip_space();
        if (p_ == end_) return false;
        switch (*p_) {
          case '{':
            ++p_;
            if (!sax.start_object(static_cast<std::size_t>(-1))) return false;
            skip_space();
            if (p_ < end_ && *p_ == '}') {
              ++p_;
              if (!sax.end_object()) return false;
              next = Next::After;
            } else {
              stack_.push_back('{');
              next = Next::Key;
            }
            continue;
          case '[':
            ++p_;
            if (!sax.start_array(static_cast<std::size_t>(-1))) return false;
            skip_space();
            if (p_ < end_ && *p_ == ']') {
              ++p_;
              if (!sax.end_array()) return false;
              next = Next::After;
            } else {
              stack_.push_back('[');
            }
            continue;
          case '"':
            ++p_;
            if constexpr (SkipsText<Sax>) {
              if (!skip_string() || !sax.string(buffer_)) return false;
            } else {
              if (!string(buffer_) || !sax.string(buffer_)) return false;
            }
            break;
          case 't':
            if (!literal("true") || !sax.boolean(true)) return false;
            break;
          case 'f':
            if (!literal("false") || !sax.boolean(false)) return false;
            break;
          case 'n':
            if (!literal("null") || !sax.null()) return false;
            break;
          default:
            if (!number(sax)) return false;
        }
        next = Next::After;
        continue;
      }
      // After a value: the end of this one, or what its container expects.
      if (stack_.size() == outer) return true;
      skip_space();
      if (p_ == end_) return false;
      const char open = stack_.back();
      if (*p_ == ',') {
        ++p_;
        next = open == '{' ? Next::Key : Next::Value;
      } else if (open == '{' && *p_ == '}') {
        ++p_;
        stack_.pop_back();
        if (!sax.end_object()) return false;
      } else if (open == '[' && *p_ == ']') {
        ++p_;
        stack_.pop_back();
        if (!sax.end_array()) return false;
      } else {
        return false;
      }
    }
  }

  // One value checked as run() checks it, and passed over; containers
  // count from `depth` (those already open around it).
  bool skip_value(const Options& options, int depth = 0) {
    Checker checker(options, depth);
    return value(checker);
  }

  void skip_space() {
    while (p_ < end_ && is_space(static_cast<char>(*p_))) ++p_;
  }

  // White space, then `c`: true past it, false at the byte found.
  bool eat(char c) {
    skip_space();
    if (p_ < end_ && *p_ == static_cast<unsigned char>(c)) {
      ++p_;
      return true;
    }
    return false;
  }

  bool literal(std::string_view word) {
    if (static_cast<size_t>(end_ - p_) < word.size() || std::memcmp(p_, word.data(), word.size()) != 0) return false;
    p_ += word.size();
    return true;
  }

  // After the opening quote: the string's text into `out`, the cursor past
  // the closing quote.
  bool string(std::string& out) {
    out.clear();
    return string_body(&out);
  }

  // After the opening quote: past the closing quote, every byte checked as
  // string() checks it, nothing decoded.
  bool skip_string() { return string_body(nullptr); }

 private:
  template <class Sax>
  bool key_text(Sax& sax) {
    if constexpr (SkipsText<Sax>) {
      if (!sax.reads_keys()) return skip_string();
    }
    return string(buffer_);
  }

  bool string_body(std::string* out) {
    while (true) {
      const size_t run = plain_run(p_, end_);
      if (out) out->append(reinterpret_cast<const char*>(p_), run);
      p_ += run;
      if (p_ == end_) return false;
      const unsigned char c = *p_;
      if (c == '"') {
        ++p_;
        return true;
      }
      if (c == '\\') {
        if (!escape(out)) return false;
        continue;
      }
      if (c < 0x20) return false;
      const size_t n = utf8_sequence(p_, end_);
      if (n == 0) return false;
      if (out) out->append(reinterpret_cast<const char*>(p_), n);
      p_ += n;
    }
  }

  bool hex4(unsigned& out) {
    if (end_ - p_ < 4) return false;
    out = 0;
    for (int i = 0; i < 4; ++i) {
      const int d = hex_digit(static_cast<char>(p_[i]));
      if (d < 0) return false;
      out = out * 16 + static_cast<unsigned>(d);
    }
    p_ += 4;
    return true;
  }

  // At the backslash; the escaped character appended to `out` when given.
  bool escape(std::string* out) {
    ++p_;  // the backslash
    if (p_ == end_) return false;
    const char c = static_cast<char>(*p_++);
    char plain_char = 0;
    switch (c) {
      case '"': plain_char = '"'; break;
      case '\\': plain_char = '\\'; break;
      case '/': plain_char = '/'; break;
      case 'b': plain_char = '\b'; break;
      case 'f': plain_char = '\f'; break;
      case 'n': plain_char = '\n'; break;
      case 'r': plain_char = '\r'; break;
      case 't': plain_char = '\t'; break;
      case 'u': break;
      default: return false;
    }
    if (c != 'u') {
      if (out) *out += plain_char;
      return true;
    }
    unsigned cp = 0;
    if (!hex4(cp)) return false;
    if (cp >= 0xDC00 && cp <= 0xDFFF) return false;  // a low half alone
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      unsigned low = 0;
      if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') return false;
      p_ += 2;
      if (!hex4(low) || low < 0xDC00 || low > 0xDFFF) return false;
      cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
    }
    if (out) text::append_utf8(*out, cp);
    return true;
  }

  static bool digit(unsigned char c) { return c >= '0' && c <= '9'; }

  // The number grammar, then nlohmann's typing: an integer that fits is
  // unsigned (or signed with a minus), anything else a finite double.
  template <class Sax>
  bool number(Sax& sax) {
    const unsigned char* start = p_;
    const bool negative = *p_ == '-';
    if (negative) ++p_;
    if (p_ == end_) return false;
    if (*p_ == '0') {
      ++p_;
    } else if (*p_ >= '1' && *p_ <= '9') {
      while (p_ < end_ && digit(*p_)) ++p_;
    } else {
      return false;
    }
    bool integer = true;
    [[maybe_unused]] bool exponent = false;
    if (p_ < end_ && *p_ == '.') {
      integer = false;
      ++p_;
      if (p_ == end_ || !digit(*p_)) return false;
      while (p_ < end_ && digit(*p_)) ++p_;
    }
    if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
      integer = false;
      exponent = true;
      ++p_;
      if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (p_ == end_ || !digit(*p_)) return false;
      while (p_ < end_ && digit(*p_)) ++p_;
    }
    const char* first = reinterpret_cast<const char*>(start);
    const char* last = reinterpret_cast<const char*>(p_);
    if constexpr (SkipsText<Sax>) {
      // Without an exponent, fewer than 300 characters stay below 1e300.
      if (exponent || last - first >= 300) {
        number_text_.assign(first, last);
        if (!std::isfinite(std::strtod(number_text_.c_str(), nullptr))) return false;
      }
      return integer ? sax.number_integer(0) : sax.number_float(0.0, number_text_);
    } else {
      if (integer) {
        if (negative) {
          json::number_integer_t v = 0;
          auto [ptr, ec] = std::from_chars(first, last, v);
          if (ec == std::errc() && ptr == last) return sax.number_integer(v);
        } else {
          json::number_unsigned_t v = 0;
          auto [ptr, ec] = std::from_chars(first, last, v);
          if (ec == std::errc() && ptr == last) return sax.number_unsigned(v);
        }
      }
      number_text_.assign(first, last);
      const double v = std::strtod(number_text_.c_str(), nullptr);
      if (!std::isfinite(v)) return false;
      return sax.number_float(v, number_text_);
    }
  }

  const unsigned char* begin_;
  const unsigned char* p_;
  const unsigned char* end_;
  std::vector<char> stack_;
  std::string buffer_;
  std::string number_text_;
};

}  // namespace json_reading

// Feeds the events of `text` to `sax` (nlohmann's SAX interface). False when
// the text is not JSON or a handler answered false; the handler then holds
// a partial value.
template <class Sax>
bool read_json(std::string_view text, Sax& sax) {
  return json_reading::Reader(text).run(sax);
}

// The value of `text`, or nothing when it is not JSON. No depth limit: the
// reader keeps its nesting on the heap. `J` is `json` or `ordered_json`; a
// repeated key ends as nlohmann's own parse of that type leaves it.
template <class J = json>
std::optional<J> read_json_value(std::string_view text) {
  J out;
  nlohmann::detail::json_sax_dom_parser<J> dom(out, /*allow_exceptions=*/false);
  if (!read_json(text, dom)) return std::nullopt;
  return out;
}

// A tree read with options, for readers that word their own refusals.
struct JsonTree {
  enum class Refusal { None, Syntax, Thrown, Duplicate, TooDeep, NotObject, Binary };
  json value;  // on a refusal, the part read so far
  Refusal refusal = Refusal::None;
  std::string key;           // Duplicate: the key given twice
  std::size_t position = 0;  // Syntax: nlohmann's count of the bytes read, the offending one included
  std::string what;          // Syntax, Thrown: nlohmann's message
  bool ok() const { return refusal == Refusal::None; }
};

// The tree of `text`, refusing what `options` refuse and, with
// `object_root`, any top level but an object. A text refused for its
// grammar is read again by nlohmann, which tells where it broke. `scrub`,
// when given, runs on every partial value dropped on the way.
JsonTree read_json_tree(std::string_view text, const json_reading::Options& options, bool object_root,
                        void (*scrub)(json&) = nullptr);

}  // namespace base
