// libFuzzer entry of the merge target.
#include "engine/merge/merge_fuzz.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  merge_fuzz::run(data, size);
  return 0;
}
