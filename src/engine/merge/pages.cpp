// Page merge: minimal pages, inserts on a free page number, resurrection
// from a later save, and the page_blob and page_yjs kinds.

#include <algorithm>
#include <ctime>

#include "base/clock.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "journal/document.hpp"
#include "store/schema.hpp"
#include "store/search.hpp"
#include "sync/codec.hpp"
#include "engine/merge/parts.hpp"
#include "sync/yjs/yjs.hpp"

inline namespace quorvel {
namespace sync::merge {
namespace {

// Claims beyond this are kept at it (the renumbering parks rows far below zero).
constexpr int64_t kMaxPageNumber = int64_t{1} << 31;

// The writer stamps a field its create carries only when it holds more than
// White_Space; every receiver's create and restore test the same way.
bool not_blank(const OptText& v) { return v && !base::text::trim_white_space(*v).empty(); }

bool page_exists(sql::Connection& conn, const std::string& id, bool& exists) {
  auto r = conn.query_row("SELECT EXISTS(SELECT 1 FROM pages WHERE id = ?)",
                          [](const sql::Row& row) { return row.flag(0); }, id);
  if (!r.ok()) return false;
  exists = *r;
  return true;
}

// The one row of a (text, clock) lookup of the log; none where it finds none
// or fails to read.
std::optional<std::pair<std::string, int64_t>> text_and_clock(sql::Connection& conn, const std::string& sql,
                                                              const std::string& id) {
  using Found = std::pair<std::string, int64_t>;
  auto r = conn.query_row(
      sql,
      [](const sql::Row& row) -> base::Result<Found> {
        QV_ASSIGN(std::string text, row.text(0));
        QV_ASSIGN(int64_t hlc, row.i64(1));
        return Found{std::move(text), hlc};
      },
      id);
  if (!r.ok()) return std::nullopt;
  return *r;
}

// The newest page document of the log, from any operation that carries one,
// with that operation's clock (the page's content stamp where it stands).
std::optional<std::pair<std::string, int64_t>> newest_logged_content(sql::Connection& conn,
                                                                     const std::string& page_id) {
  const std::string sql = std::string("SELECT json_extract(") + kPayloadText +
                          ", '$.fields.content_json') AS v, hlc_ts FROM op_log WHERE op_kind IN ('page_blob', "
                          "'page_yjs') AND json_extract(" + kPayloadText + ", '$.page_id') = ? AND json_type(" +
                          kPayloadText + ", '$.fields.content_json') = 'text' "
                          "ORDER BY hlc_ts DESC, COALESCE(v, '') ASC, rowid DESC LIMIT 1";
  return text_and_clock(conn, sql, page_id);
}

// The status the log last gave a pin: its newest status write, or its
// create's (open unless it names one). Equal clocks keep the smaller value,
// as the gated write does.
std::optional<std::pair<std::string, int64_t>> logged_pin_status(sql::Connection& conn, const std::string& pin_id) {
  const std::string p = kPayloadText;
  const std::string op = "json_extract(" + p + ", '$.op')";
  const std::string sql =
      "SELECT CASE WHEN json_type(" + p + ", '$.fields.status') = 'text' THEN json_extract(" + p +
      ", '$.fields.status') ELSE 'open' END AS value, hlc_ts FROM op_log WHERE op_kind = 'pin_op' AND json_extract(" +
      p + ", '$.pin_id') = ? AND (" + op + " IN ('create_pin', 'backfill_create_pin') OR (" + op +
      " = 'update_pin_status' AND json_type(" + p + ", '$.fields.status') = 'text')) ORDER BY hlc_ts DESC, value ASC "
      "LIMIT 1";
  return text_and_clock(conn, sql, pin_id);
}

// A page that comes back takes back the pins its removal released, as they
// stand on the devices where the removal lost to the newer edit and never
// ran: every pin created on it regains its source, and one the removal
// orphaned (its status still stamped with a removal of the page) the status
// the log last gave it, with that write's stamp.
base::Status restore_released_pins(sql::Connection& conn, const std::string& page_id) {
  const std::string p = kPayloadText;
  QV_ASSIGN(auto removals, conn.query_all<int64_t>(
                               "SELECT hlc_ts FROM op_log WHERE op_kind = 'tombstone' AND json_extract(" + p +
                                   ", '$.op') IN ('delete_page', 'cleanup_orphan_page') AND json_extract(" + p +
                                   ", '$.page_id') = ?",
                               [](const sql::Row& row) { return row.i64(0); }, page_id));
  if (removals.empty()) return {};
  QV_ASSIGN(auto pins, pins_created_on(conn, page_id));
  struct Pin {
    std::string status;
    int64_t stamp = 0;
  };
  for (const auto& id : pins) {
    auto pin = conn.query_row(
        "SELECT status, COALESCE((SELECT hlc_ts FROM field_stamps WHERE table_name = 'shared_objects' AND row_id = "
        "shared_objects.id AND field = 'status'), applied_hlc_ts) FROM shared_objects WHERE id = ? AND "
        "source_page_id IS NULL",
        [](const sql::Row& row) -> base::Result<Pin> {
          Pin out;
          QV_ASSIGN(out.status, row.text(0));
          QV_ASSIGN(out.stamp, row.i64(1));
          return out;
        },
        id);
    if (!pin.ok()) {
      if (pin.error() == sql::kNoRows) continue;
      return pin.take_error();
    }
    QV_TRY(conn.execute("UPDATE shared_objects SET source_page_id = ? WHERE id = ?", page_id, id));
    if (pin->status != "orphaned" || std::find(removals.begin(), removals.end(), pin->stamp) == removals.end()) {
      QV_TRY(commands::derive_pin_divergence(conn, id));
      continue;
    }
    auto logged = logged_pin_status(conn, id);
    if (!logged) continue;
    QV_TRY(conn.execute("UPDATE shared_objects SET status = ? WHERE id = ?", logged->first, id));
    // Lowered to the write that stands, so an older write arriving later
    // gates here as it does there.
    QV_TRY(set_field_stamp(conn, "shared_objects", id, "status", logged->second));
    QV_TRY(conn.execute("UPDATE field_stamps SET hlc_ts = ? WHERE table_name = 'shared_objects' AND row_id = ? AND "
                        "field = 'status'",
                        logged->second, id));
    QV_TRY(commands::derive_pin_divergence(conn, id));
  }
  return {};
}

// A page that comes back takes back its CRDT state as the devices that
// never removed it hold it: the fold of every update the log has for it.
base::Status restore_yjs_from_log(sql::Connection& conn, const std::string& page_id) {
  const std::string p = kPayloadText;
  QV_ASSIGN(auto updates, conn.query_all<std::string>(
                              "SELECT json_extract(" + p + ", '$.fields.update') FROM op_log WHERE op_kind = "
                              "'page_yjs' AND json_extract(" + p + ", '$.page_id') = ? AND json_type(" + p +
                                  ", '$.fields.update') = 'text' ORDER BY rowid",
                              [](const sql::Row& row) { return row.text(0); }, page_id));
  std::optional<sql::Bytes> state;
  for (const auto& text : updates) {
    auto update = sync::codec::base64_decode(text);
    if (!update.ok()) continue;
    std::optional<std::span<const uint8_t>> prior;
    if (state) prior = std::span<const uint8_t>(*state);
    // An update the merge refuses never counted anywhere.
    auto folded = sync::yjs::apply_update(prior, *update);
    if (folded.ok()) state = std::move(*folded);
  }
  if (state) QV_TRY(conn.execute("UPDATE pages SET yjs_state = ? WHERE id = ?", *state, page_id));
  return {};
}

// What a page brought back takes again from the log: its trail, focus line
// and note as last written, the pins it released, its CRDT state.
base::Status restore_logged_state(sql::Connection& conn, const std::string& page_id) {
  QV_TRY(restore_page_field_from_log(conn, page_id, "set_focus_lineage", "lineage_id", "lineage_id", "hlc_lineage"));
  QV_TRY(restore_page_field_from_log(conn, page_id, "update_what_matters_now", "text", "what_matters_now",
                                     "hlc_focus"));
  QV_TRY(restore_page_field_from_log(conn, page_id, "update_what_shifted", "text", "what_shifted", "hlc_shifted"));
  QV_TRY(restore_released_pins(conn, page_id));
  QV_TRY(restore_yjs_from_log(conn, page_id));
  return {};
}

// A missing page whose create is in the log comes back on its own date and
// number (or the next free one) with its fields as the log last wrote them.
base::Status resurrect_from_log(sql::Connection& conn, const std::string& page_id,
                                const std::pair<std::string, int64_t>& create, int64_t hlc) {
  const std::string now = base::rfc3339_now();
  QV_TRY(insert_page_with_collision_resolution(conn, page_id, create.first, create.second, std::nullopt,
                                               std::nullopt, std::nullopt, std::nullopt, hlc, now));
  QV_TRY(restore_logged_state(conn, page_id));
  if (auto logged = newest_logged_content(conn, page_id)) {
    // Stamped with the save it came from, a CRDT save's too: the pins'
    // flags compare against it as on the devices that kept the page.
    QV_TRY(conn.execute("UPDATE pages SET content_json = ?, hlc_content = MAX(hlc_content, ?) WHERE id = ?",
                        logged->first, logged->second, page_id));
    content_upkeep(conn, page_id, &logged->first, true);
  } else {
    // Its restored focus line and note are found as the writer's are.
    reindex_page_and_refs(conn, page_id);
  }
  return {};
}

}  // namespace

base::Result<int64_t> next_free_page_number(sql::Connection& conn, const std::string& date) {
  auto r = conn.query_row("SELECT MAX(page_number) FROM pages WHERE date = ?",
                          [](const sql::Row& row) { return row.opt_i64(0); }, date);
  if (!r.ok()) {
    if (r.error() == sql::kNoRows) return int64_t{1};
    return r.take_error();
  }
  return r->has_value() ? **r + 1 : int64_t{1};
}

std::optional<std::string> hlc_to_rfc3339(int64_t hlc) {
  if (hlc <= 0) return std::nullopt;
  const int64_t ms = hlc >> 16;
  // Years past 9999 do not fit RFC 3339.
  if (ms > 253402300799999) return std::nullopt;
  return base::rfc3339_utc(ms, 3);
}

base::Status ensure_page_exists(sql::Connection& conn, const std::string& page_id, int64_t hlc) {
  if (deleted_after(conn, kPageTombstones, page_id, hlc)) return {};
  bool exists = false;
  if (page_exists(conn, page_id, exists) && exists) return {};
  // A page deleted earlier than this op, whose create is logged, comes back
  // where it was rather than as a blank page on today's date.
  if (auto create = create_op_fields(conn, page_id)) return resurrect_from_log(conn, page_id, *create, hlc);
  const int64_t now = base::now_ms();
  const std::string text = base::rfc3339_utc(now);
  const time_t secs = static_cast<time_t>(now / 1000);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char date[16];
  std::strftime(date, sizeof date, "%Y-%m-%d", &tm);
  QV_ASSIGN(int64_t number, next_free_page_number(conn, date));
  QV_TRY(conn.execute(
      "INSERT OR IGNORE INTO pages (id, date, page_number, created_at, updated_at, applied_hlc_ts) "
      "VALUES (?, ?, ?, ?, ?, ?)",
      page_id, std::string(date), number, text, text, hlc));
  return {};
}

// The writer of "what shifted" marks the page complete exactly when the
// note holds text; every merged write of the note follows the same rule, so
// the flag agrees on every device.
// The writer's set_focus_lineage moves the page's pins with it; each pin's
// scope follows unless a newer scope write of its own stands.
static base::Status move_page_pins(sql::Connection& conn, const std::string& page_id, const OptText& lineage,
                                   int64_t hlc, const std::string& now) {
  QV_ASSIGN(auto pins, conn.query_all<std::string>("SELECT id FROM shared_objects WHERE source_page_id = ?",
                                                   [](const sql::Row& r) { return r.text(0); }, page_id));
  for (const auto& id : pins) {
    QV_ASSIGN(std::optional<int64_t> stamp, field_stamp(conn, "shared_objects", id, "lineage_id"));
    if (!stamp || *stamp >= hlc) continue;
    QV_TRY(conn.execute("UPDATE shared_objects SET lineage_id = ?, applied_hlc_ts = MAX(applied_hlc_ts, ?), "
                        "updated_at = ? WHERE id = ?",
                        lineage, hlc, now, id));
    QV_TRY(set_field_stamp(conn, "shared_objects", id, "lineage_id", hlc));
  }
  return {};
}

// The page is gone here but its writer still held it: the pins it held then,
// released here since, move with it as they did there.
static base::Result<bool> move_released_pins(sql::Connection& conn, const std::string& page_id,
                                              const OptText& lineage, int64_t hlc, const std::string& now) {
  QV_ASSIGN(auto pins, pins_created_on(conn, page_id));
  bool moved = false;
  for (const auto& id : pins) {
    QV_ASSIGN(std::optional<int64_t> stamp, field_stamp(conn, "shared_objects", id, "lineage_id"));
    if (!stamp || *stamp >= hlc) continue;
    QV_ASSIGN(int64_t n, conn.execute("UPDATE shared_objects SET lineage_id = ?, applied_hlc_ts = MAX(applied_hlc_ts, ?), "
                                      "updated_at = ? WHERE id = ? AND source_page_id IS NULL",
                                      lineage, hlc, now, id));
    if (n == 0) continue;
    QV_TRY(set_field_stamp(conn, "shared_objects", id, "lineage_id", hlc));
    moved = true;
  }
  return moved;
}

static base::Status derive_shifted_complete(sql::Connection& conn, const std::string& page_id) {
  QV_TRY(conn.execute(
      "UPDATE pages SET what_shifted_complete = CASE WHEN what_shifted IS NOT NULL AND TRIM(what_shifted) <> '' "
      "THEN 1 ELSE 0 END WHERE id = ?",
      page_id));
  return {};
}

base::Status insert_page_with_collision_resolution(sql::Connection& conn, const std::string& page_id,
                                                   const std::string& date, int64_t page_number,
                                                   const OptText& lineage_id, const OptText& content_json,
                                                   const OptText& what_matters_now, const OptText& what_shifted,
                                                   int64_t hlc, const std::string& merge_time) {
  QV_ASSIGN(bool exists, conn.query_row("SELECT EXISTS(SELECT 1 FROM pages WHERE id = ?)",
                                        [](const sql::Row& row) { return row.flag(0); }, page_id));
  if (exists) return {};
  if (deleted_after(conn, kPageTombstones, page_id, hlc)) return {};
  // A number no writer of this system gives is kept within bounds alike on
  // every device, so the claims stay comparable.
  const int64_t claim = std::clamp<int64_t>(page_number, 1, kMaxPageNumber);
  QV_ASSIGN(bool taken, conn.query_row("SELECT EXISTS(SELECT 1 FROM pages WHERE date = ? AND page_number = ?)",
                                       [](const sql::Row& row) { return row.flag(0); }, date, claim));
  int64_t number = claim;
  if (taken) {
    QV_ASSIGN(number, next_free_page_number(conn, date));
  }
  const std::string created = hlc_to_rfc3339(hlc).value_or(merge_time);
  const OptText lineage = redirect_trail(conn, lineage_id, TrailUse::Page);
  QV_TRY(conn.execute(
      "INSERT INTO pages (id, date, page_number, page_number_claim, lineage_id, content_json, what_matters_now, "
      "what_shifted, created_at, updated_at, applied_hlc_ts, hlc_content, hlc_focus, hlc_shifted, hlc_lineage) "
      "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
      page_id, date, number, claim, lineage, content_json, what_matters_now, what_shifted, created, merge_time,
      hlc, not_blank(content_json) ? hlc : 0, not_blank(what_matters_now) ? hlc : 0,
      not_blank(what_shifted) ? hlc : 0, lineage_id ? hlc : 0));
  if (not_blank(what_shifted)) QV_TRY(derive_shifted_complete(conn, page_id));
  if (taken) QV_TRY(renumber_date(conn, date));
  return {};
}

base::Status renumber_date(sql::Connection& conn, const std::string& date) {
  for (std::string_view statement : db::kRenumberMovedPages) QV_TRY(conn.execute(statement, date));
  return {};
}

base::Status restore_page_field_from_log(sql::Connection& conn, const std::string& page_id, const char* sub_op,
                                         const char* member, const char* column, const char* stamp) {
  // The ops that create a page with its fields (a clone, an initial state)
  // wrote the column too, under its own name: a page cloned onto a trail
  // and never moved comes back on it.
  const std::string path = std::string("$.fields.") + member;
  const std::string create_path = std::string("$.fields.") + column;
  const std::string op = std::string("json_extract(") + kPayloadText + ", '$.op')";
  const std::string at = "CASE WHEN " + op + " = ?2 THEN ?1 ELSE ?4 END";
  const std::string sql = std::string("SELECT CASE WHEN json_type(") + kPayloadText + ", " + at + ") = 'text' THEN " +
                          "json_extract(" + kPayloadText + ", " + at + ") END AS v, hlc_ts, " + op +
                          " != ?2 AS from_create FROM op_log WHERE op_kind = " +
                          "'page_blob' AND json_extract(" + kPayloadText + ", '$.page_id') = ?3 AND (" + op +
                          " = ?2 OR (" + op + " IN ('clone_page_for_new_day', 'backfill_page_initial_state') AND " +
                          "json_type(" + kPayloadText + ", ?4) IS NOT NULL)) "
                          "ORDER BY hlc_ts DESC, COALESCE(v, '') ASC, rowid DESC LIMIT 1";
  struct Logged {
    LoggedWrite write;
    bool from_create = false;
  };
  auto r = conn.query_row(
      sql,
      [](const sql::Row& row) -> base::Result<Logged> {
        Logged l;
        QV_ASSIGN(l.write, logged_write_from(row));
        QV_ASSIGN(l.from_create, row.flag(2));
        return l;
      },
      path, std::string(sub_op), page_id, create_path);
  if (!r.ok()) {
    if (r.error() == sql::kNoRows) return {};
    return r.take_error();
  }
  OptText value = r->write.value;
  // A create that carried the field blank stamped nothing, on its writer and
  // on every device that kept the page: the page that comes back neither.
  const int64_t stamp_value = r->from_create && !not_blank(value) ? 0 : r->write.hlc;
  if (value && value->empty()) value.reset();
  if (value && std::string_view(column) == "lineage_id") {
    value = redirect_trail(conn, value, TrailUse::Page);
    if (value) {
      QV_ASSIGN(int64_t n, conn.query_row("SELECT COUNT(*) FROM lineages WHERE id = ?",
                                          [](const sql::Row& row) { return row.i64(0); }, *value));
      if (n == 0) value.reset();
    }
  }
  // Column names come from the fixed calls in this file.
  const std::string update =
      std::string("UPDATE pages SET ") + column + " = ?, " + stamp + " = ? WHERE id = ?";
  QV_TRY(conn.execute(update, value, stamp_value, page_id));
  if (std::string_view(column) == "what_shifted") QV_TRY(derive_shifted_complete(conn, page_id));
  return {};
}

bool row_is_stalable(sql::Connection& conn, const char* table, const std::string& id, int64_t hlc) {
  const std::string sql = std::string("SELECT applied_hlc_ts FROM ") + table + " WHERE id = ?";
  auto r = conn.query_row(sql, [](const sql::Row& row) { return row.i64(0); }, id);
  if (!r.ok()) return true;
  // Two devices can issue one clock value; a removal then wins the tie, in
  // whichever order the two arrive (see the missing-page rule).
  return *r <= hlc;
}

// ---- page_blob ----

namespace {

struct IntRead {
  bool ok = false;
  int64_t value = 0;
};

IntRead read_int(const base::json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end()) return {};
  if (it->is_number_unsigned()) {
    if (it->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) return {};
    return {true, static_cast<int64_t>(it->get<uint64_t>())};
  }
  if (it->is_number_integer()) return {true, it->get<int64_t>()};
  return {};
}

// A gated write of one page field with the inclusive gate.
base::Result<bool> write_page_field(sql::Connection& conn, const std::string& page_id, const char* column,
                                    const char* stamp, const OptText& value, int64_t hlc, const std::string& now) {
  const std::string sql = std::string("UPDATE pages SET ") + column + " = ?1, updated_at = ?2, " + stamp +
                          " = ?3, applied_hlc_ts = MAX(applied_hlc_ts, ?3) WHERE id = ?4 AND (" + stamp +
                          " < ?3 OR (" + stamp + " = ?3 AND (?3 = 0 OR COALESCE(?1, '') <= COALESCE(" + column + ", ''))))";
  // Two devices can write one clock value: the smaller text then wins on
  // every device, not the one that arrived last.
  QV_ASSIGN(int64_t changed, conn.execute(sql, value, now, hlc, page_id));
  return changed > 0;
}

base::Result<MergeOutcome> missing_page_save(sql::Connection& conn, const std::string& page_id,
                                             const std::string& doc, int64_t hlc, const std::string& now);

base::Result<MergeOutcome> content_save(sql::Connection& conn, const std::string& page_id, const std::string& doc,
                                        int64_t hlc, const std::string& now) {
  auto stamp = conn.query_row("SELECT hlc_content FROM pages WHERE id = ?",
                              [](const sql::Row& row) { return row.i64(0); }, page_id);
  if (!stamp.ok() && stamp.error() != sql::kNoRows) return stamp.take_error();
  const bool found = stamp.ok();
  // Two devices can save one clock value: the smaller document then wins on
  // every device.
  bool wins_tie = false;
  if (found && *stamp == hlc) {
    QV_ASSIGN(wins_tie, conn.query_row("SELECT ? < COALESCE(content_json, '') FROM pages WHERE id = ?",
                                       [](const sql::Row& row) { return row.flag(0); }, doc, page_id));
  }
  if (found && (*stamp < hlc || wins_tie)) {
    QV_TRY(conn.execute(
        "UPDATE pages SET content_json = ?1, updated_at = ?2, hlc_content = ?3, applied_hlc_ts = "
        "MAX(applied_hlc_ts, ?3) WHERE id = ?4 AND hlc_content <= ?3",
        doc, now, hlc, page_id));
    content_upkeep(conn, page_id, &doc, false);
    return MergeOutcome::Applied;
  }
  if (found) return MergeOutcome::NotApplied;
  return missing_page_save(conn, page_id, doc, hlc, now);
}

// The missing-page rule of a save, a content save's or a CRDT save's: a
// page that a tombstone or a newer save explains stays away (NotApplied);
// one this save is newer than comes back with the document; otherwise
// Malformed, for the replay once the page's create is here.
base::Result<MergeOutcome> missing_page_save(sql::Connection& conn, const std::string& page_id,
                                             const std::string& doc, int64_t hlc, const std::string& now) {
  const auto newer = max_content_op_hlc(conn, page_id);
  const bool newer_in_log = newer && hlc < *newer;
  const auto gc = gc_tombstone_hlc(conn, page_id);
  const bool doc_empty = commands::is_page_empty(doc);
  const bool gc_disproved = gc && !doc_empty;
  const auto u = user_delete_hlc(conn, page_id);
  // A newer deletion by the user explains the missing page even where the
  // text disproves a collection.
  const bool deleted_since = u && *u >= hlc;
  const bool resurrect = !newer_in_log && !deleted_since && (gc_disproved || u);
  if (!resurrect) {
    // A tombstone or a newer save already explains the missing page: this
    // save can never land, so it is not kept for the replay.
    if (newer_in_log || deleted_since || (gc && doc_empty)) return MergeOutcome::NotApplied;
    return MergeOutcome::Malformed;
  }
  auto create = create_op_fields(conn, page_id);
  if (!create) return MergeOutcome::Malformed;
  QV_TRY(insert_page_with_collision_resolution(conn, page_id, create->first, create->second, std::nullopt, doc,
                                               std::nullopt, std::nullopt, hlc, now));
  // The writer whose save brings the page back still holds its note.
  QV_TRY(restore_logged_state(conn, page_id));
  content_upkeep(conn, page_id, &doc, true);
  return MergeOutcome::Applied;
}

base::Result<MergeOutcome> clone_for_new_day(sql::Connection& conn, const std::string& page_id,
                                             const base::json& fields, int64_t hlc, const std::string& now) {
  const std::string* date = req_string(fields, "target_date");
  if (!date) return MergeOutcome::Malformed;
  QV_ASSIGN(bool exists, conn.query_row("SELECT EXISTS(SELECT 1 FROM pages WHERE id = ?)",
                                        [](const sql::Row& row) { return row.flag(0); }, page_id));
  if (exists) return MergeOutcome::Applied;
  const OptText doc = opt_string(fields, "content_json");
  // The writer's number (clones recorded before it was carried take the
  // next free one); a taken number moves on as for any create.
  IntRead given = read_int(fields, "page_number");
  int64_t number = given.value;
  if (!given.ok) {
    QV_ASSIGN(number, next_free_page_number(conn, *date));
  }
  QV_TRY(insert_page_with_collision_resolution(conn, page_id, *date, number, opt_string(fields, "lineage_id"), doc,
                                               opt_string(fields, "what_matters_now"), std::nullopt, hlc, now));
  content_upkeep(conn, page_id, doc ? &*doc : nullptr, true);
  return MergeOutcome::Applied;
}

}  // namespace

base::Result<MergeOutcome> merge_page_blob(sql::Connection& conn, const base::json& p, int64_t hlc) {
  const std::string op = p.contains("op") && p["op"].is_string() ? p["op"].get<std::string>() : std::string();
  const std::string* id = req_string(p, "page_id");
  if (!id) return MergeOutcome::Malformed;
  const std::string& page_id = *id;
  const base::json& fields = fields_of(p);
  const std::string now = base::rfc3339_now();

  if (op == "create_new_page" || op == "get_or_create_today") {
    const std::string* date = req_string(fields, "date");
    IntRead number = read_int(fields, "page_number");
    if (!date || !number.ok) return MergeOutcome::Malformed;
    QV_TRY(insert_page_with_collision_resolution(conn, page_id, *date, number.value, std::nullopt, std::nullopt,
                                                 std::nullopt, std::nullopt, hlc, now));
    reindex_page_and_refs(conn, page_id);
    return MergeOutcome::Applied;
  }
  if (op == "backfill_page_initial_state") {
    const std::string* date = req_string(fields, "date");
    IntRead number = read_int(fields, "page_number");
    const OptText doc = opt_string(fields, "content_json");
    QV_TRY(insert_page_with_collision_resolution(conn, page_id, date ? *date : "1970-01-01",
                                                 number.ok ? number.value : 1, opt_string(fields, "lineage_id"), doc,
                                                 opt_string(fields, "what_matters_now"),
                                                 opt_string(fields, "what_shifted"), hlc, now));
    if (doc) {
      if (auto st = rescue_orphaned_pins(conn, page_id, *doc); !st.ok())
        logger()->warn("pin orphan rescue failed for page {}: {}", page_id, st.error());
      rearm_swept_attachments_of_row(conn, "SELECT content_json FROM pages WHERE id = ?", page_id);
    }
    if (auto st = commands::derive_page_pin_divergence(conn, page_id); !st.ok())
      logger()->warn("pin divergence check failed for page {}: {}", page_id, st.error());
    reindex_page_and_refs(conn, page_id);
    return MergeOutcome::Applied;
  }
  if (op == "save_page_content" || op == "save_trail_content") {
    const std::string* doc = req_string(fields, "content_json");
    if (!doc) return MergeOutcome::Malformed;
    return content_save(conn, page_id, *doc, hlc, now);
  }
  if (op == "update_what_matters_now" || op == "update_what_shifted") {
    const bool focus = op == "update_what_matters_now";
    QV_TRY(ensure_page_exists(conn, page_id, hlc));
    QV_ASSIGN(bool changed, write_page_field(conn, page_id, focus ? "what_matters_now" : "what_shifted",
                                             focus ? "hlc_focus" : "hlc_shifted", opt_string(fields, "text"), hlc,
                                             now));
    if (!changed) return MergeOutcome::NotApplied;
    if (!focus) QV_TRY(derive_shifted_complete(conn, page_id));
    reindex_page_and_refs(conn, page_id);
    return MergeOutcome::Applied;
  }
  if (op == "set_focus_lineage") {
    // A trail folded or deleted meanwhile: follow it to where its pages went,
    // and the page's pins to where its pins went, as where the write came
    // first the removal moved them.
    const OptText lineage = redirect_trail(conn, opt_string(fields, "lineage_id"), TrailUse::Page);
    const OptText pin_lineage = redirect_trail(conn, opt_string(fields, "lineage_id"), TrailUse::Pin);
    QV_ASSIGN(bool changed, write_page_field(conn, page_id, "lineage_id", "hlc_lineage", lineage, hlc, now));
    if (!changed) {
      QV_TRY(ensure_page_exists(conn, page_id, hlc));
      QV_ASSIGN(changed, write_page_field(conn, page_id, "lineage_id", "hlc_lineage", lineage, hlc, now));
    }
    if (changed) QV_TRY(move_page_pins(conn, page_id, pin_lineage, hlc, now));
    bool here = true;
    if (!changed && page_exists(conn, page_id, here) && !here) {
      QV_ASSIGN(changed, move_released_pins(conn, page_id, pin_lineage, hlc, now));
    }
    return changed ? MergeOutcome::Applied : MergeOutcome::NotApplied;
  }
  if (op == "clone_page_for_new_day") return clone_for_new_day(conn, page_id, fields, hlc, now);
  return MergeOutcome::UnknownSubOp;
}

// ---- page_yjs ----

base::Result<MergeOutcome> merge_page_yjs(sql::Connection& conn, const base::json& p, int64_t hlc) {
  const std::string* id = req_string(p, "page_id");
  auto fit = p.find("fields");
  if (!id || fit == p.end() || !fit->is_object()) return MergeOutcome::Malformed;
  const std::string* update_b64 = req_string(*fit, "update");
  if (!update_b64) return MergeOutcome::Malformed;
  auto update = sync::codec::base64_decode(*update_b64);
  if (!update.ok()) {
    logger()->warn("yjs merge: update_b64 not base64 (page_id={}): {}", *id, update.error());
    return MergeOutcome::Malformed;
  }
  auto prior = conn.query_row("SELECT yjs_state FROM pages WHERE id = ?",
                              [](const sql::Row& row) { return row.opt_blob(0); }, *id);
  // Read in place: the document is bound and scanned, never kept.
  const std::string* doc = req_string(*fit, "content_json");
  if (!prior.ok() && prior.error() == sql::kNoRows && doc) {
    // A page removed here that the writer still edited: the content save's
    // rule decides, and a page that comes back folds its logged updates.
    if (!sync::yjs::apply_update(std::nullopt, *update).ok()) return MergeOutcome::Malformed;
    QV_ASSIGN(MergeOutcome missing, missing_page_save(conn, *id, *doc, hlc, base::rfc3339_now()));
    if (missing != MergeOutcome::Applied) return missing;
    prior = conn.query_row("SELECT yjs_state FROM pages WHERE id = ?",
                           [](const sql::Row& row) { return row.opt_blob(0); }, *id);
  }
  if (!prior.ok()) return MergeOutcome::Malformed;
  std::optional<std::span<const uint8_t>> state;
  if (*prior) state = std::span<const uint8_t>(**prior);
  auto folded = sync::yjs::apply_update(state, *update);
  if (!folded.ok()) {
    logger()->warn("yjs merge: invalid update for page_id={}: {}", *id, folded.error());
    return MergeOutcome::Malformed;
  }
  const std::string now = base::rfc3339_now();
  int64_t wrote_doc = 0;
  if (doc) {
    // The fold takes every update; the document follows only the newest
    // writer, as a content save does, and of two with one clock the smaller
    // document, whichever arrives first.
    QV_ASSIGN(wrote_doc, conn.execute("UPDATE pages SET yjs_state = ?1, content_json = ?2, updated_at = ?3, "
                                      "hlc_content = ?4, applied_hlc_ts = MAX(applied_hlc_ts, ?4) "
                                      "WHERE id = ?5 AND (hlc_content < ?4 OR "
                                      "(hlc_content = ?4 AND ?2 < COALESCE(content_json, '')))",
                                      *folded, *doc, now, hlc, *id));
  }
  if (wrote_doc > 0) {
    // The pins hosted on the page follow its document as after a content
    // save: on the writer the save refreshed them.
    content_upkeep(conn, *id, doc, true);
  } else {
    QV_TRY(conn.execute(
        "UPDATE pages SET yjs_state = ?, updated_at = ?, applied_hlc_ts = MAX(applied_hlc_ts, ?) WHERE id = ?",
        *folded, now, hlc, *id));
  }
  return MergeOutcome::Applied;
}

}  // namespace sync::merge
}  // namespace quorvel
