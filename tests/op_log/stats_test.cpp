/*
 * Checks the op-log statistics from database rows to printed text. Each test fills an in-memory
 * journal with SQL, takes a snapshot under the journal's lock and compares either its fields or
 * its exact JSON and log-line forms. Optional clock values and the backfill flag fall back to null
 * and false when they can't be read, while a failed count makes the whole collection an error.
 */
#include "op_log/stats.hpp"

#include <gtest/gtest.h>

#include "fixture.hpp"

using namespace op_log_test;
namespace stats = op_log::stats;

namespace {

// A failed collection marks the test failed but still returns empty stats, so the caller's checks
// run on. The guard ends on return, which lets callers change the journal again.
stats::OpLogStats collect(Journal& j) {
  auto g = j.lock();
  auto s = stats::collect(g.conn());
  EXPECT_TRUE(s.ok()) << s.error();
  return s.ok() ? *s : stats::OpLogStats{};
}

}  // namespace

// An absent clock row appears as null in the JSON but as None in the log line.
TEST(OpLogStats, FreshJournal) {
  Journal j;
  auto s = collect(j);
  EXPECT_EQ(stats::to_json(s).dump(),
            R"({"total":0,"by_kind":[],"backfill_complete":false,"hlc_physical_ms":null,"hlc_logical":null,)"
            R"("local_only":0,"pending_upload":0,"failed":0})");
  EXPECT_EQ(stats::format_log_line(s),
            "op_log_stats total=0 local_only=0 pending_upload=0 failed=0 backfill=false hlc=None/None kinds=[]");
}

TEST(OpLogStats, CountsByStateKindAndMergeError) {
  Journal j;
  // Row 'a' is 'received' with a merge error, so it adds to total and failed only; 'd' adds to
  // total alone. Kinds come out in name order, not insertion order.
  j.exec(
      "INSERT INTO op_log (op_id, op_kind, payload_blob, hlc_ts, state, applied_at, created_at, merge_error) VALUES "
      "('a', 'pin_op', x'7b7d', 1, 'received', 1, 1, 'no such pin'),"
      "('b', 'page_blob', x'7b7d', 1, 'local_only', 1, 1, NULL),"
      "('c', 'page_blob', x'7b7d', 1, 'pending_upload', 1, 1, NULL),"
      "('d', 'tombstone', x'7b7d', 1, 'committed', 1, 1, NULL);"
      "INSERT INTO op_log_meta (key, value) VALUES ('backfill_complete', 'true');"
      "INSERT INTO hlc_state (id, physical_ms, logical) VALUES (1, 1700000000123, 3);");
  auto s = collect(j);
  EXPECT_EQ(stats::to_json(s).dump(),
            R"({"total":4,"by_kind":[{"kind":"page_blob","count":2},{"kind":"pin_op","count":1},)"
            R"({"kind":"tombstone","count":1}],"backfill_complete":true,"hlc_physical_ms":1700000000123,)"
            R"("hlc_logical":3,"local_only":1,"pending_upload":1,"failed":1})");
  EXPECT_EQ(stats::format_log_line(s),
            "op_log_stats total=4 local_only=1 pending_upload=1 failed=1 backfill=true "
            "hlc=Some(1700000000123)/Some(3) kinds=[page_blob=2 pin_op=1 tombstone=1]");
}

// A missing row and even a missing table read as false, without an error.
TEST(OpLogStats, BackfillFlagMustBeExactlyTrue) {
  struct Case {
    const char* setup;
    bool want;
  } cases[] = {
      {"INSERT INTO op_log_meta VALUES ('backfill_complete', 'true');", true},
      {"INSERT INTO op_log_meta VALUES ('backfill_complete', 'TRUE');", false},
      {"INSERT INTO op_log_meta VALUES ('backfill_complete', '1');", false},
      {"", false},
      {"DROP TABLE op_log_meta;", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.setup);
    Journal j;
    j.exec(c.setup);
    EXPECT_EQ(collect(j).backfill_complete, c.want);
  }
}

TEST(OpLogStats, UnreadableClockIsNullAndCountFailuresAreErrors) {
  Journal j;
  // The logical value 0 is readable, yet both clock fields become null because physical_ms holds
  // text.
  j.exec("DROP TABLE hlc_state; CREATE TABLE hlc_state (id INTEGER, physical_ms, logical);"
         "INSERT INTO hlc_state VALUES (1, 'soon', 0);");
  auto s = collect(j);
  EXPECT_EQ(s.hlc_physical_ms, std::nullopt);
  EXPECT_EQ(s.hlc_logical, std::nullopt);

  j.exec("DROP TABLE op_log;");
  // Calls stats::collect directly, since the helper above would report the expected error as a
  // failure.
  auto g = j.lock();
  auto failed = stats::collect(g.conn());
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), "no such table: op_log");
}
