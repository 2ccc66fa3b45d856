// A read-only report on the operation log: counts, per-kind counts, the
// backfill flag and the stored clock. Written as a log line at launch and
// answered to the front end as JSON.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "base/ts_type.hpp"
#include "base/result.hpp"
#include "store/sqlite.hpp"

namespace op_log::stats {

struct KindCount {
  std::string kind;
  int64_t count = 0;
  // Its JSON's shape as the page sees it, key for key with its to_json.
  static constexpr const char* ts_name = "KindCount";
  static auto ts_fields() {
    return std::make_tuple(base::ts::field("kind", &KindCount::kind), base::ts::field("count", &KindCount::count));
  }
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
  // Its JSON's shape as the page sees it, key for key with its to_json.
  static constexpr const char* ts_name = "OpLogStats";
  static auto ts_fields() {
    return std::make_tuple(base::ts::field("total", &OpLogStats::total),
                           base::ts::field("by_kind", &OpLogStats::by_kind),
                           base::ts::field("backfill_complete", &OpLogStats::backfill_complete),
                           base::ts::field("hlc_physical_ms", &OpLogStats::hlc_physical_ms),
                           base::ts::field("hlc_logical", &OpLogStats::hlc_logical),
                           base::ts::field("local_only", &OpLogStats::local_only),
                           base::ts::field("pending_upload", &OpLogStats::pending_upload),
                           base::ts::field("failed", &OpLogStats::failed));
  }
};

// Reads only; the caller holds the database lock. Fails only when a count or
// the per-kind query fails.
base::Result<OpLogStats> collect(sql::Connection& conn);

// Members in declaration order.
base::ordered_json to_json(const OpLogStats& stats);

// "op_log_stats total=… local_only=… … kinds=[…]"
std::string format_log_line(const OpLogStats& stats);

}  // namespace op_log::stats
