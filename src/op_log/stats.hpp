// A read-only report on the operation log: counts, per-kind counts, the
// backfill flag and the stored clock. Written as a log line at launch and
// answered to the front end as JSON.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"
#include "store/sqlite.hpp"

namespace op_log::stats {

struct KindCount {
  std::string kind;
  int64_t count = 0;
};

struct OpLogStats {
  int64_t total = 0;
  std::vector<KindCount> by_kind;  // ascending kind text
  bool backfill_complete = false;
  std::optional<int64_t> hlc_physical_ms;  // as stored, not packed
  std::optional<int64_t> hlc_logical;
  int64_t local_only = 0;
  int64_t pending_upload = 0;
  int64_t failed = 0;  // rows with a merge error
};

// Reads only; the caller holds the database lock. Fails only when a count or
// the per-kind query fails.
base::Result<OpLogStats> collect(sql::Connection& conn);

// Members in declaration order.
base::ordered_json to_json(const OpLogStats& stats);

// "op_log_stats total=… local_only=… … kinds=[…]"
std::string format_log_line(const OpLogStats& stats);

}  // namespace op_log::stats
