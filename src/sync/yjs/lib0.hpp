// The byte-level encodings of the Yjs update format: lib0's variable-length
// integers, its run-length and diff column codecs, the string column with its
// UTF-16 lengths, and a validating skipper for lib0 "any" values. Used by the
// update reader and writer only.
//
// Readers never throw and never read past their input: the first fault sets
// `error()` and every later read answers 0 or an empty view.
//
// The per-value paths are inline: a fold reads and writes every structure
// through them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

inline namespace quorvel {
namespace sync::yjs::lib0 {

// Largest integer lib0 reads exactly (JavaScript's Number.MAX_SAFE_INTEGER).
inline constexpr uint64_t kMaxSafe = (uint64_t{1} << 53) - 1;

inline constexpr const char* kEndOfData = "unexpected end of data";
inline constexpr const char* kOutOfRange = "integer out of range";

using Bytes = std::span<const uint8_t>;

class Reader {
 public:
  explicit Reader(Bytes data) : p_(data.data()), end_(data.data() + data.size()) {}

  const char* error() const { return error_; }
  bool failed() const { return error_ != nullptr; }
  void fail(const char* why) {
    if (!error_) error_ = why;
    p_ = end_;
    if (alarm_) *alarm_ = true;
  }
  // Also sets *alarm on failure, so that many readers are checked at once.
  void set_alarm(bool* alarm) { alarm_ = alarm; }
  size_t remaining() const { return static_cast<size_t>(end_ - p_); }
  bool has_content() const { return p_ < end_; }
  const uint8_t* pos() const { return p_; }

  uint8_t u8() {
    if (p_ >= end_) {
      fail(kEndOfData);
      return 0;
    }
    return *p_++;
  }
  uint64_t var_uint() {
    if (p_ < end_ && *p_ < 0x80) return *p_++;
    return var_uint_long();
  }
  // Sign and magnitude: lib0 keeps a negative zero, which the run-length
  // column uses as a marker.
  struct VarInt {
    bool negative;
    uint64_t magnitude;
  };
  VarInt var_int() {
    if (p_ < end_ && *p_ < 0x80) {
      uint8_t r = *p_++;
      return {(r & 0x40) != 0, uint64_t(r & 0x3f)};
    }
    return var_int_long();
  }
  Bytes bytes(uint64_t n) {
    if (failed()) return {};
    if (n > remaining()) {
      fail(kEndOfData);
      return {};
    }
    Bytes b(p_, static_cast<size_t>(n));
    p_ += n;
    return b;
  }
  Bytes var_bytes() { return bytes(var_uint()); }

 private:
  uint64_t var_uint_long();
  VarInt var_int_long();

  const uint8_t* p_;
  const uint8_t* end_;
  const char* error_ = nullptr;
  bool* alarm_ = nullptr;
};

// A growing byte buffer. Its storage only grows, so a writer cleared and
// used again allocates nothing.
class Writer {
 public:
  Writer() = default;
  Writer(Writer&& o) noexcept : buf_(std::move(o.buf_)), n_(o.n_), cap_(o.cap_) { o.n_ = o.cap_ = 0; }
  Writer& operator=(Writer&& o) noexcept {
    buf_ = std::move(o.buf_);
    n_ = o.n_;
    cap_ = o.cap_;
    o.n_ = o.cap_ = 0;
    return *this;
  }

  void u8(uint8_t v) {
    if (n_ == cap_) grow(1);
    buf_[n_++] = v;
  }
  void var_uint(uint64_t v) {
    uint8_t* p = room(10);
    while (v > 0x7f) {
      *p++ = uint8_t(0x80 | (v & 0x7f));
      v >>= 7;
    }
    *p++ = uint8_t(v);
    commit(p);
  }
  void var_int(bool negative, uint64_t magnitude) {
    uint8_t* p = room(10);
    *p++ = uint8_t((magnitude > 0x3f ? 0x80 : 0) | (negative ? 0x40 : 0) | (magnitude & 0x3f));
    magnitude >>= 6;
    while (magnitude > 0) {
      *p++ = uint8_t((magnitude > 0x7f ? 0x80 : 0) | (magnitude & 0x7f));
      magnitude >>= 7;
    }
    commit(p);
  }
  void var_int(int64_t v) { var_int(v < 0, v < 0 ? uint64_t(0) - uint64_t(v) : uint64_t(v)); }
  void bytes(Bytes b) {
    if (b.empty()) return;
    std::memcpy(room(b.size()), b.data(), b.size());
    n_ += b.size();
  }
  void var_bytes(Bytes b) {
    var_uint(b.size());
    bytes(b);
  }
  // Puts `b` at offset `at`, moving what follows.
  void insert(size_t at, Bytes b);

  // Room for n bytes after the written ones; commit(end) keeps [.., end).
  uint8_t* room(size_t n) {
    if (cap_ - n_ < n) grow(n);
    return buf_.get() + n_;
  }
  void commit(uint8_t* end) { n_ = size_t(end - buf_.get()); }

  Bytes buffer() const { return Bytes(buf_.get(), n_); }
  size_t size() const { return n_; }
  void clear() { n_ = 0; }
  size_t capacity() const { return cap_; }

 private:
  void grow(size_t n);

  std::unique_ptr<uint8_t[]> buf_;
  size_t n_ = 0;
  size_t cap_ = 0;
};

// Bytes var_uint(v) takes.
inline size_t var_uint_size(uint64_t v) {
  size_t n = 1;
  while (v > 0x7f) {
    v >>= 7;
    ++n;
  }
  return n;
}

// UTF-8 as a fatal WHATWG decoder reads it (no replacement, BOM kept).
bool utf8_valid(Bytes in);
// Appends the UTF-16 of valid UTF-8 `in` (check with utf8_valid first).
void utf8_to_utf16(Bytes in, std::u16string& out);
// Both at once: appends the UTF-16 of `in` if it is valid UTF-8 and answers
// true; otherwise leaves `out` as it was and answers false.
bool append_utf16(Bytes in, std::u16string& out);
// Appends UTF-8 as a WHATWG encoder writes it: lone surrogates become U+FFFD.
void utf16_to_utf8(std::u16string_view in, std::vector<uint8_t>& out);

// Column codecs, each the mirror of its lib0 namesake.
class RleDecoder {  // bytes: value, then (count - 1); the last run repeats forever
 public:
  explicit RleDecoder(Bytes b) : r_(b) {}
  uint8_t read() {
    if (count_ == 0 && !forever_) {
      s_ = r_.u8();
      if (r_.has_content()) {
        count_ = r_.var_uint() + 1;
      } else {
        forever_ = true;
      }
    }
    if (!forever_) --count_;
    return s_;
  }
  const char* error() const { return r_.error(); }
  Reader& reader() { return r_; }

 private:
  Reader r_;
  uint8_t s_ = 0;
  uint64_t count_ = 0;
  bool forever_ = false;
};

class UintOptRleDecoder {
 public:
  explicit UintOptRleDecoder(Bytes b) : r_(b) {}
  uint64_t read() {
    if (count_ == 0) {
      auto v = r_.var_int();
      s_ = v.magnitude;
      count_ = 1;
      if (v.negative) count_ = r_.var_uint() + 2;
    }
    --count_;
    return s_;
  }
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
  int64_t read() {
    if (count_ == 0) {
      auto v = r_.var_int();
      int64_t raw = v.negative ? -int64_t(v.magnitude) : int64_t(v.magnitude);
      int64_t has_count = raw & 1;
      diff_ = (raw - has_count) / 2;  // floor division, as lib0's Math.floor
      count_ = 1;
      if (has_count) count_ = r_.var_uint() + 2;
    }
    // Keep the running value within what lib0 can represent at all.
    constexpr int64_t kLimit = int64_t(1) << 60;
    if ((diff_ > 0 && s_ > kLimit - diff_) || (diff_ < 0 && s_ < -kLimit - diff_)) {
      r_.fail(kOutOfRange);
      return 0;
    }
    s_ += diff_;
    --count_;
    return s_;
  }
  const char* error() const { return r_.error(); }
  Reader& reader() { return r_; }

 private:
  Reader r_;
  int64_t s_ = 0;
  int64_t diff_ = 0;
  uint64_t count_ = 0;
};

// Encoders keep their buffer's capacity across reset(), so a writer used
// again allocates nothing.
class RleEncoder {
 public:
  void write(uint8_t v) {
    if (s_ == v) {
      ++count_;
      return;
    }
    if (count_ > 0) w_.var_uint(count_ - 1);
    count_ = 1;
    w_.u8(v);
    s_ = v;
  }
  // No flush: the reader repeats the last run forever.
  Bytes bytes() const { return w_.buffer(); }
  size_t capacity() const { return w_.capacity(); }
  void reset() {
    w_.clear();
    s_ = -1;
    count_ = 0;
  }

 private:
  Writer w_;
  int s_ = -1;
  uint64_t count_ = 0;
};

class UintOptRleEncoder {
 public:
  void write(uint64_t v) {
    if (s_ == v) {
      ++count_;
      return;
    }
    flush();
    count_ = 1;
    s_ = v;
  }
  Bytes finish() {
    flush();
    count_ = 0;
    return w_.buffer();
  }
  Bytes bytes() const { return w_.buffer(); }  // after finish()
  size_t capacity() const { return w_.capacity(); }
  void reset() {
    w_.clear();
    s_ = 0;
    count_ = 0;
  }

 private:
  void flush() {
    if (count_ == 0) return;
    // A negative value (including -0) says a repeat count follows.
    w_.var_int(count_ > 1, s_);
    if (count_ > 1) w_.var_uint(count_ - 2);
  }
  Writer w_;
  uint64_t s_ = 0;
  uint64_t count_ = 0;
};

class IntDiffOptRleEncoder {
 public:
  void write(int64_t v) {
    if (diff_ == v - s_) {
      s_ = v;
      ++count_;
      return;
    }
    flush();
    count_ = 1;
    diff_ = v - s_;
    s_ = v;
  }
  Bytes finish() {
    flush();
    count_ = 0;
    return w_.buffer();
  }
  size_t capacity() const { return w_.capacity(); }
  void reset() {
    w_.clear();
    s_ = 0;
    diff_ = 0;
    count_ = 0;
  }

 private:
  void flush() {
    if (count_ == 0) return;
    w_.var_int(diff_ * 2 + (count_ == 1 ? 0 : 1));
    if (count_ > 1) w_.var_uint(count_ - 2);
  }
  Writer w_;
  int64_t s_ = 0;
  int64_t diff_ = 0;
  uint64_t count_ = 0;
};

// The string column: one UTF-8 string holding every string, then the UTF-16
// length of each one as a UintOptRle column. The UTF-8 is written as the
// strings arrive; a high surrogate at the end of one string is held back, as
// it pairs with a low surrogate opening the next in the joined text.
class StringEncoder {
 public:
  void write(std::u16string_view s) {
    lens_.write(s.size());
    if (s.empty()) return;
    append(s);
  }
  // The column is var_uint(utf8().size()), utf8(), lens().
  void finish() {
    if (held_) {
      put_replacement();
      held_ = false;
    }
    lens_.finish();
  }
  Bytes utf8() const { return utf8_.buffer(); }
  Bytes lens() const { return lens_.bytes(); }
  size_t capacity() const { return utf8_.capacity() + lens_.capacity(); }
  void reset() {
    utf8_.clear();
    lens_.reset();
    held_ = false;
  }

 private:
  void append(std::u16string_view s);
  void put_replacement() {
    uint8_t* p = utf8_.room(3);
    p[0] = 0xef;
    p[1] = 0xbf;
    p[2] = 0xbd;
    utf8_.commit(p + 3);
  }
  Writer utf8_;
  UintOptRleEncoder lens_;
  bool held_ = false;
  char16_t held_unit_ = 0;
};

// Reads a lib0 "any" value and answers the bytes it spans; fails on an unknown
// tag, a truncated value or a string that is not UTF-8. Iterative, so nesting
// depth costs heap in proportion to the input, not stack.
Bytes skip_any(Reader& r);

}  // namespace sync::yjs::lib0
}  // namespace quorvel
