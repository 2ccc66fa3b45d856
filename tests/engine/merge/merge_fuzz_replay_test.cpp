// Mutated seeds through the merge, under every compiler: no payload may
// crash it, leave a transaction open or a row naming a missing one.
#include <gtest/gtest.h>

#include <random>

#include "engine/merge/merge_fuzz.hpp"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes mutate(Bytes b, std::mt19937& rng) {
  const int rounds = 1 + static_cast<int>(rng() % 3);
  for (int r = 0; r < rounds; ++r) {
    const std::size_t at = b.size() <= 1 ? 0 : 1 + rng() % (b.size() - 1);
    switch (rng() % 5) {
      case 0:
        if (at < b.size()) b[at] ^= static_cast<uint8_t>(1u << (rng() % 8));
        break;
      case 1:
        if (at < b.size()) b[at] = static_cast<uint8_t>(rng());
        break;
      case 2:
        if (at < b.size()) b.erase(b.begin() + static_cast<long>(at));
        break;
      case 3:
        b.resize(at);
        break;
      default:
        if (!b.empty()) b[0] = static_cast<uint8_t>(rng());  // another kind
    }
  }
  return b;
}

TEST(MergeFuzzReplay, MutatedSeedsNeverBreakTheJournal) {
  std::mt19937 rng(20261215);
  const auto seeds = merge_fuzz::seeds();
  for (int pass = 0; pass < 2; ++pass)
    for (const Bytes& seed : seeds) merge_fuzz::run(seed.data(), seed.size());
  for (const Bytes& seed : seeds) {
    for (int i = 0; i < 150; ++i) {
      const Bytes m = mutate(seed, rng);
      merge_fuzz::run(m.data(), m.size());
    }
  }
}

}  // namespace
