#include "bin/json_scan.hpp"

#include <cstdint>
#include <cstring>

#include "base/text.hpp"

namespace json_scan {
namespace detail {
namespace {

bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

int hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Four hex digits at p; -1 when not.
int32_t hex4(const char* p, const char* end) {
  if (end - p < 4) return -1;
  int32_t v = 0;
  for (int k = 0; k < 4; ++k) {
    int h = hex(p[k]);
    if (h < 0) return -1;
    v = v * 16 + h;
  }
  return v;
}

// Past one UTF-8 sequence of two or more bytes at p, or nullptr.
const char* skip_utf8(const char* p, const char* end) {
  const auto* u = reinterpret_cast<const uint8_t*>(p);
  const auto* e = reinterpret_cast<const uint8_t*>(end);
  auto cont = [&](const uint8_t* q) { return q < e && (*q & 0xC0) == 0x80; };
  const uint8_t b = u[0];
  if (b >= 0xC2 && b <= 0xDF) return cont(u + 1) ? p + 2 : nullptr;
  if (b >= 0xE0 && b <= 0xEF) {
    if (!cont(u + 1) || !cont(u + 2)) return nullptr;
    if (b == 0xE0 && u[1] < 0xA0) return nullptr;   // overlong
    if (b == 0xED && u[1] >= 0xA0) return nullptr;  // surrogate
    return p + 3;
  }
  if (b >= 0xF0 && b <= 0xF4) {
    if (!cont(u + 1) || !cont(u + 2) || !cont(u + 3)) return nullptr;
    if (b == 0xF0 && u[1] < 0x90) return nullptr;
    if (b == 0xF4 && u[1] >= 0x90) return nullptr;
    return p + 4;
  }
  return nullptr;
}

const char* skip_number(const char* p, const char* end) {
  if (p != end && *p == '-') ++p;
  if (p == end || !is_digit(*p)) return nullptr;
  if (*p == '0') {
    ++p;
  } else {
    while (p != end && is_digit(*p)) ++p;
  }
  if (p != end && *p == '.') {
    ++p;
    if (p == end || !is_digit(*p)) return nullptr;
    while (p != end && is_digit(*p)) ++p;
  }
  if (p != end && (*p == 'e' || *p == 'E')) {
    ++p;
    if (p != end && (*p == '+' || *p == '-')) ++p;
    if (p == end || !is_digit(*p)) return nullptr;
    while (p != end && is_digit(*p)) ++p;
  }
  return p;
}

const char* skip_word(const char* p, const char* end, std::string_view word) {
  if (static_cast<size_t>(end - p) < word.size() || std::string_view(p, word.size()) != word) return nullptr;
  return p + word.size();
}

}  // namespace

const char* skip_ws(const char* p, const char* end) {
  while (p != end && is_ws(*p)) ++p;
  return p;
}

const char* skip_string(const char* p, const char* end) {
  ++p;  // the opening quote
  while (p != end) {
    const auto c = static_cast<unsigned char>(*p);
    if (c == '"') return p + 1;
    if (c >= 0x20 && c < 0x80 && c != '\\') {
      ++p;
      continue;
    }
    if (c < 0x20) return nullptr;
    if (c >= 0x80) {
      p = skip_utf8(p, end);
      if (!p) return nullptr;
      continue;
    }
    // An escape.
    if (end - p < 2) return nullptr;
    const char e = p[1];
    if (e == 'u') {
      int32_t cp = hex4(p + 2, end);
      if (cp < 0) return nullptr;
      p += 6;
      if (cp >= 0xDC00 && cp <= 0xDFFF) return nullptr;
      if (cp >= 0xD800 && cp <= 0xDBFF) {
        if (end - p < 6 || p[0] != '\\' || p[1] != 'u') return nullptr;
        int32_t low = hex4(p + 2, end);
        if (low < 0xDC00 || low > 0xDFFF) return nullptr;
        p += 6;
      }
      continue;
    }
    if (e != '"' && e != '\\' && e != '/' && e != 'b' && e != 'f' && e != 'n' && e != 'r' && e != 't') return nullptr;
    p += 2;
  }
  return nullptr;
}

const char* skip_value(const char* p, const char* end, int depth) {
  if (p == end) return nullptr;
  switch (*p) {
    case '"': return skip_string(p, end);
    case 't': return skip_word(p, end, "true");
    case 'f': return skip_word(p, end, "false");
    case 'n': return skip_word(p, end, "null");
    case '[': {
      if (depth >= kMaxDepth) return nullptr;
      p = skip_ws(p + 1, end);
      if (p != end && *p == ']') return p + 1;
      for (;;) {
        p = skip_value(p, end, depth + 1);
        if (!p) return nullptr;
        p = skip_ws(p, end);
        if (p == end) return nullptr;
        if (*p == ']') return p + 1;
        if (*p != ',') return nullptr;
        p = skip_ws(p + 1, end);
      }
    }
    case '{': {
      if (depth >= kMaxDepth) return nullptr;
      p = skip_ws(p + 1, end);
      if (p != end && *p == '}') return p + 1;
      for (;;) {
        if (p == end || *p != '"') return nullptr;
        p = skip_string(p, end);
        if (!p) return nullptr;
        p = skip_ws(p, end);
        if (p == end || *p != ':') return nullptr;
        p = skip_value(skip_ws(p + 1, end), end, depth + 1);
        if (!p) return nullptr;
        p = skip_ws(p, end);
        if (p == end) return nullptr;
        if (*p == '}') return p + 1;
        if (*p != ',') return nullptr;
        p = skip_ws(p + 1, end);
      }
    }
    default: return skip_number(p, end);
  }
}

const char* step_over(const char* p, const char* end) {
  if (*p == '"') {
    ++p;
    for (;;) {
      const auto* q = static_cast<const char*>(std::memchr(p, '"', static_cast<size_t>(end - p)));
      // Escaped when an odd run of backslashes stands before it.
      size_t slashes = 0;
      for (const char* b = q; b > p && b[-1] == '\\'; --b) ++slashes;
      if (slashes % 2 == 0) return q + 1;
      p = q + 1;
    }
  }
  if (*p == '{' || *p == '[') {
    int depth = 0;
    for (;;) {
      const char c = *p;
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
  while (p != end && *p != ',' && *p != '}' && *p != ']' && !is_ws(*p)) ++p;
  return p;
}

}  // namespace detail

bool valid(std::string_view text) {
  const char* end = text.data() + text.size();
  const char* p = detail::skip_ws(text.data(), end);
  p = detail::skip_value(p, end, 0);
  return p && detail::skip_ws(p, end) == end;
}

std::string decode_string(Span s) {
  std::string out;
  const char* p = s.begin + 1;
  const char* end = s.end - 1;
  out.reserve(static_cast<size_t>(end - p));
  while (p < end) {
    const char* run = p;
    while (p < end && *p != '\\') ++p;
    out.append(run, p);
    if (p >= end) break;
    const char e = p[1];
    p += 2;
    switch (e) {
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'u': {
        uint32_t cp = static_cast<uint32_t>(detail::hex4(p, end));
        p += 4;
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          const uint32_t low = static_cast<uint32_t>(detail::hex4(p + 2, end));
          p += 6;
          cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        }
        base::text::append_utf8(out, cp);
        break;
      }
      default: out += e; break;  // " \ /
    }
  }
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
    if (text.size() - at < n || std::memcmp(text.data() + at, run, n) != 0) return false;
    at += n;
    if (p >= end) break;
    // One escape, decoded on its own (the span was validated).
    std::string piece;
    if (p[1] == 'u') {
      uint32_t cp = static_cast<uint32_t>(detail::hex4(p + 2, end));
      p += 6;
      if (cp >= 0xD800 && cp <= 0xDBFF) {
        const uint32_t low = static_cast<uint32_t>(detail::hex4(p + 2, end));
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
        default: piece = std::string(1, p[1]); break;
      }
      p += 2;
    }
    if (text.size() - at < piece.size() || text.compare(at, piece.size(), piece) != 0) return false;
    at += piece.size();
  }
  return at == text.size();
}

}  // namespace json_scan
