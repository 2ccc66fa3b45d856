/*
 * Handles the multi-byte and bulk cases behind the inline calls of Reader, Writer and
 * StringEncoder, and converts text between UTF-8 and UTF-16. Reader's long integer paths take over
 * when the first byte has its top bit set or the input is empty, and they report faults through
 * fail(), which also moves the position to the end. Encoding code asks Writer for room, writes
 * through the raw pointer and then commits the new end. The skipper walks nested values with its
 * own stack of counts and uses the same UTF-8 check as the converters.
 */
#include "sync/yjs/lib0.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

inline namespace quorvel {
namespace sync::yjs::lib0 {

// Takes seven bits a byte, lowest first, until a byte below 0x80. For example, 0xac 0x02 gives
// 0x2c | (2 << 7) = 300.
uint64_t Reader::var_uint_long() {
  uint64_t num = 0;
  unsigned shift = 0;
  while (p_ < end_) {
    uint8_t r = *p_++;
    num |= uint64_t(r & 0x7f) << shift;
    // Tested after each byte: the largest shift used is 49, so the value stays under 56 bits and
    // cannot wrap before this comparison.
    if (num > kMaxSafe) {
      fail(kOutOfRange);
      return 0;
    }
    if (r < 0x80) return num;
    shift += 7;
    if (shift > 53) {
      fail(kOutOfRange);
      return 0;
    }
  }
  fail(kEndOfData);
  return 0;
}

// The first byte holds a continue bit, a sign bit and six value bits; later bytes hold seven. So
// 0xe4 0x01 is negative with magnitude 36 + (1 << 6) = 100.
Reader::VarInt Reader::var_int_long() {
  if (p_ >= end_) {
    fail(kEndOfData);
    return {false, 0};
  }
  uint8_t r = *p_++;
  VarInt v{(r & 0x40) != 0, uint64_t(r & 0x3f)};
  if ((r & 0x80) == 0) return v;
  unsigned shift = 6;
  while (p_ < end_) {
    r = *p_++;
    v.magnitude |= uint64_t(r & 0x7f) << shift;
    if (v.magnitude > kMaxSafe) {
      fail(kOutOfRange);
      return {false, 0};
    }
    if (r < 0x80) return v;
    shift += 7;
    if (shift > 53) {
      fail(kOutOfRange);
      return {false, 0};
    }
  }
  fail(kEndOfData);
  return {false, 0};
}

// At least doubling keeps repeated appends cheap, while n_ + n covers one large request. Pointers
// taken earlier from room() or buffer() dangle afterwards.
void Writer::grow(size_t n) {
  cap_ = std::max({cap_ * 2, n_ + n, size_t(256)});
  auto bigger = std::make_unique_for_overwrite<uint8_t[]>(cap_);
  if (n_ > 0) std::memcpy(bigger.get(), buf_.get(), n_);
  buf_ = std::move(bigger);
}

// Needs at <= size(), or n_ - at wraps. `b` must not view this writer's own storage, which may be
// replaced or shifted before `b` is copied.
void Writer::insert(size_t at, Bytes b) {
  room(b.size());
  // The two ranges can overlap: with 10 bytes written, inserting 3 at offset 4 moves six bytes
  // from 4 to 7.
  std::memmove(buf_.get() + at + b.size(), buf_.get() + at, n_ - at);
  std::memcpy(buf_.get() + at, b.data(), b.size());
  n_ += b.size();
}

namespace {

// How many continuation bytes a UTF-8 lead byte takes (0: not a lead byte),
// and the range the first of them must be in (no overlongs, surrogates or
// code points past U+10FFFF).
struct Lead {
  size_t n;
  uint8_t lo, hi;
};
inline Lead lead(uint8_t c) {
  if (c >= 0xc2 && c <= 0xdf) return {1, 0x80, 0xbf};
  // After 0xe0 a second byte below 0xa0 would be overlong; after 0xed one above 0x9f would give a
  // surrogate, as in ed a0 80 for U+D800.
  if (c >= 0xe0 && c <= 0xef) return {2, uint8_t(c == 0xe0 ? 0xa0 : 0x80), uint8_t(c == 0xed ? 0x9f : 0xbf)};
  if (c >= 0xf0 && c <= 0xf4) return {3, uint8_t(c == 0xf0 ? 0x90 : 0x80), uint8_t(c == 0xf4 ? 0x8f : 0xbf)};
  return {0, 0, 0};
}

// The top bit of each of eight bytes. If none is set, all eight are ASCII, whatever the machine's
// byte order.
constexpr uint64_t kHighBits = 0x8080808080808080ull;

inline uint64_t load8(const uint8_t* p) {
  uint64_t w;
  // Copying allows `p` to be unaligned.
  std::memcpy(&w, p, 8);
  return w;
}

}  // namespace

bool utf8_valid(Bytes in) {
  const uint8_t* p = in.data();
  const uint8_t* end = p + in.size();
  while (p < end) {
    if (end - p >= 8 && (load8(p) & kHighBits) == 0) {
      p += 8;
      continue;
    }
    uint8_t c = *p;
    if (c < 0x80) {
      ++p;
      continue;
    }
    Lead l = lead(c);
    if (l.n == 0) return false;
    // The sequence takes l.n + 1 bytes, so this must come before p[1] and later bytes are read.
    if (size_t(end - p) <= l.n) return false;
    if (p[1] < l.lo || p[1] > l.hi) return false;
    for (size_t i = 2; i <= l.n; ++i) {
      if ((p[i] & 0xc0) != 0x80) return false;
    }
    p += l.n + 1;
  }
  return true;
}

// Does no bounds or range checks: the lead byte alone decides how many bytes are read, so a
// truncated sequence would be read past its end.
void utf8_to_utf16(Bytes in, std::u16string& out) {
  const uint8_t* p = in.data();
  const uint8_t* end = p + in.size();
  out.reserve(out.size() + in.size());
  while (p < end) {
    uint32_t c = *p;
    if (c < 0x80) {
      out.push_back(char16_t(c));
      ++p;
    } else if (c < 0xe0) {
      out.push_back(char16_t(((c & 0x1f) << 6) | (p[1] & 0x3f)));
      p += 2;
    } else if (c < 0xf0) {
      out.push_back(char16_t(((c & 0x0f) << 12) | ((p[1] & 0x3f) << 6) | (p[2] & 0x3f)));
      p += 3;
    } else {
      uint32_t cp = ((c & 0x07) << 18) | ((p[1] & 0x3f) << 12) | ((p[2] & 0x3f) << 6) | (p[3] & 0x3f);
      // U+1F600 leaves 0xf600, whose upper ten bits give 0xd83d and lower ten give 0xde00.
      cp -= 0x10000;
      out.push_back(char16_t(0xd800 + (cp >> 10)));
      out.push_back(char16_t(0xdc00 + (cp & 0x3ff)));
      p += 4;
    }
  }
}

// Validates and converts in one pass, writing into space sized up front and trimmed at the end.
bool append_utf16(Bytes in, std::u16string& out) {
  const size_t at = out.size();
  out.resize(at + in.size());  // never more units than bytes
  char16_t* o = out.data() + at;
  const uint8_t* p = in.data();
  const uint8_t* end = p + in.size();
  while (p < end) {
    if (end - p >= 8 && (load8(p) & kHighBits) == 0) {
      for (int k = 0; k < 8; ++k) o[k] = char16_t(p[k]);
      p += 8;
      o += 8;
      continue;
    }
    uint32_t c = *p;
    if (c < 0x80) {
      *o++ = char16_t(c);
      ++p;
      continue;
    }
    Lead l = lead(uint8_t(c));
    // The order matters: the length test guards the reads of p[1] and, in the loop below, of the
    // later bytes.
    bool ok = l.n != 0 && size_t(end - p) > l.n && p[1] >= l.lo && p[1] <= l.hi;
    for (size_t i = 2; ok && i <= l.n; ++i) ok = (p[i] & 0xc0) == 0x80;
    if (!ok) {
      out.resize(at);
      return false;
    }
    if (l.n == 1) {
      *o++ = char16_t(((c & 0x1f) << 6) | (p[1] & 0x3f));
    } else if (l.n == 2) {
      *o++ = char16_t(((c & 0x0f) << 12) | ((p[1] & 0x3f) << 6) | (p[2] & 0x3f));
    } else {
      uint32_t cp = ((c & 0x07) << 18) | ((p[1] & 0x3f) << 12) | ((p[2] & 0x3f) << 6) | (p[3] & 0x3f);
      cp -= 0x10000;
      *o++ = char16_t(0xd800 + (cp >> 10));
      *o++ = char16_t(0xdc00 + (cp & 0x3ff));
    }
    p += l.n + 1;
  }
  out.resize(size_t(o - out.data()));
  return true;
}

void utf16_to_utf8(std::u16string_view in, std::vector<uint8_t>& out) {
  // A lower bound only, since a unit can take up to three bytes; push_back grows the rest.
  out.reserve(out.size() + in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    uint32_t c = in[i];
    if (c < 0x80) {
      out.push_back(uint8_t(c));
      continue;
    }
    if (c >= 0xd800 && c <= 0xdfff) {
      if (c <= 0xdbff && i + 1 < in.size() && in[i + 1] >= 0xdc00 && in[i + 1] <= 0xdfff) {
        c = 0x10000 + ((c - 0xd800) << 10) + (in[i + 1] - 0xdc00);
        // The low half is already part of `c`, so the loop must not see it again as a lone
        // surrogate.
        ++i;
      } else {
        c = 0xfffd;
      }
    }
    if (c < 0x800) {
      out.push_back(uint8_t(0xc0 | (c >> 6)));
      out.push_back(uint8_t(0x80 | (c & 0x3f)));
    } else if (c < 0x10000) {
      out.push_back(uint8_t(0xe0 | (c >> 12)));
      out.push_back(uint8_t(0x80 | ((c >> 6) & 0x3f)));
      out.push_back(uint8_t(0x80 | (c & 0x3f)));
    } else {
      out.push_back(uint8_t(0xf0 | (c >> 18)));
      out.push_back(uint8_t(0x80 | ((c >> 12) & 0x3f)));
      out.push_back(uint8_t(0x80 | ((c >> 6) & 0x3f)));
      out.push_back(uint8_t(0x80 | (c & 0x3f)));
    }
  }
}

// Needs a non-empty `s`, as s[0] is read when a unit is held; write() returns early for empty
// strings, which also leaves a held unit waiting.
void StringEncoder::append(std::u16string_view s) {
  size_t i = 0;
  const size_t n = s.size();
  uint8_t* o = utf8_.room(4 + 3 * n);  // at most 3 bytes a unit, 4 for a held pair
  if (held_) {
    held_ = false;
    if (s[0] >= 0xdc00 && s[0] <= 0xdfff) {
      // Strings ending in 0xd83d and opening with 0xde00 join here as U+1F600, written f0 9f 98
      // 80, while each unit still counts in its own string's length.
      uint32_t c = 0x10000 + ((uint32_t(held_unit_) - 0xd800) << 10) + (uint32_t(s[0]) - 0xdc00);
      *o++ = uint8_t(0xf0 | (c >> 18));
      *o++ = uint8_t(0x80 | ((c >> 12) & 0x3f));
      *o++ = uint8_t(0x80 | ((c >> 6) & 0x3f));
      *o++ = uint8_t(0x80 | (c & 0x3f));
      i = 1;
    } else {
      *o++ = 0xef;
      *o++ = 0xbf;
      *o++ = 0xbd;
    }
  }
  // Starts at 1 if the first unit completed the held pair. After a replacement it starts at 0,
  // because s[0] still has to be written.
  for (; i < n; ++i) {
    uint32_t c = s[i];
    if (c < 0x80) {
      *o++ = uint8_t(c);
      continue;
    }
    if (c >= 0xd800 && c <= 0xdfff) {
      if (c <= 0xdbff && i + 1 < n && s[i + 1] >= 0xdc00 && s[i + 1] <= 0xdfff) {
        c = 0x10000 + ((c - 0xd800) << 10) + (s[i + 1] - 0xdc00);
        ++i;
      } else if (c <= 0xdbff && i + 1 == n) {
        // Nothing is written yet: the next append() or finish() decides between a pair and U+FFFD.
        held_ = true;
        held_unit_ = char16_t(c);
        break;
      } else {
        c = 0xfffd;
      }
    }
    if (c < 0x800) {
      *o++ = uint8_t(0xc0 | (c >> 6));
      *o++ = uint8_t(0x80 | (c & 0x3f));
    } else if (c < 0x10000) {
      *o++ = uint8_t(0xe0 | (c >> 12));
      *o++ = uint8_t(0x80 | ((c >> 6) & 0x3f));
      *o++ = uint8_t(0x80 | (c & 0x3f));
    } else {
      *o++ = uint8_t(0xf0 | (c >> 18));
      *o++ = uint8_t(0x80 | ((c >> 12) & 0x3f));
      *o++ = uint8_t(0x80 | ((c >> 6) & 0x3f));
      *o++ = uint8_t(0x80 | (c & 0x3f));
    }
  }
  utf8_.commit(o);
}

namespace {

// Open arrays and objects of skip_any; the first few live on the stack.
class Frames {
 public:
  struct Frame {
    // Values still to be read at this level; for an object, each is preceded by its key.
    uint64_t left;
    bool object;
  };
  bool empty() const { return n_ == 0; }
  void push(Frame f) {
    if (n_ < kInline) {
      inline_[n_] = f;
    } else {
      spill_.push_back(f);
    }
    ++n_;
  }
  // The reference may dangle after a push() that makes spill_ reallocate.
  Frame& top() { return n_ <= kInline ? inline_[n_ - 1] : spill_.back(); }
  void pop() {
    if (n_ > kInline) spill_.pop_back();
    --n_;
  }

 private:
  static constexpr size_t kInline = 32;
  Frame inline_[kInline];
  std::vector<Frame> spill_;
  size_t n_ = 0;
};

}  // namespace

Bytes skip_any(Reader& r) {
  const uint8_t* start = r.pos();
  Frames frames;
  // A root frame of one value makes the loop stop after exactly one complete value. For bytes 117
  // 2 120 126, the array frame counts down from 2, both frames pop, and four bytes are returned.
  frames.push({1, false});
  while (!frames.empty() && !r.failed()) {
    auto& top = frames.top();
    if (top.left == 0) {
      frames.pop();
      continue;
    }
    // Counted before the value is read, since pushing a nested frame can invalidate `top`.
    --top.left;
    if (top.object) {
      if (!utf8_valid(r.var_bytes())) r.fail("invalid UTF-8 in an any value");
    }
    uint8_t tag = r.u8();
    if (r.failed()) break;
    switch (tag) {
      case 127:  // undefined
      case 126:  // null
      case 121:  // false
      case 120:  // true
        break;
      case 125:
        r.var_int();
        break;
      case 124:
        r.bytes(4);
        break;
      case 123:
      case 122:
        r.bytes(8);
        break;
      case 119:
        if (!utf8_valid(r.var_bytes())) r.fail("invalid UTF-8 in an any value");
        break;
      case 118:
        // A huge count reserves nothing; the loop ends at the first read past the input.
        frames.push({r.var_uint(), true});
        break;
      case 117:
        frames.push({r.var_uint(), false});
        break;
      case 116:
        r.var_bytes();
        break;
      default:
        r.fail("unknown any value tag");
    }
  }
  // A failed reader stands at its end, so its position no longer marks the value's length. On
  // success the result is a view into the reader's input, not a copy.
  if (r.failed()) return {};
  return Bytes(start, static_cast<size_t>(r.pos() - start));
}

}  // namespace sync::yjs::lib0
}  // namespace quorvel
