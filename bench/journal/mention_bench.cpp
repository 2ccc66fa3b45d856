// bench_mention: search_pages_for_mention through the dispatcher on the
// 20,000-page journal against the same call on the 200-page one,
// interleaved in one run, for the empty query, a common word, a trail name
// and a query that matches nothing (goal for a query and the empty query:
// at most 1.5x). The rows each side answered are printed beside the line
// (the two journals hold different pages, so answers are not compared).
//
//   bench_mention [--keep DIR] [--rounds N] [--calls N] [--encrypted]
#include <stdlib.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include "common/compare.hpp"
#include "common/journal.hpp"

int main(int argc, char** argv) {
  std::string keep;
  int rounds = 9, calls = 20;
  bool encrypted = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--keep") == 0 && i + 1 < argc) keep = argv[++i];
    else if (std::strcmp(argv[i], "--rounds") == 0 && i + 1 < argc) rounds = std::max(1, std::atoi(argv[++i]));
    else if (std::strcmp(argv[i], "--calls") == 0 && i + 1 < argc) calls = std::max(1, std::atoi(argv[++i]));
    else if (std::strcmp(argv[i], "--encrypted") == 0) encrypted = true;
  }
  char tmpl[] = "/tmp/quorvel-bench-XXXXXX";
  if (keep.empty() && !mkdtemp(tmpl)) return 1;
  const std::filesystem::path root = keep.empty() ? std::filesystem::path(tmpl) : std::filesystem::path(keep);
  auto small_dir = bench_journal::prepare(root, 200, encrypted);
  auto large_dir = bench_journal::prepare(root, 20000, encrypted);
  if (!small_dir || !large_dir) return 1;
  auto small = bench_journal::start(*small_dir, encrypted);
  auto large = bench_journal::start(*large_dir, encrypted);
  if (!small || !large) return 1;

  struct Query {
    const char* label;
    std::string args;
  } queries[] = {
      {"empty query", R"({"query":"","limit":50})"},
      {"common word \"the\"", R"({"query":"the","limit":50})"},
      {"trail name \"trail 2\"", R"({"query":"trail 2","limit":50})"},
      {"no match", R"({"query":"zzqxv","limit":50})"},
  };
  bench_compare::print_header();
  for (const auto& q : queries) {
    size_t rows_small = 0, rows_large = 0;
    auto call = [&](bench_journal::App& app, size_t& rows) {
      auto a = app.call("search_pages_for_mention", q.args);
      if (!a.ok()) std::fprintf(stderr, "search_pages_for_mention: %s\n", a.error().c_str());
      if (a.ok()) rows = a->size();
      return a.ok();
    };
    auto f = bench_compare::compare(rounds, calls, 3, [&] { return call(*large, rows_large); },
                                    [&] { return call(*small, rows_small); });
    const std::string name = std::string("search_pages_for_mention, ") + q.label;
    bench_compare::print_row(name, "the same call at 200 pages", bench_journal::label(20000, encrypted) + " vs 200", f,
                             false);
    std::printf("    rows answered: %zu at 20,000 pages, %zu at 200\n", rows_large, rows_small);
  }
  if (keep.empty()) std::filesystem::remove_all(root);
  return 0;
}
