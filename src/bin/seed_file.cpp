/*
 * Reads the seed text in one forward pass and fills a Seed directly, without first building a JSON
 * tree of the whole file. parse_seed checks the encoding, then a Reader moves one shared index
 * through the text: the object and array walkers handle the punctuation and hand each key or
 * element to a callback, which must leave the index just past the value it read. Field readers
 * look at the kind of the next value before consuming it, so a wrong type is reported where that
 * value starts. The first error ends the reading, and the partly filled Seed is dropped.
 */
#include "bin/seed_file.hpp"

#include <unicode/utf8.h>

#include <charconv>
#include <cstring>
#include <functional>

#include "base/text.hpp"

namespace qcli::seed {
namespace {

// Depth counts the seed object as 1, its lists as 2 and a trail, page or pin as 3. The bound keeps
// deeply nested input from using up the stack through the recursion of value().
constexpr int kMaxDepth = 128;

// Integer and Number differ by spelling, not by value: `1` is an Integer, while `1.0` and `1e0`
// are Numbers and are refused for an integer field.
enum class Kind { Null, Boolean, Integer, Number, String, Array, Object };

const char* describe(Kind k) {
  switch (k) {
    case Kind::Null: return "null";
    case Kind::Boolean: return "a boolean";
    case Kind::Integer: return "an integer";
    case Kind::Number: return "a number";
    case Kind::String: return "a string";
    case Kind::Array: return "an array";
    case Kind::Object: return "an object";
  }
  return "a value";
}

// U8_NEXT moves i past one code point and sets c negative on an ill-formed sequence. The Reader
// relies on this check, since string_token copies bytes of 0x80 and above unexamined.
bool valid_utf8(std::string_view s) {
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  const int32_t n = static_cast<int32_t>(s.size());
  for (int32_t i = 0; i < n;) {
    UChar32 c;
    U8_NEXT(p, i, n, c);
    if (c < 0) return false;
  }
  return true;
}

// A reader over the whole text that knows where it is, so every error can
// say where the problem stands.
class Reader {
 public:
  explicit Reader(std::string_view s) : s_(s) {}

  base::Result<Seed> seed() {
    ws();
    QV_ASSIGN(Kind k, peek_kind());
    if (k != Kind::Object) return at(i_, std::string("invalid type: expected a seed object, found ") + describe(k));
    Seed out;
    // None of the three is required, so `{}` gives a Seed with empty lists, but null in place of a
    // list is a type error.
    Fields fields{{"trails", "pages", "pins"}};
    QV_TRY(members(1, fields, [&](std::string_view key) -> base::Status {
      if (key == "trails") return list(2, key, out.trails, [&](SeedTrail& t) { return trail(3, t); });
      if (key == "pages") return list(2, key, out.pages, [&](SeedPage& p) { return page(3, p); });
      // members() passes on listed names only, so what is left here is `pins`; a name added to
      // `fields` without its own branch would be read as pins too.
      return list(2, key, out.pins, [&](SeedPin& p) { return pin(3, p); });
    }));
    ws();
    if (!eof()) return at(i_, "trailing characters");
    return out;
  }

 private:
  // The listed keys of one object and which of them were seen.
  struct Fields {
    std::vector<std::string_view> names;
    // Sized from `names`, which works because members are initialized in declaration order:
    // `names` has to stay first.
    std::vector<bool> seen = std::vector<bool>(names.size());
    std::optional<size_t> index(std::string_view key) const {
      for (size_t n = 0; n < names.size(); ++n)
        if (names[n] == key) return n;
      return std::nullopt;
    }
    bool has(std::string_view key) const {
      auto n = index(key);
      return n && seen[*n];
    }
  };

  base::Err at(size_t pos, const std::string& what) const {
    size_t line = 1, line_start = 0;
    for (size_t k = 0; k < pos && k < s_.size(); ++k) {
      if (s_[k] == '\n') {
        ++line;
        line_start = k + 1;
      }
    }
    size_t column = 1;
    // UTF-8 continuation bytes (10xxxxxx) are not counted, so a two-byte letter moves the column
    // by one.
    for (size_t k = line_start; k < pos && k < s_.size(); ++k)
      if ((static_cast<unsigned char>(s_[k]) & 0xC0) != 0x80) ++column;
    return base::Err{what + " at line " + std::to_string(line) + " column " + std::to_string(column)};
  }

  base::Err type_error(size_t pos, std::string_view field, const char* expected, Kind found) const {
    return at(pos, "invalid type for field `" + std::string(field) + "`: expected " + expected + ", found " +
                       describe(found));
  }

  bool eof() const { return i_ >= s_.size(); }

  void ws() {
    while (!eof() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) ++i_;
  }

  // The end of the number starting at `pos`, and whether it is an integer;
  // nullopt when it is not a JSON number.
  std::optional<std::pair<size_t, bool>> scan_number(size_t pos) const {
    size_t k = pos;
    auto digit = [&](size_t j) { return j < s_.size() && s_[j] >= '0' && s_[j] <= '9'; };
    if (k < s_.size() && s_[k] == '-') ++k;
    if (!digit(k)) return std::nullopt;
    // A leading zero ends the integer part: in `01` the scan stops after the 0, and the caller
    // fails on the 1, where it wants a comma or a closing bracket.
    if (s_[k] == '0') {
      ++k;
    } else {
      while (digit(k)) ++k;
    }
    bool integer = true;
    if (k < s_.size() && s_[k] == '.') {
      integer = false;
      ++k;
      if (!digit(k)) return std::nullopt;
      while (digit(k)) ++k;
    }
    if (k < s_.size() && (s_[k] == 'e' || s_[k] == 'E')) {
      integer = false;
      ++k;
      if (k < s_.size() && (s_[k] == '+' || s_[k] == '-')) ++k;
      if (!digit(k)) return std::nullopt;
      while (digit(k)) ++k;
    }
    return std::make_pair(k, integer);
  }

  // Classifies the next value without consuming it and leaves i_ on its first character, which
  // callers use as the start and error position. For true, false and null the first letter
  // decides; literal() checks the rest later.
  base::Result<Kind> peek_kind() {
    ws();
    if (eof()) return at(i_, "unexpected end of input");
    switch (s_[i_]) {
      case '{': return Kind::Object;
      case '[': return Kind::Array;
      case '"': return Kind::String;
      case 't':
      case 'f': return Kind::Boolean;
      case 'n': return Kind::Null;
      default: break;
    }
    auto num = scan_number(i_);
    if (!num) return at(i_, "expected a value");
    return num->second ? Kind::Integer : Kind::Number;
  }

  base::Status literal(std::string_view word) {
    // substr stops at the end of the text, so a cut-off `tru` compares unequal instead of being
    // read past the end.
    if (s_.substr(i_, word.size()) != word) return at(i_, "expected a value");
    i_ += word.size();
    return {};
  }

  base::Result<uint32_t> hex4() {
    if (i_ + 4 > s_.size()) return at(i_, "unexpected end of input");
    // Each digit shifts the earlier ones up four bits: `00e9` gives 0xE9. i_ moves only once all
    // four are accepted.
    uint32_t v = 0;
    for (int n = 0; n < 4; ++n) {
      char c = s_[i_ + n];
      v <<= 4;
      if (c >= '0' && c <= '9') v |= static_cast<uint32_t>(c - '0');
      else if (c >= 'a' && c <= 'f') v |= static_cast<uint32_t>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F') v |= static_cast<uint32_t>(c - 'A' + 10);
      else return at(i_ + n, "invalid escape");
    }
    i_ += 4;
    return v;
  }

  // At an opening quote.
  base::Result<std::string> string_token() {
    std::string out;
    ++i_;
    for (;;) {
      if (eof()) return at(i_, "unexpected end of input in a string");
      const char c = s_[i_];
      if (c == '"') {
        ++i_;
        return out;
      }
      // Without the cast, bytes of 0x80 and above would be negative where char is signed, and
      // non-ASCII text would be refused here.
      if (static_cast<unsigned char>(c) < 0x20) return at(i_, "control character in a string");
      if (c != '\\') {
        out += c;
        ++i_;
        continue;
      }
      const size_t esc = i_++;
      if (eof()) return at(i_, "unexpected end of input in a string");
      const char e = s_[i_++];
      switch (e) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          QV_ASSIGN(uint32_t cp, hex4());
          if (cp >= 0xDC00 && cp <= 0xDFFF) return at(esc, "lone surrogate in a string escape");
          // A high surrogate needs a low one right behind it, and the two make one code point:
          // d83d and de00 give 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (s_.substr(i_, 2) != "\\u") return at(esc, "lone surrogate in a string escape");
            i_ += 2;
            QV_ASSIGN(uint32_t low, hex4());
            if (low < 0xDC00 || low > 0xDFFF) return at(esc, "lone surrogate in a string escape");
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          }
          base::text::append_utf8(out, cp);
          break;
        }
        default: return at(esc, "invalid escape");
      }
    }
  }

  // Any value; `strict` makes a key repeated inside it an error (it is kept
  // as data), otherwise the value is only read past.
  base::Result<base::json> value(int depth, bool strict) {
    // Tested before the kind is known, so at depth 129 even a plain number is refused. elements()
    // and raw_members() test again because list() and members() enter them without passing through
    // here.
    if (depth > kMaxDepth) return at(i_, "recursion limit exceeded");
    QV_ASSIGN(Kind k, peek_kind());
    const size_t start = i_;
    switch (k) {
      case Kind::Null: QV_TRY(literal("null")); return base::json(nullptr);
      case Kind::Boolean:
        if (s_[i_] == 't') {
          QV_TRY(literal("true"));
          return base::json(true);
        }
        QV_TRY(literal("false"));
        return base::json(false);
      case Kind::String: {
        QV_ASSIGN(std::string s, string_token());
        return base::json(std::move(s));
      }
      case Kind::Integer:
      case Kind::Number: {
        // peek_kind has just matched a number at this position, so the result can be used without
        // a check.
        const auto [end, integer] = *scan_number(i_);
        const std::string_view text = s_.substr(start, end - start);
        i_ = end;
        // An integer is tried as int64_t, then uint64_t, then double: 9223372036854775808 becomes
        // unsigned and 18446744073709551616 a double. integer() depends on this to tell what fits.
        if (integer) {
          int64_t v = 0;
          auto r = std::from_chars(text.data(), text.data() + text.size(), v);
          if (r.ec == std::errc() && r.ptr == text.data() + text.size()) return base::json(v);
          uint64_t u = 0;
          auto ru = std::from_chars(text.data(), text.data() + text.size(), u);
          if (ru.ec == std::errc() && ru.ptr == text.data() + text.size()) return base::json(u);
        }
        double d = 0;
        auto rd = std::from_chars(text.data(), text.data() + text.size(), d);
        if (rd.ec != std::errc()) return at(start, "number out of range");
        return base::json(d);
      }
      case Kind::Array: {
        base::json arr = base::json::array();
        QV_TRY(elements(depth, [&]() -> base::Status {
          QV_ASSIGN(base::json v, value(depth + 1, strict));
          arr.push_back(std::move(v));
          return {};
        }));
        return arr;
      }
      case Kind::Object: {
        base::json obj = base::json::object();
        QV_TRY(raw_members(depth, [&](std::string key, size_t key_pos) -> base::Status {
          // Keys are compared with their escapes decoded and within one object at a time, so the
          // same key in a nested object is no repeat.
          if (strict && obj.contains(key)) return at(key_pos, "duplicate field `" + key + "`");
          QV_ASSIGN(base::json v, value(depth + 1, strict));
          obj[key] = std::move(v);
          return {};
        }));
        return obj;
      }
    }
    return at(start, "expected a value");
  }

  // At '['; `each` reads one element.
  base::Status elements(int depth, const std::function<base::Status()>& each) {
    if (depth > kMaxDepth) return at(i_, "recursion limit exceeded");
    ++i_;
    ws();
    // The empty array is settled before the loop, so in `[1,]` the bracket after the comma reaches
    // `each` and fails there as a missing value.
    if (!eof() && s_[i_] == ']') {
      ++i_;
      return {};
    }
    for (;;) {
      QV_TRY(each());
      ws();
      if (eof()) return at(i_, "unexpected end of input in an array");
      if (s_[i_] == ',') {
        ++i_;
        continue;
      }
      if (s_[i_] == ']') {
        ++i_;
        return {};
      }
      return at(i_, "expected `,` or `]`");
    }
  }

  // At '{'; `each` gets the key and its position and reads the value.
  base::Status raw_members(int depth, const std::function<base::Status(std::string, size_t)>& each) {
    if (depth > kMaxDepth) return at(i_, "recursion limit exceeded");
    ++i_;
    ws();
    if (!eof() && s_[i_] == '}') {
      ++i_;
      return {};
    }
    for (;;) {
      ws();
      if (eof()) return at(i_, "unexpected end of input in an object");
      // A key must follow a comma, so `{"a":1,}` fails here at the brace.
      if (s_[i_] != '"') return at(i_, "expected a key in double quotes");
      const size_t key_pos = i_;
      QV_ASSIGN(std::string key, string_token());
      ws();
      if (eof() || s_[i_] != ':') return at(i_, "expected `:`");
      ++i_;
      QV_TRY(each(std::move(key), key_pos));
      ws();
      if (eof()) return at(i_, "unexpected end of input in an object");
      if (s_[i_] == ',') {
        ++i_;
        continue;
      }
      if (s_[i_] == '}') {
        ++i_;
        return {};
      }
      return at(i_, "expected `,` or `}`");
    }
  }

  // An object of listed fields: `read` is called for each listed key once;
  // a second time is an error, unknown keys are read past.
  base::Status members(int depth, Fields& fields, const std::function<base::Status(std::string_view)>& read) {
    return raw_members(depth, [&](std::string key, size_t key_pos) -> base::Status {
      auto n = fields.index(key);
      if (!n) {
        // The skipped value is still parsed in full: bad syntax, too deep nesting or a number out
        // of range is an error under an unknown key as well.
        auto skipped = value(depth + 1, false);
        if (!skipped.ok()) return skipped.take_error();
        return {};
      }
      if (fields.seen[*n]) return at(key_pos, "duplicate field `" + key + "`");
      fields.seen[*n] = true;
      return read(fields.names[*n]);
    });
  }

  // Runs after the whole object is read, since keys may come in any order; the error points at the
  // object's opening brace.
  base::Status require(const Fields& fields, size_t object_pos, std::initializer_list<std::string_view> names) {
    for (std::string_view name : names)
      if (!fields.has(name)) return at(object_pos, "missing field `" + std::string(name) + "`");
    return {};
  }

  // Null is a type error here, so `mode` and `kind` may be left out to keep their defaults but may
  // not be given as null.
  base::Result<std::string> req_string(std::string_view field) {
    QV_ASSIGN(Kind k, peek_kind());
    if (k != Kind::String) return type_error(i_, field, "a string", k);
    return string_token();
  }

  base::Result<std::optional<std::string>> opt_string(std::string_view field) {
    QV_ASSIGN(Kind k, peek_kind());
    if (k == Kind::Null) {
      QV_TRY(literal("null"));
      return std::optional<std::string>{};
    }
    if (k != Kind::String) return type_error(i_, field, "a string or null", k);
    QV_ASSIGN(std::string s, string_token());
    return std::optional<std::string>{std::move(s)};
  }

  base::Result<int64_t> integer(std::string_view field) {
    QV_ASSIGN(Kind k, peek_kind());
    const size_t start = i_;
    if (k != Kind::Integer) return type_error(start, field, "an integer", k);
    QV_ASSIGN(base::json v, value(0, false));
    // value() returns a signed number only for what fits int64_t; larger ones come back unsigned
    // or as a double, and both are refused.
    if (!v.is_number_integer() || v.is_number_unsigned())
      return at(start, "invalid value for field `" + std::string(field) + "`: beyond a 64-bit integer");
    return v.get<int64_t>();
  }

  // An array field whose elements are objects read by `read`.
  template <class T, class F>
  base::Status list(int depth, std::string_view field, std::vector<T>& out, F&& read) {
    QV_ASSIGN(Kind k, peek_kind());
    if (k != Kind::Array) return type_error(i_, field, "an array", k);
    return elements(depth, [&]() -> base::Status {
      QV_ASSIGN(Kind e, peek_kind());
      if (e != Kind::Object)
        return at(i_, "invalid type for an element of `" + std::string(field) + "`: expected an object, found " +
                          describe(e));
      // The element is filled in place. The reference holds because `read` adds nothing to `out`
      // before it returns.
      out.emplace_back();
      return read(out.back());
    });
  }

  base::Status trail(int depth, SeedTrail& t) {
    const size_t pos = i_;
    Fields fields{{"slug", "name", "mode", "parent"}};
    QV_TRY(members(depth, fields, [&](std::string_view key) -> base::Status {
      if (key == "slug") return assign(t.slug, req_string(key));
      if (key == "name") return assign(t.name, req_string(key));
      if (key == "mode") return assign(t.mode, req_string(key));
      return assign(t.parent, opt_string(key));
    }));
    return require(fields, pos, {"slug", "name"});
  }

  base::Status page(int depth, SeedPage& p) {
    const size_t pos = i_;
    Fields fields{{"date", "trail", "page_number", "what_matters_now", "content", "doc"}};
    QV_TRY(members(depth, fields, [&](std::string_view key) -> base::Status {
      if (key == "date") return assign(p.date, req_string(key));
      if (key == "trail") return assign(p.trail, opt_string(key));
      if (key == "page_number") return assign(p.page_number, integer(key));
      if (key == "what_matters_now") return assign(p.what_matters_now, opt_string(key));
      if (key == "content") return assign(p.content, opt_string(key));
      // `doc` takes a value of any kind and is kept, so it is read strictly, one level below its
      // page; null leaves the optional empty.
      QV_ASSIGN(base::json doc, value(depth + 1, true));
      if (doc.is_null())
        p.doc.reset();
      else
        p.doc = std::move(doc);
      return {};
    }));
    return require(fields, pos, {"date"});
  }

  base::Status pin(int depth, SeedPin& p) {
    const size_t pos = i_;
    Fields fields{{"page_date", "label", "kind", "id", "content", "trail"}};
    QV_TRY(members(depth, fields, [&](std::string_view key) -> base::Status {
      if (key == "page_date") return assign(p.page_date, req_string(key));
      if (key == "label") return assign(p.label, req_string(key));
      if (key == "kind") return assign(p.kind, req_string(key));
      if (key == "id") return assign(p.id, opt_string(key));
      if (key == "content") return assign(p.content, opt_string(key));
      return assign(p.trail, opt_string(key));
    }));
    return require(fields, pos, {"page_date", "label"});
  }

  // Turns a field reader's Result into a Status. The reader has already run as the argument, so
  // the index has moved; on failure the slot keeps its default and the error is passed on.
  template <class T, class R>
  static base::Status assign(T& slot, R result) {
    if (!result.ok()) return result.take_error();
    slot = std::move(result).value();
    return {};
  }

  // A view, not a copy: the text has to outlive the Reader.
  std::string_view s_;
  size_t i_ = 0;
};

}  // namespace

base::Result<Seed> parse_seed(std::string_view text) {
  if (!valid_utf8(text)) return base::Err{"the file is not valid UTF-8"};
  return Reader(text).seed();
}

}  // namespace qcli::seed
