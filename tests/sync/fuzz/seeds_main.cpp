// Writes the seed corpus of every fuzz target: seeds_main DIR makes
// DIR/<target>/seed-<n>.
#include <filesystem>
#include <fstream>
#include <iostream>

#include "fuzz/targets.hpp"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: " << argv[0] << " DIR\n";
    return 2;
  }
  for (const auto& t : sync_fuzz::targets()) {
    const auto dir = std::filesystem::path(argv[1]) / t.name;
    std::filesystem::create_directories(dir);
    // Numbering restarts for each target, so every directory begins at seed-0. A second run
    // overwrites files of the same name, but leaves higher-numbered ones from a longer seed list
    // in place.
    int n = 0;
    for (const auto& seed : t.seeds()) {
      std::ofstream f(dir / ("seed-" + std::to_string(n++)), std::ios::binary);
      f.write(reinterpret_cast<const char*>(seed.data()), static_cast<std::streamsize>(seed.size()));
    }
  }
  return 0;
}
