/*
 * Turns the JSON text of a page of operations into a GetOpsResponse, in two ways. read_streaming()
 * goes over the text once and fills the records in place, but gives no result as soon as it meets
 * something it won't decide on. read_tree() parses the whole document first and is the one that
 * can say what is wrong with it. Both must agree on the fields, on which are required and on their
 * ranges.
 */
#include "sync/wire/ops_page.hpp"

#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "base/json_reader.hpp"
#include "sync/strict_json.hpp"
#include "sync/wire/call.hpp"

inline namespace quorvel {
namespace sync::wire::ops_page {
namespace {

// Containers nested deeper than this are left to the tree reader, whose
// own limit is higher.
constexpr int kDeepest = 32;

// The values serve as bit positions in record()'s `seen` mask, so a new field goes before
// kUnknown, which has no bit.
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

// stream_id and epoch are absent here because they may be missing, as in tree_op(), which gives
// them 0. A field that becomes required or optional has to change in both places.
constexpr unsigned kRequired = (1u << kUserSeq) | (1u << kBlobHash) | (1u << kBlobSize) | (1u << kDocIdCt) |
                               (1u << kOpKind) | (1u << kDeviceId) | (1u << kCreatedAt);

// Sorting by length first leaves at most five comparisons for a key. A new field needs a case for
// its length, or it is skipped as unknown.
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

// One pass over the text. Every member returns false on anything it does
// not read with certainty; the caller then gives the text to the tree reader.
class Reader {
 public:
  explicit Reader(std::string_view text) : in_(text) {}

  // On false, `out` may be partly filled and must be thrown away. A comma has to be followed by
  // another key, so {"has_more":true,} is refused, as is any text after the closing brace. An
  // object without members is accepted.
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
          // The argument to skip_value() is the number of containers already open around the
          // value: 1 here for the page object, and 3 in record() for page, array and record. It
          // makes the depth limit count from the outermost brace.
          if (!fresh(others, key) || !skip_value(1)) return false;
        }
        if (eat(',')) continue;
        if (eat('}')) break;
        return false;
      }
    }
    in_.skip_space();
    return in_.at_end();
  }

 private:
  bool eat(char c) { return in_.eat(c); }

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
      // The record is read straight into its place in the vector; if it fails, the half-filled
      // entry goes away with the whole page.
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
          // A repeated key is refused rather than letting one of its values win: known fields by
          // their bit, unknown ones by the list of names.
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
            // The value is read as 64 bits and then checked, so 2147483648 is refused instead of
            // wrapping round in the cast below.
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
  bool string(std::string& out) { return in_.eat('"') && in_.string(out); }

  // An integer of at most 18 digits (always within 64 bits); fractions,
  // exponents and longer numbers are left to the tree reader.
  bool integer(int64_t& out) {
    in_.skip_space();
    // p runs ahead of the reader, which moves only at advance(), once the number is accepted.
    const char* p = in_.at();
    const char* end = p + in_.left();
    bool negative = false;
    if (p < end && *p == '-') {
      negative = true;
      ++p;
    }
    if (p == end || *p < '0' || *p > '9') return false;
    const char* digits = p;
    int64_t v = 0;
    if (*p == '0') {
      ++p;
    } else {
      while (p < end && *p >= '0' && *p <= '9') {
        // The test is met on a 19th digit. The largest value let through, 999999999999999999, is
        // below the 64-bit limit, so neither the sum nor the negation can overflow.
        if (p - digits == 18) return false;
        v = v * 10 + (*p++ - '0');
      }
    }
    // A zero is taken alone above, so in "012" the 1 is found here and the number is refused.
    // "1.0" and "1e3" are refused here too.
    if (p < end && (*p == '.' || *p == 'e' || *p == 'E' || (*p >= '0' && *p <= '9'))) return false;
    in_.advance(static_cast<std::size_t>(p - in_.at()));
    out = negative ? -v : v;
    return true;
  }

  bool boolean(bool& out) {
    in_.skip_space();
    if (in_.literal("true")) {
      out = true;
      return true;
    }
    if (in_.literal("false")) {
      out = false;
      return true;
    }
    return false;
  }

  // A member value nobody reads, checked as strictly as one that is read;
  // a fraction or an exponent is left to the tree reader.
  struct Unread : base::json_reading::Checker {
    using Checker::Checker;
    bool number_float(double, const std::string&) { return false; }
  };
  bool skip_value(int depth) {
    // Repeated keys are refused inside skipped values as well, at each level the checker goes
    // through.
    Unread unread({kDeepest, /*unique_keys=*/true}, depth);
    return in_.value(unread);
  }

  base::json_reading::Reader in_;
  std::string key_;  // the record key last read, kept for its buffer
};

// The first field that fails ends the record, so with several bad fields the order here decides
// which one the error names.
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
  // The inner function gives the macros a base::Result to return early from; its error is then
  // turned into a malformed-reply error in one place. `ops` points into `doc`, so `doc` has to
  // live until the loop is done.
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
