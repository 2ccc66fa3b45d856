/*
 * Escapes a text byte by byte in one pass, leaving UTF-8 sequences unchanged.
 */
#include "base/quote.hpp"

#include <cstdio>

namespace base {

std::string quote_literal(std::string_view s) {
  std::string out = "\"";
  // Unsigned, since a negative char from a UTF-8 sequence would pass the c < 0x20 test below.
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          char buf[12];
          std::snprintf(buf, sizeof buf, "\\u{%x}", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

}  // namespace base
