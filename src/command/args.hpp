// The JSON arguments of one request and the readers that convert them to
// parameter types. Byte arrays named by the command are decoded straight
// from the text into byte vectors, never built as JSON arrays.
#pragma once

#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"

namespace command {

using Bytes = std::vector<uint8_t>;

// The body of a request as the bridge hands it over.
struct Payload {
  enum class Kind { Json, Bytes };
  Kind kind = Kind::Json;
  std::string data;  // JSON text (empty: no payload), or raw bytes
  // Byte arguments handed over as bytes beside the JSON text (the page's
  // typed arrays); each takes the place of its key in the text.
  std::vector<std::pair<std::string, Bytes>> byte_args;

  static Payload json(std::string text) { return {Kind::Json, std::move(text), {}}; }
  static Payload bytes(std::string raw) { return {Kind::Bytes, std::move(raw), {}}; }
};

class Args {
 public:
  enum class Source { Json, Bytes, Malformed };

  // Parses JSON text (depth-limited). Arrays directly under the top-level
  // keys in `byte_keys` are decoded into bytes as they are read.
  static Args parse(std::string_view text, const std::vector<std::string>& byte_keys);
  static Args bytes_payload();

  // Puts bytes handed over beside the text under `key` (a byte key of the
  // command), in place of anything the text held there.
  void give_bytes(std::string key, Bytes bytes);

  Source source() const { return source_; }
  const std::string& parse_error() const { return parse_error_; }

  // The value under `key` when the payload is an object holding it.
  const base::json* find(std::string_view key) const;

  // Bytes decoded for `key`, moved out; none when `key` held no array.
  std::optional<base::Result<Bytes>> take_bytes(std::string_view key);

  // The first key that appeared twice in the object at `pointer` (a JSON
  // pointer below the top level, such as "/files/0"), for records that
  // refuse a repeated field. At the top level the last value wins instead.
  std::optional<std::string> repeated_key(std::string_view pointer) const;

 private:
  friend class ArgsSax;
  Source source_ = Source::Json;
  std::string parse_error_;
  base::json root_;
  std::map<std::string, base::Result<Bytes>, std::less<>> bytes_;
  std::map<std::string, std::string, std::less<>> repeated_;  // pointer -> first repeated key
};

// ---- Error texts of argument binding ----

std::string invalid_args(std::string_view key, std::string_view command, std::string_view detail);

// The detail of a stored text holding U+0000.
inline constexpr const char* kNulInText = "the text contains a NUL character (U+0000)";
// The whole answer for a source path holding U+0000, as every command that
// opens a path gives it.
inline constexpr const char* kNulInSourcePath = "the source path contains a NUL character";
std::string missing_key(std::string_view command, std::string_view key);
std::string bytes_payload_used(std::string_view command, std::string_view key);

// How a JSON value is named in a type mismatch: null, boolean, integer,
// floating point, string, sequence, map. Never the value itself.
std::string unexpected(const base::json& value);
// "invalid type: {unexpected}, expected {what}".
std::string invalid_type(const base::json& value, std::string_view what);

// ---- Readers: JSON value -> parameter type, or the mismatch description ----

template <class T>
struct ArgReader;

template <>
struct ArgReader<std::string> {
  static base::Result<std::string> read(const base::json& v) {
    if (!v.is_string()) return base::Err{invalid_type(v, "a string")};
    return v.get<std::string>();
  }
};

template <>
struct ArgReader<bool> {
  static base::Result<bool> read(const base::json& v) {
    if (!v.is_boolean()) return base::Err{invalid_type(v, "a boolean")};
    return v.get<bool>();
  }
};

template <>
struct ArgReader<int64_t> {
  static base::Result<int64_t> read(const base::json& v) {
    if (v.is_number_unsigned()) {
      const auto u = v.get<uint64_t>();
      if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
        return base::Err{"invalid value: integer out of range, expected i64"};
      return static_cast<int64_t>(u);
    }
    if (v.is_number_integer()) return v.get<int64_t>();
    return base::Err{invalid_type(v, "i64")};
  }
};

template <>
struct ArgReader<uint32_t> {
  static base::Result<uint32_t> read(const base::json& v) {
    if (v.is_number_unsigned()) {
      const auto u = v.get<uint64_t>();
      if (u > std::numeric_limits<uint32_t>::max())
        return base::Err{"invalid value: integer out of range, expected u32"};
      return static_cast<uint32_t>(u);
    }
    if (v.is_number_integer())  // negative
      return base::Err{"invalid value: integer out of range, expected u32"};
    return base::Err{invalid_type(v, "u32")};
  }
};

template <>
struct ArgReader<std::vector<std::string>> {
  static base::Result<std::vector<std::string>> read(const base::json& v) {
    if (!v.is_array()) return base::Err{invalid_type(v, "a sequence")};
    std::vector<std::string> out;
    out.reserve(v.size());
    for (const auto& e : v) {
      if (!e.is_string()) return base::Err{invalid_type(e, "a string")};
      out.push_back(e.get<std::string>());
    }
    return out;
  }
};

// Bytes reach the reader only when the value was not an array.
template <>
struct ArgReader<Bytes> {
  static base::Result<Bytes> read(const base::json& v) { return base::Err{invalid_type(v, "a sequence")}; }
};

// Any JSON value, as it came.
template <>
struct ArgReader<base::json> {
  static base::Result<base::json> read(const base::json& v) { return v; }
};

// Records come as an object with their own keys, or as an array holding
// exactly one value per field in field order.
class RecordReader {
 public:
  RecordReader(const base::json& value, std::string_view name, size_t field_count);

  // The form check; the field reads answer it first when it failed.
  const base::Status& status() const { return status_; }

  template <class T>
  base::Result<T> field(size_t index, std::string_view key) const {
    if (!status_.ok()) return status_.take_error();
    const base::json* v = nullptr;
    if (value_.is_array()) {
      v = &value_[index];
    } else if (auto it = value_.find(key); it != value_.end()) {
      v = &*it;
    }
    if constexpr (is_optional<T>::value) {
      if (!v || v->is_null()) return T{};
      QV_ASSIGN(auto inner, ArgReader<typename T::value_type>::read(*v));
      return T{std::move(inner)};
    } else {
      if (!v) return base::Err{"missing field `" + std::string(key) + "`"};
      return ArgReader<T>::read(*v);
    }
  }

 private:
  template <class U>
  struct is_optional : std::false_type {};
  template <class U>
  struct is_optional<std::optional<U>> : std::true_type {};

  const base::json& value_;
  base::Status status_;
};

}  // namespace command
