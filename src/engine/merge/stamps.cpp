// Per-field stamps of pins and trails, and where rows naming a removed
// trail end up.

#include <set>

#include "op_log/op_log.hpp"
#include "engine/merge/parts.hpp"

// Resolves references to removed trails from the operation log and writes the result into pages,
// pins and child trails. redirect_trail walks from a removed trail along its logged removals until
// it reaches a trail with a row, a trail with no logged removal, or nothing. follow_newest_removal
// runs that walk separately for each kind of reference, finds the rows whose newest logged write
// names an affected trail, and moves them. It starts from the logged write, not from the value now
// in the row, and leaves a row alone when its stamp is newer than that write. The removed trail's
// row must already be gone, because a walk stops at a trail that has one.
inline namespace quorvel {
namespace sync::merge {
namespace {

// A trail's parent after its row is gone: the newest parent the log gave it.
OptText logged_parent(sql::Connection& conn, const std::string& id) {
  // At equal hlc_ts an empty parent sorts first, then the smallest id, so insertion order decides
  // only between writes that agree on both. A parent_id that is not text counts as no parent.
  const std::string sql = std::string("SELECT CASE WHEN json_type(") + kPayloadText +
                          ", '$.fields.parent_id') = 'text' THEN json_extract(" + kPayloadText +
                          ", '$.fields.parent_id') END AS v FROM op_log WHERE op_kind = 'lineage_op' AND json_extract(" +
                          kPayloadText + ", '$.lineage_id') = ? AND json_extract(" + kPayloadText +
                          ", '$.op') IN ('create_lineage', 'backfill_create_lineage', 'set_lineage_parent') "
                          "ORDER BY hlc_ts DESC, COALESCE(v, '') ASC, rowid DESC LIMIT 1";
  auto r = conn.query_row(sql, [](const sql::Row& row) { return row.opt_text(0); }, id);
  // A failed query and a trail without logged writes both read as no parent.
  if (!r.ok()) return std::nullopt;
  return *r;
}

struct Removal {
  bool fold = false;
  OptText target;
  // Separates a tombstone that says the trail had no parent from one that says nothing about it.
  // Only in the second case is the parent looked up in the log.
  bool has_parent = false;  // the tombstone records the parent it lifted to
  OptText parent;
};

// The newest fold or deletion of the trail in the log.
std::optional<Removal> logged_removal(sql::Connection& conn, const std::string& id) {
  // When a fold and a deletion share one hlc_ts, say 900, the fold wins. Further ties go by
  // payload text, and rowid comes last. ?1 stands in both branches but is bound once.
  const std::string sql = std::string("SELECT json_extract(") + kPayloadText + ", '$.op'), json_extract(" +
                          kPayloadText + ", '$.target_id'), CASE WHEN json_type(" + kPayloadText +
                          ", '$.target_lineage_id') = 'text' THEN json_extract(" + kPayloadText +
                          ", '$.target_lineage_id') END, json_type(" + kPayloadText + ", '$.parent_id'), json_extract(" +
                          kPayloadText + ", '$.parent_id') FROM op_log WHERE op_kind = 'tombstone' AND ((json_extract(" +
                          kPayloadText + ", '$.op') = 'fold_lineage' AND json_extract(" + kPayloadText +
                          ", '$.source_id') = ?1) OR (json_extract(" + kPayloadText +
                          ", '$.op') = 'delete_lineage' AND json_extract(" + kPayloadText +
                          ", '$.lineage_id') = ?1)) ORDER BY hlc_ts DESC, json_extract(" + kPayloadText +
                          ", '$.op') = 'fold_lineage' DESC, CAST(payload_blob AS TEXT) ASC, rowid DESC LIMIT 1";
  auto r = conn.query_row(
      sql,
      [](const sql::Row& row) -> base::Result<Removal> {
        Removal rm;
        rm.fold = row.as_text(0).value_or("") == "fold_lineage";
        // A fold names its destination in target_id, a deletion in target_lineage_id, which may be
        // missing.
        rm.target = rm.fold ? row.as_text(1) : row.as_text(2);
        const std::string type = row.as_text(3).value_or("");
        // json_type gives 'null' for a JSON null but SQL NULL for a missing member. So
        // "parent_id": null sets has_parent with an empty parent, while a payload without the
        // member leaves has_parent false.
        rm.has_parent = type == "text" || type == "null";
        if (type == "text") rm.parent = row.as_text(4);
        return rm;
      },
      id);
  if (!r.ok()) return std::nullopt;
  return *r;
}

// A failed query counts as absent, so trail_ok then refuses the target and the row stays as it
// was.
bool trail_exists(sql::Connection& conn, const std::string& id) {
  auto r = conn.query_row("SELECT EXISTS(SELECT 1 FROM lineages WHERE id = ?)",
                          [](const sql::Row& row) { return row.flag(0); }, id);
  return r.ok() && *r;
}

}  // namespace

// Returns the given id unchanged when its trail has a row. Example: A was folded into B, and B was
// deleted without a target but with recorded parent C, which exists. A pin goes from A through B
// to C, a page goes from A through B to none, and a child trail skips B and takes A's own parent.
// When walked is given, it receives the absent trails passed through, not the live one reached;
// entries already in it end the walk like a cycle.
OptText redirect_trail(sql::Connection& conn, const OptText& id, TrailUse use, std::set<std::string>* walked,
                       const std::string* removing) {
  OptText current = id;
  std::set<std::string> local;
  std::set<std::string>& seen = walked ? *walked : local;
  // The trail being removed counts as gone already: a walk that leads back
  // to it goes on through its own removals, as where they came first.
  auto present = [&](const std::string& t) { return !(removing && t == *removing) && trail_exists(conn, t); };
  // Each hop follows one removal; a cycle in the log ends the walk.
  while (current && !present(*current) && seen.insert(*current).second) {
    auto removal = logged_removal(conn, *current);
    // The returned id may have no row, so callers check it with trail_ok before storing it.
    if (!removal) return current;  // not removed: its create is still to come
    const auto parent = [&] { return removal->has_parent ? removal->parent : logged_parent(conn, *current); };
    if (use == TrailUse::ChildTrail) {
      current = parent();
    } else if (removal->fold || removal->target) {
      // A fold takes this branch even when its target is empty, and the reference is then cleared.
      current = removal->target;
    } else if (use == TrailUse::Pin) {
      current = parent();
    } else {
      current.reset();
    }
  }
  // True only when the walk stopped at an absent trail it had met before. No live trail lies on
  // such a cycle, so the reference becomes empty.
  if (current && seen.count(*current) && !present(*current)) return std::nullopt;
  return current;
}

namespace {

using Write = LoggedWrite;

// The newest logged write of a trail reference; none when the log holds none.
base::Result<std::optional<Write>> newest_write(sql::Connection& conn, const std::string& sql, const std::string& id) {
  auto r = conn.query_row(
      sql, logged_write_from,
      id);
  if (!r.ok()) {
    // No rows is an ordinary answer here; other errors go back to the caller, unlike in the
    // lookups above.
    if (r.error() == sql::kNoRows) return std::optional<Write>{};
    return r.take_error();
  }
  return std::optional<Write>{*r};
}

// Finds rows that named the trail in some logged write, not necessarily the newest, so callers
// must look up the newest write again. Only the trail is bound; the other arguments are pasted
// into the SQL and have to be fixed literals.
base::Result<std::vector<std::string>> ids_naming(sql::Connection& conn, const char* kind, const char* id_path,
                                                  const char* ops, const char* member, const std::string& trail) {
  const std::string p = kPayloadText;
  return conn.query_all<std::string>(
      std::string("SELECT DISTINCT json_extract(") + p + ", '" + id_path + "') FROM op_log WHERE op_kind = '" + kind +
          "' AND json_extract(" + p + ", '$.op') IN (" + ops + ") AND json_extract(" + p + ", '$.fields." + member +
          "') = ? AND json_type(" + p + ", '" + id_path + "') = 'text'",
      [](const sql::Row& row) { return row.text(0); }, trail);
}

// An empty reference is acceptable; an id must have a row.
bool trail_ok(sql::Connection& conn, const OptText& id) { return !id || trail_exists(conn, *id); }

}  // namespace

// Rows are picked by all removed trails whose walk passes through trail_id, not just by trail_id
// itself. If A was folded into B and B is now removed, rows whose newest write names A must move
// again. The first error returns at once, and updates made before it are not undone here.
base::Status follow_newest_removal(sql::Connection& conn, const std::string& trail_id) {
  const std::string p = kPayloadText;
  // Every removed trail whose walk passes through this one, per use.
  QV_ASSIGN(auto removed,
            conn.query_all<std::string>(
                "SELECT DISTINCT CASE WHEN json_extract(" + p + ", '$.op') = 'fold_lineage' THEN json_extract(" + p +
                    ", '$.source_id') ELSE json_extract(" + p + ", '$.lineage_id') END AS id FROM op_log WHERE "
                    "op_kind = 'tombstone' AND json_extract(" + p + ", '$.op') IN ('fold_lineage', 'delete_lineage') "
                    "AND id IS NOT NULL",
                [](const sql::Row& row) { return row.text(0); }));
  auto through = [&](TrailUse use) {
    std::set<std::string> out;
    for (const auto& id : removed) {
      // A trail that has a row needs no redirect, whatever removals the log holds for it.
      if (trail_exists(conn, id)) continue;
      std::set<std::string> walked;
      redirect_trail(conn, id, use, &walked);
      // trail_id enters walked only while it has no row; otherwise the set stays empty and nothing
      // is moved.
      if (walked.count(trail_id)) out.insert(id);
    }
    return out;
  };
  // set_focus_lineage counts even without a lineage_id and then means no trail. The other two
  // operations count only when they carry the member, where a JSON null also means no trail.
  const std::string page_writes =
      "SELECT CASE WHEN json_type(" + p + ", '$.fields.lineage_id') = 'text' THEN json_extract(" + p +
      ", '$.fields.lineage_id') END AS v, hlc_ts FROM op_log WHERE op_kind = 'page_blob' AND json_extract(" + p +
      ", '$.page_id') = ?1 AND (json_extract(" + p + ", '$.op') = 'set_focus_lineage' OR (json_extract(" + p +
      ", '$.op') IN ('clone_page_for_new_day', 'backfill_page_initial_state') AND json_type(" + p +
      ", '$.fields.lineage_id') IS NOT NULL))";

  // Pages: where the newest write of their trail now leads.
  const std::set<std::string> for_pages = through(TrailUse::Page);
  std::set<std::string> moved_pages;
  for (const auto& x : for_pages) {
    QV_ASSIGN(auto pages, ids_naming(conn, "page_blob", "$.page_id",
                                     "'set_focus_lineage', 'clone_page_for_new_day', 'backfill_page_initial_state'",
                                     "lineage_id", x));
    for (const auto& id : pages) {
      moved_pages.insert(id);
      QV_ASSIGN(auto w,
                newest_write(conn, page_writes + " ORDER BY hlc_ts DESC, COALESCE(v, '') ASC, rowid DESC LIMIT 1", id));
      // Skips a page whose newest write cleared the trail or chose one outside the affected set.
      if (!w || !w->value || !for_pages.count(*w->value)) continue;
      const OptText to = redirect_trail(conn, w->value, TrailUse::Page);
      if (!trail_ok(conn, to)) continue;
      // With a write at 500, a page whose hlc_lineage is 500 moves and one at 501 stays. IS NOT
      // also compares NULL properly, so an empty target can clear the column and an unchanged row
      // is not written. The stamp keeps its value.
      QV_TRY(conn.execute("UPDATE pages SET lineage_id = ?1 WHERE id = ?2 AND hlc_lineage <= ?3 AND "
                          "lineage_id IS NOT ?1",
                          to, id, w->hlc));
    }
  }

  // Pins: their own writes, and their page's trail writes that moved them.
  const std::set<std::string> for_pins = through(TrailUse::Pin);
  std::set<std::string> pins;
  for (const auto& x : for_pins) {
    QV_ASSIGN(auto named, ids_naming(conn, "pin_op", "$.pin_id", "'create_pin', 'backfill_create_pin', 'update_pin_scope'",
                                     "lineage_id", x));
    pins.insert(named.begin(), named.end());
    // A page's set_focus_lineage counts as a trail write for the pins whose source page it is, so
    // those pins are candidates even if no pin operation named the trail.
    QV_ASSIGN(auto pages, ids_naming(conn, "page_blob", "$.page_id", "'set_focus_lineage'", "lineage_id", x));
    for (const auto& page : pages) {
      QV_ASSIGN(auto on_page, conn.query_all<std::string>("SELECT id FROM shared_objects WHERE source_page_id = ?",
                                                          [](const sql::Row& row) { return row.text(0); }, page));
      pins.insert(on_page.begin(), on_page.end());
    }
  }
  for (const auto& id : pins) {
    // Pin writes and the page's trail writes compete in one order. A pin scoped at 400 on a page
    // refocused at 600 takes the page's trail as its starting point.
    const std::string sql =
        "SELECT CASE WHEN json_type(" + p + ", '$.fields.lineage_id') = 'text' THEN json_extract(" + p +
        ", '$.fields.lineage_id') END AS v, hlc_ts FROM op_log WHERE (op_kind = 'pin_op' AND json_extract(" + p +
        ", '$.pin_id') = ?1 AND json_extract(" + p + ", '$.op') IN ('create_pin', 'backfill_create_pin', "
        "'update_pin_scope')) OR (op_kind = 'page_blob' AND json_extract(" + p + ", '$.op') = 'set_focus_lineage' "
        "AND json_extract(" + p + ", '$.page_id') = (SELECT source_page_id FROM shared_objects WHERE id = ?1)) "
        "ORDER BY hlc_ts DESC, COALESCE(v, '') ASC, rowid DESC LIMIT 1";
    QV_ASSIGN(auto w, newest_write(conn, sql, id));
    if (!w || !w->value || !for_pins.count(*w->value)) continue;
    const OptText to = redirect_trail(conn, w->value, TrailUse::Pin);
    if (!trail_ok(conn, to)) continue;
    QV_ASSIGN(std::optional<int64_t> stamp, field_stamp(conn, "shared_objects", id, "lineage_id"));
    // No stamp means the pin has no row; a higher stamp means a later change has set the field. An
    // equal stamp is this very write, so its value may be redirected.
    if (!stamp || *stamp > w->hlc) continue;
    QV_TRY(conn.execute("UPDATE shared_objects SET lineage_id = ?1 WHERE id = ?2 AND lineage_id IS NOT ?1", to, id));
  }

  // Child trails: where the newest write of their parent now leads.
  const std::set<std::string> for_children = through(TrailUse::ChildTrail);
  for (const auto& x : for_children) {
    QV_ASSIGN(auto trails, ids_naming(conn, "lineage_op", "$.lineage_id",
                                      "'create_lineage', 'backfill_create_lineage', 'set_lineage_parent'", "parent_id",
                                      x));
    for (const auto& id : trails) {
      const std::string sql =
          "SELECT CASE WHEN json_type(" + p + ", '$.fields.parent_id') = 'text' THEN json_extract(" + p +
          ", '$.fields.parent_id') END AS v, hlc_ts FROM op_log WHERE op_kind = 'lineage_op' AND json_extract(" + p +
          ", '$.lineage_id') = ?1 AND json_extract(" + p + ", '$.op') IN ('create_lineage', "
          "'backfill_create_lineage', 'set_lineage_parent') "
          "ORDER BY hlc_ts DESC, COALESCE(v, '') ASC, rowid DESC LIMIT 1";
      QV_ASSIGN(auto w, newest_write(conn, sql, id));
      if (!w || !w->value || !for_children.count(*w->value)) continue;
      OptText to = redirect_trail(conn, w->value, TrailUse::ChildTrail);
      // The walk can lead back to the child itself: if K's parent P was deleted with K as its
      // recorded parent, P leads to K. K then gets no parent instead of becoming its own.
      if (to && *to == id) to.reset();
      if (!trail_ok(conn, to)) continue;
      QV_ASSIGN(std::optional<int64_t> stamp, field_stamp(conn, "lineages", id, "parent_id"));
      if (!stamp || *stamp > w->hlc) continue;
      QV_TRY(conn.execute("UPDATE lineages SET parent_id = ?1 WHERE id = ?2 AND parent_id IS NOT ?1", to, id));
    }
  }
  return {};
}

// Falls back to the row's applied_hlc_ts when the field has no stamp of its own: a row applied at
// 700 gives 700, and a field stamp of 900 gives 900. The outer select reads the row itself, so a
// missing row yields an empty result even if a stamp for it remains.
base::Result<std::optional<int64_t>> field_stamp(sql::Connection& conn, const char* table, const std::string& id,
                                                 const char* field) {
  // The table name comes from the fixed calls of the merge.
  const std::string sql = std::string("SELECT COALESCE((SELECT hlc_ts FROM field_stamps WHERE table_name = ?1 ") +
                          "AND row_id = ?2 AND field = ?3), applied_hlc_ts) FROM " + table + " WHERE id = ?2";
  auto r = conn.query_row(sql, [](const sql::Row& row) { return row.i64(0); }, std::string(table), id,
                          std::string(field));
  if (!r.ok()) {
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
