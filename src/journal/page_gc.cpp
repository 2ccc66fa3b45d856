#include "journal/page_gc.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "sync/sync_wake.hpp"
#include "base/clock.hpp"
#include "base/log.hpp"
#include "journal/document.hpp"
#include "journal/page_delete.hpp"
#include "journal/pages.hpp"
#include "base/text.hpp"
#include "journal/savepoint.hpp"
#include "store/search.hpp"

namespace commands {
namespace {

bool blank(const std::optional<std::string>& text) { return !text || base::text::trim_white_space(*text).empty(); }

bool digits(std::string_view s, size_t at, size_t n, int& out) {
  if (at + n > s.size()) return false;
  auto r = std::from_chars(s.data() + at, s.data() + at + n, out);
  return r.ec == std::errc() && r.ptr == s.data() + at + n;
}

// Milliseconds since the epoch of RFC 3339 text ("YYYY-MM-DDTHH:MM:SS",
// optional fraction, then "Z" or an offset); none when it does not read.
std::optional<int64_t> parse_rfc3339_ms(std::string_view s) {
  int y, mo, d, h, mi, sec;
  if (!digits(s, 0, 4, y) || s.size() < 19 || s[4] != '-' || !digits(s, 5, 2, mo) || s[7] != '-' ||
      !digits(s, 8, 2, d) || (s[10] != 'T' && s[10] != 't' && s[10] != ' ') || !digits(s, 11, 2, h) ||
      s[13] != ':' || !digits(s, 14, 2, mi) || s[16] != ':' || !digits(s, 17, 2, sec))
    return std::nullopt;
  size_t i = 19;
  int64_t ms = 0;
  if (i < s.size() && s[i] == '.') {
    size_t start = ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    if (i == start) return std::nullopt;
    for (size_t k = start; k < start + 3; ++k) ms = ms * 10 + (k < i ? s[k] - '0' : 0);
  }
  int64_t offset_s = 0;
  if (i < s.size() && (s[i] == 'Z' || s[i] == 'z')) {
    ++i;
  } else if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    int oh, om;
    if (!digits(s, i + 1, 2, oh) || i + 3 >= s.size() || s[i + 3] != ':' || !digits(s, i + 4, 2, om))
      return std::nullopt;
    offset_s = (oh * 3600 + om * 60) * (s[i] == '-' ? -1 : 1);
    i += 6;
  } else {
    return std::nullopt;
  }
  if (i != s.size() || mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || sec > 60) return std::nullopt;
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = sec;
  const int64_t secs = static_cast<int64_t>(timegm(&tm)) - offset_s;
  return secs * 1000 + ms;
}

// Whether the user may still be writing on the page. A time that does not
// read counts as recent: what cannot be dated is not collected.
bool may_be_in_use(const std::string& date, const std::string& updated_at) {
  const int64_t now = base::now_ms();
  if (date == local_date_at(now)) return true;
  const std::optional<int64_t> updated = parse_rfc3339_ms(updated_at);
  return !updated || *updated > now - kGcQuietMs;
}

struct Eligibility {
  std::optional<std::string> what_matters_now, what_shifted, lineage_id, content_json;
  std::string date, updated_at;
};

enum class ForeignTouch { None, Collected, Touched };

// The newest foreign row about the page through the index of well-formed
// foreign payloads; while a malformed foreign payload exists the full query
// runs instead, so its answer (or its error) is the same as without the index.
constexpr const char* kForeignTouchIndexed =
    "SELECT op_kind, json_extract(CAST(payload_blob AS TEXT), '$.op') FROM op_log "
    "WHERE device_id IS NOT NULL AND device_id != '' AND json_valid(CAST(payload_blob AS TEXT)) "
    "AND json_extract(CAST(payload_blob AS TEXT), '$.page_id') = ? ORDER BY hlc_ts DESC LIMIT 1";
constexpr const char* kForeignTouchScan =
    "SELECT op_kind, json_extract(CAST(payload_blob AS TEXT), '$.op') FROM op_log "
    "WHERE device_id IS NOT NULL AND device_id != '' "
    "AND json_extract(CAST(payload_blob AS TEXT), '$.page_id') = ? ORDER BY hlc_ts DESC LIMIT 1";

// Whether every foreign payload is in the index; asked once per collection.
base::Result<bool> foreign_payloads_indexable(sql::Connection& conn) {
  return conn.query_row(
      "SELECT NOT EXISTS(SELECT 1 FROM op_log WHERE device_id IS NOT NULL AND device_id != '' "
      "AND NOT json_valid(CAST(payload_blob AS TEXT)))",
      [](const sql::Row& r) { return r.flag(0); });
}

base::Result<ForeignTouch> foreign_touch(sql::Connection& conn, const std::string& page_id, bool indexed) {
  auto row = conn.query_row(
      indexed ? kForeignTouchIndexed : kForeignTouchScan,
      [](const sql::Row& r) -> base::Result<ForeignTouch> {
        QV_ASSIGN(auto kind, r.opt_text(0));
        auto op = r.opt_text(1);
        const bool collected = kind && *kind == "tombstone" && op.ok() && *op && **op == "cleanup_orphan_page";
        return collected ? ForeignTouch::Collected : ForeignTouch::Touched;
      },
      page_id);
  if (!row.ok() && row.error() == sql::kNoRows) return ForeignTouch::None;
  return row;
}

// The collection of one page and its tombstone in one savepoint, so they
// commit together; answers the page rows removed, or the error that left
// the page whole.
base::Result<int64_t> collect_page(sql::Connection& conn, op_log::OpLogEngine& engine, const std::string& page_id) {
  return in_savepoint(conn, "page_gc", [&]() -> base::Result<int64_t> {
    // Side rows are best effort; the page row decides.
    (void)conn.execute("DELETE FROM session_markers WHERE page_id = ?", page_id);
    QV_ASSIGN(auto released, pins_to_orphan(conn, page_id));
    (void)release_page_pins(conn, page_id);
    (void)conn.execute(search::kDeletePageRows, page_id);
    QV_ASSIGN(int64_t deleted, conn.execute("DELETE FROM pages WHERE id = ?", page_id));
    if (deleted > 0)
      record_alone(conn, [&] {
        return engine.try_apply(conn, op_log::Op{op_log::OpKind::tombstone(), page_id,
                                                 {{"op", "cleanup_orphan_page"}, {"page_id", page_id}}, 1}) &&
               stamp_orphaned_pins(conn, page_id, released);
      });
    return deleted;
  });
}

}  // namespace

base::Result<bool> page_is_gc_eligible(sql::Connection& conn, const std::string& page_id) {
  auto page = conn.query_row(
      "SELECT what_matters_now, what_shifted, lineage_id, content_json, date, updated_at FROM pages WHERE id = ?",
      [](const sql::Row& r) -> base::Result<Eligibility> {
        Eligibility e;
        QV_ASSIGN(e.what_matters_now, r.opt_text(0));
        QV_ASSIGN(e.what_shifted, r.opt_text(1));
        QV_ASSIGN(e.lineage_id, r.opt_text(2));
        QV_ASSIGN(e.content_json, r.opt_text(3));
        QV_ASSIGN(e.date, r.text(4));
        QV_ASSIGN(e.updated_at, r.text(5));
        return e;
      },
      page_id);
  if (!page.ok()) {
    if (page.error() == sql::kNoRows) return false;
    return page.take_error();
  }
  if (!blank(page->what_matters_now) || !blank(page->what_shifted) || page->lineage_id) return false;
  if (!is_page_empty(page->content_json)) return false;
  if (may_be_in_use(page->date, page->updated_at)) return false;
  QV_ASSIGN(bool has_lines, conn.query_row("SELECT EXISTS(SELECT 1 FROM lines WHERE page_id = ?)",
                                           [](const sql::Row& r) { return r.flag(0); }, page_id));
  return !has_lines;
}

namespace {

// Whether sync holds the collection back: it is on and its first pull of
// this process is not in.
bool held_for_sync(sql::Connection& conn) {
  auto enabled = conn.query_row("SELECT enabled FROM sync_state WHERE id = 1",
                                [](const sql::Row& r) { return r.i64(0); });
  return enabled.ok() && *enabled != 0 && !sync::worker::FIRST_PULL_DONE.load();
}

struct Candidates {
  std::vector<std::string> ids;
  bool indexed = false;  // foreign_touch may use the payload index
};

// A page whose stored word count is above zero holds text, so it is not
// empty: its document need not be read. The count is dropped whenever the
// document changes, so one present is always the document's; a page without
// one is read as before.
base::Result<Candidates> candidates_of(sql::Connection& conn) {
  Candidates c;
  QV_ASSIGN(c.ids, conn.query_all<std::string>(
                       "SELECT id FROM pages WHERE (what_matters_now IS NULL OR what_matters_now = '') "
                       "AND (what_shifted IS NULL OR what_shifted = '') AND lineage_id IS NULL "
                       "AND id NOT IN (SELECT page_id FROM lines) "
                       "AND NOT EXISTS (SELECT 1 FROM page_words w WHERE w.page_id = pages.id AND w.words > 0)",
                       [](const sql::Row& r) { return r.text(0); }));
  if (!c.ids.empty()) {
    auto indexable = foreign_payloads_indexable(conn);
    c.indexed = indexable.ok() && *indexable;
  }
  return c;
}

// One candidate: the page rows removed, 0 when it stays.
int64_t collect_candidate(sql::Connection& conn, op_log::OpLogEngine& engine, const std::string& id, bool indexed) {
  auto log = base::log::get("quorvel_lib::commands");
  auto eligible = page_is_gc_eligible(conn, id);
  if (!eligible.ok() || !*eligible) return 0;
  auto touch = foreign_touch(conn, id, indexed);
  if (!touch.ok()) {
    log->warn("cleanup: foreign-touch query failed for {}: {} — treating as touched", id, touch.error());
    return 0;
  }
  if (*touch == ForeignTouch::Touched) return 0;
  auto deleted = collect_page(conn, engine, id);
  if (!deleted.ok()) {
    // Skipped rather than fatal, so one stuck page cannot stop every run.
    log->warn("cleanup: could not collect page {}: {}", id, deleted.error());
    return 0;
  }
  return *deleted;
}

// Whether the journal changed between two reads on one connection: rows
// this connection wrote, and (data_version) commits by any other.
using ChangeMarks = std::pair<int64_t, int64_t>;
base::Result<ChangeMarks> change_marks(sql::Connection& conn) {
  QV_ASSIGN(int64_t version, conn.query_row("PRAGMA data_version", [](const sql::Row& r) { return r.i64(0); }));
  return ChangeMarks{static_cast<int64_t>(sqlite3_total_changes64(conn.raw())), version};
}

// The launch's run, held for the first call that takes it.
struct LaunchRun {
  std::mutex mu;
  std::condition_variable done;
  bool running = false;
  bool held = false;
  const db::Db* db = nullptr;
  const sqlite3* conn = nullptr;
  int64_t collected = 0;
  ChangeMarks marks;
};

LaunchRun& launch_run() {
  static LaunchRun run;
  return run;
}

// The launch's run goes in slices, the lock let go between them, so the
// page's first reads and the shell's own are not held up behind the walk;
// its count is held only when nothing changed the journal between slices.
constexpr size_t kLaunchSlice = 50;

void run_at_launch(const db::DbRef& db, const op_log::EngineRef& engine) {
  LaunchRun& l = launch_run();
  auto log = base::log::get("quorvel_lib::commands");
  bool unchanged = true;
  int64_t collected = 0;
  ChangeMarks marks;
  const sqlite3* handle = nullptr;
  Candidates found;
  {
    auto guard = db->lock();
    if (guard.ok() && !held_for_sync(guard->conn())) {
      auto c = candidates_of(guard->conn());
      auto m = change_marks(guard->conn());
      if (c.ok() && m.ok()) {
        found = std::move(*c);
        marks = *m;
        handle = guard->conn().raw();
      } else {
        log->warn("cleanup at launch failed: {}", c.ok() ? m.error() : c.error());
      }
    }
  }
  for (size_t at = 0; handle && at < found.ids.size(); at += kLaunchSlice) {
    // A waiter on the lock gets its turn before the next slice.
    if (at > 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    auto guard = db->lock();
    if (!guard.ok()) {
      handle = nullptr;
      break;
    }
    sql::Connection& conn = guard->conn();
    auto before = change_marks(conn);
    if (conn.raw() != handle || !before.ok() || *before != marks) unchanged = false;
    if (conn.raw() != handle || held_for_sync(conn)) {
      unchanged = false;
      break;
    }
    for (size_t i = at; i < std::min(found.ids.size(), at + kLaunchSlice); ++i)
      collected += collect_candidate(conn, *engine, found.ids[i], found.indexed);
    auto after = change_marks(conn);
    if (after.ok()) marks = *after;
    else unchanged = false;
  }
  std::lock_guard lk(l.mu);
  l.running = false;
  if (handle && unchanged) {
    l.held = true;
    l.db = db.get();
    l.conn = handle;
    l.collected = collected;
    l.marks = marks;
  }
  l.done.notify_all();
}

// What the launch's run collected, once, when nothing changed the journal
// since it ended.
std::optional<int64_t> take_launch_run(db::Db& db) {
  LaunchRun& l = launch_run();
  std::unique_lock lk(l.mu);
  l.done.wait(lk, [&] { return !l.running; });
  if (!l.held) return std::nullopt;
  l.held = false;
  if (l.db != &db) return std::nullopt;
  const sqlite3* handle = l.conn;
  const ChangeMarks marks = l.marks;
  const int64_t collected = l.collected;
  lk.unlock();
  auto guard = db.lock();
  if (!guard.ok() || guard->conn().raw() != handle) return std::nullopt;
  auto now = change_marks(guard->conn());
  if (!now.ok() || *now != marks) return std::nullopt;
  return collected;
}

}  // namespace

base::Result<int64_t> cleanup_orphan_pages_inner(db::Db& db, op_log::OpLogEngine& engine) {
  QV_ASSIGN(auto guard, db.lock());
  sql::Connection& conn = guard.conn();
  if (held_for_sync(conn)) return int64_t{0};
  QV_ASSIGN(Candidates found, candidates_of(conn));
  int64_t collected = 0;
  for (const std::string& id : found.ids) collected += collect_candidate(conn, engine, id, found.indexed);
  return collected;
}

void collect_at_launch(db::DbRef db, op_log::EngineRef engine) {
  LaunchRun& l = launch_run();
  {
    std::lock_guard lk(l.mu);
    if (l.running || l.held) return;
    l.running = true;
  }
  try {
    std::thread([db = std::move(db), engine = std::move(engine)] { run_at_launch(db, engine); }).detach();
  } catch (const std::system_error&) {
    std::lock_guard lk(l.mu);
    l.running = false;
    l.done.notify_all();
  }
}

base::Result<int64_t> cleanup_orphan_pages(db::Db& db, op_log::OpLogEngine& engine, sync::worker::WorkerSlot& slot) {
  int64_t collected = 0;
  if (auto taken = take_launch_run(db)) {
    collected = *taken;
  } else {
    QV_ASSIGN(collected, cleanup_orphan_pages_inner(db, engine));
  }
  if (collected > 0) {
    auto guard = db.lock();
    if (guard.ok()) schedule_sync_wake(slot, guard->conn());
  }
  return collected;
}

}  // namespace commands
