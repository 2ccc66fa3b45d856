// Answers of journal commands: records as their JSON objects, lists as
// arrays, pairs as two-element arrays, so rows can bind record-returning
// handlers directly (`as_json<fn>`).
#pragma once

#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"

namespace command::answer {

using base::ordered_json;

template <class T>
struct is_vector : std::false_type {};
template <class T>
struct is_vector<std::vector<T>> : std::true_type {};
template <class T>
struct is_pair : std::false_type {};
template <class A, class B>
struct is_pair<std::pair<A, B>> : std::true_type {};
template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

// Records as their objects, lists as arrays, pairs as two-element arrays.
// A value handed over is moved into its JSON (search answers carry whole
// documents).
template <class V>
ordered_json json_of(V&& v) {
  using T = std::remove_cvref_t<V>;
  if constexpr (is_optional<T>::value) {
    return v ? json_of(*std::forward<V>(v)) : ordered_json();
  } else if constexpr (is_vector<T>::value) {
    ordered_json out = ordered_json::array();
    for (auto&& x : v) {
      if constexpr (std::is_rvalue_reference_v<V&&>) {
        out.push_back(json_of(std::move(x)));
      } else {
        out.push_back(json_of(x));
      }
    }
    return out;
  } else if constexpr (is_pair<T>::value) {
    return ordered_json::array({json_of(std::forward<V>(v).first), json_of(std::forward<V>(v).second)});
  } else if constexpr (requires { std::forward<V>(v).to_json(); }) {
    return std::forward<V>(v).to_json();
  } else {
    return ordered_json(std::forward<V>(v));
  }
}

// A handler answering records, bound as one answering their JSON. Each
// adapter names the handler it wraps (`wraps`), so the table still knows
// the answer's type.
template <auto Fn>
struct AsJson {
  using wraps = decltype(Fn);
  template <class... A>
  base::Result<ordered_json> operator()(A&... params) const {
    auto r = Fn(params...);
    if (!r.ok()) return r.take_error();
    return json_of(std::move(r).value());
  }
};
template <auto Fn>
constexpr AsJson<Fn> as_json{};

// The same for a handler given as a value.
template <class F>
struct JsonAnswering {
  using wraps = F;
  F fn;
  template <class... A>
  base::Result<ordered_json> operator()(A&... params) const {
    auto r = fn(params...);
    if (!r.ok()) return r.take_error();
    return json_of(std::move(r).value());
  }
};
template <class F>
auto answering_json(F fn) {
  return JsonAnswering<F>{fn};
}

// A handler answering records whose text `put(out, value)` writes straight,
// byte for byte what answer_text prints of json_of(value). The row answers
// the tree to in-process callers and the text to the bridge, which would
// only print the tree.
template <class F, class Put>
struct TextAnswering {
  using answers_text = void;
  using wraps = F;
  F fn;
  Put put;

  template <class... A>
  base::Result<ordered_json> operator()(A&... params) const {
    auto r = fn(params...);
    if (!r.ok()) return r.take_error();
    return json_of(std::move(r).value());
  }
  template <class... A>
  base::Result<std::string> text(A&... params) const {
    auto r = fn(params...);
    if (!r.ok()) return r.take_error();
    std::string out;
    put(out, r.value());
    return out;
  }
};

template <class F, class Put>
auto answering_text(F fn, Put put) {
  return TextAnswering<F, Put>{fn, put};
}

}  // namespace command::answer
