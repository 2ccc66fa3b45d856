#include "sync/wire/ops_page.hpp"

#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "sync/strict_json.hpp"
#include "sync/wire/call.hpp"

inline namespace quorvel {
namespace sync::wire::ops_page {
namespace {

// Containers nested deeper than this are left to the tree reader, whose
// own limit is higher.
constexpr int kDeepest = 32;

enum Field : int {
  kUserSeq,
  kBlobHash,
  kBlobSize,
  kDocIdCt,
  kOpKind,
  kStreamId,
  kDeviceId,
  kCreatedAt,
  kEpoch,
  kUnknown,
};

constexpr unsigned kRequired = (1u << kUserSeq) | (1u << kBlobHash) | (1u << kBlobSize) | (1u << kDocIdCt) |
                               (1u << kOpKind) | (1u << kDeviceId) | (1u << kCreatedAt);

Field field_of(std::string_view k) {
  switch (k.size()) {
    case 5:
      return k == "epoch" ? kEpoch : kUnknown;
    case 7:
      return k == "op_kind" ? kOpKind : kUnknown;
    case 8:
      return k == "user_seq" ? kUserSeq : kUnknown;
    case 9:
      if (k == "blob_hash") return kBlobHash;
      if (k == "blob_size") return kBlobSize;
      if (k == "doc_id_ct") return kDocIdCt;
      if (k == "stream_id") return kStreamId;
      if (k == "device_id") return kDeviceId;
      return kUnknown;
    case 10:
      return k == "created_at" ? kCreatedAt : kUnknown;
    default:
      return kUnknown;
  }
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void append_utf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// The length of the well-formed UTF-8 sequence at `p` (RFC 3629: no
// overlong forms, no surrogates, nothing above U+10FFFF); 0 if there is none.
std::size_t utf8_length(const unsigned char* p, const unsigned char* end) {
  const auto in = [&](std::size_t i, unsigned lo, unsigned hi) {
    return p + i < end && p[i] >= lo && p[i] <= hi;
  };
  const unsigned c = p[0];
  if (c >= 0xC2 && c <= 0xDF) return in(1, 0x80, 0xBF) ? 2 : 0;
  if (c == 0xE0) return in(1, 0xA0, 0xBF) && in(2, 0x80, 0xBF) ? 3 : 0;
  if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) return in(1, 0x80, 0xBF) && in(2, 0x80, 0xBF) ? 3 : 0;
  if (c == 0xED) return in(1, 0x80, 0x9F) && in(2, 0x80, 0xBF) ? 3 : 0;
  if (c == 0xF0) return in(1, 0x90, 0xBF) && in(2, 0x80, 0xBF) && in(3, 0x80, 0xBF) ? 4 : 0;
  if (c >= 0xF1 && c <= 0xF3) return in(1, 0x80, 0xBF) && in(2, 0x80, 0xBF) && in(3, 0x80, 0xBF) ? 4 : 0;
  if (c == 0xF4) return in(1, 0x80, 0x8F) && in(2, 0x80, 0xBF) && in(3, 0x80, 0xBF) ? 4 : 0;
  return 0;
}

// One pass over the text. Every member returns false on anything it does
// not read with certainty; the caller then gives the text to the tree reader.
class Reader {
 public:
  explicit Reader(std::string_view text)
      : p_(reinterpret_cast<const unsigned char*>(text.data())), end_(p_ + text.size()) {}

  bool page(pull::GetOpsResponse& out) {
    if (!eat('{')) return false;
    bool seen_ops = false, seen_more = false;
    std::vector<std::string> others;
    std::string key;
    if (!eat('}')) {
      for (;;) {
        if (!string(key) || !eat(':')) return false;
        if (key == "ops") {
          if (seen_ops || !ops(out.ops)) return false;
          seen_ops = true;
        } else if (key == "has_more") {
          if (seen_more || !boolean(out.has_more)) return false;
          seen_more = true;
        } else {
          if (!fresh(others, key) || !skip_value(1)) return false;
        }
        if (eat(',')) continue;
        if (eat('}')) break;
        return false;
      }
    }
    ws();
    return p_ == end_;
  }

 private:
  void ws() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }

  bool eat(char c) {
    ws();
    if (p_ < end_ && *p_ == static_cast<unsigned char>(c)) {
      ++p_;
      return true;
    }
    return false;
  }

  // A key not met before in its object; remembered.
  static bool fresh(std::vector<std::string>& seen, const std::string& key) {
    for (const std::string& s : seen)
      if (s == key) return false;
    seen.push_back(key);
    return true;
  }

  bool ops(std::vector<pull::RemoteOp>& out) {
    if (!eat('[')) return false;
    if (eat(']')) return true;
    for (;;) {
      pull::RemoteOp& op = out.emplace_back();
      if (!record(op)) return false;
      if (eat(',')) continue;
      return eat(']');
    }
  }

  bool record(pull::RemoteOp& op) {
    if (!eat('{')) return false;
    unsigned seen = 0;
    std::vector<std::string> others;
    if (!eat('}')) {
      for (;;) {
        if (!string(key_) || !eat(':')) return false;
        const Field f = field_of(key_);
        if (f == kUnknown) {
          if (!fresh(others, key_)) return false;
        } else {
          if (seen & (1u << f)) return false;
          seen |= 1u << f;
        }
        bool read = false;
        switch (f) {
          case kUserSeq:
            read = integer(op.user_seq);
            break;
          case kBlobHash:
            read = string(op.blob_hash);
            break;
          case kBlobSize:
            read = integer(op.blob_size);
            break;
          case kDocIdCt:
            read = string(op.doc_id_ct);
            break;
          case kOpKind:
            read = string(op.op_kind);
            break;
          case kStreamId: {
            int64_t v = 0;
            read = integer(v) && v >= std::numeric_limits<int32_t>::min() && v <= std::numeric_limits<int32_t>::max();
            op.stream_id = static_cast<int32_t>(v);
            break;
          }
          case kDeviceId:
            read = string(op.device_id) && is_hyphenated_uuid(op.device_id);
            break;
          case kCreatedAt:
            read = integer(op.created_at);
            break;
          case kEpoch:
            read = integer(op.epoch);
            break;
          case kUnknown:
            read = skip_value(3);
            break;
        }
        if (!read) return false;
        if (eat(',')) continue;
        if (eat('}')) break;
        return false;
      }
    }
    return (seen & kRequired) == kRequired;
  }

  // A string value, decoded into `out`.
  bool string(std::string& out) {
    ws();
    if (p_ == end_ || *p_ != '"') return false;
    const unsigned char* start = ++p_;
    // Most strings are plain ASCII: find the closing quote, then check the
    // run between for anything that needs the careful loop below.
    if (const void* q = std::memchr(p_, '"', static_cast<std::size_t>(end_ - p_))) {
      const auto* close = static_cast<const unsigned char*>(q);
      bool plain = true;
      for (const unsigned char* c = p_; c < close; ++c) plain &= *c >= 0x20 && *c < 0x80 && *c != '\\';
      if (plain) {
        out.assign(reinterpret_cast<const char*>(start), static_cast<std::size_t>(close - start));
        p_ = close + 1;
        return true;
      }
    }
    while (p_ < end_ && *p_ != '"' && *p_ != '\\' && *p_ >= 0x20 && *p_ < 0x80) ++p_;
    out.assign(reinterpret_cast<const char*>(start), static_cast<std::size_t>(p_ - start));
    while (p_ < end_) {
      const unsigned char c = *p_;
      if (c == '"') {
        ++p_;
        return true;
      }
      if (c < 0x20) return false;
      if (c == '\\') {
        ++p_;
        if (!escape(out)) return false;
      } else if (c < 0x80) {
        out.push_back(static_cast<char>(c));
        ++p_;
      } else {
        const std::size_t n = utf8_length(p_, end_);
        if (n == 0) return false;
        out.append(reinterpret_cast<const char*>(p_), n);
        p_ += n;
      }
    }
    return false;
  }

  bool hex4(uint32_t& cp) {
    if (end_ - p_ < 4) return false;
    cp = 0;
    for (int i = 0; i < 4; ++i) {
      const int d = hex_digit(static_cast<char>(p_[i]));
      if (d < 0) return false;
      cp = cp * 16 + static_cast<uint32_t>(d);
    }
    p_ += 4;
    return true;
  }

  // The escape after a backslash.
  bool escape(std::string& out) {
    if (p_ == end_) return false;
    const char e = static_cast<char>(*p_++);
    switch (e) {
      case '"': out.push_back('"'); return true;
      case '\\': out.push_back('\\'); return true;
      case '/': out.push_back('/'); return true;
      case 'b': out.push_back('\b'); return true;
      case 'f': out.push_back('\f'); return true;
      case 'n': out.push_back('\n'); return true;
      case 'r': out.push_back('\r'); return true;
      case 't': out.push_back('\t'); return true;
      case 'u': break;
      default: return false;
    }
    uint32_t cp = 0;
    if (!hex4(cp)) return false;
    if (cp >= 0xDC00 && cp <= 0xDFFF) return false;
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      uint32_t low = 0;
      if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') return false;
      p_ += 2;
      if (!hex4(low) || low < 0xDC00 || low > 0xDFFF) return false;
      cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
    }
    append_utf8(out, cp);
    return true;
  }

  // An integer of at most 18 digits (always within 64 bits); fractions,
  // exponents and longer numbers are left to the tree reader.
  bool integer(int64_t& out) {
    ws();
    bool negative = false;
    if (p_ < end_ && *p_ == '-') {
      negative = true;
      ++p_;
    }
    if (p_ == end_ || *p_ < '0' || *p_ > '9') return false;
    const unsigned char* digits = p_;
    int64_t v = 0;
    if (*p_ == '0') {
      ++p_;
    } else {
      while (p_ < end_ && *p_ >= '0' && *p_ <= '9') {
        if (p_ - digits == 18) return false;
        v = v * 10 + (*p_++ - '0');
      }
    }
    if (p_ < end_ && (*p_ == '.' || *p_ == 'e' || *p_ == 'E' || (*p_ >= '0' && *p_ <= '9'))) return false;
    out = negative ? -v : v;
    return true;
  }

  bool boolean(bool& out) {
    ws();
    if (literal("true")) {
      out = true;
      return true;
    }
    if (literal("false")) {
      out = false;
      return true;
    }
    return false;
  }

  bool literal(std::string_view word) {
    if (static_cast<std::size_t>(end_ - p_) < word.size() ||
        std::string_view(reinterpret_cast<const char*>(p_), word.size()) != word) {
      return false;
    }
    p_ += word.size();
    return true;
  }

  // A member value nobody reads, checked as strictly as one that is read.
  bool skip_value(int depth) {
    ws();
    if (p_ == end_) return false;
    switch (*p_) {
      case '"': {
        std::string ignored;
        return string(ignored);
      }
      case '{': {
        if (depth + 1 > kDeepest) return false;
        ++p_;
        std::vector<std::string> keys;
        std::string key;
        if (eat('}')) return true;
        for (;;) {
          if (!string(key) || !fresh(keys, key) || !eat(':') || !skip_value(depth + 1)) return false;
          if (eat(',')) continue;
          return eat('}');
        }
      }
      case '[': {
        if (depth + 1 > kDeepest) return false;
        ++p_;
        if (eat(']')) return true;
        for (;;) {
          if (!skip_value(depth + 1)) return false;
          if (eat(',')) continue;
          return eat(']');
        }
      }
      case 't':
        return literal("true");
      case 'f':
        return literal("false");
      case 'n':
        return literal("null");
      default: {
        int64_t ignored = 0;
        return integer(ignored);
      }
    }
  }

  const unsigned char* p_;
  const unsigned char* end_;
  std::string key_;  // the record key last read, kept for its buffer
};

base::Result<pull::RemoteOp> tree_op(const base::json& v) {
  QV_TRY(detail::want_object(v, "ops"));
  detail::Fields f(v);
  pull::RemoteOp op;
  QV_ASSIGN(op.user_seq, f.i64("user_seq"));
  QV_ASSIGN(op.blob_hash, f.str("blob_hash"));
  QV_ASSIGN(op.blob_size, f.i64("blob_size"));
  QV_ASSIGN(op.doc_id_ct, f.str("doc_id_ct"));
  QV_ASSIGN(op.op_kind, f.str("op_kind"));
  QV_ASSIGN(op.stream_id, f.i32_or("stream_id", 0));
  QV_ASSIGN(op.device_id, f.uuid("device_id"));
  QV_ASSIGN(op.created_at, f.i64("created_at"));
  QV_ASSIGN(op.epoch, f.i64_or("epoch", 0));
  return op;
}

}  // namespace

std::optional<pull::GetOpsResponse> read_streaming(std::string_view text) {
  pull::GetOpsResponse out;
  Reader reader(text);
  if (!reader.page(out)) return std::nullopt;
  return out;
}

WireResult<pull::GetOpsResponse> read_tree(std::string_view text) {
  auto parsed = [&]() -> base::Result<pull::GetOpsResponse> {
    QV_ASSIGN(base::json doc, strict_json::read_document(text));
    detail::Fields f(doc);
    pull::GetOpsResponse out;
    QV_ASSIGN(const base::json* ops, f.array("ops", false));
    out.ops.reserve(ops->size());
    for (const base::json& o : *ops) {
      QV_ASSIGN(pull::RemoteOp op, tree_op(o));
      out.ops.push_back(std::move(op));
    }
    QV_ASSIGN(out.has_more, f.bool_or("has_more", false));
    return out;
  }();
  if (!parsed.ok()) return WireError::malformed(parsed.error());
  return std::move(parsed).value();
}

}  // namespace sync::wire::ops_page
}  // namespace quorvel
