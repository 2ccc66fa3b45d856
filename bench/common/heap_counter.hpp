// Counts every heap allocation made through operator new, for benchmarks
// that report peak heap. Replaces the global operator new and delete, so
// include it in exactly one file of a benchmark program.
#pragma once

#include <malloc.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>

namespace bench_heap {

inline std::atomic<int64_t> g_live{0};
inline std::atomic<int64_t> g_peak{0};

inline void* counted_alloc(size_t n) {
  void* p = std::malloc(n ? n : 1);
  if (!p) throw std::bad_alloc();
  const int64_t live = g_live += static_cast<int64_t>(malloc_usable_size(p));
  int64_t peak = g_peak.load();
  while (live > peak && !g_peak.compare_exchange_weak(peak, live)) {
  }
  return p;
}

inline void counted_free(void* p) {
  if (!p) return;
  g_live -= static_cast<int64_t>(malloc_usable_size(p));
  std::free(p);
}

// Starts a measurement: the live bytes now, which the peak starts from.
inline int64_t start() {
  const int64_t now = g_live.load();
  g_peak = now;
  return now;
}

// The most held above `start`'s figure since it was taken.
inline int64_t peak_since(int64_t started) { return g_peak.load() - started; }

}  // namespace bench_heap

void* operator new(size_t n) { return bench_heap::counted_alloc(n); }
void* operator new[](size_t n) { return bench_heap::counted_alloc(n); }
void operator delete(void* p) noexcept { bench_heap::counted_free(p); }
void operator delete[](void* p) noexcept { bench_heap::counted_free(p); }
void operator delete(void* p, size_t) noexcept { bench_heap::counted_free(p); }
void operator delete[](void* p, size_t) noexcept { bench_heap::counted_free(p); }
