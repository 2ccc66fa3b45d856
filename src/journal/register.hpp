// The journal's rows of the command table.
#pragma once

#include "command/dispatch.hpp"

namespace commands {

// Adds every day, page, line, block, pin, reference, search and trail command.
void register_journal(command::CommandTable& table);

}  // namespace commands
