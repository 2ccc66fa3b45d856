// The export area's rows of the command table. What only the application
// knows (its save dialog, its data directory) comes in as hooks over the
// request's state, so this library never includes the application layer.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>

#include "command/dispatch.hpp"
#include "export/gui.hpp"

namespace export_ {

struct ExportHooks {
  // The save dialog of the shell running `state`. Unset: every save-dialog
  // command fails with "the save dialog needs the desktop shell".
  std::function<SavePrompt(command::StateSource& state)> save_prompt;
  // The application data directory, none when it cannot be named (then no
  // image qualifies for copying, and only the journal's own files are
  // refused as a target).
  std::function<std::optional<std::filesystem::path>(command::StateSource& state)> data_dir;
};

// backup_database_gui, export_pages_gui, export_trail_zip_share (asynchronous)
// and export_trail_folder_list_data, _prepare, _write, _copy_image.
void register_export(command::CommandTable& table, ExportHooks hooks);

}  // namespace export_
