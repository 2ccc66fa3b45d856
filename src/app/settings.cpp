/*
 * Reads and writes rows of the settings table and enters this area's commands in the command
 * table. The functions here that use the database lock it first and hold the guard until they
 * return, so a stored value, its op-log entry and the sync wake all fall under one lock.
 * register_settings ties each function to its command name and says where each of its parameters
 * comes from.
 */
#include "app/settings.hpp"

#include <filesystem>
#include <optional>

#include "app/handle.hpp"
#include "app/startup_failure.hpp"
#include "command/binder.hpp"
#include "store/delete_all.hpp"
#include "sync/sync_wake.hpp"
#include "op_log/stats.hpp"

namespace commands {
namespace {

// The one value of a single-row text query, none when there is no row.
template <class... A>
base::Result<std::optional<std::string>> query_value(sql::Connection& conn, std::string_view sql, const A&... args) {
  QV_ASSIGN(sql::Statement st, conn.prepare(sql));
  QV_TRY(st.bind_all(args...));
  QV_ASSIGN(bool has, st.step());
  // A missing row is an ordinary answer, an empty optional; a failed prepare, bind, step or column
  // read is returned as an error instead.
  if (!has) return std::optional<std::string>();
  QV_ASSIGN(std::string value, st.row().text(0));
  return std::optional<std::string>(std::move(value));
}

// Stores, records and wakes, all under the caller's lock on conn.
base::Status write_setting(sql::Connection& conn, op_log::OpLogEngine& engine, sync::worker::WorkerSlot& slot,
                           const std::string& key, const std::string& value) {
  // The row goes first: if it cannot be written, QV_TRY returns here and nothing is recorded or
  // woken for a value that was not stored.
  QV_TRY(conn.execute("INSERT OR REPLACE INTO settings (key, value) VALUES (?, ?)", key, value));
  op_log::emit_setting(engine, conn, key, value);
  schedule_sync_wake(slot, conn);
  return {};
}

}  // namespace

base::Result<std::optional<std::string>> get_setting(db::Db& db, const std::string& key) {
  QV_ASSIGN(auto guard, db.lock());
  return query_value(guard.conn(), "SELECT value FROM settings WHERE key = ?", key);
}

base::Status set_setting(db::Db& db, op_log::OpLogEngine& engine, sync::worker::WorkerSlot& slot,
                         const std::string& key, const std::string& value) {
  QV_ASSIGN(auto guard, db.lock());
  return write_setting(guard.conn(), engine, slot, key, value);
}

base::Status set_close_to_tray(app::AppState& app, db::Db& db, op_log::OpLogEngine& engine,
                               sync::worker::WorkerSlot& slot, bool enabled) {
  // The setting is stored even when there is no flag object to update. The flag changes before the
  // lock is asked for, so a failed lock leaves it changed as well.
  if (auto flag = app.close_to_tray.get()) flag->on = enabled;
  QV_ASSIGN(auto guard, db.lock());
  return write_setting(guard.conn(), engine, slot, "close_to_tray", enabled ? "true" : "false");
}

base::Status mark_onboarding_complete(db::Db& db, op_log::OpLogEngine& engine, sync::worker::WorkerSlot& slot) {
  QV_ASSIGN(auto guard, db.lock());
  sql::Connection& conn = guard.conn();
  // The same store, record and wake order as write_setting, with key and value fixed in the SQL.
  // Calling it again leaves the row as it was but still records an operation and wakes sync.
  QV_TRY(conn.execute("INSERT OR REPLACE INTO settings (key, value) VALUES ('onboarding_complete', 'true')"));
  op_log::emit_setting(engine, conn, "onboarding_complete", std::string("true"));
  schedule_sync_wake(slot, conn);
  return {};
}

base::Result<bool> check_onboarding_complete(db::Db& db) {
  QV_ASSIGN(auto guard, db.lock());
  QV_ASSIGN(auto value, query_value(guard.conn(), "SELECT value FROM settings WHERE key = 'onboarding_complete'"));
  // No row and any other text, "1" or "TRUE" for instance, answer false; a failed lock or query
  // has already returned as an error, so false never hides one.
  return value && *value == "true";
}

base::Result<base::ordered_json> op_log_stats(db::Db& db) {
  QV_ASSIGN(auto guard, db.lock());
  QV_ASSIGN(auto stats, op_log::stats::collect(guard.conn()));
  return op_log::stats::to_json(stats);
}

void register_settings(command::CommandTable& t) {
  using command::arg;
  using command::command;
  using command::Mode;
  using command::state;
  using sync::worker::WorkerSlot;

  // The bindings after the function stand in the order of its parameters, here app, db, engine,
  // slot and enabled, so a changed signature needs its row changed too.
  t.add(writing(command("set_close_to_tray", Mode::Sync, set_close_to_tray, app::app_handle(), state<db::Db>("db"),
                        state<op_log::OpLogEngine>("engine"), state<WorkerSlot>("workerSlot"), arg<bool>("enabled"))));
  t.add(command("get_setting", Mode::Sync, get_setting, state<db::Db>("db"), arg<std::string>("key")));
  t.add(
      writing(command("set_setting", Mode::Sync, set_setting, state<db::Db>("db"), state<op_log::OpLogEngine>("engine"),
                      state<WorkerSlot>("workerSlot"), command::stored_text("key"), command::stored_text("value"))));
  t.add(writing(command("mark_onboarding_complete", Mode::Sync, mark_onboarding_complete, state<db::Db>("db"),
                        state<op_log::OpLogEngine>("engine"), state<WorkerSlot>("workerSlot"))));
  t.add(command("check_onboarding_complete", Mode::Sync, check_onboarding_complete, state<db::Db>("db")));
  t.add(command("op_log_stats", Mode::Sync, command::answers_as<op_log::stats::OpLogStats>(op_log_stats),
                state<db::Db>("db")));
  t.add(command("save_image_bytes", Mode::Sync, save_image_bytes, app::app_handle(), arg<command::Bytes>("bytes"),
                arg<std::string>("ext")));
  t.add(command("save_image_file", Mode::Sync, save_image_file, app::app_handle(), arg<std::string>("srcPath")));
  t.add(command("startup_failure", Mode::Sync, startup_failure_now));
  // Needs the data directory for the blob folder, so it is bound here.
  t.add(command(
      "delete_all_data", Mode::Sync,
      [](app::AppState& app, const db::DbRef& db) {
        // A data directory that cannot be named does not stop the deletion: its error is dropped
        // and delete_all_data is handed an empty optional in place of the path.
        std::optional<std::filesystem::path> data_dir;
        if (auto dir = app.platform->app_data_dir(); dir.ok()) data_dir = *dir;
        return delete_all_data(db, data_dir);
      },
      app::app_handle(), command::shared_state<db::Db>("db")));
}

}  // namespace commands
