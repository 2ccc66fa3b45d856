// Test helper for the differential test: folds chains of updates the way the
// merge folds received operations, one stored state per chain.
//
//   yjs_fold_cli IN OUT
//
// IN:  u32 chains; per chain u32 steps; per step u32 length + update bytes.
// OUT: per step u8 (1 state, 0 failure), u32 length + the new state or the
//      failure text. A failed step leaves the chain's state as it was.
// Integers are little-endian.
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <optional>
#include <vector>

#include "sync/yjs/yjs.hpp"

namespace {

struct In {
  const std::vector<uint8_t>& buf;
  size_t pos = 0;
  bool ok = true;
  uint32_t u32() {
    if (pos + 4 > buf.size()) {
      ok = false;
      return 0;
    }
    uint32_t v = uint32_t(buf[pos]) | uint32_t(buf[pos + 1]) << 8 | uint32_t(buf[pos + 2]) << 16 |
                 uint32_t(buf[pos + 3]) << 24;
    pos += 4;
    return v;
  }
  std::span<const uint8_t> bytes(uint32_t n) {
    if (pos + n > buf.size()) {
      ok = false;
      return {};
    }
    std::span<const uint8_t> s(buf.data() + pos, n);
    pos += n;
    return s;
  }
};

void put_u32(std::vector<uint8_t>& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(uint8_t(v >> (8 * i)));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: yjs_fold_cli IN OUT\n");
    return 2;
  }
  std::ifstream f(argv[1], std::ios::binary);
  std::vector<uint8_t> buf((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  In in{buf};
  std::vector<uint8_t> out;
  uint32_t chains = in.u32();
  for (uint32_t c = 0; c < chains && in.ok; ++c) {
    std::optional<std::vector<uint8_t>> state;
    uint32_t steps = in.u32();
    for (uint32_t s = 0; s < steps && in.ok; ++s) {
      auto update = in.bytes(in.u32());
      std::optional<std::span<const uint8_t>> prior;
      if (state) prior = std::span<const uint8_t>(*state);
      auto r = sync::yjs::apply_update(prior, update);
      if (r) {
        state = std::move(*r);
        out.push_back(1);
        put_u32(out, uint32_t(state->size()));
        out.insert(out.end(), state->begin(), state->end());
      } else {
        out.push_back(0);
        put_u32(out, uint32_t(r.error().size()));
        out.insert(out.end(), r.error().begin(), r.error().end());
      }
    }
  }
  if (!in.ok) {
    std::fprintf(stderr, "yjs_fold_cli: truncated input\n");
    return 2;
  }
  std::ofstream o(argv[2], std::ios::binary);
  o.write(reinterpret_cast<const char*>(out.data()), std::streamsize(out.size()));
  return o ? 0 : 1;
}
