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
template <class T>
ordered_json json_of(const T& v) {
  if constexpr (is_optional<T>::value) {
    return v ? json_of(*v) : ordered_json();
  } else if constexpr (is_vector<T>::value) {
    ordered_json out = ordered_json::array();
    for (const auto& x : v) out.push_back(json_of(x));
    return out;
  } else if constexpr (is_pair<T>::value) {
    return ordered_json::array({json_of(v.first), json_of(v.second)});
  } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, int64_t>) {
    return ordered_json(v);
  } else {
    return v.to_json();
  }
}

// A handler answering records, bound as one answering their JSON.
template <auto Fn>
constexpr auto as_json = [](auto&... params) -> base::Result<ordered_json> {
  auto r = Fn(params...);
  if (!r.ok()) return r.take_error();
  return json_of(r.value());
};


}  // namespace commands::answer
