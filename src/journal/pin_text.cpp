/*
 * Trims in one forward pass that remembers where the first and the last code point that is not
 * white space begin and end; the answer is a view into the caller's text, not a copy.
 */
#include "journal/pin_text.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cstdint>

#include "base/text.hpp"

namespace commands::pin_text {

std::string_view trim(std::string_view s) {
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  const auto n = static_cast<int64_t>(s.size());
  int64_t i = 0, first = -1, last_end = 0;
  while (i < n) {
    const int64_t at = i;
    UChar32 c;
    U8_NEXT(p, i, n, c);
    // U8_NEXT gives a negative c for invalid bytes. For " a b " first is 1 and last_end is 4, so
    // the inner space stays.
    if (c < 0 || !base::text::is_white_space(c)) {
      if (first < 0) first = at;
      last_end = i;
    }
  }
  if (first < 0) return {};
  return s.substr(static_cast<size_t>(first), static_cast<size_t>(last_end - first));
}

}  // namespace commands::pin_text
