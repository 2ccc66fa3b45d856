/*
 * Appends JSON strings and integers to the end of the caller's text, keeping what it already
 * holds.
 */
#include "command/json_text.hpp"

#include <charconv>

#include "base/json.hpp"

namespace command::json_text {

void put_string(std::string& out, std::string_view s) {
  if (base::append_json_string(out, s)) return;
  out += base::ordered_json(std::string(s)).dump(-1, ' ', false, base::ordered_json::error_handler_t::replace);
}

void put_int(std::string& out, int64_t v) {
  // The longest value, -9223372036854775808, takes 20 characters, so to_chars always has room.
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

}  // namespace command::json_text
