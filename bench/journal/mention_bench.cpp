// bench_mention: search_pages_for_mention through the dispatcher on the
// 20,000-page journal against the same call on the 200-page one,
// interleaved in one run, for the empty query, a common word, a trail name
// and a query that matches nothing (goal for a query and the empty query:
// at most 1.5x). The rows each side answered are printed beside the line
// (the two journals hold different pages, so answers are not compared).
//
//   bench_mention [--keep DIR] [--rounds N] [--calls N] [--encrypted]
#include <cstdio>
#include <string>

#include "common/compare.hpp"
#include "common/journal.hpp"

int main(int argc, char** argv) {
  const auto o = bench_journal::parse_options(argc, argv, 9, 20);
  auto journals = bench_journal::prepare_pair(o);
  if (!journals) return 1;
  bench_journal::App& small = *journals->small;
  bench_journal::App& large = *journals->large;
  const bool encrypted = o.encrypted;
  const int rounds = o.rounds, calls = o.calls;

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
    auto f = bench_compare::compare(rounds, calls, 3, [&] { return call(large, rows_large); },
                                    [&] { return call(small, rows_small); });
    const std::string name = std::string("search_pages_for_mention, ") + q.label;
    bench_compare::print_row(name, "the same call at 200 pages", bench_journal::label(20000, encrypted) + " vs 200", f,
                             false);
    std::printf("    rows answered: %zu at 20,000 pages, %zu at 200\n", rows_large, rows_small);
  }
  return 0;
}
