// Pieces of an answer's JSON text written straight, for commands whose
// answer would otherwise be built as a tree only to be printed. Each piece
// is written exactly as `answer_text` prints the same value: a row that
// answers text must send the bytes its tree would have.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace command::json_text {

// `s` as a JSON string: quoted, escaped like the tree's printer (control
// characters, quote and backslash; other bytes as they are); a text that is
// not valid UTF-8 is printed by the tree's own printer (bad bytes replaced).
void put_string(std::string& out, std::string_view s);

// An absent text as null.
inline void put_opt_string(std::string& out, const std::optional<std::string>& s) {
  if (s) {
    put_string(out, *s);
  } else {
    out += "null";
  }
}

void put_int(std::string& out, int64_t v);

inline void put_bool(std::string& out, bool v) { out += v ? "true" : "false"; }

inline void put_strings(std::string& out, const std::vector<std::string>& list) {
  out += '[';
  for (size_t i = 0; i < list.size(); ++i) {
    if (i) out += ',';
    put_string(out, list[i]);
  }
  out += ']';
}

// A list of records, each written by `put(out, record)`.
template <class T, class Put>
void put_list(std::string& out, const std::vector<T>& list, Put put) {
  out += '[';
  for (size_t i = 0; i < list.size(); ++i) {
    if (i) out += ',';
    put(out, list[i]);
  }
  out += ']';
}

}  // namespace command::json_text
