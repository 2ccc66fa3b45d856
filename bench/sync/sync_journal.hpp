// The journal the sync benchmarks share: 200,000 ops received from five
// devices (interleaved, in time order), 50,000 committed and 50 unsent
// local ops, then ANALYZE as a long-used journal would have had.
#pragma once

#include <cstdint>
#include <string>

#include "store/sqlite.hpp"

namespace bench_sync {

constexpr int kDevices = 5;
constexpr int kReceived = 200000, kCommitted = 50000, kLocal = 50;
constexpr int64_t kFirstCreatedAt = 1'700'000'000'000;

inline std::string device_id(int i) { return "00000000-0000-4000-8000-00000000000" + std::to_string(i); }
inline std::string op_id(int i) { return "op-" + std::to_string(i); }

// The unsent local ops carry `local_epoch`.
inline bool fill_op_log(sql::Connection& c, int64_t local_epoch = 0) {
  if (!c.exec("BEGIN").ok()) return false;
  auto st = c.prepare(
      "INSERT INTO op_log (op_id, op_kind, payload_blob, hlc_ts, device_id, state, applied_at, created_at, epoch) "
      "VALUES (?, 'page', x'7b7d', ?, ?, ?, 0, ?, ?)");
  if (!st.ok()) return false;
  int n = 0;
  auto add = [&](const std::string& device, const char* state, int64_t epoch) {
    ++n;
    return st->bind_all(op_id(n), int64_t{n}, device, std::string(state), kFirstCreatedAt + n, epoch).ok() &&
           st->step().ok() && st->reset().ok();
  };
  for (int i = 0; i < kReceived; ++i)
    if (!add(device_id(i % kDevices), "received", 0)) return false;
  for (int i = 0; i < kCommitted; ++i)
    if (!add("local-device", "committed", 0)) return false;
  for (int i = 0; i < kLocal; ++i)
    if (!add("local-device", "local_only", local_epoch)) return false;
  return c.exec("COMMIT").ok() && c.exec("ANALYZE").ok();
}

}  // namespace bench_sync
