#include "command/json_text.hpp"

#include <charconv>
#include <cstring>

#include "base/json.hpp"

namespace app::json_text {
namespace {

constexpr uint64_t kOnes = 0x0101010101010101ull;
constexpr uint64_t kHighs = 0x8080808080808080ull;

// Whether any of the eight bytes needs a look: a control character, a quote,
// a backslash or a byte of a multi-byte character.
inline bool needs_look(uint64_t v) {
  auto zero_byte = [](uint64_t x) { return (x - kOnes) & ~x & kHighs; };
  return ((v - 0x20 * kOnes) | zero_byte(v ^ (0x22 * kOnes)) | zero_byte(v ^ (0x5C * kOnes)) | v) & kHighs;
}

// The length of the well-formed UTF-8 character at p (its lead byte >= 0x80),
// 0 when it is not one; the tree's printer accepts exactly these.
inline size_t utf8_length(const unsigned char* p, const unsigned char* end) {
  const unsigned char b = p[0];
  auto cont = [&](size_t i, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
    return p + i < end && p[i] >= lo && p[i] <= hi;
  };
  if (b >= 0xC2 && b <= 0xDF) return cont(1) ? 2 : 0;
  if (b == 0xE0) return cont(1, 0xA0) && cont(2) ? 3 : 0;
  if ((b >= 0xE1 && b <= 0xEC) || b == 0xEE || b == 0xEF) return cont(1) && cont(2) ? 3 : 0;
  if (b == 0xED) return cont(1, 0x80, 0x9F) && cont(2) ? 3 : 0;
  if (b == 0xF0) return cont(1, 0x90) && cont(2) && cont(3) ? 4 : 0;
  if (b >= 0xF1 && b <= 0xF3) return cont(1) && cont(2) && cont(3) ? 4 : 0;
  if (b == 0xF4) return cont(1, 0x80, 0x8F) && cont(2) && cont(3) ? 4 : 0;
  return 0;
}

// Writes the escaped body of s; false (with out as it was) at the first byte
// that is not well-formed UTF-8.
bool put_body(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  const size_t start = out.size();
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* end = p + s.size();
  const auto* run = p;  // first byte not yet written
  while (p < end) {
    if (end - p >= 8) {
      uint64_t v;
      std::memcpy(&v, p, 8);
      if (!needs_look(v)) {
        p += 8;
        continue;
      }
    }
    const unsigned char c = *p;
    if (c >= 0x80) {
      const size_t n = utf8_length(p, end);
      if (n == 0) {
        out.resize(start);
        return false;
      }
      p += n;
      continue;
    }
    if (c >= 0x20 && c != '"' && c != '\\') {
      ++p;
      continue;
    }
    out.append(reinterpret_cast<const char*>(run), static_cast<size_t>(p - run));
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default: {
        const char u[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
        out.append(u, 6);
      }
    }
    run = ++p;
  }
  out.append(reinterpret_cast<const char*>(run), static_cast<size_t>(end - run));
  return true;
}

}  // namespace

void put_string(std::string& out, std::string_view s) {
  out += '"';
  if (put_body(out, s)) {
    out += '"';
    return;
  }
  out.pop_back();
  out += base::ordered_json(std::string(s)).dump(-1, ' ', false, base::ordered_json::error_handler_t::replace);
}

void put_int(std::string& out, int64_t v) {
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

}  // namespace app::json_text
