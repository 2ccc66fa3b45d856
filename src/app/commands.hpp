// The command table of the program: every area's rows, added in one place.
#pragma once

#include "command/dispatch.hpp"

namespace app {

// Adds the rows of every area that has commands.
void register_commands(CommandTable& table);

// The full table, built once.
const CommandTable& command_table();

}  // namespace app
