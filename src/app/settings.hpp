// Settings and app-level commands: generic settings, close-to-tray,
// onboarding, the start-up failure report, op-log statistics and the two
// image-saving commands. Synchronous commands; each writing one records its
// setting operation (device-local keys excepted) and wakes sync.
#pragma once

#include <optional>
#include <string>

#include "command/args.hpp"
#include "command/dispatch.hpp"
#include "app/state.hpp"
#include "base/json.hpp"
#include "base/result.hpp"

namespace commands {

base::Result<std::optional<std::string>> get_setting(db::Db& db, const std::string& key);

base::Status set_setting(db::Db& db, op_log::OpLogEngine& engine, sync::worker::WorkerSlot& slot,
                         const std::string& key, const std::string& value);

// Sets the in-memory flag first, so it follows the request even when the
// write fails.
base::Status set_close_to_tray(app::AppState& app, db::Db& db, op_log::OpLogEngine& engine,
                               sync::worker::WorkerSlot& slot, bool enabled);

base::Status mark_onboarding_complete(db::Db& db, op_log::OpLogEngine& engine, sync::worker::WorkerSlot& slot);

// True exactly when the stored value is "true".
base::Result<bool> check_onboarding_complete(db::Db& db);

base::Result<base::ordered_json> op_log_stats(db::Db& db);

// Copies a regular file into the data directory's images folder under a
// new name; answers the copy's full path.
base::Result<std::string> save_image_file(app::AppState& app, const std::string& src_path);

// Writes the bytes to a new file in the images folder; answers its path.
base::Result<std::string> save_image_bytes(app::AppState& app, const command::Bytes& bytes, const std::string& ext);

// The extension a saved image gets: lower-cased, [a-z0-9]{1,10}, else "png".
std::string image_extension(const std::string& candidate);

// The rows of this area.
void register_settings(command::CommandTable& table);

}  // namespace commands
