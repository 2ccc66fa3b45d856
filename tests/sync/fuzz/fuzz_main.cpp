// libFuzzer entry of one target, chosen at build time.
#include "fuzz/targets.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  sync_fuzz::QUORVEL_FUZZ_TARGET(data, size);
  return 0;
}
