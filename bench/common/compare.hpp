// Ours against a reference in one process, interleaved: a warm-up of both,
// then rounds that alternate which side goes first, each timing `calls`
// calls of one side and then of the other. The figure is the per-round ratio
// ours / reference: its median and its minimum (the minimum is the round
// least disturbed by the rest of the machine). Each side answers false on a
// failure, which ends the comparison.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

namespace bench_compare {

using Clock = std::chrono::steady_clock;

struct Figures {
  bool ok = false;
  double ratio_median = 0, ratio_min = 0;
  double ours_ms = 0, ref_ms = 0;  // medians per call
  int rounds = 0;
};

inline double median_of(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

template <class F>
bool time_calls(int calls, F& f, double& ms_per_call) {
  const auto t0 = Clock::now();
  for (int i = 0; i < calls; ++i)
    if (!f()) return false;
  ms_per_call = std::chrono::duration<double, std::milli>(Clock::now() - t0).count() / calls;
  return true;
}

// `timer(calls, f, ms_per_call)` measures one side; rounds alternate which
// side goes first.
template <class Timer, class Ours, class Ref>
Figures compare_timed(Timer timer, int rounds, int calls, int warmup, Ours&& ours, Ref&& ref) {
  Figures out;
  for (int i = 0; i < warmup; ++i)
    if (!ours() || !ref()) return out;
  std::vector<double> ratios, a_ms, b_ms;
  for (int r = 0; r < rounds; ++r) {
    double a = 0, b = 0;
    const bool ours_first = r % 2 == 0;
    bool good = ours_first ? timer(calls, ours, a) && timer(calls, ref, b)
                           : timer(calls, ref, b) && timer(calls, ours, a);
    if (!good) return out;
    ratios.push_back(a / b);
    a_ms.push_back(a);
    b_ms.push_back(b);
  }
  out.ok = true;
  out.rounds = rounds;
  out.ratio_median = median_of(ratios);
  out.ratio_min = *std::min_element(ratios.begin(), ratios.end());
  out.ours_ms = median_of(a_ms);
  out.ref_ms = median_of(b_ms);
  return out;
}

template <class Ours, class Ref>
Figures compare(int rounds, int calls, int warmup, Ours&& ours, Ref&& ref) {
  return compare_timed([](int n, auto& f, double& ms) { return time_calls(n, f, ms); }, rounds, calls, warmup, ours, ref);
}

inline void print_header() {
  std::printf("%-44s %-40s %-22s %9s %9s %8s %8s %s\n", "benchmark", "reference", "journal", "ours ms", "ref ms",
              "median", "min", "answers");
}

// One line of the table; `checked` tells whether both sides' answers were
// compared (and found equal) before timing.
inline void print_row(const std::string& name, const std::string& reference, const std::string& journal,
                      const Figures& f, bool checked) {
  if (!f.ok) {
    std::printf("%-44s %-40s %-22s failed\n", name.c_str(), reference.c_str(), journal.c_str());
    return;
  }
  std::printf("%-44s %-40s %-22s %9.3f %9.3f %7.2fx %7.2fx %s\n", name.c_str(), reference.c_str(), journal.c_str(),
              f.ours_ms, f.ref_ms, f.ratio_median, f.ratio_min, checked ? "equal" : "not checked");
  std::fflush(stdout);
}

}  // namespace bench_compare
