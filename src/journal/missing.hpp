// The answers of a local write whose id names no row. Such a write stores
// nothing and records no operation, so no other device receives a write to
// nothing; merges of received operations keep their own rules.
#pragma once

namespace commands {

inline constexpr const char* kPageNotFound = "page_not_found";
inline constexpr const char* kPinNotFound = "pin_not_found";
// The older line and block models.
inline constexpr const char* kLineNotFound = "line_not_found";
inline constexpr const char* kBlockNotFound = "block_not_found";
inline constexpr const char* kBlockItemNotFound = "block_item_not_found";
// The trail commands' own text for a trail id that names nothing.
inline constexpr const char* kLineageNotFound = "lineage_not_found";

}  // namespace commands
