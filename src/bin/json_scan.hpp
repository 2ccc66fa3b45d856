// A validating walk over JSON text that does not build values: it visits
// the members of an object and decodes only the strings asked for. logwarden
// reads every op payload with it, so it must be fast and must reject what a
// full JSON parser rejects (bad UTF-8, bad escapes, trailing text): the
// checking is the shared reader's (base/json_reader.hpp).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/json_reader.hpp"

namespace json_scan {

inline constexpr int kMaxDepth = 128;

// A value's text inside the document, from its first to past its last byte.
struct Span {
  const char* begin = nullptr;
  const char* end = nullptr;
  bool is_string() const { return begin != end && *begin == '"'; }
  bool is_object() const { return begin != end && *begin == '{'; }
};

// True when `text` is exactly one valid JSON value with white space around
// (no byte-order mark).
bool valid(std::string_view text);

// Calls on_member(key, value) for each member of the object that is the
// whole of `text` (nothing but white space around it). Answers false, after
// possibly calling on_member, when the text is not valid JSON or not an
// object; callers drop what they collected then.
template <class F>
bool members(std::string_view text, F&& on_member);

// The same over text already validated (a span from members()): values are
// only stepped over, not checked again.
template <class F>
void members_of_valid(Span object, F&& on_member);

// Decodes a string value (a span that is_string() and was validated).
std::string decode_string(Span s);

// Whether the decoded string value equals `text`, without decoding it.
bool string_equals(Span s, std::string_view text);

// ---- implementation ----
namespace detail {
const char* skip_ws(const char* p, const char* end);
// Past the valid value at p.
const char* step_over(const char* p, const char* end);
inline constexpr base::json_reading::Options kChecks{kMaxDepth, /*unique_keys=*/false};
}  // namespace detail

template <class F>
bool members(std::string_view text, F&& on_member) {
  base::json_reading::Reader in(text.data(), text.data() + text.size());
  if (!in.eat('{')) return false;
  if (in.eat('}')) {
    in.skip_space();
    return in.at_end();
  }
  std::string key;
  for (;;) {
    in.skip_space();
    const char* key_begin = in.at();
    if (!in.eat('"') || !in.skip_string()) return false;
    const Span key_span{key_begin, in.at()};
    if (!in.eat(':')) return false;
    in.skip_space();
    const char* value_begin = in.at();
    if (!in.skip_value(detail::kChecks, 1)) return false;
    const Span value{value_begin, in.at()};
    // Keys are compared decoded; the common escape-free key costs no copy.
    std::string_view raw(key_span.begin + 1, static_cast<size_t>(key_span.end - key_span.begin - 2));
    if (raw.find('\\') == std::string_view::npos) {
      on_member(raw, value);
    } else {
      key = decode_string(key_span);
      on_member(std::string_view(key), value);
    }
    if (in.eat(',')) continue;
    if (!in.eat('}')) return false;
    in.skip_space();
    return in.at_end();
  }
}

template <class F>
void members_of_valid(Span object, F&& on_member) {
  using namespace detail;
  const char* p = skip_ws(object.begin + 1, object.end);
  const char* end = object.end;
  if (p == end || *p == '}') return;
  for (;;) {
    const char* key_end = step_over(p, end);
    std::string_view raw(p + 1, static_cast<size_t>(key_end - p - 2));
    p = skip_ws(skip_ws(key_end, end) + 1, end);
    const char* value_end = step_over(p, end);
    if (raw.find('\\') == std::string_view::npos) {
      on_member(raw, Span{p, value_end});
    } else {
      const std::string key = decode_string(Span{raw.data() - 1, raw.data() + raw.size() + 1});
      on_member(std::string_view(key), Span{p, value_end});
    }
    p = skip_ws(value_end, end);
    if (p == end || *p != ',') return;
    p = skip_ws(p + 1, end);
  }
}

}  // namespace json_scan
