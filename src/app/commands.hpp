// The command table of the program: every area's rows, added in one place.
#pragma once

#include "attachments/commands.hpp"
#include "command/dispatch.hpp"

namespace app {

struct AppState;

// The attachment code's view of the running application: its data
// directory and the shell's opener (none while no shell runs it).
attachments::AppHandle attachment_app_handle(AppState& state);

// The start-up hook of the attachment launch threads.
void start_attachment_threads(AppState& state, db::DbRef db, op_log::EngineRef engine);

// Adds the rows of every area that has commands.
void register_commands(command::CommandTable& table);

// The full table, built once.
const command::CommandTable& command_table();

}  // namespace app
