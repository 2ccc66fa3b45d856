// One fuzz input through the decoder and the fold. Input: a mode byte; with
// bit 0 set, a little-endian u16 length and that many bytes of stored state
// follow; the rest is the update. Aborts when an invariant breaks: what was
// decoded must decode again once written, a fold's answer must decode, and
// folding it into itself must answer it unchanged. The one exemption is the
// structure cap, which is relative to the input's size: zero-cost structures
// from repeating columns can be written more compactly than they were read.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <span>
#include <string>

#include "sync/yjs/update.hpp"
#include "sync/yjs/yjs.hpp"

namespace yjs_fuzz {

inline void fail(const char* what) {
  std::fprintf(stderr, "yjs fuzz invariant broken: %s\n", what);
  std::abort();
}

inline bool capped(const std::string& error) { return error == "too many structures for the update's size"; }

inline void run_one(const uint8_t* data, size_t size) {
  if (size == 0) return;
  std::span<const uint8_t> in(data + 1, size - 1);
  std::optional<std::span<const uint8_t>> state;
  if (data[0] & 1) {
    if (in.size() < 2) return;
    size_t n = std::min<size_t>(size_t(in[0]) | size_t(in[1]) << 8, in.size() - 2);
    state = in.subspan(2, n);
    in = in.subspan(2 + n);
  }
  {
    sync::yjs::Pool pool;
    auto u = sync::yjs::decode_update(in, pool);
    if (u) {
      auto bytes = sync::yjs::encode_update(*u, pool);
      sync::yjs::Pool again;
      auto back = sync::yjs::decode_update(bytes, again);
      if (!back && !capped(back.error())) fail("re-encoded update does not decode");
    }
  }
  auto r = sync::yjs::apply_update(state, in);
  if (!r) return;
  sync::yjs::Pool pool;
  auto back = sync::yjs::decode_update(*r, pool);
  if (!back) {
    if (capped(back.error())) return;
    fail("folded state does not decode");
  }
  auto twice = sync::yjs::apply_update(std::span<const uint8_t>(*r), *r);
  if (!twice) fail("folded state does not fold into itself");
  if (*twice != *r) fail("folding a state into itself changed it");
}

}  // namespace yjs_fuzz
