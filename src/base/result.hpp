// Result<T>: a value or one error string. Commands and the layers below them
// answer this instead of throwing, so the system's fixed error texts are
// visible where they are produced. An error may carry a code beside its
// text (base/failure_code.hpp, or a relay's refusal code), so the page need
// not read the wording.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace base {

struct Err {
  std::string message;
  std::string code = {};  // empty: none
};

inline Err err(std::string message) { return Err{std::move(message)}; }

// A failure whose text is its code (base/failure_code.hpp), as the trail
// commands' are.
inline Err code_err(const char* code) { return Err{code, code}; }

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(Err e) : v_(std::in_place_index<1>, std::move(e)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const std::string& error() const { return std::get<1>(v_).message; }
  const std::string& code() const { return std::get<1>(v_).code; }
  Err take_error() const { return std::get<1>(v_); }

 private:
  std::variant<T, Err> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Err e) : error_(std::move(e)) {}

  bool ok() const { return !error_.has_value(); }
  explicit operator bool() const { return ok(); }
  const std::string& error() const { return error_->message; }
  const std::string& code() const { return error_->code; }
  Err take_error() const { return *error_; }

 private:
  std::optional<Err> error_;
};

using Status = Result<void>;

}  // namespace base

// Propagate an error from an expression yielding a Result.
#define QV_TRY(expr)                                   \
  do {                                                 \
    auto qv_try_r_ = (expr);                           \
    if (!qv_try_r_.ok()) return qv_try_r_.take_error(); \
  } while (0)

#define QV_CONCAT_INNER(a, b) a##b
#define QV_CONCAT(a, b) QV_CONCAT_INNER(a, b)
// QV_ASSIGN(auto x, expr): bind the value or return the error.
#define QV_ASSIGN(decl, expr) QV_ASSIGN_IMPL(QV_CONCAT(qv_assign_r_, __LINE__), decl, expr)
#define QV_ASSIGN_IMPL(tmp, decl, expr) \
  auto tmp = (expr);                    \
  if (!tmp.ok()) return tmp.take_error(); \
  decl = std::move(tmp).value()
