// A started application over a temp data directory, with the dispatcher of
// the real command table. The backfill runs to completion inside start-up
// so tests see a settled op log.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/commands.hpp"
#include "command/dispatch.hpp"
#include "app/platform.hpp"
#include "app/startup.hpp"
#include "app/startup_failure.hpp"
#include "base/clock.hpp"
#include "op_log/backfill.hpp"
#include "testing/support.hpp"

namespace app_testing {

inline app::StartupHooks settled_hooks() {
  app::StartupHooks hooks;
  hooks.start_backfill = [](db::DbRef db, op_log::EngineRef engine) {
    for (int i = 0; i < 1000; ++i) {
      auto batch = op_log::backfill::run_batch(*db, *engine, op_log::backfill::kBatchSize);
      if (!batch.ok() || batch->second) return;
    }
  };
  return hooks;
}

// A settable wall clock and time zone for one test; both are put back when
// the test ends.
class FixedClockAndZone {
 public:
  explicit FixedClockAndZone(int64_t start_ms) : now_(start_ms) {
    if (const char* tz = std::getenv("TZ")) saved_tz_ = tz;
  }
  ~FixedClockAndZone() {
    base::set_clock_for_tests({});
    if (saved_tz_) {
      setenv("TZ", saved_tz_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
  }
  FixedClockAndZone(const FixedClockAndZone&) = delete;
  FixedClockAndZone& operator=(const FixedClockAndZone&) = delete;

  void set_now(int64_t ms) {
    now_ = ms;
    base::set_clock_for_tests([this] { return now_; });
  }
  static void set_tz(const char* tz) { setenv("TZ", tz, 1); }

 protected:
  int64_t now_;

 private:
  std::optional<std::string> saved_tz_;
};

class AppFixture {
 public:
  AppFixture() {
    commands::STARTUP_FAILURE.clear();
    commands::LOCKED_DB_PATH.clear();
  }
  ~AppFixture() {
    dispatcher.reset();
    state.reset();
    commands::STARTUP_FAILURE.clear();
    commands::LOCKED_DB_PATH.clear();
  }

  std::filesystem::path data_dir() const { return dir.path() / "data"; }

  base::Status start(app::StartupHooks hooks = settled_hooks()) {
    state = std::make_unique<app::AppState>(app::fixed_platform(data_dir()));
    base::Status st = app::run_startup(*state, hooks);
    dispatcher = std::make_unique<command::Dispatcher>(app::command_table(), *state, 2);
    return st;
  }

  command::Answer call(std::string_view name, std::string_view args = "{}") { return dispatcher->dispatch(name, args); }

  // The answer's JSON text; fails the test on an error.
  std::string ok(std::string_view name, std::string_view args = "{}") {
    command::Answer a = call(name, args);
    EXPECT_TRUE(a.ok()) << name << " " << args << ": " << a.error();
    return a.ok() ? a->dump() : std::string();
  }

  // The JSON answer of a command that must succeed.
  base::json answer(std::string_view name, std::string_view args = "{}") {
    auto text = ok(name, args);
    return text.empty() ? base::json() : base::json::parse(text);
  }

  // The error text of a command that must fail.
  std::string error_of(std::string_view name, std::string_view args = "{}") {
    command::Answer a = call(name, args);
    EXPECT_FALSE(a.ok()) << name << " " << args << " answered " << (a.ok() ? a->dump() : "");
    return a.ok() ? std::string() : a.error();
  }

  // Puts a running worker in the slot; answers its wake state.
  std::shared_ptr<sync::worker::WakeState> run_worker() {
    auto wake = std::make_shared<sync::worker::WakeState>();
    auto slot = state->worker_slot.get();
    std::lock_guard lock(slot->mu);
    slot->handle.emplace(wake, [] {});
    return wake;
  }

  int64_t count(const std::string& sql) {
    auto guard = state->db.get()->lock();
    auto n = guard->conn().query_row(sql, [](const sql::Row& r) { return r.i64(0); });
    EXPECT_TRUE(n.ok()) << sql << ": " << (n.ok() ? "" : n.error());
    return n.ok() ? *n : -1;
  }

  // The op log's ids. Later rows are told from these by id, not by rowid:
  // a save may take an older unsent row's place.
  std::set<std::string> op_ids() {
    auto guard = state->db.get()->lock();
    auto ids = guard->conn().query_all<std::string>("SELECT op_id FROM op_log",
                                                    [](const sql::Row& r) { return r.text(0); });
    EXPECT_TRUE(ids.ok()) << (ids.ok() ? "" : ids.error());
    return ids.ok() ? std::set<std::string>(ids->begin(), ids->end()) : std::set<std::string>{};
  }

  // The rows of `sql`, whose first column is the op id, read by `read` from
  // the second column on, leaving out the ops whose ids are in `before`.
  template <class T, class F>
  std::vector<T> op_rows_except(const std::set<std::string>& before, std::string_view sql, F read) {
    auto guard = state->db.get()->lock();
    auto rows = guard->conn().query_all<std::optional<T>>(
        sql, [&](const sql::Row& r) -> base::Result<std::optional<T>> {
          QV_ASSIGN(std::string id, r.text(0));
          if (before.count(id)) return std::optional<T>{};
          QV_ASSIGN(T row, read(r));
          return std::optional<T>{std::move(row)};
        });
    EXPECT_TRUE(rows.ok()) << (rows.ok() ? "" : rows.error());
    std::vector<T> out;
    if (rows.ok())
      for (auto& row : *rows)
        if (row) out.push_back(std::move(*row));
    return out;
  }

  testing_support::TempDir dir;
  std::unique_ptr<app::AppState> state;
  std::unique_ptr<command::Dispatcher> dispatcher;
};

}  // namespace app_testing
