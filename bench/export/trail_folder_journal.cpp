// bench_trail_folder_journal: makes (or reuses) a benchmark journal under a
// kept folder and prints its data folder, for trail_folder_bench.mjs, which
// runs the page's folder export against it through the page harness.
//
//   bench_trail_folder_journal --keep DIR [--pages N]
#include <cstdio>
#include <cstdlib>
#include <string>

#include "common/journal.hpp"

int main(int argc, char** argv) {
  std::string keep;
  int pages = 20000;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--keep" && i + 1 < argc) keep = argv[++i];
    else if (a == "--pages" && i + 1 < argc) pages = std::max(1, std::atoi(argv[++i]));
  }
  if (keep.empty()) {
    std::fprintf(stderr, "usage: bench_trail_folder_journal --keep DIR [--pages N]\n");
    return 2;
  }
  auto dir = bench_journal::prepare(keep, pages, false);
  if (!dir) return 1;
  std::printf("%s\n", dir->c_str());
  return 0;
}
