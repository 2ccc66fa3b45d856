// Log look-ups of the merge: tombstones and create operations in op_log,
// which holds local and received operations alike.

#include "engine/merge/parts.hpp"

inline namespace quorvel {
namespace sync::merge {
namespace {

// Runs a MAX query whose two placeholders take `a` and `b` in that order. A failed query and a
// query with no match both answer nullopt, so callers cannot tell the two apart.
std::optional<int64_t> max_hlc(sql::Connection& conn, std::string_view sql, const std::string& a,
                               const std::string& b) {
  // MAX without GROUP BY gives one row even when nothing matches, holding NULL, so the column is
  // read as optional.
  auto r = conn.query_row(sql, [](const sql::Row& row) { return row.opt_i64(0); }, a, b);
  if (!r.ok()) return std::nullopt;
  return *r;
}

}  // namespace

// The query behind the row must select the value first and its clock second. A NULL value stays an
// absent one instead of becoming empty text.
base::Result<LoggedWrite> logged_write_from(const sql::Row& row) {
  LoggedWrite w;
  QV_ASSIGN(w.value, row.opt_text(0));
  QV_ASSIGN(w.hlc, row.i64(1));
  return w;
}

// The clock that `apply` hands to the merge functions as `hlc`. A missing clock, a text such as
// "5" or a fraction such as 1.5 reads as 0, so that operation loses to a row stamped with any
// positive clock.
int64_t clock_of(const base::json& payload) {
  if (!payload.is_object()) return 0;
  auto it = payload.find("hlc_ts");
  if (it == payload.end()) return 0;
  // The JSON library counts unsigned numbers as integers too, and its parser stores non-negative
  // ones as unsigned, so a parsed clock gets here only when it is negative.
  if (it->is_number_integer() && !it->is_number_unsigned()) return it->get<int64_t>();
  if (it->is_number_unsigned()) {
    const uint64_t v = it->get<uint64_t>();
    // 9223372036854775807 is kept, while 9223372036854775808 gives 0 where a plain cast would turn
    // it negative.
    return v <= static_cast<uint64_t>(INT64_MAX) ? static_cast<int64_t>(v) : 0;
  }
  return 0;
}

// True when a logged tombstone of one of the listed forms names `id` at `hlc` or later: a removal
// at 50 stops a create at 50 but not one at 51. Passing INT64_MIN, as `stale_or_missing` does,
// asks whether the row was removed at any clock.
bool deleted_after(sql::Connection& conn, std::span<const TombstonePath> list, const std::string& id, int64_t hlc) {
  // Each form has its own operation name and its own path to the id, so each needs its own query.
  // The CASE turns a payload that is not valid JSON into NULL, which matches nothing; json_extract
  // on the raw text would fail the whole query.
  for (const auto& t : list) {
    // The path comes from the fixed lists of parts.hpp, never from input.
    const std::string sql = std::string("SELECT MAX(hlc_ts) FROM op_log WHERE op_kind = 'tombstone' AND ") +
                            "json_extract(CASE WHEN json_valid(CAST(payload_blob AS TEXT)) THEN CAST(payload_blob AS TEXT) END, '$.op') = ? AND json_extract(CASE WHEN json_valid(CAST(payload_blob AS TEXT)) THEN CAST(payload_blob AS TEXT) END, '" + t.path +
                            "') = ?";
    auto v = max_hlc(conn, sql, t.op, id);
    // Two devices can issue one clock value: the removal wins the tie, as
    // it does when it arrives second.
    if (v && *v >= hlc) return true;
  }
  return false;
}

// Newest `delete_page` tombstone of the page. `create_pin` takes the greater of this and
// `gc_tombstone_hlc`; an empty optional orders below every value, so either one alone is enough.
std::optional<int64_t> user_delete_hlc(sql::Connection& conn, const std::string& page_id) {
  return max_hlc(conn,
                 "SELECT MAX(hlc_ts) FROM op_log WHERE op_kind = 'tombstone' AND "
                 "json_extract(CASE WHEN json_valid(CAST(payload_blob AS TEXT)) THEN CAST(payload_blob AS TEXT) END, '$.op') = ? AND json_extract(CASE WHEN json_valid(CAST(payload_blob AS TEXT)) THEN CAST(payload_blob AS TEXT) END, '$.page_id') = ?",
                 "delete_page", page_id);
}

std::optional<int64_t> gc_tombstone_hlc(sql::Connection& conn, const std::string& page_id) {
  return max_hlc(conn,
                 "SELECT MAX(hlc_ts) FROM op_log WHERE op_kind = 'tombstone' AND "
                 "json_extract(CASE WHEN json_valid(CAST(payload_blob AS TEXT)) THEN CAST(payload_blob AS TEXT) END, '$.op') = ? AND json_extract(CASE WHEN json_valid(CAST(payload_blob AS TEXT)) THEN CAST(payload_blob AS TEXT) END, '$.page_id') = ?",
                 "cleanup_orphan_page", page_id);
}

// Only the three operations listed count. Other `page_blob` operations, such as
// `set_focus_lineage`, do not move this clock.
std::optional<int64_t> max_content_op_hlc(sql::Connection& conn, const std::string& page_id) {
  auto r = conn.query_row(
      "SELECT MAX(hlc_ts) FROM op_log WHERE op_kind = 'page_blob' AND json_extract(CASE WHEN json_valid(CAST(payload_blob AS TEXT)) THEN CAST(payload_blob AS TEXT) END, '$.page_id') = ? "
      "AND json_extract(CASE WHEN json_valid(CAST(payload_blob AS TEXT)) THEN CAST(payload_blob AS TEXT) END, '$.op') IN ('save_page_content', 'save_trail_content', "
      "'backfill_page_initial_state')",
      [](const sql::Row& row) { return row.opt_i64(0); }, page_id);
  if (!r.ok()) return std::nullopt;
  return *r;
}

// Works out a page's date and number from the earliest logged operation that could have created
// it; rowid settles equal clocks. Only that one operation is looked at: if it lacks a needed
// field, the answer is nullopt even when a later one has it.
std::optional<std::pair<std::string, int64_t>> create_op_fields(sql::Connection& conn, const std::string& page_id) {
  struct Found {
    std::optional<std::string> op, date, clone_date;
    std::optional<int64_t> number;
    int number_type = SQLITE_NULL;
  };
  // The number is extracted only when its JSON type is integer, so 7 is read while "7" and 7.5
  // come back as NULL and count as absent.
  auto r = conn.query_row(
      "SELECT json_extract(CASE WHEN json_valid(CAST(payload_blob AS TEXT)) THEN CAST(payload_blob AS TEXT) END, '$.op'), json_extract(CASE WHEN json_valid(CAST(payload_blob AS TEXT)) THEN CAST(payload_blob AS TEXT) END, '$.fields.date'), "
      "json_extract(CASE WHEN json_valid(CAST(payload_blob AS TEXT)) THEN CAST(payload_blob AS TEXT) END, '$.fields.target_date'), json_type(CASE WHEN json_valid(CAST(payload_blob AS TEXT)) THEN CAST(payload_blob AS TEXT) END, '$.fields.page_number'), "
      "CASE WHEN json_type(CASE WHEN json_valid(CAST(payload_blob AS TEXT)) THEN CAST(payload_blob AS TEXT) END, '$.fields.page_number') = 'integer' "
      "THEN json_extract(CASE WHEN json_valid(CAST(payload_blob AS TEXT)) THEN CAST(payload_blob AS TEXT) END, '$.fields.page_number') END "
      "FROM op_log WHERE op_kind = 'page_blob' AND json_extract(CASE WHEN json_valid(CAST(payload_blob AS TEXT)) THEN CAST(payload_blob AS TEXT) END, '$.page_id') = ? "
      "AND json_extract(CASE WHEN json_valid(CAST(payload_blob AS TEXT)) THEN CAST(payload_blob AS TEXT) END, '$.op') IN ('get_or_create_today', 'create_new_page', "
      "'backfill_page_initial_state', 'clone_page_for_new_day') ORDER BY hlc_ts, rowid LIMIT 1",
      [](const sql::Row& row) -> base::Result<Found> {
        Found f;
        f.op = row.as_text(0);
        f.date = row.as_text(1);
        f.clone_date = row.as_text(2);
        QV_ASSIGN(f.number, row.opt_i64(4));
        return f;
      },
      page_id);
  if (!r.ok()) return std::nullopt;
  // A clone keeps its date under `target_date`, the other creates under `date`, so the operation
  // name decides which column is used.
  if (r->op && *r->op == "clone_page_for_new_day") {
    if (!r->clone_date) return std::nullopt;
    // The number its writer gave it; older clones carry none.
    if (r->number) return std::make_pair(*r->clone_date, *r->number);
    auto next = next_free_page_number(conn, *r->clone_date);
    if (!next.ok()) return std::nullopt;
    return std::make_pair(*r->clone_date, *next);
  }
  // Unlike a clone, these creates get no substitute number: both fields must be in the payload.
  if (!r->date || !r->number) return std::nullopt;
  return std::make_pair(*r->date, *r->number);
}

// Asks the log because releasing a pin clears its `source_page_id`, after which the pin's row no
// longer tells which page it came from. An id may belong to a pin deleted since; the update in
// `orphan_released_pins` then matches no row.
base::Result<std::vector<std::string>> pins_created_on(sql::Connection& conn, const std::string& page_id) {
  const std::string p = "CASE WHEN json_valid(CAST(payload_blob AS TEXT)) THEN CAST(payload_blob AS TEXT) END";
  // DISTINCT gives a pin once even if both a create and a backfill were logged for it. The
  // json_type test drops ids that are not text, since each row is read as a string.
  return conn.query_all<std::string>(
      "SELECT DISTINCT json_extract(" + p + ", '$.pin_id') FROM op_log WHERE op_kind = 'pin_op' AND json_extract(" + p +
          ", '$.op') IN ('create_pin', 'backfill_create_pin') AND json_extract(" + p +
          ", '$.fields.source_page_id') = ? AND json_type(" + p + ", '$.pin_id') = 'text'",
      [](const sql::Row& row) { return row.text(0); }, page_id);
}

// Serves pins and trails alike: `kind` keeps the two apart, so one list can hold the create names
// of both. `id_path` becomes part of the SQL text and must be a fixed path such as '$.pin_id',
// while `id` is bound. The merge compares the result with a removal's clock to see whether the row
// was made again later.
std::optional<int64_t> newest_create_hlc(sql::Connection& conn, std::string_view kind, std::string_view id_path,
                                         const std::string& id) {
  const std::string sql = "SELECT MAX(hlc_ts) FROM op_log WHERE op_kind = ? AND json_extract(CASE WHEN json_valid(CAST(payload_blob AS TEXT)) THEN CAST(payload_blob AS TEXT) END, '" +
                          std::string(id_path) +
                          "') = ? AND json_extract(CASE WHEN json_valid(CAST(payload_blob AS TEXT)) THEN CAST(payload_blob AS TEXT) END, '$.op') IN ('create_pin', 'backfill_create_pin', "
                          "'create_lineage', 'backfill_create_lineage')";
  // `kind` fills the first placeholder and `id` the second, so the order of the conditions above
  // must stay as it is.
  return max_hlc(conn, sql, std::string(kind), id);
}

}  // namespace sync::merge
}  // namespace quorvel
