// The start-up step without a window: data directory, database (or the
// in-memory stand-by with the recorded failure), clock and op-log engine,
// background work, and the shared state published stage by stage. The
// shell runs it beside the building of its window; the developer tool and
// tests call it directly. Hooks are the steps other parts of the program own;
// an empty hook is skipped.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "app/state.hpp"
#include "base/result.hpp"

namespace app {

inline constexpr std::chrono::seconds kSyncTickInterval{30};

struct StartupHooks {
  // Adds the logging outputs (level Info); a failure stops the launch.
  std::function<base::Status()> add_logging;
  // Adds the global-shortcut plugin; a failure is logged and the launch goes on.
  std::function<base::Status()> add_global_shortcut_plugin;
  // The remembered passphrase of the database file, when there is one.
  std::function<std::optional<std::string>(const std::filesystem::path& db_path)> retrieve_key;
  // Installs the attachment fetch pass's callback.
  std::function<void()> install_fetched_callback;
  // Starts the op-log backfill thread (by default op_log::backfill::run_background).
  std::function<void(db::DbRef, op_log::EngineRef)> start_backfill;
  // Starts the attachment background threads.
  std::function<void(AppState&, db::DbRef, op_log::EngineRef)> start_attachment_threads;
  // The factory of the sync worker's callbacks, installed once per process.
  sync::worker::CallbacksFactory worker_callbacks;
  // Starts the sync worker when this device holds sync keys.
  std::function<base::Result<std::optional<sync::worker::WorkerHandle>>(
      db::DbRef, op_log::EngineRef, std::chrono::milliseconds, std::optional<sync::worker::WorkerCallbacks>)>
      spawn_worker;
  // Registers the stored global shortcut.
  std::function<void()> register_stored_shortcut;
  // Takes the launch's housekeeping (the op-log backfill, the attachment
  // threads, a statistics line in the background) to run later, once, on
  // the thread that calls it; empty: each starts at its step. The desktop
  // program holds it until the first screen is shown: their scans hold the
  // database lock that the page's first reads wait for.
  std::function<void(std::function<void()>)> defer_housekeeping;
  // Begins the page collection the page asks for before its first screen
  // on a thread of its own, once the journal file is open
  // (commands::collect_at_launch): the desktop program's page asks for it.
  bool collect_orphans_at_launch = false;
  // The op-log statistics line walks the op log's kind index. The desktop
  // program's log file is where it is read, and there it is written on a
  // thread of its own, off the way to the first screen; a program that
  // answers one command leaves it out (op_log_stats answers the same).
  enum class StatsLine { AtStart, InBackground, Off };
  StatsLine op_log_stats_line = StatsLine::AtStart;
};

// Runs the headless steps in order and publishes into `state`: pending
// actions, close-to-tray, engine, worker slot, pairing secrets, database.
// Answers the fatal error text when the launch cannot go on. Call once per
// process, before any command arrives; the desktop program calls it on a
// thread of its own while it builds its window, with its hooks that talk
// to the display run on the main thread instead.
base::Status run_startup(AppState& state, const StartupHooks& hooks);

}  // namespace app
