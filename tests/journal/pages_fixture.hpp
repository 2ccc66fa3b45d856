// The page tests' fixture: a started application with the real command
// table, a fixed wall clock and time zone, direct row writers for state the
// commands cannot reach, and readers of the operations recorded since a mark.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "app/app_fixture.hpp"
#include "base/clock.hpp"

namespace pages_testing {

// 2024-03-10T12:00:00Z.
inline constexpr int64_t kNoon = 1'710'072'000'000;
inline constexpr int64_t kMinute = 60'000;

struct RecordedOp {
  std::string kind;
  std::string doc_id;
  int64_t stream = 0;
  std::string payload;
  int64_t hlc = 0;
};

class PagesTest : public ::testing::Test, public app_testing::AppFixture, public app_testing::FixedClockAndZone {
 protected:
  PagesTest() : FixedClockAndZone(kNoon) {}
  void SetUp() override {
    set_tz("UTC");
    set_now(kNoon);
    ASSERT_TRUE(start().ok());
    mark();
  }

  void exec(const std::string& sql) {
    auto guard = state->db.get()->lock();
    auto st = guard->conn().exec(sql);
    ASSERT_TRUE(st.ok()) << sql << ": " << st.error();
  }

  std::string text(const std::string& sql) {
    auto guard = state->db.get()->lock();
    auto v = guard->conn().query_row(sql, [](const sql::Row& r) { return r.opt_text(0); });
    EXPECT_TRUE(v.ok()) << sql << ": " << (v.ok() ? "" : v.error());
    return v.ok() ? v->value_or("<null>") : "<error>";
  }

  // A page row written directly, last updated an hour before the clock.
  void insert_page(const std::string& id, const std::string& date, int64_t number,
                   const std::string& extra_columns = "", const std::string& extra_values = "") {
    const std::string at = base::rfc3339_utc(now_ - 60 * kMinute);
    exec("INSERT INTO pages (id, date, page_number, created_at, updated_at" + extra_columns + ") VALUES ('" + id +
         "', '" + date + "', " + std::to_string(number) + ", '" + at + "', '" + at + "'" + extra_values + ")");
  }

  // Operations recorded after the last mark(), by clock value: the rows
  // whose ids were not there then (a save may take an older row's place).
  void mark() { marked_ = op_ids(); }
  std::vector<RecordedOp> ops() {
    return op_rows_except<RecordedOp>(
        marked_,
        "SELECT op_id, op_kind, COALESCE(doc_id, ''), stream_id, CAST(payload_blob AS TEXT), hlc_ts FROM op_log "
        "ORDER BY hlc_ts",
        [](const sql::Row& r) -> base::Result<RecordedOp> {
          RecordedOp op;
          QV_ASSIGN(op.kind, r.text(1));
          QV_ASSIGN(op.doc_id, r.text(2));
          QV_ASSIGN(op.stream, r.i64(3));
          QV_ASSIGN(op.payload, r.text(4));
          QV_ASSIGN(op.hlc, r.i64(5));
          return op;
        });
  }

  // The payload with its clock value and the given id made fixed.
  static std::string golden(std::string payload, const std::string& id) {
    for (size_t at; (at = payload.find(id)) != std::string::npos;) payload.replace(at, id.size(), "<id>");
    auto at = payload.find("\"hlc_ts\":");
    if (at != std::string::npos) {
      auto end = payload.find_first_of(",}", at);
      payload.replace(at, end - at, "\"hlc_ts\":<hlc>");
    }
    return payload;
  }

  std::set<std::string> marked_;
};

}  // namespace pages_testing
