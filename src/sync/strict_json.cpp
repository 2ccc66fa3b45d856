#include "sync/strict_json.hpp"

#include <cstring>
#include <limits>
#include <optional>
#include <utility>

#include "base/json_reader.hpp"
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
    std::size_t at = position > 0 ? position - 1 : 0;
    if (at >= gap_at) at += gap;
    if (error.empty()) error = "invalid JSON at byte " + std::to_string(at);
    return false;
  }

  // Bytes left out of the text read, from offset `at` on: error offsets
  // count them.
  void left_out(std::size_t at, std::size_t length) {
    gap_at = at;
    gap = length;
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

  std::size_t gap_at = static_cast<std::size_t>(-1), gap = 0;
  std::span<const std::string_view> fields_;
  std::vector<bool> seen_;
  int depth_ = 0;
  std::size_t current_ = kNoField;
  bool in_array_ = false;  // building the array value of a known field
};

bool json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Whether every byte is one a JSON string holds as it is, with nothing to
// check or decode: printable ASCII but the backslash (`s` holds no quote).
// Eight bytes at a time; the large member is megabytes of base64.
bool plain_string_bytes(std::string_view s) {
  constexpr uint64_t kOnes = 0x0101010101010101ull, kHigh = 0x8080808080808080ull;
  const auto word_bad = [](uint64_t w) {
    const uint64_t below_space = (w - kOnes * 0x20) & ~w;   // a byte < 0x20
    const uint64_t delete_or_high = (w + kOnes * 0x01) | w;  // a byte >= 0x7f
    const uint64_t x = w ^ (kOnes * '\\');
    const uint64_t backslash = (x - kOnes) & ~x;
    return ((below_space | delete_or_high | backslash) & kHigh) != 0;
  };
  std::size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    uint64_t w;
    std::memcpy(&w, s.data() + i, 8);
    if (word_bad(w)) return false;
  }
  for (; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c >= 0x7f || c == '\\') return false;
  }
  return true;
}

// Where the string value of the top-level member `key` of the object in
// `text` lies (after its opening quote, up to its closing quote), when its
// bytes are plain. Strings and nesting are tracked as JSON delimits them,
// so the answer is exact whenever the text up to that value begins a JSON
// object; for any other text the parser refuses the bytes before the value,
// which are left as they are.
std::optional<std::pair<std::size_t, std::size_t>> plain_member_string(std::string_view text, std::string_view key) {
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n && json_space(text[i])) ++i;
  if (i == n || text[i] != '{') return std::nullopt;
  int depth = 0;
  for (; i < n; ++i) {
    const char c = text[i];
    if (c == '{' || c == '[') {
      ++depth;
    } else if (c == '}' || c == ']') {
      if (--depth <= 0) return std::nullopt;
    } else if (c == '"') {
      const std::size_t open = i++;
      while (i < n && text[i] != '"') i += text[i] == '\\' ? 2 : 1;
      if (i >= n) return std::nullopt;
      if (depth != 1) continue;
      std::size_t j = i + 1;
      while (j < n && json_space(text[j])) ++j;
      if (j == n || text[j] != ':' || text.substr(open + 1, i - open - 1) != key) continue;
      ++j;
      while (j < n && json_space(text[j])) ++j;
      if (j == n || text[j] != '"') return std::nullopt;
      const std::size_t begin = j + 1, end = text.find('"', begin);
      if (end == std::string_view::npos || !plain_string_bytes(text.substr(begin, end - begin))) return std::nullopt;
      return std::pair{begin, end};
    }
  }
  return std::nullopt;
}

std::string type_error(std::string_view field, std::string_view expected) {
  return "invalid type for `" + std::string(field) + "`: expected " + std::string(expected);
}

}  // namespace

std::string missing_field(std::string_view field) { return "missing field `" + std::string(field) + "`"; }

std::string duplicate_field(std::string_view field) { return "duplicate field `" + std::string(field) + "`"; }

namespace {

// The fast reader first; a text it refuses for its grammar is read again
// by nlohmann, from a fresh handler, to name the byte where it broke.
base::Result<std::vector<Member>> read_members(std::string_view text, std::span<const std::string_view> fields,
                                               std::size_t gap_at = static_cast<std::size_t>(-1),
                                               std::size_t gap = 0) {
  // nlohmann skips a byte-order mark; the formats here have none.
  if (text.substr(0, 3) == "\xEF\xBB\xBF") return base::err("invalid JSON at byte 0");
  const auto refused = [](Handler& handler) {
    for (auto& m : handler.members) wipe_strings(m.value);
    return base::err(handler.error.empty() ? std::string("invalid JSON") : handler.error);
  };
  Handler handler(fields);
  handler.left_out(gap_at, gap);
  if (base::read_json(text, handler)) return std::move(handler.members);
  if (!handler.error.empty()) return refused(handler);
  for (auto& m : handler.members) wipe_strings(m.value);
  Handler again(fields);
  again.left_out(gap_at, gap);
  bool ok = false;
  try {
    ok = base::sax_parse(text, &again);
  } catch (const std::exception&) {
    ok = false;
  }
  if (!ok) return refused(again);
  return std::move(again.members);
}

}  // namespace

base::Result<std::vector<Member>> read_object(std::string_view text, std::span<const std::string_view> fields) {
  return read_members(text, fields);
}

base::Result<std::vector<Member>> read_object(std::string_view text, std::span<const std::string_view> fields,
                                              std::size_t field, std::optional<std::string_view>& field_text) {
  field_text.reset();
  const auto span = plain_member_string(text, fields[field]);
  if (!span) return read_object(text, fields);
  // The string's bytes need no reading: a JSON string of them is valid
  // and holds them as they are, so the text without them reads alike.
  const auto [begin, end] = *span;
  std::string rest;
  rest.reserve(text.size() - (end - begin));
  rest.append(text.substr(0, begin)).append(text.substr(end));
  auto members = read_members(rest, fields, begin, end - begin);
  wipe(rest.data(), rest.size());
  if (members.ok()) field_text = text.substr(begin, end - begin);
  return members;
}

base::Result<base::json> read_document(std::string_view text) {
  if (text.substr(0, 3) == "\xEF\xBB\xBF") return base::err("invalid JSON at byte 0");
  using Refusal = base::JsonTree::Refusal;
  auto tree = base::read_json_tree(text, {base::kMaxJsonDepth, /*unique_keys=*/true}, /*object_root=*/true, wipe_strings);
  if (tree.ok()) return std::move(tree.value);
  wipe_strings(tree.value);
  switch (tree.refusal) {
    case Refusal::Syntax:
      return base::err("invalid JSON at byte " + std::to_string(tree.position > 0 ? tree.position - 1 : 0));
    case Refusal::Duplicate:
      return base::err(duplicate_field(tree.key));
    case Refusal::TooDeep:
      return base::err("JSON nesting deeper than " + std::to_string(base::kMaxJsonDepth));
    case Refusal::NotObject:
      return base::err("invalid type: expected a JSON object");
    default:
      return base::err("invalid JSON");
  }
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
