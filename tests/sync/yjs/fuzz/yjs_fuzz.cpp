// libFuzzer entry (clang builds only).
#include "sync/yjs/fuzz/fuzz_body.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  yjs_fuzz::run_one(data, size);
  return 0;
}
