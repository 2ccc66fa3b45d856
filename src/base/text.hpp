// Small text helpers of the application shell: lossy UTF-8 repair, Unicode
// White_Space, general categories and lower-casing. ICU answers the last
// three properties and the lower-casing; it is opened on the first call that
// needs it (base/dynlib.hpp), so a start that never reads text pays nothing
// for it. White_Space is a short fixed list, answered here without ICU.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace base::text {

// The bytes read as UTF-8, each invalid sequence (a maximal ill-formed
// subpart) replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

// Appends one code point (at most U+10FFFF, not a surrogate) as UTF-8.
// Inline: logwarden uses it without linking the base library.
inline void append_utf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Unicode White_Space, as ICU's u_isUWhiteSpace.
bool is_white_space(int32_t c);

// True when the text holds nothing but Unicode White_Space characters.
bool is_blank(std::string_view utf8);

// The text without the White_Space at either end; an invalid byte sequence
// counts as text.
std::string_view trim_white_space(std::string_view utf8);

// The general category (a UCharCategory) and the Alphabetic property, as
// ICU's u_charType and u_hasBinaryProperty(c, UCHAR_ALPHABETIC).
int8_t char_type(int32_t c);
bool is_alphabetic(int32_t c);

// Full Unicode lower-casing of valid UTF-8 text.
std::string to_lower(std::string_view utf8);

// A-Z to a-z, every other byte as it is: for names that are ASCII by rule
// (key names, file extensions).
inline std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace base::text
