// Values every attachment test file uses: one fixed clock reading and the
// blob name of the text "hello".
#pragma once

#include <cstdint>

namespace attachments_testing {

inline constexpr int64_t kNoon = 1'710'072'000'000;
// SHA-256 of "hello".
inline constexpr const char* kHello = "2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824";

}  // namespace attachments_testing
