/*
 * Turns a command's JSON payload into one value tree plus two side tables: byte arrays, decoded
 * apart from the tree, and keys repeated below the top level, filed by the JSON pointer of their
 * object. Args::parse drives the SAX handler with one reader and, if that fails, with a second one
 * on a fresh handler and result, so nothing half built carries over. Callers then look in the tree
 * with find, take each byte array once, and ask for repeats by pointer. The free functions word
 * the errors and name a value's kind, not its content.
 */
#include "command/args.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "base/json_reader.hpp"

namespace command {

// Builds the payload's JSON value, except that an array directly under a
// top-level key named for bytes is decoded element by element into bytes.
class ArgsSax {
 public:
  using json = base::json;

  // Both arguments are held by reference, and the handler keeps pointers into `out`, so `out` must
  // stay in place until the parse ends.
  ArgsSax(Args& out, const std::vector<std::string>& byte_keys) : out_(out), byte_keys_(byte_keys) {}

  bool null() { return scalar(json(nullptr)); }
  bool boolean(bool v) { return scalar(json(v)); }
  bool number_integer(json::number_integer_t v) {
    if (capturing()) return byte(static_cast<int64_t>(v));
    return scalar(json(v));
  }
  bool number_unsigned(json::number_unsigned_t v) {
    // Anything above 255 is passed as -1, which byte() refuses as out of range, so a huge unsigned
    // value never has to fit int64_t.
    if (capturing()) return byte(v <= 255 ? static_cast<int64_t>(v) : -1);
    return scalar(json(v));
  }
  bool number_float(json::number_float_t v, const json::string_t&) { return scalar(json(v)); }
  bool string(json::string_t& v) { return scalar(json(std::move(v))); }
  bool binary(json::binary_t& v) { return scalar(json::binary(std::move(v))); }

  bool start_object(std::size_t) {
    // Depth is counted before the capture test, so containers skipped inside a byte array count
    // towards the limit too.
    if (!enter()) return false;
    if (capturing()) return nested(json::object());
    return open(json::object());
  }
  bool key(json::string_t& k) {
    // Inside a skipped object stack_.back() is still the object that holds the byte array, and the
    // key would land there.
    if (skip_depth_ > 0) return true;
    json* top = stack_.back();
    // try_emplace leaves an existing value alone and reports the repeat; the value that follows
    // overwrites it through element_.
    auto [slot, fresh] = top->get_ref<json::object_t&>().try_emplace(k);
    if (stack_.size() == 1) {
      out_.bytes_.erase(k);  // the last value of a repeated key wins
      if (!fresh) forget_repeats_under(k);
      top_key_ = k;
    } else if (!fresh) {
      // Keeps the first repeated key noted for each object; later repeats in the same object
      // change nothing.
      out_.repeated_.try_emplace(pointer(), k);
    }
    path_.back().key = k;
    element_ = &slot->second;
    return true;
  }
  bool end_object() {
    --depth_;
    if (skip_depth_ > 0) return unskip();
    stack_.pop_back();
    path_.pop_back();
    return true;
  }
  bool start_array(std::size_t) {
    if (!enter()) return false;
    if (capturing()) return nested(json::array());
    if (stack_.size() == 1 && stack_.back()->is_object() && is_byte_key(top_key_)) {
      // key() has already made a null slot for this name. It is removed so that the bytes live in
      // bytes_ alone, and element_ is cleared because it pointed at that slot.
      stack_.back()->erase(top_key_);
      element_ = nullptr;
      capture_ = &out_.bytes_.insert_or_assign(top_key_, base::Result<Bytes>(Bytes{})).first->second;
      return true;
    }
    return open(json::array());
  }
  bool end_array() {
    --depth_;
    if (skip_depth_ > 0) return unskip();
    // This is the byte array's own end. It was never pushed on stack_ or path_, so nothing is
    // popped.
    if (capture_) {
      capture_ = nullptr;
      return true;
    }
    stack_.pop_back();
    path_.pop_back();
    return true;
  }
  // The reader's own message quotes the text it last read, which may be a
  // passphrase: only the byte offset is kept.
  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception&) {
    error_ = fmt::format("malformed JSON at byte {}", position);
    return false;
  }

  std::string error() const { return error_; }

 private:
  bool capturing() const { return capture_ != nullptr || skip_depth_ > 0; }

  bool is_byte_key(const std::string& k) const {
    return std::find(byte_keys_.begin(), byte_keys_.end(), k) != byte_keys_.end();
  }

  bool enter() {
    if (++depth_ > base::kMaxJsonDepth) {
      error_ = "json nesting deeper than " + std::to_string(base::kMaxJsonDepth);
      return false;
    }
    return true;
  }

  // A byte element: kept while every element so far was a byte.
  bool byte(int64_t v) {
    if (skip_depth_ > 0) return true;
    // The first error stays: `[1,300,"a"]` stores 1, fails on 300, and leaves the string
    // unreported.
    if (capture_->ok()) {
      if (v < 0 || v > 255) {
        *capture_ = base::Err{"invalid value: integer out of range, expected u8"};
      } else {
        capture_->value().push_back(static_cast<uint8_t>(v));
      }
    }
    return true;
  }

  bool scalar(json v) {
    if (capturing()) {
      if (skip_depth_ == 0 && capture_->ok()) *capture_ = base::Err{invalid_type(v, "u8")};
      return true;
    }
    if (stack_.empty()) {
      out_.root_ = std::move(v);
    } else if (stack_.back()->is_array()) {
      stack_.back()->push_back(std::move(v));
      ++path_.back().count;
    } else {
      *element_ = std::move(v);
    }
    return true;
  }

  // An object or array inside a byte array: a type error, then skipped.
  bool nested(json kind) {
    if (skip_depth_ == 0 && capture_->ok()) *capture_ = base::Err{invalid_type(kind, "u8")};
    // Counts open containers below the byte array, so capturing resumes only when the outermost of
    // them closes.
    ++skip_depth_;
    return true;
  }
  bool unskip() {
    --skip_depth_;
    return true;
  }

  bool open(json v) {
    json* slot;
    if (stack_.empty()) {
      out_.root_ = std::move(v);
      slot = &out_.root_;
    } else if (stack_.back()->is_array()) {
      stack_.back()->push_back(std::move(v));
      // Taken after push_back, which may move the array's elements. The pointer then holds,
      // because a parent gains no element while its child is open.
      slot = &stack_.back()->back();
      ++path_.back().count;
    } else {
      *element_ = std::move(v);
      slot = element_;
    }
    stack_.push_back(slot);
    // path_ grows and shrinks together with stack_; pointer() indexes both with the same i.
    path_.push_back(Step{});
    return true;
  }

  // The JSON pointer of the innermost open container.
  std::string pointer() const {
    std::string out;
    // Stops before the innermost step, whose key lies inside the container being named. In
    // `{"a":[{},{"x":1,"x":2}]}` the steps are key `a` and count 2, and open() has already counted
    // the current element, so the result is `/a/1`.
    for (size_t i = 0; i + 1 < path_.size(); ++i) {
      out += '/';
      if (stack_[i]->is_array()) {
        out += std::to_string(path_[i].count - 1);
      } else {
        for (char c : path_[i].key) {
          if (c == '~') out += "~0";
          else if (c == '/') out += "~1";
          else out += c;
        }
      }
    }
    return out;
  }

  // A top-level key given again replaces its value, and what was noted in it.
  void forget_repeats_under(const std::string& k) {
    std::string prefix = "/";
    for (char c : k) {
      if (c == '~') prefix += "~0";
      else if (c == '/') prefix += "~1";
      else prefix += c;
    }
    std::erase_if(out_.repeated_, [&](const auto& e) {
      // The added slash keeps siblings apart: for `/a`, the entries `/a` and `/a/0` go, while
      // `/ab` stays.
      return e.first == prefix || e.first.compare(0, prefix.size() + 1, prefix + "/") == 0;
    });
  }

  Args& out_;
  const std::vector<std::string>& byte_keys_;
  // Per open container: its element count so far (arrays), its current key (objects).
  struct Step {
    size_t count = 0;
    std::string key;
  };

  std::vector<json*> stack_;
  std::vector<Step> path_;
  json* element_ = nullptr;
  std::string top_key_;
  base::Result<Bytes>* capture_ = nullptr;
  int skip_depth_ = 0;
  int depth_ = 0;
  std::string error_;
};

Args Args::parse(std::string_view text, const std::vector<std::string>& byte_keys) {
  if (text.empty()) return Args{};  // no payload: holds no keys
  {
    // The fast reader takes every well-formed text; one it refuses is read
    // again by nlohmann, whose failure tells where the text broke.
    Args out;
    ArgsSax sax(out, byte_keys);
    bool ok = false;
    try {
      // A throw counts as a refusal here and leads to the second reading below.
      ok = base::read_json(text, sax);
    } catch (const std::exception&) {
    }
    if (ok) return out;
  }
  Args out;
  ArgsSax sax(out, byte_keys);
  bool ok = false;
  try {
    ok = base::sax_parse(text, &sax);
  } catch (const std::exception&) {
    Args bad;
    bad.source_ = Source::Malformed;
    bad.parse_error_ = "malformed JSON";
    return bad;
  }
  if (!ok) {
    Args bad;
    bad.source_ = Source::Malformed;
    // error() holds either the nesting limit or the byte offset of the break, whichever stopped
    // the parse.
    bad.parse_error_ = sax.error().empty() ? "malformed JSON" : sax.error();
    return bad;
  }
  return out;
}

Args Args::bytes_payload() {
  Args out;
  out.source_ = Source::Bytes;
  return out;
}

void Args::give_bytes(std::string key, Bytes bytes) {
  bytes_.insert_or_assign(std::move(key), base::Result<Bytes>(std::move(bytes)));
}

// nullptr means the key is not in the tree, which also holds for a captured byte array; a key
// given as null yields a pointer to a null value.
const base::json* Args::find(std::string_view key) const {
  if (!root_.is_object()) return nullptr;
  auto it = root_.find(key);
  return it == root_.end() ? nullptr : &*it;
}

// Moves the entry out, so a second call for the same key finds nothing. nullopt means no bytes are
// held for the key, while an error inside the Result means an element was not a byte.
std::optional<base::Result<Bytes>> Args::take_bytes(std::string_view key) {
  auto it = bytes_.find(key);
  if (it == bytes_.end()) return std::nullopt;
  base::Result<Bytes> r = std::move(it->second);
  bytes_.erase(it);
  return r;
}

std::optional<std::string> Args::repeated_key(std::string_view pointer) const {
  auto it = repeated_.find(pointer);
  if (it == repeated_.end()) return std::nullopt;
  return it->second;
}

std::string invalid_args(std::string_view key, std::string_view command, std::string_view detail) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, detail);
}

std::string missing_key(std::string_view command, std::string_view key) {
  return fmt::format("command {} missing required key {}", command, key);
}

std::string bytes_payload_used(std::string_view command, std::string_view key) {
  return fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload", command, key);
}

// Only the kind of value: a value may be a passphrase, or megabytes long.
std::string unexpected(const base::json& v) {
  switch (v.type()) {
    case base::json::value_t::null: return "null";
    case base::json::value_t::boolean: return "boolean";
    case base::json::value_t::number_integer:
    case base::json::value_t::number_unsigned: return "integer";
    case base::json::value_t::number_float: return "floating point";
    case base::json::value_t::string: return "string";
    case base::json::value_t::array: return "sequence";
    case base::json::value_t::object: return "map";
    case base::json::value_t::binary: return "byte array";
    case base::json::value_t::discarded: break;
  }
  return "value";
}

std::string invalid_type(const base::json& value, std::string_view what) {
  return fmt::format("invalid type: {}, expected {}", unexpected(value), what);
}

// A record may be an object or an array; the array must have exactly field_count elements, while
// an object's keys are not checked here. A mismatch is kept in status_ instead of being thrown.
RecordReader::RecordReader(const base::json& value, std::string_view name, size_t field_count) : value_(value) {
  if (value.is_array()) {
    if (value.size() != field_count)
      status_ = base::Err{fmt::format("invalid length {}, expected struct {} with {} elements", value.size(), name,
                                      field_count)};
  } else if (!value.is_object()) {
    status_ = base::Err{invalid_type(value, "struct " + std::string(name))};
  }
}

}  // namespace command
