// Hex helpers for the fold's tests.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace yjs_test {

inline std::string hex(std::span<const uint8_t> b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (uint8_t c : b) {
    s += d[c >> 4];
    s += d[c & 15];
  }
  return s;
}

// Takes lower-case digits, as hex writes them: "0a" gives 0 << 4 | 10 = 10. An odd last digit is
// dropped, and h[1] is read only when h[0] is not the terminator.
inline std::vector<uint8_t> unhex(const char* h) {
  std::vector<uint8_t> out;
  auto v = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
  for (; h[0] && h[1]; h += 2) out.push_back(uint8_t(v(h[0]) << 4 | v(h[1])));
  return out;
}

}  // namespace yjs_test
