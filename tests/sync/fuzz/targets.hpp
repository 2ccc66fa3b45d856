// The fuzzed readers of outside input: authored envelopes, age files and
// attachment payloads. Each entry point must survive any input; a broken
// invariant aborts. Shared by the libFuzzer programs (clang builds) and the
// replay test that runs mutated seeds under every build.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace sync_fuzz {

using Bytes = std::vector<uint8_t>;

// Input byte 0 picks the mode: even opens the rest as a sealed op envelope,
// odd seals the rest as plaintext first, so the envelope reader sees it.
void authored_open(const uint8_t* data, std::size_t size);
// Reads the input as an age file for a fixed identity, also through the
// epoch-secret and bundle unwrappers.
void age_read(const uint8_t* data, std::size_t size);
// Reads the input as an attachment payload; a payload that reads must
// survive writing and reading back unchanged.
void attachment_payload(const uint8_t* data, std::size_t size);

// Reads the input as snapshot bytes; a record that decodes must encode and
// decode back to the same JSON text.
void snapshot_decode(const uint8_t* data, std::size_t size);

struct Target {
  const char* name;
  void (*run)(const uint8_t*, std::size_t);
  std::vector<Bytes> (*seeds)();
};

const std::vector<Target>& targets();

}  // namespace sync_fuzz
