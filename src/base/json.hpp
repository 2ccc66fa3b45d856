// JSON helpers shared by every area: depth-limited parsing of outside input
// and the canonical form (compact, keys in byte order) used for storage.
#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace base {

using json = nlohmann::json;                  // keys sorted (byte order)
using ordered_json = nlohmann::ordered_json;  // keys in insertion order

inline constexpr int kMaxJsonDepth = 128;

// Parses outside input; nesting deeper than kMaxJsonDepth is an error, and
// so is a NUL byte anywhere in the text.
Result<json> parse_json(std::string_view text, int max_depth = kMaxJsonDepth);

// nlohmann's lexer takes a NUL byte for the end of the input, so
// `{"a":1}\0{"evil":1}` would read as its first value. No JSON text holds a
// raw NUL (a string escapes it): the offset of the first one, or npos.
inline std::size_t nul_byte(std::string_view text) { return text.find('\0'); }

// nlohmann's own error for the NUL at offset `at`: "... parse error at byte
// {at + 1}: ...", the byte counted as nlohmann counts the bytes it read.
inline nlohmann::detail::parse_error nul_byte_error(std::size_t at) {
  return nlohmann::detail::parse_error::create(101, at + 1, "syntax error - unexpected NUL byte", nullptr);
}

// nlohmann's strict SAX reading of the whole text, refusing a NUL byte as
// any other byte that is not JSON: the handler's parse_error hears of it
// with nlohmann's counting (the bytes read up to and with the offending one).
// Every SAX reader of outside input goes through here.
template <class Sax>
bool sax_parse(std::string_view text, Sax* sax) {
  if (const std::size_t at = nul_byte(text); at != std::string_view::npos) {
    sax->parse_error(at + 1, std::string(), nul_byte_error(at));
    return false;
  }
  return json::sax_parse(text.begin(), text.end(), sax, json::input_format_t::json, /*strict=*/true);
}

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
