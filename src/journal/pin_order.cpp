/*
 * Lists pins and renumbers them. A list read takes the database lock, builds its query from one
 * shared SELECT and ORDER BY with its own WHERE between them, and turns the rows into pins through
 * one reader. A scoped list first walks from the trail up through its parents, then asks for the
 * pins of that whole chain at once. Reordering writes the new positions in one transaction, lets
 * go of the lock, then takes it again to record the operation and wake sync.
 */
#include "journal/pin_order.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "sync/sync_wake.hpp"
#include "base/clock.hpp"

namespace commands {
namespace {

// The pin columns by name, plus the source page's trail for from_row_joined.
constexpr std::string_view kPinListSelect =
    "SELECT s.id AS id, s.lineage_id AS lineage_id, s.source_page_id AS source_page_id, "
    "s.object_type AS object_type, s.title AS title, s.content AS content, s.status AS status, "
    "s.position AS position, s.auto_insert AS auto_insert, s.diverged AS diverged, s.created_at AS created_at, "
    "s.updated_at AS updated_at, p.lineage_id AS source_page_lineage_id "
    "FROM shared_objects s LEFT JOIN pages p ON p.id = s.source_page_id ";

// The trail is not part of the order: in a chain's list, pins of one object_type at position 1 in
// the child and in the parent stand side by side, and created_at decides between them.
constexpr std::string_view kPinListOrder = " ORDER BY s.object_type ASC, s.position ASC, s.created_at ASC";

// A count of 3 gives "?,?,?". The list in get_pins_inner is never empty, because a chain holds at
// least the id it was asked for.
std::string placeholders(size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += i ? ",?" : "?";
  return out;
}

// A step or a row that fails ends the read with its error, and the pins gathered so far are
// dropped.
base::Result<std::vector<models::Pin>> read_pins(sql::Statement& st) {
  std::vector<models::Pin> out;
  while (true) {
    QV_ASSIGN(bool has, st.step());
    if (!has) break;
    QV_ASSIGN(models::Pin pin, models::Pin::from_row_joined(st.row()));
    out.push_back(std::move(pin));
  }
  return out;
}

}  // namespace

base::Result<std::vector<std::string>> trail_chain(sql::Connection& conn, const std::string& lineage_id) {
  std::vector<std::string> chain{lineage_id};
  QV_ASSIGN(sql::Statement st, conn.prepare("SELECT parent_id FROM lineages WHERE id = ?"));
  while (true) {
    // SQLite refuses new bindings on a statement that was stepped and not reset, so each round
    // resets before it binds the next id.
    QV_TRY(st.reset());
    QV_TRY(st.bind(1, chain.back()));
    QV_ASSIGN(bool has, st.step());
    if (!has) break;
    QV_ASSIGN(std::optional<std::string> parent, st.row().opt_text(0));
    // Stored links that close a cycle still end the walk.
    if (!parent || std::find(chain.begin(), chain.end(), *parent) != chain.end()) break;
    // The parent joins the chain before its own row is looked up: with c under b and b under an x
    // that has no row, the chain is c, b, x and the next round ends the walk.
    chain.push_back(std::move(*parent));
  }
  return chain;
}

base::Result<std::vector<models::Pin>> get_pins_inner(db::Db& db, const std::optional<std::string>& lineage_id) {
  QV_ASSIGN(auto guard, db.lock());
  sql::Connection& conn = guard.conn();
  if (!lineage_id) {
    QV_ASSIGN(sql::Statement st,
              conn.prepare(std::string(kPinListSelect) + "WHERE s.lineage_id IS NULL" + std::string(kPinListOrder)));
    return read_pins(st);
  }
  QV_ASSIGN(std::vector<std::string> chain, trail_chain(conn, *lineage_id));
  QV_ASSIGN(sql::Statement st, conn.prepare(std::string(kPinListSelect) + "WHERE s.lineage_id IN (" +
                                            placeholders(chain.size()) + ")" + std::string(kPinListOrder)));
  // Bind indexes start at 1, the chain's at 0.
  for (size_t i = 0; i < chain.size(); ++i) QV_TRY(st.bind(static_cast<int>(i + 1), chain[i]));
  return read_pins(st);
}

base::Result<std::vector<models::Pin>> get_pins(db::Db& db, const std::optional<std::string>& lineage_id) {
  return get_pins_inner(db, lineage_id);
}

base::Result<std::vector<models::Pin>> get_carry_forward_pins(db::Db& db, const std::string& lineage_id) {
  QV_ASSIGN(auto guard, db.lock());
  QV_ASSIGN(sql::Statement st,
            guard->prepare(std::string(kPinListSelect) +
                           "WHERE s.lineage_id = ? AND s.auto_insert = 1 AND s.status != 'orphaned'" +
                           std::string(kPinListOrder)));
  QV_TRY(st.bind(1, lineage_id));
  return read_pins(st);
}

base::Status reorder_pins_inner(db::Db& db, std::vector<std::string> ids) {
  QV_ASSIGN(auto guard, db.lock());
  sql::Connection& conn = guard.conn();
  // No real list names more pins than the journal holds; a longer one would
  // only cost a long transaction here and on every device it reaches.
  QV_ASSIGN(int64_t held, conn.query_row("SELECT COUNT(*) FROM shared_objects", [](const sql::Row& r) { return r.i64(0); }));
  // As many ids as pins is allowed: with 5 pins held, 5 ids pass and 6 are refused before a
  // transaction starts.
  if (ids.size() > static_cast<uint64_t>(held))
    return base::Err{fmt::format("too many pin ids: {} given, the journal holds {} pins", ids.size(), held)};
  const std::string now = base::rfc3339_now();
  QV_TRY(conn.exec("BEGIN DEFERRED"));
  auto roll_back = [&conn] {
    // SQLite ends the transaction itself on some errors, such as a full disk, and a ROLLBACK would
    // then fail.
    if (conn.in_transaction()) (void)conn.exec("ROLLBACK");
  };
  auto update = conn.prepare("UPDATE shared_objects SET position = ?, updated_at = ? WHERE id = ?");
  if (!update.ok()) {
    roll_back();
    return update.take_error();
  }
  for (size_t k = 0; k < ids.size(); ++k) {
    base::Status st = update->reset();
    // An id that names no pin updates no row but still uses up its number, and an id listed twice
    // ends at its later place: a, b, a leaves b at 2 and a at 3.
    if (st.ok()) st = update->bind_all(static_cast<int64_t>(k + 1), now, ids[k]);
    if (st.ok()) {
      auto stepped = update->step();
      if (!stepped.ok()) st = stepped.take_error();
    }
    if (!st.ok()) {
      // Finalise the statement first so the rollback is not kept waiting.
      update = sql::Statement();
      roll_back();
      return st;
    }
  }
  update = sql::Statement();
  if (auto st = conn.exec("COMMIT"); !st.ok()) {
    // A commit that fails can leave the transaction open, which would make the next BEGIN on this
    // connection fail.
    roll_back();
    return st;
  }
  return {};
}

base::Status reorder_pins(db::Db& db, op_log::OpLogEngine& engine, sync::worker::WorkerSlot& slot,
                          const std::vector<std::string>& ids) {
  QV_TRY(reorder_pins_inner(db, ids));
  // Reached only once the positions are committed, so a refused or rolled-back order records no
  // operation.
  QV_ASSIGN(auto guard, db.lock());
  sql::Connection& conn = guard.conn();
  // No document id: the merge applies it to the listed ids by their place.
  engine.try_apply(
      conn, op_log::Op{op_log::OpKind::pin_op(), std::nullopt, base::json{{"ids", ids}, {"op", "reorder_pins"}}, 0});
  schedule_sync_wake(slot, conn);
  return {};
}

}  // namespace commands
