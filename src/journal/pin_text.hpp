// Text helpers of the pin and mention code: Unicode White_Space trimming.
#pragma once

#include <string_view>

namespace commands::pin_text {

// The text without Unicode White_Space at either end. Invalid UTF-8 bytes
// count as text, never as white space.
std::string_view trim(std::string_view s);

}  // namespace commands::pin_text
