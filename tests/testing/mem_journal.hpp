// An in-memory journal with the full schema and a wall clock the test
// steers: the base of the storage-level fixtures.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>

#include "base/clock.hpp"
#include "store/open.hpp"

namespace testing_support {

inline constexpr int64_t kT = 1'700'000'000'123;  // a wall-clock reading in ms

// The wall clock reads `now` until the fixture ends.
class FixedClock {
 public:
  explicit FixedClock(int64_t start) : now_(std::make_shared<std::atomic<int64_t>>(start)) {
    auto now = now_;
    base::set_clock_for_tests([now] { return now->load(); });
  }
  ~FixedClock() { base::set_clock_for_tests({}); }
  void set(int64_t ms) { now_->store(ms); }
  void advance(int64_t ms = 1) { now_->fetch_add(ms); }

 private:
  std::shared_ptr<std::atomic<int64_t>> now_;
};

struct MemJournal {
  db::DbRef db;

  MemJournal() {
    auto placeholder = db::init_placeholder();
    EXPECT_TRUE(placeholder.ok()) << placeholder.error();
    db = *placeholder;
  }

  db::Db::Guard lock() { return *db->lock(); }

  void exec(const std::string& sql) {
    auto g = lock();
    auto st = g->exec(sql);
    ASSERT_TRUE(st.ok()) << st.error() << " in " << sql;
  }

  int64_t count(const std::string& sql) {
    auto g = lock();
    auto n = g->query_row(sql, [](const sql::Row& r) { return r.i64(0); });
    EXPECT_TRUE(n.ok()) << n.error() << " in " << sql;
    return n.ok() ? *n : -1;
  }

  std::optional<std::string> text(const std::string& sql) {
    auto g = lock();
    auto v = g->query_row(sql, [](const sql::Row& r) { return r.opt_text(0); });
    EXPECT_TRUE(v.ok()) << v.error() << " in " << sql;
    return v.ok() ? *v : std::nullopt;
  }
};

}  // namespace testing_support
