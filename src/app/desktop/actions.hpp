// Launch actions: the window operations they stand for, and the queue the
// front end drains with take_desktop_actions. Callers: the shell (start-up,
// a second launch, opened links, the tray, the global shortcut). Window
// steps run through the Host on the main thread.
#pragma once

#include <string_view>
#include <vector>

#include "app/cli.hpp"
#include "app/desktop/host.hpp"
#include "base/json.hpp"

namespace desktop {

inline constexpr std::string_view kActionsEvent = "desktop://actions";

// Show, unminimize, focus; each step runs even when the one before failed.
void show_main_window(Host& host);
// Hides the window when it is visible and focused, otherwise shows it.
void toggle_main_window(Host& host);

// Performs the actions in order: toggle and show at once, the front end's
// kinds queued (then the window shown and desktop://actions emitted once),
// unknown ones logged and dropped.
void perform(Host& host, PendingActions& pending, const std::vector<cli::Action>& actions);

// The queued actions, oldest first, leaving the queue empty.
base::ordered_json take_desktop_actions(PendingActions& pending);

}  // namespace desktop
