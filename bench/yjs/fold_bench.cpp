// Fold times of sync::yjs::apply_update against yjs's own fold (fresh
// document, apply state, apply update, encode) on the same states of one
// page's long editing history, 1 KB to 2 MB.
//
//   bench_yjs_fold [DIR]
//
// Without DIR, runs `node tests/node/yjs_bench.mjs` into a temporary folder
// first (it writes the states, the updates and yjs's times); with DIR, reads
// what that script wrote there. Prints one line per size with the ratio.
// The fold keeps its working memory per thread between calls, so after the
// first run of a size it works in a warm heap, as yjs's side does in V8's;
// GLIBC_TUNABLES=glibc.malloc.trim_threshold=268435456:glibc.malloc.
// mmap_threshold=268435456 keeps the answer's allocation warm too.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "sync/yjs/yjs.hpp"

namespace fs = std::filesystem;

namespace {

std::vector<uint8_t> read(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

}  // namespace

int main(int argc, char** argv) {
  fs::path dir;
  if (argc > 1) {
    dir = argv[1];
  } else {
    dir = fs::temp_directory_path() / "quorvel-yjs-bench";
    std::string cmd = "node '" QUORVEL_SOURCE_DIR "/tests/node/yjs_bench.mjs' '" + dir.string() + "'";
    std::fprintf(stderr, "generating states with yjs (a minute or two)...\n");
    if (std::system(cmd.c_str()) != 0) {
      std::fprintf(stderr, "bench_yjs_fold: %s failed\n", cmd.c_str());
      return 1;
    }
  }
  std::ifstream tsv(dir / "yjs.tsv");
  if (!tsv) {
    std::fprintf(stderr, "bench_yjs_fold: no yjs.tsv in %s\n", dir.c_str());
    return 1;
  }
  std::printf("%-6s %10s %12s %12s %8s\n", "size", "bytes", "ours ms", "yjs ms", "ratio");
  std::string line;
  while (std::getline(tsv, line)) {
    std::istringstream in(line);
    std::string label;
    size_t bytes = 0;
    double yjs_ms = 0;
    in >> label >> bytes >> yjs_ms;
    auto state = read(dir / ("state-" + label + ".bin"));
    auto update = read(dir / ("update-" + label + ".bin"));
    size_t out_size = 0;
    int runs = 0;
    auto t0 = std::chrono::steady_clock::now();
    double elapsed = 0;
    while (runs < 5 || elapsed < 0.5) {
      auto r = sync::yjs::apply_update(std::span<const uint8_t>(state), update);
      if (!r) {
        std::fprintf(stderr, "bench_yjs_fold: %s: %s\n", label.c_str(), r.error().c_str());
        return 1;
      }
      out_size = r->size();
      ++runs;
      elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    }
    double ms = elapsed * 1000 / runs;
    std::printf("%-6s %10zu %12.4f %12.4f %7.1fx   (answer %zu bytes)\n", label.c_str(), state.size(), ms, yjs_ms,
                yjs_ms / ms, out_size);
  }
  return 0;
}
