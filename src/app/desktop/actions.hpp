// Launch actions: the window operations they stand for, and the queue the
// front end drains with take_desktop_actions. Callers: the shell (start-up,
// a second launch, opened links, the tray, the global shortcut). Window
// steps run through the Host on the main thread.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "app/cli.hpp"
#include "app/desktop/host.hpp"
#include "base/json.hpp"

namespace desktop {

inline constexpr std::string_view kActionsEvent = "desktop://actions";
inline constexpr std::string_view kLockNowEvent = "desktop://lock-now";

// Show, unminimize, focus; each step runs even when the one before failed.
void show_main_window(Host& host);
// Hides the window when it is visible and focused, otherwise shows it.
void toggle_main_window(Host& host);

// "lock now" from the tray or the window's key: tells the page, which takes
// the one lock road (flush, then `lock`) when a passphrase is set and the
// journal is open. Shows no window and locks nothing by itself.
void lock_now(Host& host);

// Whether a key press is the window's lock-now key, ctrl+shift+l (no alt, no
// super). `keysym` is the key's X name in either case ("l" or "L").
bool is_lock_now_key(uint8_t modifiers, std::string_view keysym);

// Whether a command's success may change whether "lock now" is offered.
bool changes_lock_offer(std::string_view command);

// Performs the actions in order: toggle and show at once, the front end's
// kinds queued (then the window shown and desktop://actions emitted once),
// unknown ones logged and dropped.
void perform(Host& host, PendingActions& pending, const std::vector<cli::Action>& actions);

// The queued actions, oldest first, leaving the queue empty.
base::ordered_json take_desktop_actions(PendingActions& pending);

}  // namespace desktop
