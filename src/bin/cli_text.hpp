// Text helpers of the command-line companion: Unicode White_Space trimming,
// the same rule the desktop program applies to what people type.
#pragma once

#include <string_view>

namespace qcli {

// The text without the Unicode White_Space characters at either end. Bytes
// that are not valid UTF-8 are never trimmed.
std::string_view trim_white_space(std::string_view text);

}  // namespace qcli
