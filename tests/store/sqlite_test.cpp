// The connection's kept statements: handed out again for the same text,
// never shared between two uses at once, and never kept for statements
// that may carry a secret.
#include "store/sqlite.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

sql::Connection memory() {
  auto c = sql::Connection::open(":memory:");
  EXPECT_TRUE(c.ok()) << (c.ok() ? "" : c.error());
  return std::move(c).value();
}

TEST(SqlStatementCache, ReusesAStatementAndKeepsNestedUsesApart) {
  sql::Connection c = memory();
  ASSERT_TRUE(c.exec("CREATE TABLE t (k INTEGER PRIMARY KEY, v TEXT NOT NULL)").ok());
  const char* insert = "INSERT INTO t (k, v) VALUES (?, ?)";
  for (int k = 1; k <= 3; ++k) ASSERT_TRUE(c.execute(insert, int64_t{k}, std::string("v") + std::to_string(k)).ok());
  EXPECT_EQ(c.cached_statements(), 1u);

  // The same text read inside a read of it: the inner use compiles its own,
  // and the outer keeps its place in its rows.
  const char* select = "SELECT v FROM t WHERE k >= ? ORDER BY k";
  std::vector<std::string> pairs;
  auto outer = c.query_all<std::string>(
      select,
      [&](const sql::Row& r) -> base::Result<std::string> {
        QV_ASSIGN(std::string v, r.text(0));
        QV_ASSIGN(auto inner, c.query_all<std::string>(
                                  select, [](const sql::Row& x) { return x.text(0); }, int64_t{3}));
        pairs.push_back(v + ":" + std::to_string(inner.size()));
        return v;
      },
      int64_t{1});
  ASSERT_TRUE(outer.ok()) << outer.error();
  EXPECT_EQ(*outer, (std::vector<std::string>{"v1", "v2", "v3"}));
  EXPECT_EQ(pairs, (std::vector<std::string>{"v1:1", "v2:1", "v3:1"}));
  EXPECT_EQ(c.cached_statements(), 2u);

  // A failed step leaves the kept statement usable, its old values unbound.
  auto dup = c.execute(insert, int64_t{1}, std::string("again"));
  EXPECT_FALSE(dup.ok());
  EXPECT_TRUE(c.execute(insert, int64_t{4}, std::string("v4")).ok());
  auto none = c.execute(insert, int64_t{5}, sql::null);
  ASSERT_FALSE(none.ok());
  EXPECT_NE(none.error().find("NOT NULL"), std::string::npos) << none.error();

  // A stopped read (the first row only) does not hold the table: a write of
  // its rows commits.
  auto first = c.query_row(select, [](const sql::Row& r) { return r.text(0); }, int64_t{1});
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(*first, "v1");
  EXPECT_TRUE(c.exec("BEGIN; DELETE FROM t WHERE k = 1; COMMIT;").ok());
}

TEST(SqlStatementCache, KeepsNoStatementThatIsNotARowReadOrWrite) {
  sql::Connection c = memory();
  ASSERT_TRUE(c.execute("PRAGMA user_version = 7").ok());
  ASSERT_TRUE(c.execute("ATTACH DATABASE ':memory:' AS other").ok());
  ASSERT_TRUE(c.execute("DETACH DATABASE other").ok());
  EXPECT_EQ(c.cached_statements(), 0u);
  ASSERT_TRUE(c.query_row("  select 1", [](const sql::Row& r) { return r.i64(0); }).ok());
  EXPECT_EQ(c.cached_statements(), 1u);
  // Moved with its connection; closing finalizes what it kept.
  sql::Connection moved = std::move(c);
  EXPECT_EQ(moved.cached_statements(), 1u);
  moved.close();
  EXPECT_EQ(moved.cached_statements(), 0u);
}

}  // namespace
