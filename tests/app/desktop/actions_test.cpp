// Launch actions: window operations, the queue and its event.
#include <gtest/gtest.h>

#include "app/desktop/actions.hpp"
#include "app/desktop/fake_host.hpp"
#include "testing/support.hpp"

namespace {

using cli::Action;
using cli::ActionKind;
using desktop_testing::FakeHost;

// Drives the launch-action functions against a FakeHost and checks what they asked of it. Window
// operations land in host.window.calls in call order, events in host.events, and front-end actions
// wait in a PendingActions until take_desktop_actions returns them as JSON. Each test builds its
// own host and queue, so nothing carries over. The last two tests cover the lock request and the
// key that triggers it.
TEST(DesktopToggle, HidesOnlyAVisibleFocusedWindow) {
  struct Case {
    std::optional<bool> visible, focused;
    std::vector<std::string> calls;
  };
  // An unanswered visibility question leads to showing, while an unanswered focus question on a
  // visible window leads to hiding. Showing runs in the fixed order show, unminimize, focus.
  const std::vector<Case> cases = {
      {true, true, {"hide"}},
      {true, std::nullopt, {"hide"}},  // the focus question failed
      {true, false, {"show", "unminimize", "focus"}},
      {false, false, {"show", "unminimize", "focus"}},
      {std::nullopt, true, {"show", "unminimize", "focus"}},
  };
  for (const auto& c : cases) {
    FakeHost host;
    host.window.visible = c.visible;
    host.window.focused = c.focused;
    desktop::toggle_main_window(host);
    EXPECT_EQ(host.window.calls, c.calls);
  }
}

TEST(DesktopPerform, QueuesFrontEndKindsShowsOnceAndEmitsOnce) {
  FakeHost host;
  desktop::PendingActions pending;
  // Page and Pin are queued and Hidden is not, so three actions give two queue entries, one run of
  // show calls and one event.
  desktop::perform(host, pending, {{ActionKind::Page, "p1"}, {ActionKind::Hidden, ""}, {ActionKind::Pin, "x"}});
  EXPECT_EQ(host.window.calls, (std::vector<std::string>{"show", "unminimize", "focus"}));
  EXPECT_EQ(host.events, (std::vector<std::string>{"desktop://actions"}));
  EXPECT_EQ(desktop::take_desktop_actions(pending).dump(),
            R"([{"kind":"page","value":"p1"},{"kind":"pin","value":"x"}])");
  // Taking empties the queue, so the same actions cannot be delivered twice.
  EXPECT_EQ(desktop::take_desktop_actions(pending).dump(), "[]");
}

TEST(DesktopPerform, WindowKindsAndUnknownQueueNothing) {
  testing_support::LogCapture log;
  FakeHost host;
  desktop::PendingActions pending;
  desktop::perform(host, pending, {{ActionKind::Show, ""}, {ActionKind::Hidden, ""}, {ActionKind::Unknown, "--bogus"}});
  EXPECT_TRUE(host.events.empty());
  EXPECT_TRUE(pending.actions.empty());
  EXPECT_EQ(host.window.calls, (std::vector<std::string>{"show", "unminimize", "focus"}));
  EXPECT_TRUE(log.contains("quorvel_lib::desktop|warning|launch action not understood: --bogus"));
}

TEST(DesktopPerform, WithoutAWindowStillQueuesAndEmits) {
  FakeHost host;
  // main_window() now returns null, which both perform and show_main_window must tolerate.
  host.has_window = false;
  desktop::PendingActions pending;
  desktop::perform(host, pending, {{ActionKind::Toggle, ""}, {ActionKind::NewPage, ""}});
  desktop::show_main_window(host);
  EXPECT_TRUE(host.window.calls.empty());
  EXPECT_EQ(host.events.size(), 1u);
  EXPECT_EQ(desktop::take_desktop_actions(pending).dump(), R"([{"kind":"new-page"}])");
}

TEST(DesktopLockNow, TellsThePageAndLeavesTheWindowAsItIs) {
  FakeHost host;
  host.window.visible = false;
  desktop::lock_now(host);
  EXPECT_EQ(host.events, (std::vector<std::string>{"desktop://lock-now"}));
  EXPECT_TRUE(host.window.calls.empty());
}

TEST(DesktopLockNow, OnlyCtrlShiftLIsTheKey) {
  using desktop::kAlt;
  using desktop::kControl;
  using desktop::kShift;
  using desktop::kSuper;
  struct Case {
    uint8_t modifiers;
    const char* keysym;
    bool lock;
  };
  // The modifier set must equal Ctrl+Shift: an extra Alt or Super refuses the key as surely as a
  // missing one. The keysym is compared whole, so Lcaron does not pass for its first letter.
  const std::vector<Case> cases = {
      {kControl | kShift, "L", true},  // shift held gives the capital
      {kControl | kShift, "l", true},
      {kControl, "l", false},
      {kShift, "L", false},
      {kControl | kShift | kAlt, "L", false},
      {kControl | kShift | kSuper, "L", false},
      {kControl | kShift, "k", false},
      {kControl | kShift, "Lcaron", false},
  };
  for (const auto& c : cases) EXPECT_EQ(desktop::is_lock_now_key(c.modifiers, c.keysym), c.lock) << c.keysym << int(c.modifiers);
}

}  // namespace
