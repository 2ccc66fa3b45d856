// JSON helpers shared by every area: depth-limited parsing of outside input
// and the canonical form (compact, keys in byte order) used for storage.
#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

#include "base/result.hpp"

namespace base {

using json = nlohmann::json;                  // keys sorted (byte order)
using ordered_json = nlohmann::ordered_json;  // keys in insertion order

inline constexpr int kMaxJsonDepth = 128;

// Parses outside input; nesting deeper than kMaxJsonDepth is an error.
Result<json> parse_json(std::string_view text, int max_depth = kMaxJsonDepth);

// Whether brackets outside strings nest deeper than `limit`. Cheaper than a
// parser callback, and exact for valid JSON.
bool nests_deeper_than(std::string_view text, int limit);

// Appends `s` as a JSON string, escaped as nlohmann's compact printer
// escapes it (control characters, quote, backslash; other bytes as they
// are). False, with `out` as it was, when `s` is not UTF-8.
bool append_json_string(std::string& out, std::string_view s);

// Compact JSON with object members in ascending byte order at every level.
std::string canonical_dump(const json& value);

}  // namespace base
