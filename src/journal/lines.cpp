/*
 * Line commands edit the ordered lines of a page, and the command table at the end makes them
 * callable by name along with the focus, session marker and block commands. A line command takes
 * the database lock, resolves or checks its target, writes, records a page operation and then
 * schedules the sync wake, all under that lock. Checks that can refuse a request come before the
 * first write. Order within a page lives in the `position` column, which insert and delete keep in
 * step by shifting the lines behind. Saving a line and changing its text also rebuild the page's
 * search row.
 */
#include "journal/lines.hpp"

#include <limits>
#include <optional>
#include <type_traits>
#include <utility>

#include "command/binder.hpp"
#include "sync/sync_wake.hpp"
#include "base/clock.hpp"
#include "journal/blocks.hpp"
#include "command/record_answer.hpp"
#include "journal/focus.hpp"
#include "journal/missing.hpp"
#include "journal/session_markers.hpp"
#include "store/search.hpp"

namespace commands {
namespace {

using models::Line;

base::Result<std::string> read_text(const sql::Row& r) { return r.text(0); }

// Rebuilds the page's search row from its line texts alone. With
// `keep_going_on_insert`, a failed insert of the new row is not an error.
base::Status rewrite_line_search(sql::Connection& conn, const std::string& page_id, bool keep_going_on_insert) {
  QV_ASSIGN(auto texts, conn.query_all<std::string>("SELECT text FROM lines WHERE page_id = ? ORDER BY position",
                                                    read_text, page_id));
  // Line texts are joined by a newline with none at the end: "a" and "b" become "a\nb". The
  // separator keeps the last word of one line apart from the first of the next.
  std::string content;
  for (size_t i = 0; i < texts.size(); ++i) {
    if (i) content += '\n';
    content += texts[i];
  }
  QV_ASSIGN(auto page, models::query_page_by_id(conn, page_id));
  // The old row goes before the check for indexable text, so a page that has lost all its text
  // ends with no search row instead of a stale one.
  QV_TRY(conn.execute(search::kDeletePageRows, page_id));
  if (!search::has_indexable_text(content, page.what_matters_now, page.what_shifted, page.voice_memo_transcript))
    return {};
  auto inserted = conn.execute(
      "INSERT INTO pages_fts (page_id, content, what_matters_now, what_shifted, voice_memo_transcript) "
      "VALUES (?, ?, ?, ?, ?)",
      page_id, content, page.what_matters_now, page.what_shifted, page.voice_memo_transcript);
  // The old row is already deleted here. When the failure is passed over, the page has no search
  // row until a later rebuild succeeds.
  if (!inserted.ok() && !keep_going_on_insert) return inserted.take_error();
  return {};
}

// The page of a line; none when no line has the id.
base::Result<std::optional<std::string>> page_of_line(sql::Connection& conn, const std::string& line_id) {
  // Stepping the statement by hand separates "no such line" from a database error: the first gives
  // an empty optional, the second an error.
  QV_ASSIGN(sql::Statement st, conn.prepare("SELECT page_id FROM lines WHERE id = ?"));
  QV_TRY(st.bind(1, line_id));
  QV_ASSIGN(bool has, st.step());
  if (!has) return std::optional<std::string>{};
  QV_ASSIGN(std::string page_id, st.row().text(0));
  return std::optional<std::string>{std::move(page_id)};
}

// SQLite turns an integer sum past the 64-bit range into a REAL, which no
// line reader accepts: a move that would need a position above the largest
// is refused before anything is written.
constexpr int64_t kLastPosition = std::numeric_limits<int64_t>::max();
// One message serves both refusals: a requested position outside the input range, and a stored
// line already at the largest position.
constexpr const char* kPositionOutOfRange = "the line position is out of range";

// Positions a caller may ask for: the 32-bit range. Each later write moves a
// line by one at most, so no accepted position brings a page near the
// 64-bit end, where every further insert or append would be refused.
constexpr int64_t kFirstInputPosition = std::numeric_limits<int32_t>::min();
// The accepted range is -2147483648 to 2147483647, both ends included.
constexpr int64_t kLastInputPosition = std::numeric_limits<int32_t>::max();

// Ids a reorder takes at most; far more lines than any page holds.
constexpr size_t kMaxReorderIds = 10000;

}  // namespace

// Appends a line behind the page's last one. The new position is the highest in use plus one, so
// positions 1, 2 and 5 give 6, and a page without lines starts at 1.
base::Result<Line> save_line(db::Db& db, op_log::OpLogEngine& engine, sync::worker::WorkerSlot& slot,
                             const std::string& page_id, const models::SaveLineInput& input) {
  QV_ASSIGN(auto guard, db.lock());
  sql::Connection& conn = guard.conn();
  const std::string id = base::uuid_v4();
  const std::string now = base::rfc3339_now();
  QV_ASSIGN(int64_t last, conn.query_row("SELECT COALESCE(MAX(position), 0) FROM lines WHERE page_id = ?",
                                         [](const sql::Row& r) { return r.i64(0); }, page_id));
  // Adding one to the largest 64-bit value would overflow, which is undefined for a signed integer
  // in C++, so this test must come before `last + 1`.
  if (last == kLastPosition) return base::Err{kPositionOutOfRange};
  QV_TRY(conn.execute(
      "INSERT INTO lines (id, page_id, position, text, state, pause_duration_ms, created_at) "
      "VALUES (?, ?, ?, ?, ?, ?, ?)",
      id, page_id, last + 1, input.text, input.state, input.pause_duration_ms, now));
  QV_TRY(conn.execute("UPDATE pages SET updated_at = ? WHERE id = ?", now, page_id));
  // Here a search row that cannot be inserted fails the command, and neither the operation nor the
  // sync wake follows. update_line_text passes true and goes on.
  QV_TRY(rewrite_line_search(conn, page_id, false));
  // The line is read back so that the answer and the operation both carry what the table holds.
  QV_ASSIGN(Line line, models::query_line_by_id(conn, id));
  op_log::emit_page(engine, conn, page_id, "save_line",
                    base::json{{"line_id", line.id}, {"position", line.position}, {"state", line.state},
                               {"text", line.text}});
  schedule_sync_wake(slot, conn);
  return line;
}

// Only the line id is given, so its page is looked up first: the search row and the operation both
// belong to the page.
base::Status update_line_text(db::Db& db, op_log::OpLogEngine& engine, sync::worker::WorkerSlot& slot,
                              const std::string& line_id, const std::string& text) {
  QV_ASSIGN(auto guard, db.lock());
  sql::Connection& conn = guard.conn();
  QV_ASSIGN(auto page_id, page_of_line(conn, line_id));
  if (!page_id) return base::code_err(kLineNotFound);
  QV_TRY(conn.execute("UPDATE lines SET text = ? WHERE id = ?", text, line_id));
  // The rebuild reads the line texts from the table, so it has to follow the update to pick up the
  // new text.
  QV_TRY(rewrite_line_search(conn, *page_id, true));
  op_log::emit_page(engine, conn, *page_id, "update_line_text", base::json{{"line_id", line_id}, {"text", text}});
  schedule_sync_wake(slot, conn);
  return {};
}

base::Result<Line> insert_line_at(db::Db& db, op_log::OpLogEngine& engine, sync::worker::WorkerSlot& slot,
                                  const std::string& page_id, int64_t position, const std::string& text) {
  // The range test needs no data, so it runs before the lock is taken.
  if (position < kFirstInputPosition || position > kLastInputPosition) return base::Err{kPositionOutOfRange};
  QV_ASSIGN(auto guard, db.lock());
  sql::Connection& conn = guard.conn();
  const std::string id = base::uuid_v4();
  const std::string now = base::rfc3339_now();
  // A line at the largest position would move past it, whatever `position` is.
  QV_ASSIGN(int64_t at_end, conn.query_row("SELECT COUNT(*) FROM lines WHERE page_id = ? AND position = ?",
                                           [](const sql::Row& r) { return r.i64(0); }, page_id, kLastPosition));
  if (at_end > 0) return base::Err{kPositionOutOfRange};
  // The shift comes before the insert, or the new line would be moved along with the others.
  // Inserting at 2 among 1, 2, 3 first gives 1, 3, 4, which leaves 2 free.
  QV_TRY(conn.execute("UPDATE lines SET position = position + 1 WHERE page_id = ? AND position >= ?", page_id,
                      position));
  QV_TRY(conn.execute(
      "INSERT INTO lines (id, page_id, position, text, state, created_at) VALUES (?, ?, ?, ?, 'settled', ?)", id,
      page_id, position, text, now));
  QV_ASSIGN(Line line, models::query_line_by_id(conn, id));
  // The operation carries the requested position but not the shift, so applying it to another copy
  // of the page means moving the later lines there too.
  op_log::emit_page(engine, conn, page_id, "insert_line_at",
                    base::json{{"line_id", id}, {"position", position}, {"text", text}});
  schedule_sync_wake(slot, conn);
  return line;
}

// The state is written as the caller gives it, not as a fixed value, and the operation carries the
// same string. Text and position stay untouched, so the line keeps its place among the others.
base::Status strike_line(db::Db& db, op_log::OpLogEngine& engine, sync::worker::WorkerSlot& slot,
                         const std::string& line_id, const std::string& state) {
  QV_ASSIGN(auto guard, db.lock());
  sql::Connection& conn = guard.conn();
  QV_ASSIGN(auto page_id, page_of_line(conn, line_id));
  if (!page_id) return base::code_err(kLineNotFound);
  QV_TRY(conn.execute("UPDATE lines SET state = ? WHERE id = ?", state, line_id));
  op_log::emit_page(engine, conn, *page_id, "strike_line", base::json{{"line_id", line_id}, {"state", state}});
  schedule_sync_wake(slot, conn);
  return {};
}

base::Status delete_line(db::Db& db, op_log::OpLogEngine& engine, sync::worker::WorkerSlot& slot,
                         const std::string& line_id) {
  QV_ASSIGN(auto guard, db.lock());
  sql::Connection& conn = guard.conn();
  using Place = std::pair<std::string, int64_t>;
  // The page and position are copied out before the delete, because the row that holds them is
  // gone when the shift and the operation need them.
  std::optional<Place> place;
  {
    // The inner block ends this statement's life before the delete and update run on the same
    // table.
    QV_ASSIGN(sql::Statement st, conn.prepare("SELECT page_id, position FROM lines WHERE id = ?"));
    QV_TRY(st.bind(1, line_id));
    QV_ASSIGN(bool has, st.step());
    if (has) {
      QV_ASSIGN(std::string page_id, st.row().text(0));
      QV_ASSIGN(int64_t position, st.row().i64(1));
      place.emplace(std::move(page_id), position);
    }
  }
  if (!place) return base::code_err(kLineNotFound);
  QV_TRY(conn.execute("DELETE FROM lines WHERE id = ?", line_id));
  // Closes the gap by moving later lines forward: deleting position 2 from 1, 2, 3 leaves 1 and
  // the old 3, now at 2. Lines at the same position as the deleted one do not move.
  QV_TRY(conn.execute("UPDATE lines SET position = position - 1 WHERE page_id = ? AND position > ?", place->first,
                      place->second));
  // The recorded position is the one the line had before it was deleted.
  op_log::emit_page(engine, conn, place->first, "delete_line",
                    base::json{{"line_id", line_id}, {"position", place->second}});
  schedule_sync_wake(slot, conn);
  return {};
}

base::Status reorder_lines(db::Db& db, op_log::OpLogEngine& engine, sync::worker::WorkerSlot& slot,
                           const std::string& page_id, const std::vector<std::string>& line_ids) {
  // The list size is checked before the lock, so an oversized request does not hold up other
  // commands.
  if (line_ids.size() > kMaxReorderIds)
    return base::Err{"too many line ids: at most " + std::to_string(kMaxReorderIds)};
  QV_ASSIGN(auto guard, db.lock());
  sql::Connection& conn = guard.conn();
  QV_ASSIGN(int64_t pages, conn.query_row("SELECT COUNT(*) FROM pages WHERE id = ?",
                                          [](const sql::Row& r) { return r.i64(0); }, page_id));
  // The updates below would simply match nothing for an unknown page, so its absence has to be
  // found here to be reported.
  if (pages == 0) return base::code_err(kPageNotFound);
  // One prepared statement serves the whole list. The page_id condition keeps an id from another
  // page from being renumbered.
  QV_ASSIGN(sql::Statement st, conn.prepare("UPDATE lines SET position = ? WHERE id = ? AND page_id = ?"));
  int64_t k = 0;
  for (const auto& id : line_ids) {
    // SQLite refuses new bindings on a statement that has been stepped and not reset, so the reset
    // comes first in each round.
    QV_TRY(st.reset());
    // The counter goes up for each id, matched or not: for c, x, a with x not on the page, c gets
    // 1 and a gets 3. An id listed twice ends with its later number.
    QV_TRY(st.bind_all(++k, id, page_id));
    QV_ASSIGN(bool row, st.step());
    (void)row;
  }
  op_log::emit_page(engine, conn, page_id, "reorder_lines", base::json{{"line_ids", line_ids}});
  schedule_sync_wake(slot, conn);
  return {};
}

// ---- Command-table rows ----

namespace {

using command::answer::answering_json;

}  // namespace

// Each row binds a command name to a function, followed by one source per parameter in the
// function's own order: shared state first, then the caller's named arguments. A changed signature
// must be matched here, and a renamed argument changes what callers have to send. Functions of the
// line and focus commands that return a value are wrapped in answering_json, while those returning
// just a status are passed as they are. Rows for commands that change data are wrapped in
// writing().
void register_lines_blocks(command::CommandTable& t) {
  using command::arg;
  using command::command;
  using command::Mode;
  using command::state;
  using command::stored_text;
  using Engine = op_log::OpLogEngine;
  using Slot = sync::worker::WorkerSlot;
  using Text = std::string;

  // The three focus reads need just the database. They record no operation, so they take neither
  // the engine nor the worker slot.
  t.add(command("get_focuses_for_date", Mode::Sync, answering_json(get_focuses_for_date), state<db::Db>("db"),
                arg<Text>("date")));
  t.add(command("get_focus_picker_list", Mode::Sync, answering_json(get_focus_picker_list), state<db::Db>("db")));
  t.add(command("get_focus_lineage", Mode::Sync, answering_json(get_focus_lineage), state<db::Db>("db"),
                arg<Text>("pageId")));
  t.add(writing(command("set_focus_parent", Mode::Sync, set_focus_parent, state<db::Db>("db"), state<Engine>("engine"),
                        state<Slot>("workerSlot"), arg<Text>("pageId"), arg<Text>("parentId"))));

  t.add(
      writing(command("save_line", Mode::Sync, answering_json(save_line), state<db::Db>("db"), state<Engine>("engine"),
                      state<Slot>("workerSlot"), arg<Text>("pageId"), arg<models::SaveLineInput>("input"))));
  t.add(writing(command("update_line_text", Mode::Sync, update_line_text, state<db::Db>("db"), state<Engine>("engine"),
                        state<Slot>("workerSlot"), arg<Text>("lineId"), stored_text("text"))));
  // The position arrives as a 64-bit number, so a value beyond 32 bits reaches insert_line_at and
  // gets its range error.
  t.add(writing(command("insert_line_at", Mode::Sync, answering_json(insert_line_at), state<db::Db>("db"),
                        state<Engine>("engine"), state<Slot>("workerSlot"), arg<Text>("pageId"),
                        arg<int64_t>("position"), stored_text("text"))));
  t.add(writing(command("strike_line", Mode::Sync, strike_line, state<db::Db>("db"), state<Engine>("engine"),
                        state<Slot>("workerSlot"), arg<Text>("lineId"), stored_text("state"))));
  t.add(writing(command("delete_line", Mode::Sync, delete_line, state<db::Db>("db"), state<Engine>("engine"),
                        state<Slot>("workerSlot"), arg<Text>("lineId"))));
  t.add(writing(command("reorder_lines", Mode::Sync, reorder_lines, state<db::Db>("db"), state<Engine>("engine"),
                        state<Slot>("workerSlot"), arg<Text>("pageId"), arg<std::vector<Text>>("lineIds"))));

  // The session marker command writes but is handed no engine or worker slot, unlike the line
  // commands above.
  t.add(writing(command("check_and_add_session_marker", Mode::Sync, answering_json(check_and_add_session_marker),
                        state<db::Db>("db"), arg<Text>("pageId"))));

  t.add(command("get_blocks_for_page", Mode::Sync, answering_json(get_blocks_for_page), state<db::Db>("db"),
                arg<Text>("pageId")));
  t.add(command("get_inherited_shared_blocks", Mode::Sync, answering_json(get_inherited_shared_blocks),
                state<db::Db>("db"), arg<Text>("pageId")));
  // The block writers from here on also take the database alone, so these rows give them no means
  // to record an operation or wake sync through their arguments.
  t.add(writing(command("update_block_item_text", Mode::Sync, update_block_item_text, state<db::Db>("db"),
                        arg<Text>("itemId"), stored_text("text"))));
  t.add(writing(command("update_block_item_state", Mode::Sync, update_block_item_state, state<db::Db>("db"),
                        arg<Text>("itemId"), stored_text("state"))));
  t.add(writing(command("promote_block_to_shared", Mode::Sync, promote_block_to_shared, state<db::Db>("db"),
                        arg<Text>("blockId"))));
  // The name is typed as optional, so create_block itself handles a block without one.
  t.add(writing(command("create_block", Mode::Sync, answering_json(create_block), state<db::Db>("db"),
                        arg<Text>("pageId"), stored_text("blockType"), stored_text<std::optional<Text>>("name"))));
  t.add(writing(command("add_block_item", Mode::Sync, answering_json(add_block_item), state<db::Db>("db"),
                        arg<Text>("blockId"), stored_text("text"))));
}

}  // namespace commands
