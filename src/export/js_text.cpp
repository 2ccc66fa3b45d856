/*
 * Gives native code the results JavaScript gives for white space, numbers, JSON text and URI
 * components, working on UTF-8. The white-space tests and trims read through next_code_point,
 * which moves forward on ill-formed bytes too, so their loops end on any input. JSON values are
 * written recursively by append_value, while string_of follows the looser String(v); both send
 * numbers through number_text.
 */
#include "export/js_text.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <utility>
#include <vector>

#include "base/json.hpp"

namespace export_::js {
namespace {

using base::ordered_json;

// A strictly well-formed sequence at `at`: its length, or 0.
std::size_t sequence_length(std::string_view s, std::size_t at, uint32_t& cp) {
  // The lead byte sets the length and the smallest value that length may hold. E2 80 94 gives 2,
  // then 0x80, then 0x2014. E0 80 80 gives 0, below 0x800, and is refused as overlong; surrogates
  // and values past 0x10FFFF are refused as well.
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char c = b(at);
  std::size_t n;
  uint32_t min;
  if (c < 0x80) {
    cp = c;
    return 1;
  } else if (c >= 0xC2 && c <= 0xDF) {
    n = 2, cp = c & 0x1F, min = 0x80;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3, cp = c & 0x0F, min = 0x800;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4, cp = c & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (at + n > s.size()) return 0;
  for (std::size_t i = 1; i < n; ++i) {
    if ((b(at + i) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b(at + i) & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}

bool well_formed(std::string_view s) {
  for (std::size_t at = 0; at < s.size();) {
    uint32_t cp;
    const std::size_t n = sequence_length(s, at, cp);
    if (n == 0) return false;
    at += n;
  }
  return true;
}

void append_string(std::string& out, std::string_view s) {
  // JSON.stringify escapes as the compact printer does; a parsed document
  // holds UTF-8 only, so the refusal of other bytes never applies.
  if (!base::append_json_string(out, s)) out += "\"\"";
}

// A canonical array index ("0" .. "4294967294"), which a parsed object
// lists before its other keys.
bool array_index(const std::string& key, uint64_t& value) {
  // "0" is an index and "01" is a name. At most ten digits are read, so the value cannot overflow
  // 64 bits.
  if (key.empty() || key.size() > 10 || (key.size() > 1 && key[0] == '0')) return false;
  value = 0;
  for (char c : key) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<uint64_t>(c - '0');
  }
  return value < 4294967295ull;
}

// Integers pass through double because JavaScript has no other number here: 9007199254740993 is
// written as 9007199254740992.
double number_of(const ordered_json& v) {
  if (v.is_number_unsigned()) return static_cast<double>(v.get<uint64_t>());
  if (v.is_number_integer()) return static_cast<double>(v.get<int64_t>());
  return v.get<double>();
}

void append_value(std::string& out, const ordered_json& v) {
  switch (v.type()) {
    case ordered_json::value_t::null: out += "null"; return;
    case ordered_json::value_t::boolean: out += v.get<bool>() ? "true" : "false"; return;
    case ordered_json::value_t::string: append_string(out, v.get_ref<const std::string&>()); return;
    case ordered_json::value_t::number_integer:
    case ordered_json::value_t::number_unsigned:
    case ordered_json::value_t::number_float: {
      const double d = number_of(v);
      out += std::isfinite(d) ? number_text(d) : "null";
      return;
    }
    case ordered_json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& e : v) {
        if (!first) out += ',';
        first = false;
        append_value(out, e);
      }
      out += ']';
      return;
    }
    case ordered_json::value_t::object: {
      // Keys are split into indices, sorted by value, and names, kept in their given order: "b",
      // "10", "2" are written as "2", "10", "b".
      std::vector<std::pair<uint64_t, const std::string*>> indexed;
      std::vector<const std::string*> named;
      for (const auto& [key, _] : v.items()) {
        uint64_t i;
        if (array_index(key, i)) indexed.emplace_back(i, &key);
        else named.push_back(&key);
      }
      std::sort(indexed.begin(), indexed.end());
      out += '{';
      bool first = true;
      auto member = [&](const std::string& key) {
        if (!first) out += ',';
        first = false;
        append_string(out, key);
        out += ':';
        append_value(out, v.at(key));
      };
      for (const auto& [_, key] : indexed) member(*key);
      for (const std::string* key : named) member(*key);
      out += '}';
      return;
    }
    default: out += "null"; return;
  }
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// Needs at < s.size(), as the first byte is read unchecked. An ill-formed byte gives U+FFFD and
// moves one byte on.
uint32_t next_code_point(std::string_view s, std::size_t& at) {
  uint32_t cp;
  const std::size_t n = sequence_length(s, at, cp);
  if (n == 0) {
    ++at;
    return 0xFFFD;
  }
  at += n;
  return cp;
}

// U+0085 and U+200B are not in the class, though other white-space tests may count them.
bool is_space(uint32_t cp) {
  switch (cp) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20: case 0xA0: case 0x1680:
    case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000: case 0xFEFF:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

bool all_space(std::string_view s) {
  for (std::size_t at = 0; at < s.size();)
    if (!is_space(next_code_point(s, at))) return false;
  return true;
}

std::string_view trim_start(std::string_view s) {
  std::size_t at = 0;
  while (at < s.size()) {
    // Decoded through a copy, so `at` still points at the first character to keep when the loop
    // stops.
    std::size_t next = at;
    if (!is_space(next_code_point(s, next))) break;
    at = next;
  }
  return s.substr(at);
}

std::string_view trim_end(std::string_view s) {
  // Walk forward: the end of the last character that is not white space.
  std::size_t end = 0;
  for (std::size_t at = 0; at < s.size();) {
    const uint32_t cp = next_code_point(s, at);
    if (!is_space(cp)) end = at;
  }
  return s.substr(0, end);
}

std::string_view trim(std::string_view s) { return trim_end(trim_start(s)); }

std::string number_text(double v) {
  if (std::isnan(v)) return "NaN";
  // Negative zero compares equal to 0 and gives "0" too.
  if (v == 0) return "0";
  if (v < 0) return "-" + number_text(-v);
  if (std::isinf(v)) return "Infinity";
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  const std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));
  const std::size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e))
    if (c != '.') digits += c;
  int exponent = 0;
  // from_chars takes a minus sign but no plus sign, so a "+" is stepped over first.
  std::from_chars(sci.data() + e + (sci[e + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exponent);
  const int k = static_cast<int>(digits.size());
  // k is the count of digits and n the place of the decimal point among them. 1234.5 gives the
  // digits 12345 and exponent 3, so n is 4 and the text "1234.5". 1500 gives "15" with n 4, so two
  // zeros follow. 0.000001 has n -5 and stays decimal; 1e-7 has n -6 and takes the exponent form,
  // as 1e21 does with n 22.
  const int n = exponent + 1;
  if (k <= n && n <= 21) return digits + std::string(static_cast<std::size_t>(n - k), '0');
  if (0 < n && n <= 21) return digits.substr(0, static_cast<std::size_t>(n)) + "." + digits.substr(static_cast<std::size_t>(n));
  if (-6 < n && n <= 0) return "0." + std::string(static_cast<std::size_t>(-n), '0') + digits;
  const std::string sign = n - 1 < 0 ? "-" : "+";
  const std::string power = "e" + sign + std::to_string(std::abs(n - 1));
  if (k == 1) return digits + power;
  return digits.substr(0, 1) + "." + digits.substr(1) + power;
}

std::string string_of(const ordered_json& v) {
  switch (v.type()) {
    case ordered_json::value_t::null: return "null";
    case ordered_json::value_t::boolean: return v.get<bool>() ? "true" : "false";
    case ordered_json::value_t::string: return v.get<std::string>();
    case ordered_json::value_t::number_integer:
    case ordered_json::value_t::number_unsigned:
    case ordered_json::value_t::number_float: return number_text(number_of(v));
    case ordered_json::value_t::array: {
      std::string out;
      bool first = true;
      for (const auto& e : v) {
        if (!first) out += ',';
        first = false;
        // A null element leaves its place empty: [1,null,2] reads "1,,2".
        if (!e.is_null()) out += string_of(e);
      }
      return out;
    }
    default: return "[object Object]";
  }
}

std::string stringify(const ordered_json& v) {
  std::string out;
  append_value(out, v);
  return out;
}

std::string encode_uri_component(std::string_view s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  // Works by bytes, so a character outside ASCII gives one escape for each of its bytes: U+00E9
  // becomes "%C3%A9".
  for (char ch : s) {
    const unsigned char c = static_cast<unsigned char>(ch);
    const bool kept = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '_' || c == '.' || c == '!' || c == '~' || c == '*' || c == '\'' || c == '(' || c == ')';
    if (kept) {
      out += ch;
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 0xF];
    }
  }
  return out;
}

std::string decode_uri_component_or_same(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    // One bad escape gives back the whole input, with nothing decoded: "%20 100%" stays as it is.
    if (i + 2 >= s.size()) return std::string(s);
    const int hi = hex_digit(s[i + 1]), lo = hex_digit(s[i + 2]);
    if (hi < 0 || lo < 0) return std::string(s);
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  // Escapes can be well formed and still spell bytes that are no UTF-8, as "%FF" does; the input
  // is returned then too.
  return well_formed(out) ? out : std::string(s);
}

}  // namespace export_::js
