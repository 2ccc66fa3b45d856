#include "sync/strict_json.hpp"

#include <limits>

#include "sync/secret.hpp"

inline namespace quorvel {
namespace sync::strict_json {
namespace {

constexpr std::size_t kNoField = static_cast<std::size_t>(-1);

class Handler final : public nlohmann::json_sax<base::json> {
 public:
  explicit Handler(std::span<const std::string_view> fields)
      : fields_(fields), seen_(fields.size(), false) {}

  std::vector<Member> members;
  std::string error;

  bool null() override { return put(nullptr); }
  bool boolean(bool v) override { return put(v); }
  bool number_integer(number_integer_t v) override { return put(v); }
  bool number_unsigned(number_unsigned_t v) override { return put(v); }
  bool number_float(number_float_t v, const string_t&) override { return put(v); }
  bool string(string_t& v) override { return put(std::move(v)); }
  bool binary(binary_t&) override { return fail("invalid JSON"); }

  bool start_object(std::size_t) override { return open(base::json::object()); }
  bool start_array(std::size_t) override { return open(base::json::array()); }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }

  bool key(string_t& k) override {
    if (depth_ != 1) return true;
    current_ = kNoField;
    for (std::size_t i = 0; i < fields_.size(); ++i) {
      if (fields_[i] == k) {
        if (seen_[i]) return fail(duplicate_field(k));
        seen_[i] = true;
        current_ = i;
        break;
      }
    }
    return true;
  }

  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception&) override {
    // nlohmann's own message quotes the last token read, which may be key
    // material; only the position is kept.
    // nlohmann counts the bytes read; the offset of the offending byte is one less.
    if (error.empty()) error = "invalid JSON at byte " + std::to_string(position > 0 ? position - 1 : 0);
    return false;
  }

 private:
  bool fail(std::string text) {
    error = std::move(text);
    return false;
  }

  bool put(base::json v) {
    if (depth_ == 0) return fail("invalid type: expected a JSON object");
    if (depth_ == 1) {
      if (current_ != kNoField) members.push_back({current_, std::move(v)});
    } else if (depth_ == 2 && in_array_) {
      members.back().value.push_back(std::move(v));
    }
    return true;
  }

  bool open(base::json container) {
    const bool is_array = container.is_array();
    if (depth_ == 0) {
      if (is_array) return fail("invalid type: expected a JSON object");
    } else if (depth_ == 1) {
      if (current_ != kNoField) {
        members.push_back({current_, is_array ? std::move(container) : base::json::object()});
        in_array_ = is_array;
      }
    } else if (depth_ == 2 && in_array_) {
      members.back().value.push_back(base::json::object());
    }
    if (++depth_ > base::kMaxJsonDepth) return fail("JSON nesting deeper than " + std::to_string(base::kMaxJsonDepth));
    return true;
  }

  bool close() {
    --depth_;
    if (depth_ == 1) in_array_ = false;
    return true;
  }

  std::span<const std::string_view> fields_;
  std::vector<bool> seen_;
  int depth_ = 0;
  std::size_t current_ = kNoField;
  bool in_array_ = false;  // building the array value of a known field
};

// Builds the whole tree; a repeated key in any object stops the parse.
class TreeHandler final : public nlohmann::json_sax<base::json> {
 public:
  base::json root;
  std::string error;

  bool null() override { return put(nullptr); }
  bool boolean(bool v) override { return put(v); }
  bool number_integer(number_integer_t v) override { return put(v); }
  bool number_unsigned(number_unsigned_t v) override { return put(v); }
  bool number_float(number_float_t v, const string_t&) override { return put(v); }
  bool string(string_t& v) override { return put(std::move(v)); }
  bool binary(binary_t&) override { return fail("invalid JSON"); }

  bool start_object(std::size_t) override { return open(base::json::object()); }
  bool start_array(std::size_t) override { return open(base::json::array()); }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }

  bool key(string_t& k) override {
    auto& obj = stack_.back()->get_ref<base::json::object_t&>();
    auto [it, inserted] = obj.emplace(std::move(k), nullptr);
    if (!inserted) return fail(duplicate_field(it->first));
    slot_ = &it->second;
    return true;
  }

  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception&) override {
    if (error.empty()) error = "invalid JSON at byte " + std::to_string(position > 0 ? position - 1 : 0);
    return false;
  }

 private:
  bool fail(std::string text) {
    error = std::move(text);
    return false;
  }

  base::json* place(base::json v) {
    if (stack_.empty()) {
      root = std::move(v);
      return &root;
    }
    base::json& parent = *stack_.back();
    if (parent.is_array()) {
      parent.push_back(std::move(v));
      return &parent.back();
    }
    *slot_ = std::move(v);
    return slot_;
  }

  bool put(base::json v) {
    if (stack_.empty()) return fail("invalid type: expected a JSON object");
    place(std::move(v));
    return true;
  }

  bool open(base::json container) {
    if (stack_.empty() && !container.is_object()) return fail("invalid type: expected a JSON object");
    if (stack_.size() >= static_cast<std::size_t>(base::kMaxJsonDepth)) {
      return fail("JSON nesting deeper than " + std::to_string(base::kMaxJsonDepth));
    }
    stack_.push_back(place(std::move(container)));
    return true;
  }

  bool close() {
    stack_.pop_back();
    return true;
  }

  std::vector<base::json*> stack_;
  base::json* slot_ = nullptr;  // the member whose key was read last
};

std::string type_error(std::string_view field, std::string_view expected) {
  return "invalid type for `" + std::string(field) + "`: expected " + std::string(expected);
}

}  // namespace

std::string missing_field(std::string_view field) { return "missing field `" + std::string(field) + "`"; }

std::string duplicate_field(std::string_view field) { return "duplicate field `" + std::string(field) + "`"; }

base::Result<std::vector<Member>> read_object(std::string_view text, std::span<const std::string_view> fields) {
  // nlohmann skips a byte-order mark; the formats here have none.
  if (text.substr(0, 3) == "\xEF\xBB\xBF") return base::err("invalid JSON at byte 0");
  Handler handler(fields);
  bool ok = false;
  try {
    ok = base::sax_parse(text, &handler);
  } catch (const std::exception&) {
    ok = false;
  }
  if (!ok) {
    for (auto& m : handler.members) wipe_strings(m.value);
    return base::err(handler.error.empty() ? std::string("invalid JSON") : handler.error);
  }
  return std::move(handler.members);
}

base::Result<base::json> read_document(std::string_view text) {
  if (text.substr(0, 3) == "\xEF\xBB\xBF") return base::err("invalid JSON at byte 0");
  TreeHandler handler;
  bool ok = false;
  try {
    ok = base::sax_parse(text, &handler);
  } catch (const std::exception&) {
    ok = false;
  }
  if (!ok) {
    wipe_strings(handler.root);
    return base::err(handler.error.empty() ? std::string("invalid JSON") : handler.error);
  }
  return std::move(handler.root);
}

base::Result<std::string> as_string(const base::json& value, std::string_view field) {
  if (!value.is_string()) return base::err(type_error(field, "a string"));
  return value.get_ref<const std::string&>();
}

base::Result<int64_t> as_i64(const base::json& value, std::string_view field) {
  if (value.is_number_unsigned()) {
    const auto v = value.get<uint64_t>();
    if (v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      return base::err("invalid value for `" + std::string(field) + "`: integer out of range");
    }
    return static_cast<int64_t>(v);
  }
  if (value.is_number_integer()) return value.get<int64_t>();
  return base::err(type_error(field, "an integer"));
}

base::Result<int32_t> as_i32(const base::json& value, std::string_view field) {
  QV_ASSIGN(int64_t v, as_i64(value, field));
  if (v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<int32_t>::max()) {
    return base::err("invalid value for `" + std::string(field) + "`: integer out of range");
  }
  return static_cast<int32_t>(v);
}

base::Result<uint8_t> as_u8(const base::json& value, std::string_view field) {
  QV_ASSIGN(int64_t v, as_i64(value, field));
  if (v < 0 || v > 255) return base::err("invalid value for `" + std::string(field) + "`: integer out of range");
  return static_cast<uint8_t>(v);
}

base::Result<bool> as_bool(const base::json& value, std::string_view field) {
  if (!value.is_boolean()) return base::err(type_error(field, "a boolean"));
  return value.get<bool>();
}

base::Result<std::vector<std::string>> as_string_list(const base::json& value, std::string_view field) {
  if (!value.is_array()) return base::err(type_error(field, "an array of strings"));
  std::vector<std::string> out;
  out.reserve(value.size());
  for (const auto& item : value) {
    if (!item.is_string()) return base::err(type_error(field, "an array of strings"));
    out.push_back(item.get<std::string>());
  }
  return out;
}

void wipe_strings(base::json& value) {
  if (value.is_string()) {
    auto& s = value.get_ref<std::string&>();
    wipe(s.data(), s.size());
  } else if (value.is_structured()) {
    for (auto& item : value) wipe_strings(item);
  }
}

}  // namespace sync::strict_json
}  // namespace quorvel
