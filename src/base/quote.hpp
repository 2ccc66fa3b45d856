// Texts shown inside messages as double-quoted literals, with quotes,
// backslashes and control characters escaped by a backslash.
#pragma once

#include <string>
#include <string_view>

namespace base {

std::string quote_literal(std::string_view s);

}  // namespace base
