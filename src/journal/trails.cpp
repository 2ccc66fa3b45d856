/*
 * Keeps the tree of trails, in which each row may name a parent, and the names shown for them.
 * Most writing commands come as a pair: the inner function checks and writes on a connection
 * already locked, and the outer one holds the lock around it, records the operation and wakes the
 * sync worker. Creating differs, since its inner function locks and records by itself. Rename,
 * fold and delete can free a name, so they settle all names after their own write. Fold and delete
 * must read the trail's parent before the row goes, because the recorded operation carries it.
 */
#include "journal/trails.hpp"

#include <fmt/format.h>

#include <map>
#include <set>
#include <vector>

#include "sync/sync_wake.hpp"
#include "base/clock.hpp"
#include "base/failure_code.hpp"
#include "base/text.hpp"
#include "journal/trail_reads.hpp"

namespace commands {
namespace {

using models::Lineage;

constexpr const char* kSelectLineage = "SELECT * FROM lineages WHERE id = ?";

// Used to read the row back after a write, so a command answers with what the table holds rather
// than with what it was sent.
base::Result<Lineage> read_lineage(sql::Connection& conn, const std::string& id) {
  return conn.query_row(kSelectLineage, Lineage::from_row, id);
}

// SQLITE_CONSTRAINT also covers foreign key and not-null failures, so callers test the code first
// and then use this text match to pick out a taken name.
bool names_unique_failure(const std::string& detail) {
  return detail.find("UNIQUE") != std::string::npos || detail.find("unique") != std::string::npos;
}

// Children of `id` move to id's own parent.
// A child that is the removed trail's own parent (a cycle that merges can
// leave) gets no parent rather than itself, as the merge on other devices does.
constexpr const char* kLiftChildren =
    "UPDATE lineages SET parent_id = NULLIF((SELECT parent_id FROM lineages WHERE id = ?1), id) "
    "WHERE parent_id = ?1";

// The trail's parent before it goes: recorded with its removal, so every
// device lifts the children to the same trail whatever else it saw since.
base::json parent_of(sql::Connection& conn, const std::string& lineage_id) {
  auto parent = conn.query_row("SELECT parent_id FROM lineages WHERE id = ?",
                               [](const sql::Row& r) { return r.opt_text(0); }, lineage_id);
  // A trail without a parent and a read that fails both give null, so this never stops the
  // removal.
  if (!parent.ok() || !*parent) return nullptr;
  return **parent;
}

}  // namespace

base::Result<bool> lineage_chain_contains(sql::Connection& conn, const std::string& start,
                                          const std::string& sought) {
  QV_ASSIGN(sql::Statement st, conn.prepare("SELECT parent_id FROM lineages WHERE id = ?"));
  std::set<std::string> seen;
  std::string current = start;
  // Each round compares first and looks up the parent after. With C under B under A, seeking A
  // from C takes two lookups and answers true; seeking a trail outside the chain takes a third,
  // finds A has no parent and answers false. A start equal to `sought` answers true with no
  // lookup.
  for (int lookups = 0;;) {
    if (current == sought) return true;
    // A loop of parent links that misses `sought` would only spin until the
    // bound; end it at the first repeat.
    if (!seen.insert(current).second) return base::Err{"ancestor_chain_too_deep"};
    // SQLite refuses to bind a statement that has been stepped and not reset, and the same
    // statement serves every round.
    QV_TRY(st.reset());
    QV_TRY(st.bind(1, current));
    QV_ASSIGN(bool has, st.step());
    std::optional<std::string> parent;
    // A parent id without a row leaves `parent` empty, so the walk ends there as it does at a
    // root.
    if (has) {
      QV_ASSIGN(parent, st.row().opt_text(0));
    }
    // Counted before the parent is looked at, so the 1001st lookup fails even when it reaches a
    // root. A chain of 1000 trails can still answer false, and `sought` can still be found 1000
    // steps above the start.
    if (++lookups >= kMaxAncestorLookups) return base::Err{"ancestor_chain_too_deep"};
    if (!parent) return false;
    current = std::move(*parent);
  }
}

base::Result<Lineage> create_lineage_inner(db::Db& db, op_log::OpLogEngine& engine, const std::string& name,
                                           const std::optional<std::string>& mode,
                                           const std::optional<std::string>& parent_id) {
  QV_ASSIGN(auto guard, db.lock());
  sql::Connection& conn = guard.conn();
  const std::string id = base::uuid_v4();
  const std::string created_at = base::rfc3339_now();
  // The default is settled here so that the row and the recorded operation carry the same mode.
  const std::string stored_mode = mode.value_or("discrete");
  auto inserted = conn.execute("INSERT INTO lineages (id, name, created_at, mode, parent_id) VALUES (?, ?, ?, ?, ?)",
                               id, name, created_at, stored_mode, parent_id);
  if (!inserted.ok()) {
    // The low byte of an extended code is its primary code: SQLITE_CONSTRAINT_UNIQUE is 2067, and
    // 2067 & 0xff is 19, SQLITE_CONSTRAINT. The code belongs to the connection's latest call, so
    // it is read before anything else runs on it.
    if ((sqlite3_extended_errcode(conn.raw()) & 0xff) == SQLITE_CONSTRAINT && names_unique_failure(inserted.error()))
      return base::code_err(base::code::kLineageNameTaken);
    return inserted.take_error();
  }
  QV_ASSIGN(Lineage lineage, read_lineage(conn, id));
  op_log::emit_lineage(engine, conn, id, "create_lineage",
                       {{"name", name}, {"mode", stored_mode}, {"parent_id", parent_id ? base::json(*parent_id) : base::json()}});
  return lineage;
}

base::Result<Lineage> create_lineage(db::Db& db, op_log::OpLogEngine& engine, sync::worker::WorkerSlot& slot,
                                     const std::string& name, const std::optional<std::string>& mode,
                                     const std::optional<std::string>& parent_id) {
  QV_ASSIGN(Lineage lineage, create_lineage_inner(db, engine, name, mode, parent_id));
  // The inner function has let go of the lock, so it is taken anew. The trail is stored by then,
  // and a lock that fails costs only the wake.
  if (auto guard = db.lock(); guard.ok()) schedule_sync_wake(slot, guard->conn());
  return lineage;
}

base::Result<std::vector<Lineage>> get_lineages(db::Db& db) {
  QV_ASSIGN(auto guard, db.lock());
  // The left join keeps trails without pages; their MAX is null, so `IS NULL` gives 1 and sorts
  // them after the 0 of the others. Among themselves they come newest created first.
  return guard.conn().query_all<Lineage>(
      "SELECT l.id AS id, l.name AS name, l.created_at AS created_at, l.mode AS mode, l.parent_id AS parent_id "
      "FROM lineages l LEFT JOIN pages p ON p.lineage_id = l.id GROUP BY l.id "
      "ORDER BY MAX(p.updated_at) IS NULL, MAX(p.updated_at) DESC, l.created_at DESC",
      Lineage::from_row);
}

base::Result<Lineage> rename_lineage_inner(sql::Connection& conn, const std::string& lineage_id,
                                           const std::string& new_name) {
  // Trimmed before the check, so a name of only white space counts as empty and is refused before
  // the database is touched.
  const std::string name(base::text::trim_white_space(new_name));
  if (name.empty()) return base::code_err(base::code::kLineageNameEmpty);
  QV_ASSIGN(bool found, lineage_exists(conn, lineage_id));
  if (!found) return base::code_err(base::code::kLineageNotFound);
  // The claim is written along with the name. settle_trail_names may later change `name` to a
  // numbered one, but it leaves the claim, which is how the trail can get its wanted name back.
  auto updated = conn.execute("UPDATE lineages SET name = ?1, name_claim = ?1 WHERE id = ?2", name, lineage_id);
  if (!updated.ok()) {
    const int code = sqlite3_extended_errcode(conn.raw());
    // With no SQLite error on the connection there is no code to report, so the error passes on as
    // it came.
    if (code == SQLITE_OK) return updated.take_error();
    if ((code & 0xff) == SQLITE_CONSTRAINT && names_unique_failure(updated.error()))
      return base::code_err(base::code::kLineageNameTaken);
    // A locked database, for example, reads "Error code 5: database is locked: " followed by the
    // error's own text.
    return base::Err{fmt::format("Error code {}: {}: {}", code, sqlite3_errstr(code), updated.error())};
  }
  return read_lineage(conn, lineage_id);
}

base::Result<Lineage> rename_lineage(db::Db& db, op_log::OpLogEngine& engine, sync::worker::WorkerSlot& slot,
                                     const std::string& lineage_id, const std::string& new_name) {
  QV_ASSIGN(auto guard, db.lock());
  sql::Connection& conn = guard.conn();
  QV_ASSIGN(Lineage lineage, rename_lineage_inner(conn, lineage_id, new_name));
  // Records the trimmed name from the stored row, not `new_name` as it was sent.
  op_log::emit_lineage(engine, conn, lineage_id, "rename_lineage", {{"name", lineage.name}});
  // The old name is free now: a trail a clash renamed may take its own back.
  QV_TRY(settle_trail_names(conn));
  schedule_sync_wake(slot, conn);
  // Read again, because settling may have given this very trail a numbered name since `lineage`
  // was read.
  return read_lineage(conn, lineage_id);
}

base::Result<Lineage> set_lineage_parent_inner(sql::Connection& conn, const std::string& lineage_id,
                                               const std::optional<std::string>& new_parent_id) {
  QV_ASSIGN(bool found, lineage_exists(conn, lineage_id));
  if (!found) return base::code_err(base::code::kLineageNotFound);
  if (new_parent_id) {
    // Tested before the walk, which would also answer true for equal ids and so report the wrong
    // error.
    if (*new_parent_id == lineage_id) return base::code_err(base::code::kCannotSelfParent);
    QV_ASSIGN(bool parent_found, lineage_exists(conn, *new_parent_id));
    if (!parent_found) return base::code_err(base::code::kParentNotFound);
    // The walk goes up from the new parent; meeting this trail on the way means the new link would
    // close a loop. With B under A, moving A under B visits B, then A, and is refused. A walk that
    // fails also stops the move.
    QV_ASSIGN(bool under_self, lineage_chain_contains(conn, *new_parent_id, lineage_id));
    if (under_self) return base::code_err(base::code::kCannotMoveUnderDescendant);
  }
  // No new parent is stored as null, which makes the trail a root; none of the parent checks apply
  // to that case.
  QV_TRY(conn.execute("UPDATE lineages SET parent_id = ? WHERE id = ?", new_parent_id, lineage_id));
  return read_lineage(conn, lineage_id);
}

base::Result<Lineage> set_lineage_parent(db::Db& db, op_log::OpLogEngine& engine, sync::worker::WorkerSlot& slot,
                                         const std::string& lineage_id,
                                         const std::optional<std::string>& new_parent_id) {
  QV_ASSIGN(auto guard, db.lock());
  sql::Connection& conn = guard.conn();
  QV_ASSIGN(Lineage lineage, set_lineage_parent_inner(conn, lineage_id, new_parent_id));
  op_log::emit_lineage(engine, conn, lineage_id, "set_lineage_parent",
                       {{"parent_id", new_parent_id ? base::json(*new_parent_id) : base::json()}});
  schedule_sync_wake(slot, conn);
  return lineage;
}

base::Result<models::FoldResult> fold_lineage_inner(sql::Connection& conn, const std::string& source_id,
                                                    const std::string& target_id) {
  if (source_id == target_id) return base::code_err(base::code::kCannotFoldIntoSelf);
  QV_ASSIGN(auto source_mode, lineage_mode(conn, source_id));
  if (!source_mode) return base::code_err(base::code::kLineageNotFound);
  QV_ASSIGN(auto target_mode, lineage_mode(conn, target_id));
  if (!target_mode) return base::code_err(base::code::kTargetNotFound);
  // Walks up from the target, so a target anywhere beneath the source is refused, not just a
  // direct child.
  QV_ASSIGN(bool into_descendant, lineage_chain_contains(conn, target_id, source_id));
  if (into_descendant) return base::code_err(base::code::kCannotFoldIntoDescendant);
  // A continuous target takes neither a discrete nor a continuous source, each with its own error.
  // A discrete target takes both.
  if (*target_mode == "continuous") {
    if (*source_mode == "discrete") return base::code_err(base::code::kCannotFoldDiscreteIntoContinuous);
    if (*source_mode == "continuous") return base::code_err(base::code::kCannotFoldContinuousIntoContinuous);
  }

  auto count = [&](const char* sql) {
    return conn.query_row(sql, [](const sql::Row& r) { return r.i64(0); }, source_id);
  };
  models::FoldResult result;
  // Both counts come before the updates, after which no row would point at the source and they
  // would be zero.
  QV_ASSIGN(result.pages_moved, count("SELECT COUNT(*) FROM pages WHERE lineage_id = ?"));
  QV_ASSIGN(result.pins_moved, count("SELECT COUNT(*) FROM shared_objects WHERE lineage_id = ?"));
  const std::string now = base::rfc3339_now();
  QV_ASSIGN(auto sp, sql::Savepoint::begin(conn, "fold_lineage"));
  QV_TRY(conn.execute("UPDATE pages SET lineage_id = ?, updated_at = ? WHERE lineage_id = ?", target_id, now,
                      source_id));
  QV_TRY(conn.execute("UPDATE shared_objects SET lineage_id = ?, updated_at = ? WHERE lineage_id = ?", target_id, now,
                      source_id));
  // Must run while the source row still exists, since it reads the new parent from it. With C
  // under S under P, folding S puts C under P; if S were deleted first, the lookup would find
  // nothing and C would become a root.
  QV_TRY(conn.execute(kLiftChildren, source_id));
  // Its field stamps go with it, as where the fold is merged.
  QV_TRY(conn.execute("DELETE FROM field_stamps WHERE table_name = 'lineages' AND row_id = ?", source_id));
  QV_TRY(conn.execute("DELETE FROM lineages WHERE id = ?", source_id));
  QV_TRY(sp.commit());
  return result;
}

base::Result<models::FoldResult> fold_lineage(db::Db& db, op_log::OpLogEngine& engine,
                                              sync::worker::WorkerSlot& slot, const std::string& source_id,
                                              const std::string& target_id) {
  QV_ASSIGN(auto guard, db.lock());
  sql::Connection& conn = guard.conn();
  // Read before the fold; afterwards the row is gone and this would give null for every trail.
  const base::json parent = parent_of(conn, source_id);
  QV_ASSIGN(models::FoldResult result, fold_lineage_inner(conn, source_id, target_id));
  engine.try_apply(conn, op_log::Op{op_log::OpKind::tombstone(), source_id,
                                    {{"op", "fold_lineage"},
                                     {"source_id", source_id},
                                     {"target_id", target_id},
                                     {"parent_id", parent},
                                     {"pages_moved", result.pages_moved},
                                     {"pins_moved", result.pins_moved}},
                                    0});
  // The source's name is free now. If it held "Work" and a younger trail claiming "Work" was shown
  // as "Work (2)", that one becomes "Work" again.
  QV_TRY(settle_trail_names(conn));
  schedule_sync_wake(slot, conn);
  return result;
}

base::Result<bool> delete_lineage_inner(sql::Connection& conn, const std::string& lineage_id,
                                        const std::optional<std::string>& target_id) {
  // Moving the trail's rows onto itself would leave them pointing at the
  // row about to go.
  if (target_id && *target_id == lineage_id) return base::Err{"cannot_delete_into_self"};
  const std::string now = base::rfc3339_now();
  QV_ASSIGN(auto sp, sql::Savepoint::begin(conn, "delete_lineage"));
  // Without a target the pages end on no trail at all, while the pins below go to the parent
  // trail. Deleting T under P with two pages and three pins leaves two pages without a trail and
  // three pins on P.
  QV_TRY(conn.execute("UPDATE pages SET lineage_id = ?, updated_at = ? WHERE lineage_id = ?", target_id, now,
                      lineage_id));
  QV_TRY(conn.execute(kLiftChildren, lineage_id));
  if (target_id) {
    QV_TRY(conn.execute("UPDATE shared_objects SET lineage_id = ?, updated_at = ? WHERE lineage_id = ?", *target_id,
                        now, lineage_id));
  } else {
    // Like the lifting of children, this reads the parent from the row and so must come before its
    // deletion. For a root the parent is null, and the pins become global.
    QV_TRY(conn.execute("UPDATE shared_objects SET lineage_id = (SELECT parent_id FROM lineages WHERE id = ?1), "
                        "updated_at = ?2 WHERE lineage_id = ?1",
                        lineage_id, now));
  }
  QV_TRY(conn.execute("DELETE FROM field_stamps WHERE table_name = 'lineages' AND row_id = ?", lineage_id));
  QV_ASSIGN(int64_t deleted, conn.execute("DELETE FROM lineages WHERE id = ?", lineage_id));
  QV_TRY(sp.commit());
  // An unknown id deletes no row and answers false.
  return deleted > 0;
}

base::Status delete_lineage(db::Db& db, op_log::OpLogEngine& engine, sync::worker::WorkerSlot& slot,
                            const std::string& lineage_id, const std::optional<std::string>& target_id) {
  QV_ASSIGN(auto guard, db.lock());
  sql::Connection& conn = guard.conn();
  const base::json parent = parent_of(conn, lineage_id);
  QV_ASSIGN(bool deleted, delete_lineage_inner(conn, lineage_id, target_id));
  // Nothing was deleted, so no operation is recorded and no worker woken, yet the command still
  // succeeds.
  if (!deleted) return {};
  engine.try_apply(conn, op_log::Op{op_log::OpKind::tombstone(),
                                    lineage_id,
                                    {{"op", "delete_lineage"},
                                     {"lineage_id", lineage_id},
                                     {"parent_id", parent},
                                     {"target_lineage_id", target_id ? base::json(*target_id) : base::json()}},
                                    0});
  QV_TRY(settle_trail_names(conn));
  schedule_sync_wake(slot, conn);
  return {};
}

base::Status settle_trail_names(sql::Connection& conn) {
  struct Trail {
    std::string id, claim, name;
  };
  // The age of a claim is the stamp of the name field or, without one, `applied_hlc_ts`; SQLite
  // sorts nulls first, so a trail with neither counts as oldest. The id breaks ties, so the same
  // rows give the same names on every device. No operation is recorded for names changed here.
  QV_ASSIGN(auto trails,
            conn.query_all<Trail>(
                "SELECT id, COALESCE(name_claim, name), name FROM lineages ORDER BY COALESCE((SELECT hlc_ts FROM "
                "field_stamps WHERE table_name = 'lineages' AND row_id = lineages.id AND field = 'name'), "
                "applied_hlc_ts), id",
                [](const sql::Row& r) -> base::Result<Trail> {
                  Trail t;
                  QV_ASSIGN(t.id, r.text(0));
                  QV_ASSIGN(t.claim, r.text(1));
                  QV_ASSIGN(t.name, r.text(2));
                  return t;
                }));
  std::set<std::string> taken;
  std::vector<std::pair<std::string, std::string>> renamed;  // id, new name
  for (const Trail& t : trails) {
    std::string name = t.claim;
    // For claims "Work", "Work" and "Work (2)", in that order, the first keeps "Work", the second
    // gets "Work (2)" and the third, finding its claim taken, gets "Work (2) (2)".
    for (int64_t k = 2; taken.count(name); ++k) name = fmt::format("{} ({})", t.claim, k);
    // Copied into the set before the next line may move `name` away.
    taken.insert(name);
    if (name != t.name) renamed.emplace_back(t.id, std::move(name));
  }
  if (renamed.empty()) return {};
  // Names are unique: the renamed rows step aside first.
  QV_ASSIGN(auto sp, sql::Savepoint::begin(conn, "settle_trail_names"));
  // Two trails that swap names would otherwise clash on the first update. The id makes each
  // passing name unique.
  for (const auto& [id, name] : renamed)
    QV_TRY(conn.execute("UPDATE lineages SET name = char(1) || id WHERE id = ?", id));
  // Only `name` is written, so the next settling starts from the unchanged claims again. The new
  // names cannot meet those of rows left alone, as those are in `taken` too.
  for (const auto& [id, name] : renamed) QV_TRY(conn.execute("UPDATE lineages SET name = ? WHERE id = ?", name, id));
  QV_TRY(sp.commit());
  return {};
}

}  // namespace commands
