// Text rules of the page's JavaScript, for native code that must give the
// page's bytes: its white-space class (`\s`, `trim`), `String(v)` and
// `JSON.stringify` of parsed JSON, and the URI component codings. UTF-8 in
// and out. Used by the Markdown writer and the document text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/json.hpp"

namespace export_::js {

// One code point decoded at `at` (advanced past it); an ill-formed byte
// reads as itself, one byte long.
uint32_t next_code_point(std::string_view s, std::size_t& at);

// The class of `\s` and of `String.prototype.trim`.
bool is_space(uint32_t cp);

// Whether the text holds only `\s` characters (true for "").
bool all_space(std::string_view s);

std::string_view trim_start(std::string_view s);
std::string_view trim_end(std::string_view s);
std::string_view trim(std::string_view s);

// `Number.prototype.toString` of a double.
std::string number_text(double v);

// `String(v)` of a parsed JSON value (objects read "[object Object]").
std::string string_of(const base::ordered_json& v);

// `JSON.stringify` of a parsed JSON value: members in the order a parsed
// object keeps (array-index keys first, ascending), numbers as JavaScript
// writes them.
std::string stringify(const base::ordered_json& v);

// `encodeURIComponent`.
std::string encode_uri_component(std::string_view s);

// `decodeURIComponent`, or the text unchanged where it would throw.
std::string decode_uri_component_or_same(std::string_view s);

// The length in UTF-16 code units of one code point.
inline int utf16_units(uint32_t cp) { return cp >= 0x10000 ? 2 : 1; }

}  // namespace export_::js
