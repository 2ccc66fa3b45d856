/*
 * Carries out launch actions on the main window and queues the ones the page has to handle.
 * perform appends to the pending list under its mutex and then emits an event;
 * take_desktop_actions empties the list under the same mutex.
 */
#include "app/desktop/actions.hpp"

#include "app/desktop/accelerator.hpp"
#include "base/log.hpp"

namespace desktop {
namespace {

auto logger() { return base::log::get("quorvel_lib::desktop"); }

void show(Window& w) {
  (void)w.show();
  (void)w.unminimize();
  (void)w.focus();
}

}  // namespace

void show_main_window(Host& host) {
  if (Window* w = host.main_window()) show(*w);
}

void lock_now(Host& host) { host.emit(kLockNowEvent); }

bool is_lock_now_key(uint8_t modifiers, std::string_view keysym) {
  // Tests for equality, not just for the two bits, so any further modifier makes it false.
  return modifiers == (kControl | kShift) && (keysym == "l" || keysym == "L");
}

bool changes_lock_offer(std::string_view command) {
  for (std::string_view c : {"setup_encryption", "remove_encryption", "unlock", "lock", "check_encryption_status"})
    if (command == c) return true;
  return false;
}

void toggle_main_window(Host& host) {
  Window* w = host.main_window();
  if (!w) return;
  const std::optional<bool> visible = w->is_visible();
  // An unknown visibility counts as hidden and shows the window, but an unknown focus does not: a
  // visible window is then hidden.
  if (!visible || !*visible) return show(*w);
  const std::optional<bool> focused = w->is_focused();
  if (focused && !*focused) return show(*w);
  (void)w->hide();
}

void perform(Host& host, PendingActions& pending, const std::vector<cli::Action>& actions) {
  using cli::ActionKind;
  std::vector<cli::Action> queued;
  for (const cli::Action& a : actions) {
    switch (a.kind) {
      case ActionKind::Toggle: toggle_main_window(host); break;
      case ActionKind::Show: show_main_window(host); break;
      case ActionKind::Hidden: break;
      case ActionKind::Unknown: logger()->warn("launch action not understood: {}", a.value); break;
      default: queued.push_back(a); break;
    }
  }
  if (queued.empty()) return;
  // Comes after the loop, so a window hidden by a toggle in the same batch is shown again for the
  // queued actions.
  show_main_window(host);
  {
    std::lock_guard lock(pending.mu);
    pending.actions.insert(pending.actions.end(), queued.begin(), queued.end());
  }
  // Emitted after the actions are stored and the mutex is released, so whoever reacts by draining
  // the queue finds them there.
  host.emit(kActionsEvent);
}

base::ordered_json take_desktop_actions(PendingActions& pending) {
  std::vector<cli::Action> taken;
  {
    std::lock_guard lock(pending.mu);
    // Swapping keeps the lock short; the JSON is built after it is released.
    taken.swap(pending.actions);
  }
  return cli::to_json(taken);
}

}  // namespace desktop
