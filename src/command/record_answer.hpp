// Answers of journal commands: records as their JSON objects, lists as
// arrays, pairs as two-element arrays, so rows can bind record-returning
// handlers directly (`as_json<fn>`).
#pragma once

#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"

namespace commands::answer {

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

// A handler answering records, bound as one answering their JSON.
template <auto Fn>
constexpr auto as_json = [](auto&... params) -> base::Result<ordered_json> {
  auto r = Fn(params...);
  if (!r.ok()) return r.take_error();
  return json_of(std::move(r).value());
};

// The same for a handler given as a value.
template <class F>
auto answering_json(F fn) {
  return [fn](auto&... params) -> base::Result<ordered_json> {
    auto r = fn(params...);
    if (!r.ok()) return r.take_error();
    return json_of(std::move(r).value());
  };
}

}  // namespace commands::answer
