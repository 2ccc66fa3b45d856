// A reader of JSON text for the roads that read large texts often (command
// arguments, page documents, logged operations). nlohmann's own lexer copies
// every character twice on its way, which made reading a 50 KB document cost
// more than writing it to the database.
//
// It accepts exactly the texts nlohmann's strict parser accepts and hands the
// same events to the same handler (the SAX interface of nlohmann::json).
// It does not describe failures: on `false`, a caller that answers where or
// why a text broke reads it again with nlohmann, which then fails the same way.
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

class Reader {
 public:
  explicit Reader(std::string_view text)
      : begin_(reinterpret_cast<const unsigned char*>(text.data())), p_(begin_), end_(p_ + text.size()) {}

  // Bytes read so far: inside start_object, just past the "{"; inside
  // end_object, just past the "}".
  std::size_t offset() const { return static_cast<std::size_t>(p_ - begin_); }

  template <class Sax>
  bool run(Sax& sax) {
    // A byte-order mark is skipped, as nlohmann does; a broken one fails.
    if (p_ < end_ && *p_ == 0xEF) {
      if (end_ - p_ < 3 || p_[1] != 0xBB || p_[2] != 0xBF) return false;
      p_ += 3;
    }
    enum class Next { Value, Key, After };
    Next next = Next::Value;
    while (true) {
      if (next == Next::Key) {
        skip_space();
        if (p_ == end_ || *p_ != '"') return false;
        ++p_;
        if (!string() || !sax.key(buffer_)) return false;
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
            if (!string() || !sax.string(buffer_)) return false;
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
      // After a value: the end of the text, or what its container expects.
      skip_space();
      if (stack_.empty()) return p_ == end_;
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

 private:
  void skip_space() {
    while (p_ < end_ && is_space(static_cast<char>(*p_))) ++p_;
  }

  bool literal(const char* word) {
    const size_t n = std::strlen(word);
    if (static_cast<size_t>(end_ - p_) < n || std::memcmp(p_, word, n) != 0) return false;
    p_ += n;
    return true;
  }

  // After the opening quote; leaves the text in buffer_.
  bool string() {
    buffer_.clear();
    while (true) {
      const size_t run = plain_run(p_, end_);
      buffer_.append(reinterpret_cast<const char*>(p_), run);
      p_ += run;
      if (p_ == end_) return false;
      const unsigned char c = *p_;
      if (c == '"') {
        ++p_;
        return true;
      }
      if (c == '\\') {
        if (!escape()) return false;
        continue;
      }
      if (c < 0x20) return false;
      const size_t n = utf8_sequence(p_, end_);
      if (n == 0) return false;
      buffer_.append(reinterpret_cast<const char*>(p_), n);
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

  bool escape() {
    ++p_;  // the backslash
    if (p_ == end_) return false;
    const char c = static_cast<char>(*p_++);
    switch (c) {
      case '"': buffer_ += '"'; return true;
      case '\\': buffer_ += '\\'; return true;
      case '/': buffer_ += '/'; return true;
      case 'b': buffer_ += '\b'; return true;
      case 'f': buffer_ += '\f'; return true;
      case 'n': buffer_ += '\n'; return true;
      case 'r': buffer_ += '\r'; return true;
      case 't': buffer_ += '\t'; return true;
      case 'u': break;
      default: return false;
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
    text::append_utf8(buffer_, cp);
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
    if (p_ < end_ && *p_ == '.') {
      integer = false;
      ++p_;
      if (p_ == end_ || !digit(*p_)) return false;
      while (p_ < end_ && digit(*p_)) ++p_;
    }
    if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
      integer = false;
      ++p_;
      if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (p_ == end_ || !digit(*p_)) return false;
      while (p_ < end_ && digit(*p_)) ++p_;
    }
    const char* first = reinterpret_cast<const char*>(start);
    const char* last = reinterpret_cast<const char*>(p_);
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
// reader keeps its nesting on the heap.
inline std::optional<json> read_json_value(std::string_view text) {
  json out;
  nlohmann::detail::json_sax_dom_parser<json> dom(out, /*allow_exceptions=*/false);
  if (!read_json(text, dom)) return std::nullopt;
  return out;
}

}  // namespace base
