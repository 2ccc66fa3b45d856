// Db: the one shared database connection behind a mutex. Every command, the
// sync worker and the background threads take it through lock(); a thread
// that fails while holding it poisons it, and later lock() calls answer
// kPoisoned instead of handing out a connection in an unknown state.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>

#include "store/sqlite.hpp"

namespace db {

inline constexpr const char* kPoisoned = "poisoned lock: another task failed inside";

class Db {
 public:
  explicit Db(sql::Connection conn) : conn_(std::move(conn)) {}

  class Guard {
   public:
    Guard(Db* db, std::unique_lock<std::mutex> lk)
        : db_(db), lk_(std::move(lk)), uncaught_(std::uncaught_exceptions()) {}
    Guard(Guard&& o) noexcept : db_(o.db_), lk_(std::move(o.lk_)), uncaught_(o.uncaught_) { o.db_ = nullptr; }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() {
      if (db_ && lk_.owns_lock() && std::uncaught_exceptions() > uncaught_) db_->poisoned_ = true;
    }

    sql::Connection& conn() { return db_->conn_; }
    sql::Connection* operator->() { return &db_->conn_; }
    sql::Connection& operator*() { return db_->conn_; }
    // Puts another connection in place and answers the previous one.
    sql::Connection replace(sql::Connection next) {
      sql::Connection prev = std::move(db_->conn_);
      db_->conn_ = std::move(next);
      return prev;
    }

   private:
    Db* db_;
    std::unique_lock<std::mutex> lk_;
    int uncaught_;
  };

  // Blocks until the connection is free; kPoisoned when a holder failed.
  base::Result<Guard> lock() {
    std::unique_lock lk(mu_);
    if (poisoned_) return base::Err{kPoisoned};
    return Guard(this, std::move(lk));
  }

  bool poisoned() const { return poisoned_; }

 private:
  std::mutex mu_;
  std::atomic<bool> poisoned_{false};
  sql::Connection conn_;
};

using DbRef = std::shared_ptr<Db>;

}  // namespace db
