#include "journal/page_gc.hpp"

#include <charconv>
#include <ctime>
#include <optional>

#include "sync/sync_wake.hpp"
#include "base/clock.hpp"
#include "base/log.hpp"
#include "journal/document.hpp"
#include "journal/page_delete.hpp"
#include "journal/pages.hpp"
#include "journal/pin_text.hpp"
#include "journal/savepoint.hpp"
#include "store/search.hpp"

namespace commands {
namespace {

bool blank(const std::optional<std::string>& text) { return !text || pin_text::trim(*text).empty(); }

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

base::Result<int64_t> cleanup_orphan_pages_inner(db::Db& db, op_log::OpLogEngine& engine) {
  QV_ASSIGN(auto guard, db.lock());
  sql::Connection& conn = guard.conn();
  auto enabled = conn.query_row("SELECT enabled FROM sync_state WHERE id = 1",
                                [](const sql::Row& r) { return r.i64(0); });
  if (enabled.ok() && *enabled != 0 && !sync::worker::FIRST_PULL_DONE.load()) return int64_t{0};

  QV_ASSIGN(auto candidates,
            conn.query_all<std::string>(
                "SELECT id FROM pages WHERE (what_matters_now IS NULL OR what_matters_now = '') "
                "AND (what_shifted IS NULL OR what_shifted = '') AND lineage_id IS NULL "
                "AND id NOT IN (SELECT page_id FROM lines)",
                [](const sql::Row& r) { return r.text(0); }));
  auto log = base::log::get("quorvel_lib::commands");
  bool indexed = false;
  if (!candidates.empty()) {
    auto indexable = foreign_payloads_indexable(conn);
    indexed = indexable.ok() && *indexable;
  }
  int64_t collected = 0;
  for (const std::string& id : candidates) {
    auto eligible = page_is_gc_eligible(conn, id);
    if (!eligible.ok() || !*eligible) continue;
    auto touch = foreign_touch(conn, id, indexed);
    if (!touch.ok()) {
      log->warn("cleanup: foreign-touch query failed for {}: {} — treating as touched", id, touch.error());
      continue;
    }
    if (*touch == ForeignTouch::Touched) continue;
    auto deleted = collect_page(conn, engine, id);
    if (!deleted.ok()) {
      // Skipped rather than fatal, so one stuck page cannot stop every run.
      log->warn("cleanup: could not collect page {}: {}", id, deleted.error());
      continue;
    }
    collected += *deleted;
  }
  return collected;
}

base::Result<int64_t> cleanup_orphan_pages(db::Db& db, op_log::OpLogEngine& engine, sync::worker::WorkerSlot& slot) {
  QV_ASSIGN(int64_t collected, cleanup_orphan_pages_inner(db, engine));
  if (collected > 0) {
    auto guard = db.lock();
    if (guard.ok()) schedule_sync_wake(slot, guard->conn());
  }
  return collected;
}

}  // namespace commands
