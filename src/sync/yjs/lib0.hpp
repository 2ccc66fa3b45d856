// The byte-level encodings of the Yjs update format: lib0's variable-length
// integers, its run-length and diff column codecs, the string column with its
// UTF-16 lengths, and a validating skipper for lib0 "any" values. Used by the
// update reader and writer only.
//
// Readers never throw and never read past their input: the first fault sets
// `error()` and every later read answers 0 or an empty view.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

inline namespace quorvel {
namespace sync::yjs::lib0 {

// Largest integer lib0 reads exactly (JavaScript's Number.MAX_SAFE_INTEGER).
inline constexpr uint64_t kMaxSafe = (uint64_t{1} << 53) - 1;

using Bytes = std::span<const uint8_t>;

class Reader {
 public:
  explicit Reader(Bytes data) : p_(data.data()), end_(data.data() + data.size()) {}

  const char* error() const { return error_; }
  bool failed() const { return error_ != nullptr; }
  void fail(const char* why) {
    if (!error_) error_ = why;
    p_ = end_;
  }
  size_t remaining() const { return static_cast<size_t>(end_ - p_); }
  bool has_content() const { return p_ < end_; }
  const uint8_t* pos() const { return p_; }

  uint8_t u8();
  uint64_t var_uint();
  // Sign and magnitude: lib0 keeps a negative zero, which the run-length
  // column uses as a marker.
  struct VarInt {
    bool negative;
    uint64_t magnitude;
  };
  VarInt var_int();
  Bytes bytes(uint64_t n);
  Bytes var_bytes() { return bytes(var_uint()); }

 private:
  const uint8_t* p_;
  const uint8_t* end_;
  const char* error_ = nullptr;
};

class Writer {
 public:
  void u8(uint8_t v) { buf_.push_back(v); }
  void var_uint(uint64_t v);
  void var_int(bool negative, uint64_t magnitude);
  void var_int(int64_t v) { var_int(v < 0, v < 0 ? uint64_t(0) - uint64_t(v) : uint64_t(v)); }
  void bytes(Bytes b) { buf_.insert(buf_.end(), b.begin(), b.end()); }
  void var_bytes(Bytes b) {
    var_uint(b.size());
    bytes(b);
  }
  std::vector<uint8_t>& buffer() { return buf_; }
  const std::vector<uint8_t>& buffer() const { return buf_; }

 private:
  std::vector<uint8_t> buf_;
};

// UTF-8 as a fatal WHATWG decoder reads it (no replacement, BOM kept).
bool utf8_valid(Bytes in);
// Appends the UTF-16 of valid UTF-8 `in` (check with utf8_valid first).
void utf8_to_utf16(Bytes in, std::u16string& out);
// Appends UTF-8 as a WHATWG encoder writes it: lone surrogates become U+FFFD.
void utf16_to_utf8(std::u16string_view in, std::vector<uint8_t>& out);

// Column codecs, each the mirror of its lib0 namesake.
class RleDecoder {  // bytes: value, then (count - 1); the last run repeats forever
 public:
  explicit RleDecoder(Bytes b) : r_(b) {}
  uint8_t read();
  const char* error() const { return r_.error(); }

 private:
  Reader r_;
  uint8_t s_ = 0;
  uint64_t count_ = 0;
  bool forever_ = false;
};

class UintOptRleDecoder {
 public:
  explicit UintOptRleDecoder(Bytes b) : r_(b) {}
  uint64_t read();
  const char* error() const { return r_.error(); }
  Reader& reader() { return r_; }

 private:
  Reader r_;
  uint64_t s_ = 0;
  uint64_t count_ = 0;
};

class IntDiffOptRleDecoder {
 public:
  explicit IntDiffOptRleDecoder(Bytes b) : r_(b) {}
  int64_t read();
  const char* error() const { return r_.error(); }

 private:
  Reader r_;
  int64_t s_ = 0;
  int64_t diff_ = 0;
  uint64_t count_ = 0;
};

class RleEncoder {
 public:
  void write(uint8_t v);
  const std::vector<uint8_t>& bytes() const { return w_.buffer(); }

 private:
  Writer w_;
  int s_ = -1;
  uint64_t count_ = 0;
};

class UintOptRleEncoder {
 public:
  void write(uint64_t v);
  std::vector<uint8_t> finish();

 private:
  void flush();
  Writer w_;
  uint64_t s_ = 0;
  uint64_t count_ = 0;
};

class IntDiffOptRleEncoder {
 public:
  void write(int64_t v);
  std::vector<uint8_t> finish();

 private:
  void flush();
  Writer w_;
  int64_t s_ = 0;
  int64_t diff_ = 0;
  uint64_t count_ = 0;
};

// The string column: one UTF-8 string holding every string, then the UTF-16
// length of each one as a UintOptRle column.
class StringEncoder {
 public:
  void write(std::u16string_view s) {
    text_.append(s);
    lens_.write(s.size());
  }
  std::vector<uint8_t> finish();

 private:
  std::u16string text_;
  UintOptRleEncoder lens_;
};

// Reads a lib0 "any" value and answers the bytes it spans; fails on an unknown
// tag, a truncated value or a string that is not UTF-8. Iterative, so nesting
// depth costs heap in proportion to the input, not stack.
Bytes skip_any(Reader& r);

}  // namespace sync::yjs::lib0
}  // namespace quorvel
