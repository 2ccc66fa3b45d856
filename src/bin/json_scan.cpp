/*
 * Checks JSON text with the shared reader and works on spans of it without building values. valid
 * does the full check; step_over, decode_string and string_equals then rely on it, and test
 * neither for a missing quote nor for a broken escape. Calling them on unchecked text can run past
 * its end.
 */
#include "bin/json_scan.hpp"

#include <cstdint>
#include <cstring>

#include "base/text.hpp"

namespace json_scan {
namespace detail {
namespace {

// Four hex digits at p (a validated escape).
uint32_t hex4(const char* p) {
  uint32_t v = 0;
  for (int k = 0; k < 4; ++k) v = v * 16 + static_cast<uint32_t>(base::json_reading::hex_digit(p[k]));
  return v;
}

}  // namespace

const char* skip_ws(const char* p, const char* end) {
  while (p != end && base::json_reading::is_space(*p)) ++p;
  return p;
}

const char* step_over(const char* p, const char* end) {
  if (*p == '"') {
    ++p;
    for (;;) {
      const auto* q = static_cast<const char*>(std::memchr(p, '"', static_cast<size_t>(end - p)));
      // Escaped when an odd run of backslashes stands before it.
      size_t slashes = 0;
      // An even run leaves the quote unescaped: after two backslashes it closes the string, after
      // one it is part of it.
      for (const char* b = q; b > p && b[-1] == '\\'; --b) ++slashes;
      if (slashes % 2 == 0) return q + 1;
      p = q + 1;
    }
  }
  if (*p == '{' || *p == '[') {
    int depth = 0;
    for (;;) {
      const char c = *p;
      // Strings are passed whole, so brackets inside them do not change the depth.
      if (c == '"') {
        p = step_over(p, end);
        continue;
      }
      if (c == '{' || c == '[') ++depth;
      if (c == '}' || c == ']') {
        if (--depth == 0) return p + 1;
      }
      ++p;
    }
  }
  while (p != end && *p != ',' && *p != '}' && *p != ']' && !base::json_reading::is_space(*p)) ++p;
  return p;
}

}  // namespace detail

bool valid(std::string_view text) {
  base::json_reading::Reader in(text.data(), text.data() + text.size());
  if (!in.skip_value(detail::kChecks)) return false;
  in.skip_space();
  return in.at_end();
}

std::string decode_string(Span s) {
  std::string out;
  // Decoding never lengthens a string, so the span's size is enough.
  out.reserve(static_cast<size_t>(s.end - s.begin));
  base::json_reading::Reader in(s.begin + 1, s.end);
  in.string(out);
  return out;
}

bool string_equals(Span s, std::string_view text) {
  const char* p = s.begin + 1;
  const char* end = s.end - 1;
  size_t at = 0;
  while (p < end) {
    const char* run = p;
    while (p < end && *p != '\\') ++p;
    const size_t n = static_cast<size_t>(p - run);
    // Testing the remaining length first keeps memcmp inside `text`.
    if (text.size() - at < n || std::memcmp(text.data() + at, run, n) != 0) return false;
    at += n;
    if (p >= end) break;
    // One escape, decoded on its own (the span was validated).
    std::string piece;
    if (p[1] == 'u') {
      uint32_t cp = detail::hex4(p + 2);
      p += 6;
      // A high surrogate is followed by its low half: D83D and DE00 combine to 1F600.
      if (cp >= 0xD800 && cp <= 0xDBFF) {
        const uint32_t low = detail::hex4(p + 2);
        cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        p += 6;
      }
      base::text::append_utf8(piece, cp);
    } else {
      switch (p[1]) {
        case 'b': piece = "\b"; break;
        case 'f': piece = "\f"; break;
        case 'n': piece = "\n"; break;
        case 'r': piece = "\r"; break;
        case 't': piece = "\t"; break;
        // A quote, a backslash and a slash stand for themselves.
        default: piece = std::string(1, p[1]); break;
      }
      p += 2;
    }
    if (text.size() - at < piece.size() || text.compare(at, piece.size(), piece) != 0) return false;
    at += piece.size();
  }
  // Fails when `text` goes on after the value has ended.
  return at == text.size();
}

}  // namespace json_scan
