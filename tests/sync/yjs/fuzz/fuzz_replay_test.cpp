// Without libFuzzer (non-clang builds): the seed corpus and a fixed set of
// mutations of it go through the same checks as the fuzz target.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <vector>

#include "sync/yjs/fuzz/fuzz_body.hpp"
#include "testing/support.hpp"

namespace {

// Reads each corpus file whole as raw bytes. A missing directory throws from directory_iterator,
// and the order of the entries is unspecified, so which mutations a seed gets can differ between
// file systems.
std::vector<std::vector<uint8_t>> seeds() {
  std::vector<std::vector<uint8_t>> out;
  auto dir = testing_support::source_dir() / "tests/sync/yjs/fuzz/corpus";
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    std::ifstream f(e.path(), std::ios::binary);
    out.emplace_back(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
  }
  return out;
}

TEST(YjsFuzzReplay, SeedsAndMutationsKeepTheInvariants) {
  auto corpus = seeds();
  ASSERT_GE(corpus.size(), 8u);
  std::mt19937_64 rng(20240611);
  // Answers 0 for n == 0 instead of dividing by zero. The splice case relies on it: an empty
  // corpus file gives from = 0 and an empty range to insert.
  auto below = [&](size_t n) { return n == 0 ? 0 : size_t(rng() % n); };
  const uint8_t interesting[] = {0x00, 0x01, 0x0a, 0x7f, 0x80, 0xff, 0x40, 0x41};
  for (const auto& seed : corpus) {
    yjs_fuzz::run_one(seed.data(), seed.size());
    for (int m = 0; m < 1500; ++m) {
      std::vector<uint8_t> x = seed;
      int edits = 1 + int(below(4));
      // An erase can take the last byte, and x[at] would then be out of bounds, so editing stops
      // once x is empty.
      for (int e = 0; e < edits && !x.empty(); ++e) {
        size_t at = below(x.size());
        switch (below(6)) {
          case 0:
            x[at] ^= uint8_t(1u << below(8));
            break;
          case 1:
            x[at] = interesting[below(sizeof interesting)];
            break;
          case 2:
            // Keeps bytes 0 to at, so a cut leaves at least one byte.
            x.resize(at + 1);
            break;
          case 3:
            x.insert(x.begin() + long(at), uint8_t(rng()));
            break;
          case 4:
            // Removes one to eight bytes, clipped at the end.
            x.erase(x.begin() + long(at), x.begin() + long(std::min(x.size(), at + 1 + below(8))));
            break;
          default: {
            const auto& other = corpus[below(corpus.size())];
            size_t from = below(other.size());
            // Splices in up to 64 bytes of a seed, taken from corpus and not from x, so the insert
            // cannot invalidate its own source.
            x.insert(x.begin() + long(at), other.begin() + long(from),
                     other.begin() + long(std::min(other.size(), from + 1 + below(64))));
          }
        }
      }
      yjs_fuzz::run_one(x.data(), x.size());
    }
  }
}

}  // namespace
