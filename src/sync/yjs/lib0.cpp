#include "sync/yjs/lib0.hpp"

#include <utility>

inline namespace quorvel {
namespace sync::yjs::lib0 {

namespace {
constexpr const char* kEnd = "unexpected end of data";
constexpr const char* kRange = "integer out of range";
}  // namespace

uint8_t Reader::u8() {
  if (p_ >= end_) {
    fail(kEnd);
    return 0;
  }
  return *p_++;
}

uint64_t Reader::var_uint() {
  uint64_t num = 0;
  unsigned shift = 0;
  while (p_ < end_) {
    uint8_t r = *p_++;
    num |= uint64_t(r & 0x7f) << shift;
    if (num > kMaxSafe) {
      fail(kRange);
      return 0;
    }
    if (r < 0x80) return num;
    shift += 7;
    if (shift > 53) {
      fail(kRange);
      return 0;
    }
  }
  fail(kEnd);
  return 0;
}

Reader::VarInt Reader::var_int() {
  if (p_ >= end_) {
    fail(kEnd);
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
      fail(kRange);
      return {false, 0};
    }
    if (r < 0x80) return v;
    shift += 7;
    if (shift > 53) {
      fail(kRange);
      return {false, 0};
    }
  }
  fail(kEnd);
  return {false, 0};
}

Bytes Reader::bytes(uint64_t n) {
  if (failed()) return {};
  if (n > remaining()) {
    fail(kEnd);
    return {};
  }
  Bytes b(p_, static_cast<size_t>(n));
  p_ += n;
  return b;
}

void Writer::var_uint(uint64_t v) {
  while (v > 0x7f) {
    buf_.push_back(uint8_t(0x80 | (v & 0x7f)));
    v >>= 7;
  }
  buf_.push_back(uint8_t(v));
}

void Writer::var_int(bool negative, uint64_t magnitude) {
  buf_.push_back(uint8_t((magnitude > 0x3f ? 0x80 : 0) | (negative ? 0x40 : 0) | (magnitude & 0x3f)));
  magnitude >>= 6;
  while (magnitude > 0) {
    buf_.push_back(uint8_t((magnitude > 0x7f ? 0x80 : 0) | (magnitude & 0x7f)));
    magnitude >>= 7;
  }
}

bool utf8_valid(Bytes in) {
  const uint8_t* p = in.data();
  const uint8_t* end = p + in.size();
  while (p < end) {
    uint8_t c = *p;
    if (c < 0x80) {
      ++p;
      continue;
    }
    size_t n;
    uint8_t lo = 0x80, hi = 0xbf;
    if (c >= 0xc2 && c <= 0xdf) {
      n = 1;
    } else if (c >= 0xe0 && c <= 0xef) {
      n = 2;
      if (c == 0xe0) lo = 0xa0;
      if (c == 0xed) hi = 0x9f;  // no UTF-16 surrogates
    } else if (c >= 0xf0 && c <= 0xf4) {
      n = 3;
      if (c == 0xf0) lo = 0x90;
      if (c == 0xf4) hi = 0x8f;
    } else {
      return false;
    }
    if (size_t(end - p) <= n) return false;
    if (p[1] < lo || p[1] > hi) return false;
    for (size_t i = 2; i <= n; ++i) {
      if ((p[i] & 0xc0) != 0x80) return false;
    }
    p += n + 1;
  }
  return true;
}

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
      cp -= 0x10000;
      out.push_back(char16_t(0xd800 + (cp >> 10)));
      out.push_back(char16_t(0xdc00 + (cp & 0x3ff)));
      p += 4;
    }
  }
}

void utf16_to_utf8(std::u16string_view in, std::vector<uint8_t>& out) {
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

uint8_t RleDecoder::read() {
  if (count_ == 0 && !forever_) {
    s_ = r_.u8();
    if (r_.has_content()) {
      uint64_t n = r_.var_uint();
      count_ = n + 1;
    } else {
      forever_ = true;
    }
  }
  if (!forever_) --count_;
  return s_;
}

uint64_t UintOptRleDecoder::read() {
  if (count_ == 0) {
    auto v = r_.var_int();
    s_ = v.magnitude;
    count_ = 1;
    if (v.negative) count_ = r_.var_uint() + 2;
  }
  --count_;
  return s_;
}

int64_t IntDiffOptRleDecoder::read() {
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
    r_.fail(kRange);
    return 0;
  }
  s_ += diff_;
  --count_;
  return s_;
}

void RleEncoder::write(uint8_t v) {
  if (s_ == v) {
    ++count_;
    return;
  }
  if (count_ > 0) w_.var_uint(count_ - 1);
  count_ = 1;
  w_.u8(v);
  s_ = v;
}

void UintOptRleEncoder::write(uint64_t v) {
  if (s_ == v) {
    ++count_;
    return;
  }
  flush();
  count_ = 1;
  s_ = v;
}

void UintOptRleEncoder::flush() {
  if (count_ == 0) return;
  // A negative value (including -0) says a repeat count follows.
  w_.var_int(count_ > 1, s_);
  if (count_ > 1) w_.var_uint(count_ - 2);
}

std::vector<uint8_t> UintOptRleEncoder::finish() {
  flush();
  count_ = 0;
  return std::move(w_.buffer());
}

void IntDiffOptRleEncoder::write(int64_t v) {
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

void IntDiffOptRleEncoder::flush() {
  if (count_ == 0) return;
  w_.var_int(diff_ * 2 + (count_ == 1 ? 0 : 1));
  if (count_ > 1) w_.var_uint(count_ - 2);
}

std::vector<uint8_t> IntDiffOptRleEncoder::finish() {
  flush();
  count_ = 0;
  return std::move(w_.buffer());
}

std::vector<uint8_t> StringEncoder::finish() {
  std::vector<uint8_t> utf8;
  utf16_to_utf8(text_, utf8);
  Writer w;
  w.var_bytes(utf8);
  w.bytes(lens_.finish());
  return std::move(w.buffer());
}

Bytes skip_any(Reader& r) {
  const uint8_t* start = r.pos();
  struct Frame {
    uint64_t left;
    bool object;
  };
  std::vector<Frame> frames{{1, false}};
  while (!frames.empty() && !r.failed()) {
    Frame& top = frames.back();
    if (top.left == 0) {
      frames.pop_back();
      continue;
    }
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
        frames.push_back({r.var_uint(), true});
        break;
      case 117:
        frames.push_back({r.var_uint(), false});
        break;
      case 116:
        r.var_bytes();
        break;
      default:
        r.fail("unknown any value tag");
    }
  }
  if (r.failed()) return {};
  return Bytes(start, static_cast<size_t>(r.pos() - start));
}

}  // namespace sync::yjs::lib0
}  // namespace quorvel
