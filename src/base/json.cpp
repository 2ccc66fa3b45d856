#include "base/json.hpp"

#include <charconv>

#include "base/json_reader.hpp"

namespace base {

bool nests_deeper_than(std::string_view text, int limit) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  int depth = 0;
  while (p < end) {
    const unsigned char c = *p++;
    if (c == '"') {
      // Inside a string only a quote or a backslash matters.
      while (p < end) {
        p += json_reading::plain_run(p, end);
        if (p == end) break;
        const unsigned char s = *p++;
        if (s == '"') break;
        if (s == '\\' && p < end) ++p;
      }
    } else if (c == '{' || c == '[') {
      if (++depth > limit) return true;
    } else if (c == '}' || c == ']') {
      --depth;
    }
  }
  return false;
}

namespace {

// The tree of a text, refused past `max_depth` containers deep: the limit is
// kept in the one reading (a pass of its own over every payload cost as much
// as a tenth of the reading).
class DepthLimitedTree {
 public:
  DepthLimitedTree(json& out, int max_depth) : dom_(out, /*allow_exceptions=*/false), max_depth_(max_depth) {}

  bool null() { return dom_.null(); }
  bool boolean(bool v) { return dom_.boolean(v); }
  bool number_integer(json::number_integer_t v) { return dom_.number_integer(v); }
  bool number_unsigned(json::number_unsigned_t v) { return dom_.number_unsigned(v); }
  bool number_float(json::number_float_t v, const std::string& s) { return dom_.number_float(v, s); }
  bool string(std::string& v) { return dom_.string(v); }
  bool binary(json::binary_t& v) { return dom_.binary(v); }
  bool key(std::string& k) { return dom_.key(k); }
  bool start_object(std::size_t n) { return ++depth_ <= max_depth_ && dom_.start_object(n); }
  bool start_array(std::size_t n) { return ++depth_ <= max_depth_ && dom_.start_array(n); }
  bool end_object() { return --depth_, dom_.end_object(); }
  bool end_array() { return --depth_, dom_.end_array(); }

 private:
  nlohmann::detail::json_sax_dom_parser<json> dom_;
  int max_depth_;
  int depth_ = 0;
};

}  // namespace

Result<json> parse_json(std::string_view text, int max_depth) {
  // The fast reader settles every text that is JSON within the limit; the
  // rest is read again by nlohmann, whose message the caller answers.
  {
    json value;
    DepthLimitedTree tree(value, max_depth);
    if (read_json(text, tree)) return value;
  }
  if (const std::size_t at = nul_byte(text); at != std::string_view::npos)
    return err(nul_byte_error(at).what());
  bool too_deep = false;
  json::parser_callback_t cb = [&](int depth, json::parse_event_t event, json&) {
    if ((event == json::parse_event_t::object_start || event == json::parse_event_t::array_start) &&
        depth >= max_depth) {
      too_deep = true;
      throw std::runtime_error("depth");
    }
    return true;
  };
  try {
    return json::parse(text.begin(), text.end(), cb);
  } catch (const std::exception& e) {
    if (too_deep) return err("json nesting deeper than " + std::to_string(max_depth));
    return err(e.what());
  }
}

namespace {

// Builds the tree of the events it hears, from the fast reader or from
// nlohmann's parser alike.
class TreeBuilder final : public nlohmann::json_sax<json> {
 public:
  TreeBuilder(const json_reading::Options& options, bool object_root, JsonTree& out)
      : options_(options), object_root_(object_root), out_(out) {}

  bool null() override { return put(nullptr); }
  bool boolean(bool v) override { return put(v); }
  bool number_integer(number_integer_t v) override { return put(v); }
  bool number_unsigned(number_unsigned_t v) override { return put(v); }
  bool number_float(number_float_t v, const string_t&) override { return put(v); }
  bool string(string_t& v) override { return put(std::move(v)); }
  bool binary(binary_t&) override { return refuse(JsonTree::Refusal::Binary); }
  bool start_object(std::size_t) override { return open(json::object()); }
  bool start_array(std::size_t) override { return open(json::array()); }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }

  bool key(string_t& k) override {
    auto& obj = stack_.back()->get_ref<json::object_t&>();
    if (!options_.unique_keys) {
      slot_ = &obj[std::move(k)];
      return true;
    }
    auto [it, inserted] = obj.emplace(std::move(k), nullptr);
    if (!inserted) {
      out_.key = it->first;
      return refuse(JsonTree::Refusal::Duplicate);
    }
    slot_ = &it->second;
    return true;
  }

  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& e) override {
    if (out_.refusal == JsonTree::Refusal::None) {
      out_.refusal = JsonTree::Refusal::Syntax;
      out_.position = position;
      out_.what = e.what();
    }
    return false;
  }

 private:
  bool refuse(JsonTree::Refusal r) {
    out_.refusal = r;
    return false;
  }

  json* place(json v) {
    if (stack_.empty()) {
      out_.value = std::move(v);
      return &out_.value;
    }
    json& parent = *stack_.back();
    if (parent.is_array()) {
      parent.push_back(std::move(v));
      return &parent.back();
    }
    *slot_ = std::move(v);
    return slot_;
  }

  bool put(json v) {
    if (stack_.empty() && object_root_) return refuse(JsonTree::Refusal::NotObject);
    place(std::move(v));
    return true;
  }

  bool open(json container) {
    if (stack_.empty() && object_root_ && !container.is_object()) return refuse(JsonTree::Refusal::NotObject);
    if (options_.max_depth > 0 && stack_.size() >= static_cast<std::size_t>(options_.max_depth))
      return refuse(JsonTree::Refusal::TooDeep);
    stack_.push_back(place(std::move(container)));
    return true;
  }

  bool close() {
    stack_.pop_back();
    return true;
  }

  json_reading::Options options_;
  bool object_root_;
  JsonTree& out_;
  std::vector<json*> stack_;
  json* slot_ = nullptr;  // the member whose key was read last
};

}  // namespace

JsonTree read_json_tree(std::string_view text, const json_reading::Options& options, bool object_root,
                        void (*scrub)(json&)) {
  JsonTree out;
  {
    TreeBuilder builder(options, object_root, out);
    if (read_json(text, builder)) return out;
  }
  // Refused by a check of the builder: its words hold whichever reader ran.
  if (out.refusal != JsonTree::Refusal::None) return out;
  if (scrub) scrub(out.value);
  out = JsonTree{};
  TreeBuilder builder(options, object_root, out);
  try {
    if (sax_parse(text, &builder)) return out;
  } catch (const std::exception& e) {
    if (out.refusal == JsonTree::Refusal::None) {
      out.refusal = JsonTree::Refusal::Thrown;
      out.what = e.what();
    }
  }
  if (out.refusal == JsonTree::Refusal::None) out.refusal = JsonTree::Refusal::Thrown;
  return out;
}

bool append_json_string(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  const size_t start = out.size();
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* end = p + s.size();
  // A document stored as a string has a quote every few bytes: room for them
  // up front saves growing the text again and again.
  if (s.size() > 4096) out.reserve(out.size() + s.size() + s.size() / 8 + 2);
  out += '"';
  while (p < end) {
    const size_t run = json_reading::plain_run(p, end);
    out.append(reinterpret_cast<const char*>(p), run);
    p += run;
    if (p == end) break;
    const unsigned char c = *p;
    if (c >= 0x80) {
      const size_t n = json_reading::utf8_sequence(p, end);
      if (n == 0) {
        out.resize(start);
        return false;
      }
      out.append(reinterpret_cast<const char*>(p), n);
      p += n;
      continue;
    }
    ++p;
    switch (c) {
      case '"':
        out.push_back('\\');
        out.push_back('"');
        break;
      case '\\':
        out.push_back('\\');
        out.push_back('\\');
        break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default: {
        const char u[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
        out.append(u, 6);
      }
    }
  }
  out += '"';
  return true;
}

namespace {

template <class T>
void write_integer(T v, std::string& out) {
  char digits[24];
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, v);
  out.append(digits, end);
}

bool write_value(const json& v, std::string& out) {
  switch (v.type()) {
    case json::value_t::object: {
      out += '{';
      bool first = true;
      for (const auto& [key, member] : v.get_ref<const json::object_t&>()) {
        if (!first) out += ',';
        first = false;
        if (!append_json_string(out, key)) return false;
        out += ':';
        if (!write_value(member, out)) return false;
      }
      out += '}';
      return true;
    }
    case json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& element : v.get_ref<const json::array_t&>()) {
        if (!first) out += ',';
        first = false;
        if (!write_value(element, out)) return false;
      }
      out += ']';
      return true;
    }
    case json::value_t::string: return append_json_string(out, v.get_ref<const std::string&>());
    case json::value_t::boolean: out += v.get<bool>() ? "true" : "false"; return true;
    case json::value_t::null: out += "null"; return true;
    case json::value_t::number_integer: write_integer(v.get<json::number_integer_t>(), out); return true;
    case json::value_t::number_unsigned: write_integer(v.get<json::number_unsigned_t>(), out); return true;
    case json::value_t::number_float: out += v.dump(); return true;
    default: return false;  // binary and discarded values: nlohmann's own forms
  }
}

}  // namespace

std::string canonical_dump(const json& value) {
  // nlohmann::json keeps object keys in a std::map<std::string>, whose order
  // is the byte order of the key texts. Strings are copied in runs instead of
  // nlohmann's byte-by-byte escaping; a value holding bytes that are not
  // UTF-8 (or a binary value) goes through nlohmann's writer instead.
  std::string out;
  if (write_value(value, out)) return out;
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace base
