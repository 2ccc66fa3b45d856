// The command-table rows of the lock and encryption commands, the lock
// timeout and delete_all_data. Added once by app::register_commands.
#pragma once

#include "command/dispatch.hpp"

namespace commands {

void register_lock(command::CommandTable& table);

}  // namespace commands
