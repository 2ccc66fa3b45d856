/*
 * Finds rows that no op_log entry covers and records each one through the emit functions, working
 * through lineages, pages, pins and then settings. The background loop calls run_batch repeatedly;
 * each call reads a phase name from the backfill_cursor entry, runs that phase once and stores the
 * name of the phase to run next. The first three phases need no offset: a recorded operation makes
 * its row drop out of the next SELECT, so a phase repeats until it reads fewer rows than the batch
 * size.
 */
#include "op_log/backfill.hpp"

#include <chrono>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "base/log.hpp"

namespace op_log::backfill {
namespace {

constexpr const char* kTarget = "quorvel_lib::op_log::backfill";

// Appended to each phase's SELECT: rows no operation covers yet. After a
// start-over (?2 != 0) only a backfill operation recorded here since then,
// or an operation received since then (it came from the new sequence),
// counts as covering. A received row is never re-recorded as a local write:
// that would stamp it with this device's clock and win over newer edits.
std::string uncovered(std::string_view select) {
  // Callers bind the batch size as ?1 and the start-over time as ?2. Setting operations have no
  // doc_id, and a single NULL in the NOT IN list would make the test true for no row, hence the IS
  // NOT NULL filter. Example with ?2 = 5000: an ordinary local save created at 6000 does not cover
  // its row, a backfill operation created at 6000 does, and one received with applied_at 4000 does
  // not. With ?2 = 0 any operation bearing the id covers it.
  return std::string(select) +
         " WHERE id NOT IN (SELECT doc_id FROM op_log WHERE doc_id IS NOT NULL AND (?2 = 0 OR ("
         "state != 'received' AND created_at >= ?2 AND CAST(payload_blob AS TEXT) LIKE '%\"op\":\"backfill%') OR ("
         "state = 'received' AND applied_at >= ?2))) "
         "LIMIT ?1";
}

base::Result<std::optional<std::string>> read_meta(sql::Connection& conn, const char* key) {
  auto v = conn.query_row(
      "SELECT value FROM op_log_meta WHERE key = ?", [](const sql::Row& r) { return r.text(0); }, key);
  if (!v.ok()) {
    // A missing key is a successful empty answer, so callers can give it a default; other query
    // errors are passed on.
    if (v.error() == sql::kNoRows) return std::optional<std::string>{};
    return v.take_error();
  }
  return std::optional<std::string>{std::move(*v)};
}

base::Status write_meta(sql::Connection& conn, const char* key, const std::string& value) {
  QV_TRY(conn.execute("INSERT OR REPLACE INTO op_log_meta (key, value) VALUES (?, ?)", key, value));
  return {};
}

// Optional sign and digits only; anything else, or overflow, is 0.
int64_t parse_since(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  // Covers both empty text and a lone sign.
  if (s.empty()) return 0;
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  int64_t v = 0;  // accumulated negative so that INT64_MIN fits
  for (char c : s) {
    if (c < '0' || c > '9') return 0;
    int d = c - '0';
    // Tests before multiplying, because signed overflow is undefined. The division truncates
    // toward zero, which gives the exact lower bound for v: at v = -922337203685477580 the digit 8
    // is accepted and yields INT64_MIN, while 9 is rejected.
    if (v < (kMin + d) / 10) return 0;
    v = v * 10 - d;
  }
  if (negative) return v;
  // INT64_MIN has no positive counterpart, so negating it would overflow. For ordinary input such
  // as "42", v goes 0, -4, -42 and the answer is 42.
  return v == kMin ? 0 : -v;
}

// An absent value stays in the payload as an explicit null instead of the member being left out.
base::json opt(const std::optional<std::string>& v) { return v ? base::json(*v) : base::json(nullptr); }

struct LineageRow {
  std::string id, name;
  std::optional<std::string> mode, parent_id;
};

struct PageRow {
  std::string id, date;
  int64_t page_number;
  std::optional<std::string> content_json, what_matters_now, lineage_id, what_shifted;
};

struct PinRow {
  std::string id;
  std::optional<std::string> lineage_id, source_page_id, title;
  std::string object_type, content, status;
  bool auto_insert;
  int64_t position;
};

}  // namespace

base::Result<int64_t> backfill_since(sql::Connection& conn) {
  QV_ASSIGN(std::optional<std::string> v, read_meta(conn, "backfill_since"));
  // Both fallbacks to 0 select the branch of uncovered() where an operation of any age covers its
  // row.
  return v ? parse_since(*v) : int64_t{0};
}

base::Result<int64_t> backfill_lineages(sql::Connection& conn, OpLogEngine& engine, int64_t batch) {
  QV_ASSIGN(int64_t since, backfill_since(conn));
  QV_ASSIGN(auto rows, conn.query_all<LineageRow>(
                           uncovered("SELECT id, name, mode, parent_id FROM lineages"),
                           [](const sql::Row& r) -> base::Result<LineageRow> {
                             LineageRow out;
                             QV_ASSIGN(out.id, r.text(0));
                             QV_ASSIGN(out.name, r.text(1));
                             QV_ASSIGN(out.mode, r.opt_text(2));
                             QV_ASSIGN(out.parent_id, r.opt_text(3));
                             return out;
                           },
                           batch, since));
  for (const auto& row : rows) {
    // The operation name matters twice: its "backfill" prefix is what uncovered() looks for after
    // a start-over, and stamp_fields matches the full name to stamp name, mode and parent_id. With
    // another prefix, the same rows would be selected again after a start-over.
    emit_lineage(engine, conn, row.id, "backfill_create_lineage",
                 {{"name", row.name}, {"mode", opt(row.mode)}, {"parent_id", opt(row.parent_id)}});
  }
  // run_batch compares this count with the batch size to learn whether uncovered rows may remain.
  return static_cast<int64_t>(rows.size());
}

base::Result<int64_t> backfill_pages(sql::Connection& conn, OpLogEngine& engine, int64_t batch) {
  QV_ASSIGN(int64_t since, backfill_since(conn));
  QV_ASSIGN(auto rows,
            conn.query_all<PageRow>(
                uncovered("SELECT id, date, page_number, content_json, what_matters_now, lineage_id, "
                          "what_shifted FROM pages"),
                [](const sql::Row& r) -> base::Result<PageRow> {
                  PageRow out;
                  QV_ASSIGN(out.id, r.text(0));
                  QV_ASSIGN(out.date, r.text(1));
                  QV_ASSIGN(out.page_number, r.i64(2));
                  QV_ASSIGN(out.content_json, r.opt_text(3));
                  QV_ASSIGN(out.what_matters_now, r.opt_text(4));
                  QV_ASSIGN(out.lineage_id, r.opt_text(5));
                  QV_ASSIGN(out.what_shifted, r.opt_text(6));
                  return out;
                },
                batch, since));
  for (const auto& row : rows) {
    // page_field_columns knows this name and raises a field clock only for values that are neither
    // null nor blank. A page with content_json but a null what_shifted raises hlc_content and
    // leaves hlc_shifted alone.
    emit_page(engine, conn, row.id, "backfill_page_initial_state",
              {{"date", row.date},
               {"page_number", row.page_number},
               {"content_json", opt(row.content_json)},
               {"what_matters_now", opt(row.what_matters_now)},
               {"lineage_id", opt(row.lineage_id)},
               {"what_shifted", opt(row.what_shifted)}});
  }
  return static_cast<int64_t>(rows.size());
}

base::Result<int64_t> backfill_pins(sql::Connection& conn, OpLogEngine& engine, int64_t batch) {
  QV_ASSIGN(int64_t since, backfill_since(conn));
  QV_ASSIGN(auto rows,
            conn.query_all<PinRow>(
                uncovered("SELECT id, lineage_id, source_page_id, object_type, title, content, status, "
                          "auto_insert, position FROM shared_objects"),
                [](const sql::Row& r) -> base::Result<PinRow> {
                  PinRow out;
                  QV_ASSIGN(out.id, r.text(0));
                  QV_ASSIGN(out.lineage_id, r.opt_text(1));
                  QV_ASSIGN(out.source_page_id, r.opt_text(2));
                  QV_ASSIGN(out.object_type, r.text(3));
                  QV_ASSIGN(out.title, r.opt_text(4));
                  QV_ASSIGN(out.content, r.text(5));
                  QV_ASSIGN(out.status, r.text(6));
                  QV_ASSIGN(out.auto_insert, r.flag(7));
                  QV_ASSIGN(out.position, r.i64(8));
                  return out;
                },
                batch, since));
  for (const auto& row : rows) {
    // Unlike a page, a pin gets all eight of its field stamps raised under this name, including
    // those whose value is null.
    emit_pin(engine, conn, row.id, "backfill_create_pin",
             {{"lineage_id", opt(row.lineage_id)},
              {"source_page_id", opt(row.source_page_id)},
              {"object_type", row.object_type},
              {"title", opt(row.title)},
              {"content", row.content},
              {"status", row.status},
              {"auto_insert", row.auto_insert},
              {"position", row.position}});
  }
  return static_cast<int64_t>(rows.size());
}

// Setting operations carry no doc_id, so coverage is matched on the key inside the payload. Only
// received operations exclude a key; calling this twice records local settings twice, which is why
// run_batch moves the cursor on after a single call.
base::Result<int64_t> backfill_settings(sql::Connection& conn, OpLogEngine& engine) {
  using Setting = std::pair<std::string, std::string>;
  QV_ASSIGN(int64_t since, backfill_since(conn));
  // A setting another device wrote (received since the start-over) is
  // covered already; re-recording it would stamp it with this clock.
  QV_ASSIGN(auto rows, conn.query_all<Setting>(
                           "SELECT key, value FROM settings WHERE key NOT IN (SELECT json_extract(CAST(payload_blob "
                           "AS TEXT), '$.key') FROM op_log WHERE op_kind = 'setting_op' AND state = 'received' AND "
                           "(?1 = 0 OR applied_at >= ?1) AND json_valid(CAST(payload_blob AS TEXT)) AND "
                           "json_type(CAST(payload_blob AS TEXT), '$.key') = 'text')",
                           [](const sql::Row& r) -> base::Result<Setting> {
                             QV_ASSIGN(std::string key, r.text(0));
                             QV_ASSIGN(std::string value, r.text(1));
                             return Setting{std::move(key), std::move(value)};
                           },
                           since));
  int64_t recorded = 0;
  for (const auto& [key, value] : rows) {
    // emit_setting would also skip these but still return true; testing here keeps them out of the
    // count.
    if (is_device_local_setting(key)) continue;
    emit_setting(engine, conn, key, value);
    ++recorded;
  }
  return recorded;
}

base::Result<std::pair<int64_t, bool>> run_batch(db::Db& db, OpLogEngine& engine, int64_t batch) {
  // Held until return, so reading the cursor, running the phase and storing the next cursor happen
  // under one lock.
  QV_ASSIGN(auto guard, db.lock());
  sql::Connection& conn = guard.conn();
  using Answer = std::pair<int64_t, bool>;

  QV_ASSIGN(std::optional<std::string> complete, read_meta(conn, "backfill_complete"));
  if (complete && *complete == "true") return Answer{0, true};
  QV_ASSIGN(std::optional<std::string> cursor_row, read_meta(conn, "backfill_cursor"));
  const std::string cursor = cursor_row.value_or("lineages");

  int64_t handled = 0;
  std::string next;
  if (cursor == "lineages") {
    QV_ASSIGN(handled, backfill_lineages(conn, engine, batch));
    // With 250 lineages and a batch of 100, the calls handle 100, 100 and 50, and the third moves
    // on. With exactly 200, a third call reading 0 rows is needed.
    next = handled < batch ? "pages" : "lineages";
  } else if (cursor == "pages") {
    QV_ASSIGN(handled, backfill_pages(conn, engine, batch));
    next = handled < batch ? "pins" : "pages";
  } else if (cursor == "pins") {
    QV_ASSIGN(handled, backfill_pins(conn, engine, batch));
    next = handled < batch ? "settings" : "pins";
  } else if (cursor == "settings") {
    QV_ASSIGN(handled, backfill_settings(conn, engine));
    next = "done";
  } else {
    // Reached with "done", and equally with a cursor value that names no phase.
    QV_TRY(write_meta(conn, "backfill_complete", "true"));
    return Answer{0, true};
  }

  // Written after the phase, so a phase that returns an error leaves the cursor in place and a
  // later run resumes there.
  QV_TRY(write_meta(conn, "backfill_cursor", next));
  // If 3 settings were recorded, this call answers 3 and false, and the next one finds "done" and
  // completes. With none recorded, it completes at once.
  if (next == "done" && handled == 0) {
    QV_TRY(write_meta(conn, "backfill_complete", "true"));
    return Answer{0, true};
  }
  return Answer{handled, false};
}

void run_background(db::DbRef db, EngineRef engine) {
  // The thread outlives this call, so both references are moved into the closure it owns.
  auto body = [db = std::move(db), engine = std::move(engine)] {
    auto log = base::log::get(kTarget);
    try {
      for (;;) {
        auto r = run_batch(*db, *engine, kBatchSize);
        if (!r.ok()) {
          log->warn("op_log backfill batch failed (silent): {}", r.error());
          return;
        }
        if (r->second) {
          log->info("op_log backfill complete");
          return;
        }
        // run_batch has released the lock by now, so other users of the database can take it
        // during the pause.
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    } catch (const std::exception& e) {
      // The unwinding already poisoned the database lock; end this thread
      // without taking the process down with it.
      log->warn("op_log backfill batch failed (silent): {}", e.what());
    }
  };
  try {
    // The constructor throws system_error when no thread can be started; the caller receives it as
    // a runtime_error.
    std::thread(std::move(body)).detach();
  } catch (const std::system_error&) {
    throw std::runtime_error("failed to spawn thread");
  }
}

}  // namespace op_log::backfill
