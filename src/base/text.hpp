// Small text helpers of the application shell: lossy UTF-8 repair and the
// Unicode White_Space test used by the launch grammar.
#pragma once

#include <string>
#include <string_view>

namespace base::text {

// The bytes read as UTF-8, each invalid sequence (a maximal ill-formed
// subpart) replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

// True when the text holds nothing but Unicode White_Space characters.
bool is_blank(std::string_view utf8);

// Full Unicode lower-casing of valid UTF-8 text.
std::string to_lower(std::string_view utf8);

}  // namespace base::text
