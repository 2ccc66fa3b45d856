// bench_sync_last_seen: sync::device_view::last_seen_ms for five devices
// against five bare op_log primary-key reads, on one journal holding 200,000
// received, 50,000 committed and 50 unsent local ops. Goal: within 3x.
//
//   bench_sync_last_seen [--rounds N]
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/compare.hpp"
#include "store/open.hpp"
#include "sync_config/config.hpp"
#include "sync/sync_journal.hpp"

using namespace bench_sync;

int main(int argc, char** argv) {
  int rounds = 15;
  int profile_calls = 0;  // --profile N: only our side, N calls, for a profiler
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--rounds") == 0) rounds = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--profile") == 0) profile_calls = std::atoi(argv[i + 1]);
  }

  auto db = db::init_placeholder();
  if (!db.ok()) {
    std::fprintf(stderr, "journal: %s\n", db.error().c_str());
    return 1;
  }
  auto guard = (*db)->lock();
  sql::Connection& c = guard->conn();
  if (!fill_op_log(c)) {
    std::fprintf(stderr, "fill failed: %s\n", c.errmsg().c_str());
    return 1;
  }

  // Both sides answer; check them once against each other's rows.
  bool checked = true;
  for (int d = 0; d < kDevices; ++d) {
    auto got = sync::device_view::last_seen_ms(c, device_id(d));
    const int64_t want = kFirstCreatedAt + kReceived - (kDevices - 1 - d);
    checked = checked && got.ok() && *got == want;
  }
  auto ours = [&] {
    int64_t sum = 0;
    for (int d = 0; d < kDevices; ++d) {
      auto r = sync::device_view::last_seen_ms(c, device_id(d));
      if (!r.ok() || !*r) return false;
      sum += **r;
    }
    return sum > 0;
  };
  auto ref = [&] {
    int64_t sum = 0;
    for (int d = 0; d < kDevices; ++d) {
      auto r = c.query_row(
          "SELECT created_at FROM op_log WHERE op_id = ?", [](const sql::Row& row) { return row.i64(0); },
          op_id(kReceived - d));
      if (!r.ok()) return false;
      sum += *r;
    }
    return sum > 0;
  };
  if (profile_calls > 0) {
    for (int i = 0; i < profile_calls; ++i)
      if (!ours()) return 1;
    return 0;
  }
  bench_compare::print_header();
  const auto f = bench_compare::compare(rounds, 200, 20, ours, ref);
  bench_compare::print_row("last_seen_ms x5", "5 op_log primary-key reads", "250,050 ops", f, checked);
  if (!f.ok || !checked) return 1;
  std::printf("goal <= 3.00x: %s\n", f.ratio_median <= 3.0 ? "met" : "missed");
  return 0;
}
