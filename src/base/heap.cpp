#include "base/heap.hpp"

#include <malloc.h>

namespace base {

void keep_freed_heap() {
  // Up to 16 MiB of free space stays at the top of the heap, grown 1 MiB
  // at a time; blocks from 4 MiB up are mapped on their own, so a large
  // file's buffer still goes back to the system when it is freed.
  mallopt(M_MMAP_THRESHOLD, 4 * 1024 * 1024);
  mallopt(M_TRIM_THRESHOLD, 16 * 1024 * 1024);
  mallopt(M_TOP_PAD, 1024 * 1024);
}

}  // namespace base
