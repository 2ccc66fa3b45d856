// Rows of the command table: a handler and its parameters in declaration
// order. Binding stops at the first failure, so the handler never runs with
// a parameter missing.
//
//   table.add(command("get_setting", Mode::Sync, commands::get_setting,
//                     state<db::Db>("db"), arg<std::string>("key")));
//
// Texts the command keeps are declared stored_text("title"), paths it opens
// source_path("srcPath"); both refuse U+0000 before the handler runs.
#pragma once

#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

#include "command/dispatch.hpp"

namespace command {

namespace detail {
template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};
template <class T>
struct is_result : std::false_type {};
template <class T>
struct is_result<base::Result<T>> : std::true_type {
  using inner = T;
};
template <class T>
struct unwrap_optional {
  using type = T;
};
template <class T>
struct unwrap_optional<std::optional<T>> {
  using type = T;
};
}  // namespace detail

// Shared state of type T, bound by type; `key` names it in errors.
template <class T>
struct StateParam {
  const char* key;
  using Value = std::shared_ptr<T>;
  base::Result<Value> bind(Call& c) const {
    auto v = c.state.find<T>();
    if (!v) return base::Err{fmt::format("state not managed for field `{}` on command `{}`", key, c.command)};
    return v;
  }
  static T& pass(Value& v) { return *v; }
  const char* byte_key() const { return nullptr; }
};

// Shared state handed on as its shared pointer, bound like any other state
// (unlock gives the database and the engine to the worker it may start).
template <class T>
struct SharedStateParam {
  const char* key;
  using Value = std::shared_ptr<T>;
  base::Result<Value> bind(Call& c) const { return StateParam<T>{key}.bind(c); }
  static Value& pass(Value& v) { return v; }
  const char* byte_key() const { return nullptr; }
};

// A JSON argument of type T read by its camelCase key. std::optional<T>
// accepts an absent key or null as "not given".
template <class T>
struct ArgParam {
  const char* key;
  using Value = T;

  base::Result<T> bind(Call& c) const {
    if (c.args.source() == Args::Source::Bytes) return fail(c, bytes_payload_used(c.command, key));
    if (c.args.source() == Args::Source::Malformed) return fail(c, c.args.parse_error());
    if constexpr (std::is_same_v<T, Bytes> || std::is_same_v<T, std::optional<Bytes>>) {
      if (auto captured = c.args.take_bytes(key)) {
        if (!captured->ok()) return fail(c, captured->error());
        return T{std::move(*captured).value()};
      }
    }
    const base::json* v = c.args.find(key);
    if constexpr (detail::is_optional<T>::value) {
      if (!v || v->is_null()) return T{};
      auto r = ArgReader<typename T::value_type>::read(*v);
      if (!r.ok()) return fail(c, r.error());
      return T{std::move(r).value()};
    } else {
      if (!v) return fail(c, missing_key(c.command, key));
      auto r = ArgReader<T>::read(*v);
      if (!r.ok()) return fail(c, r.error());
      return std::move(r).value();
    }
  }
  static T& pass(T& v) { return v; }
  const char* byte_key() const {
    if constexpr (std::is_same_v<T, Bytes> || std::is_same_v<T, std::optional<Bytes>>) return key;
    return nullptr;
  }
  void wire(base::ts::Decls& d, std::vector<WireArg>& out) const {
    using V = typename detail::unwrap_optional<T>::type;
    constexpr bool bytes = std::is_same_v<V, Bytes>;
    out.push_back({key, bytes ? std::string("Bytes") : base::ts::name<V>(d), detail::is_optional<T>::value, bytes});
  }

 private:
  base::Err fail(const Call& c, std::string_view detail) const {
    return base::Err{invalid_args(key, c.command, detail)};
  }
};

// A text argument the command stores, or a path it opens: refused when it
// holds U+0000, which a C string or a file name would cut short (a path
// "ok.png\0.exe" opens ok.png), so the journal never keeps such a text.
template <class T>
struct TextParam {
  enum class Kind { Stored, SourcePath };
  ArgParam<T> inner;
  Kind kind;
  using Value = T;

  base::Result<T> bind(Call& c) const {
    QV_ASSIGN(T v, inner.bind(c));
    const std::string* s = nullptr;
    if constexpr (detail::is_optional<T>::value) {
      if (v) s = &*v;
    } else {
      s = &v;
    }
    if (s && s->find('\0') != std::string::npos) {
      if (kind == Kind::SourcePath) return base::Err{kNulInSourcePath};
      return base::Err{invalid_args(inner.key, c.command, kNulInText)};
    }
    return v;
  }
  static T& pass(T& v) { return v; }
  const char* byte_key() const { return nullptr; }
  void wire(base::ts::Decls& d, std::vector<WireArg>& out) const { inner.wire(d, out); }
};

template <class T>
StateParam<T> state(const char* key) {
  return {key};
}
template <class T>
SharedStateParam<T> shared_state(const char* key) {
  return {key};
}
template <class T>
ArgParam<T> arg(const char* key) {
  return {key};
}
// A text (std::string or std::optional<std::string>) the command stores.
template <class T = std::string>
TextParam<T> stored_text(const char* key) {
  static_assert(std::is_same_v<T, std::string> || std::is_same_v<T, std::optional<std::string>>);
  return {ArgParam<T>{key}, TextParam<T>::Kind::Stored};
}
// A path of a file the command reads.
inline TextParam<std::string> source_path(const char* key) {
  return {ArgParam<std::string>{key}, TextParam<std::string>::Kind::SourcePath};
}

// A handler's value as the JSON answer; a value handed over is moved, not
// copied (a search answers whole documents).
template <class T>
base::ordered_json answer_json(T&& v) {
  using V = std::decay_t<T>;
  if constexpr (detail::is_optional<V>::value) {
    if (!v) return nullptr;
    return answer_json(*std::forward<T>(v));
  } else {
    return base::ordered_json(std::forward<T>(v));
  }
}

template <class R>
Answer to_answer(R&& r) {
  using T = std::decay_t<R>;
  if constexpr (std::is_same_v<T, base::Status>) {
    if (!r.ok()) return r.take_error();
    return base::ordered_json(nullptr);
  } else if constexpr (detail::is_result<T>::value) {
    if (!r.ok()) return r.take_error();
    return answer_json(std::forward<R>(r).value());
  } else {
    return answer_json(std::forward<R>(r));
  }
}

namespace detail {
// Binds every parameter, then answers `go(values...)`; the first failure to
// bind answers instead, so the handler never runs with a parameter missing.
template <class R, class Go, class... P>
R bind_then(Call& c, Go&& go, const P&... params) {
  std::tuple<std::optional<typename P::Value>...> values;
  std::optional<base::Err> failure;
  auto bind_one = [&](const auto& param, auto& slot) {
    if (failure) return;
    auto r = param.bind(c);
    if (!r.ok()) {
      failure = r.take_error();
      return;
    }
    slot.emplace(std::move(r).value());
  };
  [&]<size_t... I>(std::index_sequence<I...>) {
    (bind_one(std::get<I>(std::tie(params...)), std::get<I>(values)), ...);
  }(std::index_sequence_for<P...>{});
  if (failure) return *failure;
  return std::apply([&](auto&... v) -> R { return go(P::pass(*v)...); }, values);
}
}  // namespace detail

namespace detail {
// What a handler answers, looked for through the adapters that turn its
// value into JSON: an adapter names the handler it wraps as `wraps`.
template <class F, class... A>
struct answer_of {
  using type = std::invoke_result_t<const F&, A...>;
};
template <class F, class... A>
  requires requires { typename F::wraps; }
struct answer_of<F, A...> : answer_of<typename F::wraps, A...> {};
template <class F, class... A>
  requires requires { typename F::answers_as; }
struct answer_of<F, A...> {
  using type = typename F::answers_as;
};

template <class R>
std::string answer_ts(base::ts::Decls& d) {
  if constexpr (std::is_void_v<R> || std::is_same_v<R, base::Status>) {
    return "null";
  } else if constexpr (is_result<R>::value) {
    return answer_ts<typename is_result<R>::inner>(d);
  } else {
    return base::ts::name<R>(d);
  }
}

// Parameters that read a JSON argument describe it; state has none.
template <class P>
void wire_of(const P& p, base::ts::Decls& d, std::vector<WireArg>& out) {
  if constexpr (requires { p.wire(d, out); }) p.wire(d, out);
}
}  // namespace detail

// A handler whose answer's text can be written straight: called, it answers
// the tree; `text(...)` answers the same value as its text. Such a handler
// makes a row that answers text (see answering_text).
template <class F>
concept AnswersText = requires { typename F::answers_text; };

// One row: the handler runs only when every parameter bound.
template <class F, class... P>
CommandRow command(std::string name, Mode mode, F fn, P... params) {
  CommandRow row;
  row.name = std::move(name);
  row.mode = mode;
  (
      [&] {
        if (const char* k = params.byte_key()) row.byte_keys.emplace_back(k);
      }(),
      ...);
  row.run = [fn, params...](Call& c) -> Answer {
    return detail::bind_then<Answer>(
        c,
        [&](auto&... v) -> Answer {
          if constexpr (std::is_void_v<decltype(fn(v...))>) {
            fn(v...);
            return Answer(base::ordered_json(nullptr));
          } else {
            return to_answer(fn(v...));
          }
        },
        params...);
  };
  row.wire = [params...](base::ts::Decls& d) {
    WireShape shape;
    (detail::wire_of(params, d, shape.args), ...);
    using R = typename detail::answer_of<F, decltype(P::pass(std::declval<typename P::Value&>()))...>::type;
    shape.answer = detail::answer_ts<std::remove_cvref_t<R>>(d);
    return shape;
  };
  if constexpr (AnswersText<F>) {
    row.run_text = [fn, params...](Call& c) -> TextAnswer {
      return detail::bind_then<TextAnswer>(
          c, [&](auto&... v) { return fn.text(v...); }, params...);
    };
  }
  return row;
}

// A handler that writes its answer's JSON itself, named with the type that
// JSON has, so the page's typed call still knows it.
//
//   t.add(command("op_log_stats", Mode::Sync, answers_as<OpLogStats>(op_log_stats), ...));
template <class T, class F>
struct AnswersAs {
  using answers_as = T;
  F fn;
  template <class... A>
  decltype(auto) operator()(A&... params) const {
    return fn(params...);
  }
};
template <class T, class F>
AnswersAs<T, F> answers_as(F fn) {
  return {fn};
}

// Marks a row as one that changes the journal: while a stand-in holds the
// place of the file it is refused before it binds anything.
//
//   t.add(writing(command("set_setting", Mode::Sync, ...)));
inline CommandRow writing(CommandRow row) {
  row.writes = true;
  return row;
}

}  // namespace command
