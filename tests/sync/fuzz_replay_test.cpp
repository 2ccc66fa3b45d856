// Mutated seeds through the fuzzed readers, under every compiler: no input
// may crash them, and no change to a sealed age file may go unnoticed.
#include <gtest/gtest.h>

#include <random>

#include "fuzz/targets.hpp"
#include "sync/age.hpp"

namespace {

using sync_fuzz::Bytes;

// Applies one to four random edits and returns the result. The position `at` is below the size, or
// 0 for an empty input, so inserting still works there, while the cases that index or erase check
// for emptiness themselves.
Bytes mutate(Bytes b, std::mt19937& rng) {
  const int rounds = 1 + static_cast<int>(rng() % 4);
  for (int r = 0; r < rounds; ++r) {
    const std::size_t at = b.empty() ? 0 : rng() % b.size();
    switch (rng() % 6) {
      case 0:
        if (!b.empty()) b[at] ^= static_cast<uint8_t>(1u << (rng() % 8));
        break;
      case 1:
        if (!b.empty()) b[at] = static_cast<uint8_t>(rng());
        break;
      case 2:
        b.insert(b.begin() + static_cast<long>(at), static_cast<uint8_t>(rng()));
        break;
      case 3:
        if (!b.empty()) b.erase(b.begin() + static_cast<long>(at));
        break;
      case 4:
        // Cuts to the first `at` bytes. As `at` is below the size, a non-empty input always gets
        // shorter, down to nothing when `at` is 0.
        b.resize(at);
        break;
      default: {
        // Repeat a slice, as a fuzzer's crossover would.
        const std::size_t len = std::min<std::size_t>(b.size() - at, 1 + rng() % 16);
        // Copied out first, because a vector may not insert a range of its own elements into
        // itself.
        Bytes slice(b.begin() + static_cast<long>(at), b.begin() + static_cast<long>(at + len));
        b.insert(b.begin() + static_cast<long>(rng() % (b.size() + 1)), slice.begin(), slice.end());
      }
    }
  }
  return b;
}

TEST(SyncFuzzReplay, MutatedSeedsThroughEveryReader) {
  // A fixed seed repeats the same mutations on each run, so a failure can be reproduced.
  std::mt19937 rng(20240601);
  for (const auto& target : sync_fuzz::targets()) {
    SCOPED_TRACE(target.name);
    const auto seeds = target.seeds();
    for (const Bytes& seed : seeds) {
      target.run(seed.data(), seed.size());
      for (int i = 0; i < 1500; ++i) {
        const Bytes m = mutate(seed, rng);
        target.run(m.data(), m.size());
      }
    }
  }
}

TEST(SyncFuzzReplay, NoChangedAgeFileOpens) {
  std::mt19937 rng(7);
  const auto identity = sync::SecretKey32::random();
  auto enc = sync::age::Encryptor::to_x25519(sync::x25519_public_key(identity));
  ASSERT_TRUE(enc->write(Bytes(100, 0x61)).ok());
  const Bytes file = *enc->finish();
  for (int i = 0; i < 3000; ++i) {
    const Bytes m = mutate(file, rng);
    // Edits can cancel out, such as the same bit flipped twice, and an unchanged file must open.
    // Refusal at the header or at the identity already counts as noticed, so only files passing
    // both are read to the end.
    if (m == file) continue;
    auto dec = sync::age::Decryptor::read_header(m);
    if (!dec.ok()) continue;
    auto reader = dec->decrypt(identity);
    if (!reader.ok()) continue;
    EXPECT_FALSE(reader->read_all().ok()) << "mutation " << i << " opened";
  }
}

}  // namespace
