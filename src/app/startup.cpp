#include "app/startup.hpp"

#include <sys/stat.h>

#include <cstring>
#include <system_error>
#include <thread>

#include "app/startup_failure.hpp"
#include "base/durable.hpp"
#include "base/log.hpp"
#include "engine/pass/passes.hpp"
#include "journal/page_gc.hpp"
#include "op_log/backfill.hpp"
#include "op_log/stats.hpp"
#include "store/encryption.hpp"
#include "store/open.hpp"
#include "store/search.hpp"

namespace app {
namespace {

namespace fs = std::filesystem;

constexpr const char* kPreviousIdentifier = "com.quorvel.app";

auto logger() { return base::log::get("quorvel_lib"); }

// Moves the previous identifier's directory into place when only it exists.
void migrate_previous_dir(const fs::path& data_dir) {
  std::error_code ec;
  if (fs::exists(fs::symlink_status(data_dir, ec)) || !data_dir.has_parent_path()) return;
  const fs::path old_dir = data_dir.parent_path() / kPreviousIdentifier;
  if (!fs::exists(fs::symlink_status(old_dir, ec))) return;
  fs::rename(old_dir, data_dir, ec);
  if (ec) {
    logger()->warn("data dir migration failed ({} -> {}): {}", old_dir.string(), data_dir.string(), ec.message());
    return;
  }
  // Unflushed, a power cut brings the old name back under journals written since.
  if (int e = base::sync_parent(data_dir))
    logger()->warn("could not flush the data dir's parent after its migration: {}", std::strerror(e));
  logger()->info("migrated data dir: {} -> {}", old_dir.string(), data_dir.string());
}

// A new data directory is private to the user; an existing one is left as it is.
void create_data_dir(const fs::path& data_dir) {
  std::error_code ec;
  if (fs::exists(fs::symlink_status(data_dir, ec))) return;
  // Its parents as the user's umask makes them; a failure shows in the database open.
  if (data_dir.has_parent_path() && base::make_dirs_durably(data_dir.parent_path(), 0777) != 0) return;
  (void)base::make_dirs_durably(data_dir, 0700);
}

bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

base::Status write_stats_line(db::Db& database) {
  auto guard = database.lock();
  if (!guard.ok()) return base::Err{"db mutex poisoned"};
  auto stats = op_log::stats::collect(guard->conn());
  if (stats.ok())
    logger()->info("{}", op_log::stats::format_log_line(*stats));
  else
    logger()->warn("op_log stats collect failed: {}", stats.error());
  return {};
}

}  // namespace

base::Status run_startup(AppState& state, const StartupHooks& hooks) {
  // The queue, logging, the close-to-tray flag, the shortcut plugin.
  state.pending.publish(std::make_shared<desktop::PendingActions>());
  if (hooks.add_logging) QV_TRY(hooks.add_logging());
  auto close_to_tray = std::make_shared<desktop::CloseToTray>();
  state.close_to_tray.publish(close_to_tray);
  if (hooks.add_global_shortcut_plugin) {
    if (auto st = hooks.add_global_shortcut_plugin(); !st.ok())
      logger()->warn("failed to set up the global shortcut plugin: {}", st.error());
  }

  // The data directory.
  auto resolved = state.platform->app_data_dir();
  if (!resolved.ok()) return base::Err{"failed to resolve app data dir"};
  const fs::path data_dir = *resolved;
  migrate_previous_dir(data_dir);
  create_data_dir(data_dir);

  // The database, or the in-memory stand-by.
  const fs::path db_path = data_dir / db::kDbFileName;
  std::optional<std::string> key;
  if (hooks.retrieve_key) key = hooks.retrieve_key(db_path);
  db::DbRef database;
  auto opened = db::init_db(data_dir, key);
  key.reset();
  if (opened.ok()) {
    database = *opened;
  } else {
    const std::string& message = opened.error();
    logger()->error("could not open the database at launch: {}", message);
    commands::record_startup_failure(db_path, message, starts_with(message, db::kNeedsPassphrase));
    auto placeholder = db::init_placeholder();
    if (!placeholder.ok()) return base::Err{"an in-memory database always opens"};
    database = *placeholder;
    // A writer the table does not refuse fails here instead of answering
    // what the file never gets.
    {
      auto guard = database->lock();
      if (!guard.ok() || !guard->conn().exec("PRAGMA query_only = ON;").ok())
        return base::Err{"an in-memory database always opens"};
    }
  }

  // The clock and the engine.
  op_log::EngineRef engine;
  {
    auto guard = database->lock();
    if (!guard.ok()) return base::Err{"db mutex poisoned"};
    auto clock = op_log::HlcGenerator::load(guard->conn());
    if (!clock.ok()) return base::Err{"failed to load op-log engine"};
    engine = std::make_shared<op_log::OpLogEngine>(std::move(*clock));
  }

  // The statistics line.
  if (hooks.op_log_stats_line == StartupHooks::StatsLine::AtStart) QV_TRY(write_stats_line(*database));

  // Background work.
  if (hooks.install_fetched_callback) hooks.install_fetched_callback();
  auto start_background = [&state, real_file = opened.ok(), start_backfill = hooks.start_backfill,
                           start_attachments = hooks.start_attachment_threads](db::DbRef db,
                                                                               op_log::EngineRef eng) {
    if (start_backfill)
      start_backfill(db, eng);
    else
      op_log::backfill::run_background(db, eng);
    // The page rows a pull cut short left owed, on a thread of its own when
    // there are some (an unlock leaves them to the sync worker's first pull).
    bool owed = false;
    if (real_file) {
      auto guard = db->lock();
      if (guard.ok()) {
        auto any = sync::merge::any_owed(guard->conn());
        if (!any.ok()) logger()->warn("owed page upkeep at launch: {}", any.error());
        owed = any.ok() && *any;
      }
    }
    if (owed) std::thread([db] {
      try {
        sync::pull::work_off_owed_upkeep(*db);
      } catch (const std::exception& e) {
        logger()->warn("owed page upkeep at launch: {}", e.what());
      }
    }).detach();
    if (start_attachments) start_attachments(state, db, eng);
  };
  if (!hooks.defer_housekeeping) {
    try {
      start_background(database, engine);
    } catch (const std::system_error&) {
      return base::Err{"failed to spawn thread"};
    }
  }

  // The one-time full-text rebuild; on the read-only stand-in it waits for
  // the unlock, which runs it on the real file.
  if (opened.ok()) {
    auto guard = database->lock();
    if (!guard.ok()) return base::Err{"db mutex poisoned"};
    auto rebuilt = search::reindex_once(guard->conn());
    if (!rebuilt.ok())
      logger()->warn("fts reindex failed: {}", rebuilt.error());
    else if (*rebuilt)
      logger()->info("fts reindex: rewrote {} page(s)", **rebuilt);
  }

  // The engine, the sync worker, the pairing secrets, the database.
  state.engine.publish(engine);
  if (hooks.worker_callbacks) sync::worker::set_app_callbacks(hooks.worker_callbacks);
  // The unlock after a locked launch starts its worker the same way.
  sync::worker::set_app_spawner(
      hooks.spawn_worker ? sync::worker::Spawner([spawn = hooks.spawn_worker](db::DbRef db, op_log::EngineRef eng) {
        return spawn(std::move(db), std::move(eng), kSyncTickInterval, sync::worker::app_callbacks());
      })
                         : sync::worker::Spawner());
  auto slot = std::make_shared<sync::worker::WorkerSlot>();
  if (hooks.spawn_worker) {
    auto spawned = hooks.spawn_worker(database, engine, kSyncTickInterval, sync::worker::app_callbacks());
    if (!spawned.ok())
      logger()->warn("sync worker spawn failed: {}", spawned.error());
    else if (*spawned)
      slot->handle.emplace(std::move(**spawned));
  }
  state.worker_slot.publish(slot);
  state.sessions.publish(std::make_shared<commands::PairingSecrets>());
  state.db.publish(database);

  // The stored shortcut, then the close-to-tray setting.
  if (hooks.register_stored_shortcut) hooks.register_stored_shortcut();
  {
    auto guard = database->lock();
    if (!guard.ok()) return base::Err{"db mutex poisoned"};
    auto value = guard->conn().query_row(
        "SELECT value FROM settings WHERE key = 'close_to_tray'", [](const sql::Row& r) { return r.text(0); });
    if (value.ok() && *value == "true") close_to_tray->on = true;
  }
  // An encrypted journal opens behind its lock screen: the page asks only
  // once it is unlocked, and the walk would hold up the screen's reads.
  if (hooks.collect_orphans_at_launch && opened.ok() && !crypto::check_db_encrypted(db_path))
    commands::collect_at_launch(database, engine);
  // Last, so that none of the steps above waits for its walk.
  const bool stats_later = hooks.op_log_stats_line == StartupHooks::StatsLine::InBackground;
  if (hooks.defer_housekeeping) {
    hooks.defer_housekeeping([start_background, stats_later, database, engine] {
      try {
        start_background(database, engine);
        if (stats_later) std::thread([database] { (void)write_stats_line(*database); }).detach();
      } catch (const std::exception& e) {
        logger()->error("the launch's background work did not start: {}", e.what());
      }
    });
  } else if (stats_later) {
    try {
      std::thread([database] { (void)write_stats_line(*database); }).detach();
    } catch (const std::system_error&) {
      QV_TRY(write_stats_line(*database));
    }
  }
  return {};
}

}  // namespace app
