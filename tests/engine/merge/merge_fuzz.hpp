// The merge as a fuzz target: byte 0 picks the op kind, the rest is the
// payload, merged into one in-memory journal that lives for the run. No
// input may crash it, leave a transaction open or a dangling reference.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace merge_fuzz {

void run(const uint8_t* data, std::size_t size);
// Valid payloads of every kind, each led by its kind byte.
std::vector<std::vector<uint8_t>> seeds();

}  // namespace merge_fuzz
