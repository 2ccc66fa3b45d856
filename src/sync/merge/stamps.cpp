// Per-field stamps of pins and trails, and where rows naming a removed
// trail end up.

#include <set>

#include "op_log/op_log.hpp"
#include "sync/merge/parts.hpp"

inline namespace quorvel {
namespace sync::merge {
namespace {

// Yields NULL for a payload that is not JSON. Without the guard, one such row would make
// json_extract raise an error and fail the whole query.
constexpr const char* kPayloadText =
    "CASE WHEN json_valid(CAST(payload_blob AS TEXT)) THEN CAST(payload_blob AS TEXT) END";

// A trail's parent after its row is gone: the newest parent the log gave it.
OptText logged_parent(sql::Connection& conn, const std::string& id) {
  // The newest matching op decides even when it names no parent: a null or missing parent_id gives
  // NULL, and older ops are not consulted. rowid settles equal stamps.
  const std::string sql = std::string("SELECT CASE WHEN json_type(") + kPayloadText +
                          ", '$.fields.parent_id') = 'text' THEN json_extract(" + kPayloadText +
                          ", '$.fields.parent_id') END FROM op_log WHERE op_kind = 'lineage_op' AND json_extract(" +
                          kPayloadText + ", '$.lineage_id') = ? AND json_extract(" + kPayloadText +
                          ", '$.op') IN ('create_lineage', 'backfill_create_lineage', 'set_lineage_parent') "
                          "ORDER BY hlc_ts DESC, rowid DESC LIMIT 1";
  auto r = conn.query_row(sql, [](const sql::Row& row) { return row.opt_text(0); }, id);
  if (!r.ok()) return std::nullopt;
  return *r;
}

// `target` is where a fold went, or where a deletion sent the contents if it named a place.
// `has_parent` separates "lifted to no parent" from a tombstone that does not mention the parent.
struct Removal {
  bool fold = false;
  OptText target;
  bool has_parent = false;  // the tombstone records the parent it lifted to
  OptText parent;
};

// The newest fold or deletion of the trail in the log.
std::optional<Removal> logged_removal(sql::Connection& conn, const std::string& id) {
  // ?1 is bound once and used twice: a fold names the removed trail as source_id, a deletion as
  // lineage_id. The newest of either kind wins.
  const std::string sql = std::string("SELECT json_extract(") + kPayloadText + ", '$.op'), json_extract(" +
                          kPayloadText + ", '$.target_id'), CASE WHEN json_type(" + kPayloadText +
                          ", '$.target_lineage_id') = 'text' THEN json_extract(" + kPayloadText +
                          ", '$.target_lineage_id') END, json_type(" + kPayloadText + ", '$.parent_id'), json_extract(" +
                          kPayloadText + ", '$.parent_id') FROM op_log WHERE op_kind = 'tombstone' AND ((json_extract(" +
                          kPayloadText + ", '$.op') = 'fold_lineage' AND json_extract(" + kPayloadText +
                          ", '$.source_id') = ?1) OR (json_extract(" + kPayloadText +
                          ", '$.op') = 'delete_lineage' AND json_extract(" + kPayloadText +
                          ", '$.lineage_id') = ?1)) ORDER BY hlc_ts DESC, rowid DESC LIMIT 1";
  auto r = conn.query_row(
      sql,
      [](const sql::Row& row) -> base::Result<Removal> {
        Removal rm;
        rm.fold = row.as_text(0).value_or("") == "fold_lineage";
        rm.target = rm.fold ? row.as_text(1) : row.as_text(2);
        const std::string type = row.as_text(3).value_or("");
        // json_type answers the text 'null' for a JSON null but SQL NULL for a missing key. Hence
        // a recorded null sets `has_parent` with an empty `parent`, and a missing key leaves it
        // false.
        rm.has_parent = type == "text" || type == "null";
        if (type == "text") rm.parent = row.as_text(4);
        return rm;
      },
      id);
  if (!r.ok()) return std::nullopt;
  return *r;
}

bool trail_exists(sql::Connection& conn, const std::string& id) {
  auto r = conn.query_row("SELECT EXISTS(SELECT 1 FROM lineages WHERE id = ?)",
                          [](const sql::Row& row) { return row.flag(0); }, id);
  return r.ok() && *r;
}

}  // namespace

// Finds the trail that a row naming `id` should name now. A live trail answers itself, and an
// empty result means no trail. Say A was folded into B and B was deleted with target C, which is
// live: a pin on A goes A, B, C, whereas a child trail of A follows the parents of removed trails
// instead.
OptText redirect_trail(sql::Connection& conn, const OptText& id, TrailUse use) {
  OptText current = id;
  std::set<std::string> seen;
  // Each hop follows one removal; a cycle in the log ends the walk.
  while (current && !trail_exists(conn, *current) && seen.insert(*current).second) {
    auto removal = logged_removal(conn, *current);
    if (!removal) return current;  // not removed: its create is still to come
    // A parent recorded in the tombstone takes precedence even when it is null; the log is
    // searched only if the tombstone is silent.
    const auto parent = [&] { return removal->has_parent ? removal->parent : logged_parent(conn, *current); };
    if (use == TrailUse::ChildTrail) {
      // Child trails climb to the parent even when the trail was folded, so the fold target plays
      // no part for them.
      current = parent();
    } else if (removal->fold || removal->target) {
      current = removal->target;
    } else if (use == TrailUse::Pin) {
      // For a deletion without a target, pins move up to the parent and the remaining uses lose
      // their trail.
      current = parent();
    } else {
      current.reset();
    }
  }
  // The loop can stop on an id it has met before. If A was folded into B and B into A, with both
  // rows gone, the walk returns to A, and answering A would name a dead trail.
  if (current && seen.count(*current) && !trail_exists(conn, *current)) return std::nullopt;
  return current;
}

// Answers the field's own stamp or, without one, the stamp of the whole row. The outer SELECT runs
// over the row itself, so a missing row gives none even if field stamps remain for it.
base::Result<std::optional<int64_t>> field_stamp(sql::Connection& conn, const char* table, const std::string& id,
                                                 const char* field) {
  // The table name comes from the fixed calls of the merge.
  const std::string sql = std::string("SELECT COALESCE((SELECT hlc_ts FROM field_stamps WHERE table_name = ?1 ") +
                          "AND row_id = ?2 AND field = ?3), applied_hlc_ts) FROM " + table + " WHERE id = ?2";
  auto r = conn.query_row(sql, [](const sql::Row& row) { return row.i64(0); }, std::string(table), id,
                          std::string(field));
  if (!r.ok()) {
    // A missing row is a normal answer here; other errors go back to the caller.
    if (r.error() == sql::kNoRows) return std::optional<int64_t>{};
    return r.take_error();
  }
  return std::optional<int64_t>{*r};
}

base::Status set_field_stamp(sql::Connection& conn, const char* table, const std::string& id, const char* field,
                             int64_t hlc) {
  return op_log::raise_field_stamp(conn, table, id, field, hlc);
}

}  // namespace sync::merge
}  // namespace quorvel
