/*
 * Checks that the values HlcGenerator issues keep rising when the wall clock goes back, the
 * counter overflows, the process restarts or a write fails. The last value lives both in the
 * generator and in row 1 of hlc_state; next_at takes both into account and stores the new value
 * through the connection it is given. The tests pass wall clock readings in by hand, so each
 * expected value can be worked out exactly.
 */
#include <gtest/gtest.h>

#include "fixture.hpp"
#include "op_log/op_log.hpp"

using namespace op_log_test;
using op_log::Hlc;
using op_log::HlcGenerator;

namespace {

// A missing row and a failed read both come back as nullopt, which then fails the comparison with
// the expected value. It takes the lock itself, so the caller must not hold a guard.
std::optional<Hlc> stored(Journal& j) {
  auto g = j.lock();
  auto r = g->query_row("SELECT physical_ms, logical FROM hlc_state WHERE id = 1",
                        [](const sql::Row& r) -> base::Result<Hlc> {
                          QV_ASSIGN(int64_t p, r.i64(0));
                          QV_ASSIGN(int64_t l, r.i64(1));
                          return Hlc{static_cast<uint64_t>(p), static_cast<uint32_t>(l)};
                        });
  if (!r.ok()) return std::nullopt;
  return *r;
}

}  // namespace

// The physical part is shifted up by 16 bits and the counter fills the low 16: 1 * 65536 + 5 =
// 65541. A counter of 65536 loses its only set bit and packs like 0, which is why the generator
// must stop at 0xFFFF.
TEST(OpLogHlc, Packing) {
  EXPECT_EQ((Hlc{1, 5}.packed()), 65541);
  EXPECT_EQ((Hlc{2, 0}.packed()), 131072);
  EXPECT_EQ((Hlc{kT, 65536}.packed()), (Hlc{kT, 0}.packed()));
  EXPECT_GT((Hlc{1, 0}.packed()), 0);
}

// A reading above the last physical part is taken over with counter 0. Any other reading, equal or
// lower, keeps the physical part and adds one to the counter, so {t, 4} is followed by {t + 1, 0}
// only once the reading reaches t + 1.
TEST(OpLogHlcGenerator, FollowsTheWallClockAndNeverGoesBack) {
  const uint64_t t = kT;
  const uint64_t hour = 3'600'000;
  struct Step {
    uint64_t now;
    Hlc want;
  } steps[] = {
      {t, {t, 0}},
      {t, {t, 1}},            // same millisecond
      {t - hour, {t, 2}},     // wall clock set back an hour
      {t - 1, {t, 3}},
      {0, {t, 4}},            // a reading before the epoch
      {t + 1, {t + 1, 0}},    // the wall clock has passed it again
      {t + 5, {t + 5, 0}},
  };
  Journal j;
  HlcGenerator gen;
  for (const auto& s : steps) {
    SCOPED_TRACE(s.now);
    // The lambda's guard is gone when it returns; stored() below needs the lock again.
    auto h = [&] {
      auto g = j.lock();
      return gen.next_at(g.conn(), s.now);
    }();
    ASSERT_TRUE(h.ok()) << h.error();
    EXPECT_EQ(*h, s.want);
    EXPECT_EQ(gen.last(), s.want);
    EXPECT_EQ(stored(j), s.want);
  }
}

// The counter never packs past 16 bits: at 0xFFFF the physical part moves on,
// so every value packs above the one before.
TEST(OpLogHlcGenerator, CounterOverflowAdvancesThePhysicalPart) {
  const uint64_t t = kT;
  struct Case {
    const char* name;
    Hlc start;
    int64_t floor;          // every value issued must pack above this
    std::vector<Hlc> want;  // issued at the reading t
  } cases[] = {
      {"from 0xFFFE", {t, 0xFFFE}, Hlc{t, 0xFFFE}.packed(), {{t, 0xFFFF}, {t + 1, 0}, {t + 1, 1}}},
      {"a stored counter above 16 bits", {t, 70000}, Hlc{t, 0xFFFF}.packed(), {{t + 1, 0}, {t + 1, 1}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Journal j;
    HlcGenerator gen(c.start);
    // The floor is not always the packed start: 70000 packs as its low 16 bits, 4464, so that case
    // uses {t, 0xFFFF} instead.
    int64_t prev = c.floor;
    auto g = j.lock();
    for (const auto& want : c.want) {
      // The reading stays at t, so after the step to t + 1 the generator runs ahead of the wall
      // clock and counts on from there.
      auto h = gen.next_at(g.conn(), t);
      ASSERT_TRUE(h.ok()) << h.error();
      EXPECT_EQ(*h, want);
      EXPECT_GT(h->packed(), prev);
      prev = h->packed();
    }
  }
}

// A missing row is a fresh start at zero, while an unreadable row or table is an error. The stored
// numbers are converted without range checks: -1 becomes UINT64_MAX, and 4294967301, which is 2^32
// + 5, leaves 5.
TEST(OpLogHlcGenerator, LoadReadsRowOne) {
  struct Case {
    const char* name;
    const char* setup;
    std::optional<Hlc> want;  // none: load fails
    std::string error;
  } cases[] = {
      {"no row", "", Hlc{0, 0}, ""},
      {"a row", "INSERT INTO hlc_state VALUES (1, 1700000000123, 3);", Hlc{kT, 3}, ""},
      {"physical as the bits of an unsigned value, logical's low 32 bits",
       "INSERT INTO hlc_state VALUES (1, -1, 4294967301);", Hlc{UINT64_MAX, 5}, ""},
      {"not an integer", "INSERT INTO hlc_state VALUES (1, 'abc', 0);", std::nullopt,
       "Invalid column type Text at index: 0, name: physical_ms"},
      {"no table", "DROP TABLE hlc_state;", std::nullopt, "no such table: hlc_state"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Journal j;
    j.exec(c.setup);
    auto g = j.lock();
    auto gen = HlcGenerator::load(g.conn());
    if (c.want) {
      ASSERT_TRUE(gen.ok()) << gen.error();
      EXPECT_EQ(gen->last(), *c.want);
    } else {
      ASSERT_FALSE(gen.ok());
      EXPECT_EQ(gen.error(), c.error);
    }
  }
}

TEST(OpLogHlcGenerator, RestartContinuesFromTheStoredValue) {
  Journal j;
  auto g = j.lock();
  HlcGenerator first;
  ASSERT_TRUE(first.next_at(g.conn(), kT).ok());
  ASSERT_TRUE(first.next_at(g.conn(), kT).ok());
  auto second = HlcGenerator::load(g.conn());
  ASSERT_TRUE(second.ok()) << second.error();
  // The two values issued before were {kT, 0} and {kT, 1}. A reading 5 ms behind them must
  // continue with counter 2.
  auto h = second->next_at(g.conn(), kT - 5);
  ASSERT_TRUE(h.ok());
  EXPECT_EQ(*h, (Hlc{kT, 2}));
}

// A value stored behind the generator's back (a received clock, a snapshot
// applied without it) is never undercut by the next one it issues.
TEST(OpLogHlcGenerator, NeverIssuesBelowTheStoredValue) {
  Journal j;
  auto g = j.lock();
  HlcGenerator gen;
  // This first call also creates the row that the UPDATE below changes.
  ASSERT_TRUE(gen.next_at(g.conn(), kT - 100).ok());
  ASSERT_TRUE(g->execute("UPDATE hlc_state SET physical_ms = ?, logical = 7", static_cast<int64_t>(kT)).ok());
  // The reading lies between the generator's own value, kT - 100, and the stored one, {kT, 7}.
  // Going by memory alone would give {kT - 50, 0}, below the stored value.
  auto h = gen.next_at(g.conn(), kT - 50);
  ASSERT_TRUE(h.ok());
  EXPECT_EQ(*h, (Hlc{kT, 8}));
}

TEST(OpLogHlcGenerator, FailedWriteLeavesTheValueForTheRetry) {
  Journal j;
  HlcGenerator gen(Hlc{kT, 4});
  {
    auto g = j.lock();
    // The row must exist before the trigger is created, because the trigger fires on updates and
    // not on a first insert.
    ASSERT_TRUE(gen.next_at(g.conn(), kT).ok());  // (t, 5) stored
  }
  j.exec(
      "CREATE TRIGGER hlc_frozen BEFORE UPDATE ON hlc_state BEGIN SELECT RAISE(ABORT, 'disk full'); END;");
  {
    auto g = j.lock();
    auto failed = gen.next_at(g.conn(), kT);
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error(), "disk full");
  }
  // The value in memory moves only after the write succeeds. The failed call leaves {kT, 5} in
  // both places, and the retry gets {kT, 6} without a gap.
  EXPECT_EQ(gen.last(), (Hlc{kT, 5}));
  EXPECT_EQ(stored(j), (Hlc{kT, 5}));
  j.exec("DROP TRIGGER hlc_frozen;");
  auto g = j.lock();
  auto retry = gen.next_at(g.conn(), kT);
  ASSERT_TRUE(retry.ok());
  EXPECT_EQ(*retry, (Hlc{kT, 6}));
}

// apply needs its clock value before it inserts anything, so a clock failure leaves op_log empty
// and the generator at its initial zero.
TEST(OpLogHlcGenerator, FailedWriteRecordsNoOperation) {
  FixedClock clock(kT);
  Journal j;
  j.exec("DROP TABLE hlc_state;");
  {
    auto g = j.lock();
    auto r = j.engine->apply(g.conn(), {op_log::OpKind::tombstone(), "p1", {{"op", "delete_page"}}, 1});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "no such table: hlc_state");
  }
  EXPECT_EQ(j.count("SELECT COUNT(*) FROM op_log"), 0);
  EXPECT_EQ(j.engine->clock().last(), Hlc{});
}

// Unlocking swaps the placeholder for the real file: the clock keeps the
// larger of its own value and the one stored there.
TEST(OpLogHlcGenerator, AbsorbStoredTakesTheLarger) {
  // Values compare by physical part first and counter second. 1700000000133 is t + 10, so its
  // counter 2 wins over 5, while at the same t the 3 loses to 5.
  const uint64_t t = kT;
  struct Case {
    const char* name;
    const char* setup;
    Hlc want;
  } cases[] = {
      {"stored is later", "INSERT INTO hlc_state VALUES (1, 1700000000133, 2);", {t + 10, 2}},
      {"stored has a higher counter", "INSERT INTO hlc_state VALUES (1, 1700000000123, 9);", {t, 9}},
      {"stored is older", "INSERT INTO hlc_state VALUES (1, 1700000000123, 3);", {t, 5}},
      {"no row", "", {t, 5}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Journal j;
    j.exec(c.setup);
    HlcGenerator gen(Hlc{t, 5});
    auto g = j.lock();
    auto st = gen.absorb_stored(g.conn());
    ASSERT_TRUE(st.ok()) << st.error();
    EXPECT_EQ(gen.last(), c.want);
    // The reading t may lie behind the absorbed value, as in the first case, and the next value
    // must still pack above it.
    auto next = gen.next_at(g.conn(), t);
    ASSERT_TRUE(next.ok());
    EXPECT_GT(next->packed(), c.want.packed());
  }
  // A failed read is reported and leaves the generator's own value in place.
  Journal broken;
  broken.exec("DROP TABLE hlc_state;");
  HlcGenerator gen(Hlc{t, 5});
  auto g = broken.lock();
  EXPECT_FALSE(gen.absorb_stored(g.conn()).ok());
  EXPECT_EQ(gen.last(), (Hlc{t, 5}));
}
