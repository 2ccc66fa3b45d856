// The TypeScript type of a value as its JSON reaches the page. The page's
// typed command calls are printed from these, so a record declares its
// shape once, beside its JSON conversion:
//
//   static constexpr const char* ts_name = "Lineage";
//   static auto ts_fields() {
//     return std::make_tuple(base::ts::field("id", &Lineage::id), ...);
//   }
//
// A type that declares nothing is `unknown` to the page.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/json.hpp"

namespace base::ts {

// The named shapes a module declares, each once, in the order first met.
struct Decls {
  std::vector<std::pair<std::string, std::string>> items;  // name, body
  bool has(const std::string& name) const {
    for (const auto& [n, _] : items)
      if (n == name) return true;
    return false;
  }
};

// One member of a record: its JSON key and, when `omitted_when_absent`, a
// key left out rather than written as null.
template <class C, class M>
struct Field {
  const char* key;
  M C::*member;
  bool omitted_when_absent = false;
};
template <class C, class M>
constexpr Field<C, M> field(const char* key, M C::*member) {
  return {key, member, false};
}
template <class C, class M>
constexpr Field<C, M> field_omitted_when_absent(const char* key, M C::*member) {
  return {key, member, true};
}

template <class T>
struct Type;

template <class T>
std::string name(Decls& d) {
  return Type<std::remove_cvref_t<T>>::name(d);
}

// An array element or union member that needs brackets before `[]`.
inline std::string element(std::string n) {
  if (n.find('|') != std::string::npos) return "(" + n + ")";
  return n;
}

template <class F>
struct member_of;
template <class C, class M>
struct member_of<Field<C, M>> {
  using type = M;
};

// A named object shape: declared once in `d`, its name answered. A type
// whose to_json is a free function declares its shape with this in a
// specialization of Type beside it.
template <class... F>
std::string record(Decls& d, const char* ts_name, const std::tuple<F...>& fields) {
  std::string n = ts_name;
  if (d.has(n)) return n;
  d.items.emplace_back(n, "");  // placed first, so a record that nests itself ends
  size_t at = d.items.size() - 1;
  std::string body = "{\n";
  std::apply(
      [&](const auto&... f) {
        ((body += "  " + std::string(f.key) + (f.omitted_when_absent ? "?: " : ": ") +
                  ts::name<typename member_of<std::remove_cvref_t<decltype(f)>>::type>(d) + ";\n"),
         ...);
      },
      fields);
  body += "}";
  d.items[at].second = std::move(body);
  return n;
}

template <class T>
concept Record = requires {
  { T::ts_name } -> std::convertible_to<const char*>;
  T::ts_fields();
};

template <class T>
struct Type {
  static std::string name(Decls& d) {
    if constexpr (std::is_same_v<T, bool>) {
      return "boolean";
    } else if constexpr (std::is_arithmetic_v<T>) {
      return "number";
    } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, const char*>) {
      return "string";
    } else if constexpr (std::is_same_v<T, std::nullptr_t> || std::is_void_v<T>) {
      return "null";
    } else if constexpr (Record<T>) {
      return record(d, T::ts_name, T::ts_fields());
    } else {
      return "unknown";
    }
  }
};

template <class T>
struct Type<std::optional<T>> {
  static std::string name(Decls& d) { return ts::name<T>(d) + " | null"; }
};
template <class T>
struct Type<std::vector<T>> {
  static std::string name(Decls& d) { return element(ts::name<T>(d)) + "[]"; }
};
template <class A, class B>
struct Type<std::pair<A, B>> {
  static std::string name(Decls& d) { return "[" + ts::name<A>(d) + ", " + ts::name<B>(d) + "]"; }
};
template <class... A>
struct Type<std::tuple<A...>> {
  static std::string name(Decls& d) {
    std::string out = "[";
    bool first = true;
    ((out += (first ? "" : ", ") + ts::name<A>(d), first = false), ...);
    return out + "]";
  }
};
template <>
struct Type<base::json> {
  static std::string name(Decls&) { return "unknown"; }
};
template <>
struct Type<base::ordered_json> {
  static std::string name(Decls&) { return "unknown"; }
};

}  // namespace base::ts
