/*
 * Writes pins and binds the pin, mention, backlink and page search commands to the command table.
 * A recorded edit follows one path under the database lock: change the row, hand the matching
 * operation to the log engine, then wake sync. Plain column edits share one helper for this, while
 * creating, deleting and setting the status have steps of their own. The operation comes after the
 * row write, so an edit that finds no pin records nothing. Resolving a divergence touches only the
 * pin's row.
 */
#include "journal/pins.hpp"

#include <limits>

#include "command/binder.hpp"
#include "sync/sync_wake.hpp"
#include "base/clock.hpp"
#include "journal/backlinks.hpp"
#include "journal/mentions.hpp"
#include "journal/missing.hpp"
#include "journal/page_search.hpp"
#include "command/record_answer.hpp"
#include "journal/pin_divergence.hpp"
#include "journal/pin_order.hpp"

namespace commands {
namespace {

using base::json;

// Sets columns of one pin, records its operation and wakes sync, all in the
// one lock section. An id that names no pin changes nothing and is refused.
template <class... A>
base::Status update_pin(db::Db& db, op_log::OpLogEngine& engine, sync::worker::WorkerSlot& slot, const std::string& id,
                        const char* op_name, json fields, std::string_view sql, const A&... values) {
  // The guard lives to the end of the function, so no other holder of the lock sees the changed
  // row before its operation has been handed over.
  QV_ASSIGN(auto guard, db.lock());
  sql::Connection& conn = guard.conn();
  const std::string now = base::rfc3339_now();
  // The time and the id are bound after the caller's values, so each statement passed in must end
  // with "updated_at = ? WHERE id = ?". For a content edit the four marks take content, title, now
  // and id.
  QV_ASSIGN(int64_t changed, conn.execute(sql, values..., now, id));
  // SQLite counts the rows the WHERE matched, even when the new values equal the old, so 0 means
  // that no pin has this id and not that nothing differed.
  if (changed == 0) return base::code_err(kPinNotFound);
  op_log::emit_pin(engine, conn, id, op_name, std::move(fields));
  schedule_sync_wake(slot, conn);
  return {};
}

// An absent value is written into the operation as an explicit null, so the member is there in
// either case.
json text_or_null(const std::optional<std::string>& v) { return v ? json(*v) : json(nullptr); }

using command::answer::answering_json;

}  // namespace

// Inserts the pin at the end of its scope and kind, reads it back and records it, under one lock.
// The lock also covers reading the largest position, so two creates in this process cannot pick
// the same number from the same reading. The first pin of a scope and kind gets 1, since COALESCE
// turns the missing maximum into 0; after a largest of 4 the next gets 5.
base::Result<models::Pin> create_pin_inner(db::Db& db, op_log::OpLogEngine& engine,
                                           const std::optional<std::string>& lineage_id,
                                           const std::string& source_page_id, const std::string& object_type,
                                           const std::string& content, const std::optional<std::string>& title) {
  QV_ASSIGN(auto guard, db.lock());
  sql::Connection& conn = guard.conn();
  const std::string id = base::uuid_v4();
  const std::string now = base::rfc3339_now();

  // Numbered per scope and kind, counting pins of every status; "IS" makes
  // a NULL scope select the global pins.
  QV_ASSIGN(int64_t largest,
            conn.query_row(
                "SELECT COALESCE(MAX(position), 0) FROM shared_objects WHERE lineage_id IS ? AND object_type = ?",
                [](const sql::Row& r) { return r.i64(0); }, lineage_id, object_type));
  // A received pin may sit at the largest position; a new one then shares
  // it (and sorts by creation) rather than wrapping around to the front.
  const int64_t position = largest < std::numeric_limits<int64_t>::max() ? largest + 1 : largest;

  // A new pin starts as 'open', with both times equal. The columns not named here, auto_insert and
  // diverged among them, take their defaults from the table.
  QV_TRY(conn.execute(
      "INSERT INTO shared_objects (id, lineage_id, source_page_id, object_type, title, content, status, position, "
      "created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, 'open', ?, ?, ?)",
      id, lineage_id, source_page_id, object_type, title, content, position, now, now));
  // Read back rather than built from the arguments, so that the answer also holds those defaults.
  QV_ASSIGN(models::Pin pin, conn.query_row("SELECT * FROM shared_objects WHERE id = ?", models::Pin::from_row, id));

  // The position chosen here travels with the operation, along with the scope and kind it was
  // counted in.
  op_log::emit_pin(engine, conn, id, "create_pin",
                   json{{"content", content},
                        {"lineage_id", text_or_null(lineage_id)},
                        {"object_type", object_type},
                        {"position", position},
                        {"source_page_id", source_page_id},
                        {"title", text_or_null(title)}});
  return pin;
}

base::Result<models::Pin> create_pin(db::Db& db, op_log::OpLogEngine& engine, sync::worker::WorkerSlot& slot,
                                     const std::optional<std::string>& lineage_id, const std::string& source_page_id,
                                     const std::string& object_type, const std::string& content,
                                     const std::optional<std::string>& title) {
  // The inner call gives up its lock when it returns, so the wake has to take the lock again. A
  // failed create returns here and wakes nothing.
  QV_ASSIGN(models::Pin pin, create_pin_inner(db, engine, lineage_id, source_page_id, object_type, content, title));
  // The pin is committed; a poisoned lock here only skips the wake.
  if (auto guard = db.lock(); guard.ok()) schedule_sync_wake(slot, guard->conn());
  return pin;
}

base::Status update_pin_status(db::Db& db, op_log::OpLogEngine& engine, sync::worker::WorkerSlot& slot,
                               const std::string& id, const std::string& status) {
  // Does not go through update_pin, because the divergence has to be worked out between recording
  // the operation and waking sync.
  QV_ASSIGN(auto guard, db.lock());
  sql::Connection& conn = guard.conn();
  QV_ASSIGN(int64_t changed, conn.execute("UPDATE shared_objects SET status = ?, updated_at = ? WHERE id = ?", status,
                                          base::rfc3339_now(), id));
  if (changed == 0) return base::code_err(kPinNotFound);
  // Must come before the divergence is derived, which compares the status stamp with the page's
  // last save. When the new stamp is the later one, that save no longer speaks for the pin: the
  // status given here stays and the flag drops to 0. Derived earlier, an old save could still turn
  // 'open' back into 'orphaned'.
  op_log::emit_pin(engine, conn, id, "update_pin_status", json{{"status", status}});
  // Once the write is stamped, as every device that merges it works it out.
  QV_TRY(derive_pin_divergence(conn, id));
  schedule_sync_wake(slot, conn);
  return {};
}

base::Status update_pin_content(db::Db& db, op_log::OpLogEngine& engine, sync::worker::WorkerSlot& slot,
                                const std::string& id, const std::string& content,
                                const std::optional<std::string>& title) {
  // The title is written on each call: a null one clears the stored title, so a caller who means
  // to keep it must send it again.
  return update_pin(db, engine, slot, id, "update_pin_content",
                    json{{"content", content}, {"title", text_or_null(title)}},
                    "UPDATE shared_objects SET content = ?, title = ?, updated_at = ? WHERE id = ?", content, title);
}

base::Status update_pin_scope(db::Db& db, op_log::OpLogEngine& engine, sync::worker::WorkerSlot& slot,
                              const std::string& id, const std::optional<std::string>& lineage_id) {
  // A null lineage_id makes the pin global. The position is not renumbered, so a pin moved with
  // position 2 may tie with a pin of its kind already at 2 in the new scope; lists then order the
  // two by created_at.
  return update_pin(db, engine, slot, id, "update_pin_scope", json{{"lineage_id", text_or_null(lineage_id)}},
                    "UPDATE shared_objects SET lineage_id = ?, updated_at = ? WHERE id = ?", lineage_id);
}

base::Status update_pin_auto_insert(db::Db& db, op_log::OpLogEngine& engine, sync::worker::WorkerSlot& slot,
                                    const std::string& id, bool auto_insert) {
  // The operation carries a JSON boolean, while the column gets 1 or 0; get_carry_forward_pins
  // selects on the 1.
  return update_pin(db, engine, slot, id, "update_pin_auto_insert", json{{"auto_insert", auto_insert}},
                    "UPDATE shared_objects SET auto_insert = ?, updated_at = ? WHERE id = ?",
                    int64_t{auto_insert ? 1 : 0});
}

base::Status delete_pin(db::Db& db, op_log::OpLogEngine& engine, sync::worker::WorkerSlot& slot,
                        const std::string& id) {
  QV_ASSIGN(auto guard, db.lock());
  sql::Connection& conn = guard.conn();
  QV_ASSIGN(int64_t deleted, conn.execute("DELETE FROM shared_objects WHERE id = ?", id));
  // Deleting a pin that is already gone counts as success, unlike the updates, and records no
  // second tombstone.
  if (deleted == 0) return {};
  // Its field stamps go with it, as where the deletion is merged.
  (void)conn.execute("DELETE FROM field_stamps WHERE table_name = 'shared_objects' AND row_id = ?", id);
  // The tombstone names the pin twice, as the operation's document id and as pin_id in its body.
  engine.try_apply(conn, op_log::Op{op_log::OpKind::tombstone(), id, json{{"op", "delete_pin"}, {"pin_id", id}}, 0});
  schedule_sync_wake(slot, conn);
  return {};
}

base::Status resolve_pin_divergence(db::Db& db, const std::string& pin_id, const std::string& action,
                                    const std::optional<std::string>& new_content) {
  QV_ASSIGN(auto guard, db.lock());
  sql::Connection& conn = guard.conn();
  // Actions are matched exactly. Keeping clears the flag and leaves content, status and updated_at
  // as they were.
  if (action == "keep") {
    QV_TRY(conn.execute("UPDATE shared_objects SET diverged = 0 WHERE id = ?", pin_id));
    return {};
  }
  if (action == "update") {
    // Only an absent text is refused; an empty one counts as given and empties the content. The
    // check comes before the write, so a refused update leaves the flag as it was.
    if (!new_content) return base::Err{"new_content required for update"};
    QV_TRY(conn.execute("UPDATE shared_objects SET content = ?, diverged = 0, updated_at = ? WHERE id = ?",
                        *new_content, base::rfc3339_now(), pin_id));
    return {};
  }
  // No row has been touched when an unknown action is refused.
  return base::Err{"unknown action: " + action};
}

// Binds each command name to its function. The binders stand in the order of the function's
// parameters, so a parameter added or moved there must be added or moved here too. The quoted
// command and argument names are what callers send, and renaming one breaks them.
void register_pins(command::CommandTable& t) {
  using command::arg;
  using command::command;
  using command::Mode;
  using command::state;
  using command::stored_text;
  using std::optional;
  using std::string;
  using sync::worker::WorkerSlot;
  // These handles are shared by the commands below; engine and slot go only to those that record
  // an operation and wake sync.
  const auto db = state<db::Db>("db");
  const auto engine = state<op_log::OpLogEngine>("engine");
  const auto slot = state<WorkerSlot>("workerSlot");

  // Commands that change rows are wrapped in writing(), and the reads further down are not. Text
  // for a pin's columns, such as kind, content, title and status, is bound with stored_text, while
  // ids are bound with arg.
  t.add(writing(command("create_pin", Mode::Sync, answering_json(create_pin), db, engine, slot,
                        arg<optional<string>>("lineageId"), arg<string>("sourcePageId"), stored_text("objectType"),
                        stored_text("content"), stored_text<optional<string>>("title"))));
  t.add(writing(command("update_pin_status", Mode::Sync, update_pin_status, db, engine, slot, arg<string>("id"),
                        stored_text("status"))));
  t.add(writing(command("update_pin_content", Mode::Sync, update_pin_content, db, engine, slot, arg<string>("id"),
                        stored_text("content"), stored_text<optional<string>>("title"))));
  t.add(writing(command("update_pin_scope", Mode::Sync, update_pin_scope, db, engine, slot, arg<string>("id"),
                        arg<optional<string>>("lineageId"))));
  t.add(writing(command("update_pin_auto_insert", Mode::Sync, update_pin_auto_insert, db, engine, slot,
                        arg<string>("id"), arg<bool>("autoInsert"))));
  t.add(writing(command("delete_pin", Mode::Sync, delete_pin, db, engine, slot, arg<string>("id"))));

  // Functions that return rows are wrapped to turn them into an answer; those that return only a
  // status are bound bare. A null lineageId asks for the global pins.
  t.add(command("get_pins", Mode::Sync, answering_json(get_pins), db, arg<optional<string>>("lineageId")));
  t.add(command("get_carry_forward_pins", Mode::Sync, answering_json(get_carry_forward_pins), db,
                arg<string>("lineageId")));
  t.add(writing(command("reorder_pins", Mode::Sync, reorder_pins, db, engine, slot, arg<std::vector<string>>("ids"))));
  // Binds newContent as optional because only the "update" action needs it; the function itself
  // refuses an update without it.
  t.add(writing(command("resolve_pin_divergence", Mode::Sync, resolve_pin_divergence, db, arg<string>("pinId"),
                        arg<string>("action"), stored_text<optional<string>>("newContent"))));

  t.add(command("get_pin_for_reference", Mode::Sync, answering_json(get_pin_for_reference), db, arg<string>("pinId")));
  t.add(command("search_pins_for_mention", Mode::Sync, answering_json(search_pins_for_mention), db,
                arg<string>("query"), arg<int64_t>("limit"), arg<optional<string>>("lineageId")));
  t.add(command("get_page_for_mention", Mode::Sync, answering_json(get_page_for_mention), db, arg<string>("pageId")));
  t.add(command("search_pages_for_mention", Mode::Sync, answering_json(search_pages_for_mention), db,
                arg<string>("query"), arg<int64_t>("limit")));

  t.add(command("get_backlinks_for_page", Mode::Sync, answering_json(get_backlinks_for_page), db,
                arg<string>("targetPageId")));
  t.add(command("get_backlinks_for_pin", Mode::Sync, answering_json(get_backlinks_for_pin), db, arg<string>("pinId")));
  // The page search answers through answering_text, with put_page_summaries as its writer, where
  // the other reads use answering_json.
  t.add(command("search_pages", Mode::Sync, command::answer::answering_text(search_pages, put_page_summaries), db,
                arg<string>("query")));
}

}  // namespace commands
