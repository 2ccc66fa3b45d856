/*
 * Gathers the operation log's counters over one connection and renders them as JSON or as a single
 * log line. collect fills an OpLogStats query by query: a failing count or per-kind query ends it
 * with that error, while an unreadable backfill flag or clock just leaves the field's default.
 * to_json and format_log_line work on the filled struct alone, so they need neither the connection
 * nor its lock.
 */
#include "op_log/stats.hpp"

#include <fmt/format.h>

namespace op_log::stats {
namespace {

// The query must yield an integer in its first column; COUNT(*) answers one row even over an empty
// table, so no matches gives 0 and not an error.
base::Result<int64_t> count(sql::Connection& conn, std::string_view query) {
  return conn.query_row(query, [](const sql::Row& r) { return r.i64(0); });
}

// 5 becomes "Some(5)" and an empty optional "None", so a clock that was not read stays distinct
// from one at 0.
std::string optional_form(const std::optional<int64_t>& v) {
  return v ? fmt::format("Some({})", *v) : std::string("None");
}

}  // namespace

base::Result<OpLogStats> collect(sql::Connection& conn) {
  OpLogStats s;
  // The second condition changes no count; it lets the partial index on
  // the states not yet committed answer, where a scan would read every row
  // and its payload's overflow pages to reach the state column.
  QV_ASSIGN(s.local_only,
            count(conn, "SELECT COUNT(*) FROM op_log WHERE state = 'local_only' AND state != 'committed'"));
  QV_ASSIGN(s.pending_upload,
            count(conn, "SELECT COUNT(*) FROM op_log WHERE state = 'pending_upload' AND state != 'committed'"));
  // Independent of state: a local_only row with a merge error counts in both figures, so these
  // three must not be summed.
  QV_ASSIGN(s.failed, count(conn, "SELECT COUNT(*) FROM op_log WHERE merge_error IS NOT NULL"));
  QV_ASSIGN(s.by_kind, conn.query_all<KindCount>(
                           "SELECT op_kind, COUNT(*) FROM op_log GROUP BY op_kind ORDER BY op_kind",
                           [](const sql::Row& r) -> base::Result<KindCount> {
                             QV_ASSIGN(std::string kind, r.text(0));
                             QV_ASSIGN(int64_t n, r.i64(1));
                             return KindCount{std::move(kind), n};
                           }));
  // Every row has a kind, so the total is the kinds' sum: one walk of the
  // kind index instead of two at every launch.
  for (const auto& k : s.by_kind) s.total += k.count;

  auto flag = conn.query_row("SELECT value FROM op_log_meta WHERE key = 'backfill_complete'",
                             [](const sql::Row& r) { return r.text(0); });
  // A missing row, a failed query and any text but exactly "true" all read as not complete.
  s.backfill_complete = flag.ok() && *flag == "true";

  using Clock = std::pair<int64_t, int64_t>;
  auto clock = conn.query_row("SELECT physical_ms, logical FROM hlc_state WHERE id = 1",
                              [](const sql::Row& r) -> base::Result<Clock> {
                                QV_ASSIGN(int64_t physical, r.i64(0));
                                QV_ASSIGN(int64_t logical, r.i64(1));
                                return Clock{physical, logical};
                              });
  // Both halves come from one row, so they are set together or both stay empty.
  if (clock.ok()) {
    s.hlc_physical_ms = clock->first;
    s.hlc_logical = clock->second;
  }
  return s;
}

base::ordered_json to_json(const OpLogStats& s) {
  // Starts as an explicit array so that an empty log gives [] and not null.
  base::ordered_json kinds = base::ordered_json::array();
  for (const auto& k : s.by_kind) {
    base::ordered_json entry = base::ordered_json::object();
    entry["kind"] = k.kind;
    entry["count"] = k.count;
    kinds.push_back(std::move(entry));
  }
  // A default-constructed JSON value is null, so an absent clock keeps its key.
  auto opt = [](const std::optional<int64_t>& v) { return v ? base::ordered_json(*v) : base::ordered_json(); };
  base::ordered_json out = base::ordered_json::object();
  out["total"] = s.total;
  out["by_kind"] = std::move(kinds);
  out["backfill_complete"] = s.backfill_complete;
  out["hlc_physical_ms"] = opt(s.hlc_physical_ms);
  out["hlc_logical"] = opt(s.hlc_logical);
  out["local_only"] = s.local_only;
  out["pending_upload"] = s.pending_upload;
  out["failed"] = s.failed;
  return out;
}

std::string format_log_line(const OpLogStats& s) {
  std::string kinds;
  for (size_t i = 0; i < s.by_kind.size(); ++i) {
    // The space goes before each entry but the first: "page_blob=3 pin_op=1".
    if (i > 0) kinds += ' ';
    kinds += fmt::format("{}={}", s.by_kind[i].kind, s.by_kind[i].count);
  }
  return fmt::format("op_log_stats total={} local_only={} pending_upload={} failed={} backfill={} hlc={}/{} kinds=[{}]",
                     s.total, s.local_only, s.pending_upload, s.failed, s.backfill_complete ? "true" : "false",
                     optional_form(s.hlc_physical_ms), optional_form(s.hlc_logical), kinds);
}

}  // namespace op_log::stats
