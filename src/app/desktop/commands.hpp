// The desktop area's command rows: launch actions, the global shortcut and
// start at login. All synchronous; they reach the shell through the Host
// attached to the state.
#pragma once

#include "app/state.hpp"
#include "command/dispatch.hpp"
#include "base/result.hpp"

namespace desktop {

// False when the question fails or no shell runs.
bool get_start_at_login(app::AppState& app);
// Whether start at login is on after the change, or the facility's error.
base::Result<bool> set_start_at_login(app::AppState& app, bool enabled);

void register_commands(command::CommandTable& table);

}  // namespace desktop
