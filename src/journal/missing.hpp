// The answers of a local write whose id names no row. Such a write stores
// nothing and records no operation, so no other device receives a write to
// nothing; merges of received operations keep their own rules. Each text is
// also the failure's code (base::code_err).
#pragma once

#include "base/failure_code.hpp"

namespace commands {

inline constexpr const char* kPageNotFound = base::code::kPageNotFound;
inline constexpr const char* kPinNotFound = base::code::kPinNotFound;
// The older line and block models.
inline constexpr const char* kLineNotFound = base::code::kLineNotFound;
inline constexpr const char* kBlockNotFound = base::code::kBlockNotFound;
inline constexpr const char* kBlockItemNotFound = base::code::kBlockItemNotFound;
// The trail commands' own text for a trail id that names nothing.
inline constexpr const char* kLineageNotFound = base::code::kLineageNotFound;

}  // namespace commands
