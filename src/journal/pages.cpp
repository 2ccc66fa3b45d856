/*
 * Finds, loads and creates the pages of a date and answers them together with their lines and
 * session markers. Creation runs in a write transaction that covers choosing the page number,
 * inserting the row and emitting the operation. The inner creating functions hold the lock until
 * they return; their wrappers then lock again to wake sync, and a failure of that second lock does
 * not undo or hide the new page. Read commands take the lock once and open no transaction.
 */
#include "journal/pages.hpp"

#include <ctime>
#include <type_traits>

#include "sync/sync_wake.hpp"
#include "base/clock.hpp"
#include "journal/focus.hpp"

namespace commands {
namespace {

using models::Line;
using models::Page;
using models::PageSummary;
using models::PageWithLines;
using models::SessionMarker;

// The next free number of a date: one above its highest.
base::Result<int64_t> next_page_number(sql::Connection& conn, const std::string& date) {
  // MAX over no rows is NULL, which COALESCE turns into 0, so the first page of a date gets 1.
  // With pages 1, 2 and 5 the answer is 6: gaps are not filled.
  auto max = conn.query_row("SELECT COALESCE(MAX(page_number), 0) FROM pages WHERE date = ?",
                            [](const sql::Row& r) { return r.i64(0); }, date);
  if (!max.ok()) {
    if (max.error() == sql::kNoRows) return int64_t{1};
    return max.take_error();
  }
  return *max + 1;
}

// Runs fn() inside one write transaction taken at its start (BEGIN
// IMMEDIATE), so that another process cannot pick the same page number
// between the read of the highest one and the insert. While another process
// writes, BEGIN waits out the connection's busy timeout; it is tried again a
// few times before the busy error is answered. Inside a caller's
// transaction fn() simply runs in it.
template <class F>
auto in_write_transaction(sql::Connection& conn, F&& fn) -> std::invoke_result_t<F&> {
  // SQLite does not nest BEGIN, so here the commit or rollback, also after an error from fn(), is
  // left to the caller.
  if (conn.in_transaction()) return fn();
  constexpr int kAttempts = 4;
  base::Status begun;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    begun = conn.exec("BEGIN IMMEDIATE;");
    // The low byte of an extended code is the primary one, so the mask lets every variant of
    // SQLITE_BUSY count as busy. Any other failure ends the loop at once, since trying again is
    // meant only for a competing writer.
    if (begun.ok() || (sqlite3_extended_errcode(conn.raw()) & 0xff) != SQLITE_BUSY) break;
  }
  if (!begun.ok()) return begun.take_error();
  auto r = fn();
  if (!r.ok()) {
    (void)conn.exec("ROLLBACK;");
    // The error of fn() is what the caller sees; the result of the ROLLBACK is dropped so that it
    // cannot replace the cause.
    return r;
  }
  if (auto done = conn.exec("COMMIT;"); !done.ok()) {
    // A COMMIT that fails as busy leaves the transaction open. Left so, the next call would find
    // in_transaction() true and run inside it without ever committing. After some other errors
    // SQLite has already rolled back by itself, hence the check.
    if (conn.in_transaction()) (void)conn.exec("ROLLBACK;");
    return done.take_error();
  }
  return r;
}

// The second lock section of a creating command: a poisoned lock only
// skips the wake.
void wake_after(db::Db& db, sync::worker::WorkerSlot& slot) {
  auto guard = db.lock();
  if (guard.ok()) schedule_sync_wake(slot, guard->conn());
}

}  // namespace

base::Result<PageWithLines> load_page_with_lines(sql::Connection& conn, Page page) {
  QV_ASSIGN(auto lines, conn.query_all<Line>("SELECT * FROM lines WHERE page_id = ? ORDER BY position ASC",
                                             Line::from_row, page.id));
  QV_ASSIGN(auto markers,
            conn.query_all<SessionMarker>("SELECT * FROM session_markers WHERE page_id = ? ORDER BY timestamp ASC",
                                          SessionMarker::from_row, page.id));
  // Both queries above bind page.id, so page may be moved only here, after them.
  return PageWithLines{std::move(page), std::move(lines), std::move(markers)};
}

base::Result<std::optional<PageWithLines>> get_page(db::Db& db, const std::optional<std::string>& date,
                                                    const std::optional<int64_t>& page_number,
                                                    const std::optional<std::string>& page_id) {
  QV_ASSIGN(auto guard, db.lock());
  sql::Connection& conn = guard.conn();
  // The id wins: when it is given, date and number are not looked at. Without it both are
  // required, and a missing one is an error, not an empty answer. The lambda gathers these cases
  // into one result, so the no-rows test below serves both lookups.
  auto page = [&]() -> base::Result<Page> {
    if (page_id) return models::query_page_by_id(conn, *page_id);
    if (!date) return base::err("get_page: date required when page_id is null");
    if (!page_number) return base::err("get_page: page_number required when page_id is null");
    return conn.query_row("SELECT * FROM pages WHERE date = ? AND page_number = ?", Page::from_row, *date,
                          *page_number);
  }();
  if (!page.ok()) {
    if (page.error() == sql::kNoRows) return std::optional<PageWithLines>();
    return page.take_error();
  }
  QV_ASSIGN(auto bundle, load_page_with_lines(conn, std::move(page).value()));
  return std::optional<PageWithLines>(std::move(bundle));
}

base::Result<PageWithLines> get_or_create_today_inner(db::Db& db, op_log::OpLogEngine& engine) {
  QV_ASSIGN(auto guard, db.lock());
  sql::Connection& conn = guard.conn();
  // Date and time are read once, before any wait for the write transaction. If midnight passes
  // during that wait, the page still belongs to the day read here.
  const std::string today = local_today();
  const std::string now = base::rfc3339_now();

  // When today already has a page the call ends with this read and opens no write transaction. The
  // query does not look at is_open, so a closed page is answered too.
  auto current = conn.query_row("SELECT * FROM pages WHERE date = ? ORDER BY page_number DESC LIMIT 1",
                                Page::from_row, today);
  if (current.ok()) return load_page_with_lines(conn, std::move(current).value());
  if (current.error() != sql::kNoRows) return current.take_error();

  return in_write_transaction(conn, [&]() -> base::Result<PageWithLines> {
    // Another process may have made today's page since the read above.
    auto made = conn.query_row("SELECT * FROM pages WHERE date = ? ORDER BY page_number DESC LIMIT 1",
                               Page::from_row, today);
    if (made.ok()) return load_page_with_lines(conn, std::move(made).value());
    if (made.error() != sql::kNoRows) return made.take_error();
    QV_ASSIGN(int64_t number, next_page_number(conn, today));
    const std::string id = base::uuid_v4();
    QV_TRY(conn.execute(
        "INSERT INTO pages (id, date, page_number, is_open, created_at, updated_at) VALUES (?, ?, ?, 1, ?, ?)", id,
        today, number, now, now));
    // Runs before the COMMIT on the same connection, so whatever it writes through conn stands or
    // falls with the new page.
    op_log::emit_page(engine, conn, id, "get_or_create_today",
                      {{"date", today}, {"page_number", number}, {"is_open", true}});
    // Read back rather than built from the values above, so that columns the INSERT does not name
    // carry what the table gave them.
    QV_ASSIGN(auto page, models::query_page_by_id(conn, id));
    return load_page_with_lines(conn, std::move(page));
  });
}

base::Result<PageWithLines> get_or_create_today(db::Db& db, op_log::OpLogEngine& engine,
                                                sync::worker::WorkerSlot& slot) {
  QV_ASSIGN(auto bundle, get_or_create_today_inner(db, engine));
  wake_after(db, slot);
  return bundle;
}

base::Result<PageWithLines> create_new_page_inner(db::Db& db, op_log::OpLogEngine& engine, const std::string& date) {
  QV_ASSIGN(auto guard, db.lock());
  sql::Connection& conn = guard.conn();
  const std::string now = base::rfc3339_now();
  // The number is read and used within the one transaction. Unlike today's page, the INSERT does
  // not name is_open, so the table's default decides it.
  return in_write_transaction(conn, [&]() -> base::Result<PageWithLines> {
    QV_ASSIGN(int64_t number, next_page_number(conn, date));
    const std::string id = base::uuid_v4();
    QV_TRY(conn.execute("INSERT INTO pages (id, date, page_number, created_at, updated_at) VALUES (?, ?, ?, ?, ?)",
                        id, date, number, now, now));
    QV_ASSIGN(auto page, models::query_page_by_id(conn, id));
    op_log::emit_page(engine, conn, id, "create_new_page", {{"date", date}, {"page_number", number}});
    // The id was made a moment ago, so no lines or markers are looked up and both lists are empty.
    return PageWithLines{std::move(page), {}, {}};
  });
}

base::Result<PageWithLines> create_new_page(db::Db& db, op_log::OpLogEngine& engine, sync::worker::WorkerSlot& slot,
                                            const std::string& date) {
  QV_ASSIGN(auto bundle, create_new_page_inner(db, engine, date));
  wake_after(db, slot);
  return bundle;
}

base::Result<int64_t> get_page_count_for_date(db::Db& db, const std::string& date) {
  QV_ASSIGN(auto guard, db.lock());
  // COUNT yields a row even when nothing matches, so a date without pages answers 0 and not a
  // no-rows error.
  return guard->query_row("SELECT COUNT(*) FROM pages WHERE date = ?", [](const sql::Row& r) { return r.i64(0); },
                          date);
}

base::Result<std::vector<PageSummary>> get_open_focuses(db::Db& db) {
  QV_ASSIGN(auto guard, db.lock());
  sql::Connection& conn = guard.conn();
  QV_ASSIGN(auto pages,
            conn.query_all<Page>("SELECT * FROM pages WHERE is_open = 1 ORDER BY updated_at DESC", Page::from_row));
  std::vector<PageSummary> out = pages_to_summaries(std::move(pages));
  // Two queries for each open page, all under the one lock. The preview stops at three lines while
  // the count covers them all: a page of 10 lines gives 3 texts and a count of 10.
  for (auto& s : out) {
    QV_ASSIGN(s.preview_lines,
              conn.query_all<std::string>("SELECT text FROM lines WHERE page_id = ? ORDER BY position ASC LIMIT 3",
                                          [](const sql::Row& r) { return r.text(0); }, s.id));
    QV_ASSIGN(s.line_count, conn.query_row("SELECT COUNT(*) FROM lines WHERE page_id = ?",
                                           [](const sql::Row& r) { return r.i64(0); }, s.id));
  }
  return out;
}

std::string local_date_at(int64_t ms) {
  // tzset: localtime_r alone may keep a time zone read before TZ changed.
  tzset();
  // Whole seconds are enough for a date: 86400999 ms becomes 86400 s, which is 1970-01-02 in UTC.
  std::time_t t = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
  return buf;
}

std::string local_today() { return local_date_at(base::now_ms()); }

}  // namespace commands
