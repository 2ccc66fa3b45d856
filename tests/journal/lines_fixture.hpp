// Fixture of the line, block, focus and session-marker tests: a started
// application with the real command table, a steerable wall clock and time
// zone, row writers with bound values, and readers of the operations
// recorded since a mark.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/app_fixture.hpp"
#include "base/clock.hpp"

namespace lines_testing {

// 2024-03-11T09:05:00Z, a Monday.
inline constexpr int64_t kMonday0905 = 1'710'147'900'000;

struct Op {
  std::string kind;
  std::string doc_id;
  int64_t stream = 0;
  base::json payload;  // without its clock value
  std::string raw;     // as stored
  int64_t hlc = 0;
};

class LinesTest : public ::testing::Test, public app_testing::AppFixture, public app_testing::FixedClockAndZone {
 protected:
  LinesTest() : FixedClockAndZone(kMonday0905) {}
  void SetUp() override {
    set_tz("UTC0");
    set_now(kMonday0905);
    ASSERT_TRUE(start().ok());
    mark();
  }

  template <class... A>
  void exec(const std::string& sql, const A&... args) {
    auto guard = state->db.get()->lock();
    auto st = guard->conn().execute(sql, args...);
    ASSERT_TRUE(st.ok()) << sql << ": " << st.error();
  }

  // The first column of the first row as text; "<null>" or "<none>".
  template <class... A>
  std::string text(const std::string& sql, const A&... args) {
    auto guard = state->db.get()->lock();
    auto v = guard->conn().query_row(sql, [](const sql::Row& r) { return r.opt_text(0); }, args...);
    if (!v.ok()) return v.error() == sql::kNoRows ? "<none>" : "<error " + v.error() + ">";
    return v->value_or("<null>");
  }

  // A page written directly, created and updated at `at` (default: an hour
  // before the clock).
  void add_page(const std::string& id, const std::string& date = "2024-03-11", int64_t number = 1,
                std::optional<std::string> parent = std::nullopt, std::optional<std::string> at = std::nullopt) {
    const std::string when = at.value_or(base::rfc3339_utc(now_ - 3'600'000));
    exec("INSERT INTO pages (id, date, page_number, parent_id, created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?)", id,
         date, number, parent, when, when);
  }

  void add_line(const std::string& id, const std::string& page_id, int64_t position, const std::string& text,
                const std::string& created_at = "2024-03-01T00:00:00+00:00") {
    exec("INSERT INTO lines (id, page_id, position, text, created_at) VALUES (?, ?, ?, ?, ?)", id, page_id, position,
         text, created_at);
  }

  // Operations recorded after the last mark(), in log order: the rows
  // whose ids were not there then (a save may take an older row's place).
  void mark() { marked_ = op_ids(); }
  std::vector<Op> ops() {
    return op_rows_except<Op>(
        marked_,
        "SELECT op_id, op_kind, COALESCE(doc_id, ''), stream_id, CAST(payload_blob AS TEXT), hlc_ts FROM op_log "
        "ORDER BY rowid",
        [](const sql::Row& r) -> base::Result<Op> {
          Op op;
          QV_ASSIGN(op.kind, r.text(1));
          QV_ASSIGN(op.doc_id, r.text(2));
          QV_ASSIGN(op.stream, r.i64(3));
          QV_ASSIGN(std::string payload, r.text(4));
          QV_ASSIGN(op.hlc, r.i64(5));
          op.raw = payload;
          op.payload = base::json::parse(payload);
          EXPECT_EQ(op.payload.value("hlc_ts", int64_t{-1}), op.hlc) << payload;
          op.payload.erase("hlc_ts");
          return op;
        });
  }

  std::set<std::string> marked_;
};

}  // namespace lines_testing
