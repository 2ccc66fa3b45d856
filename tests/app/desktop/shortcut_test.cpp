// The accelerator grammar and the global-shortcut commands over a real
// journal, with a recording key grab.
#include <gtest/gtest.h>

#include <cstdlib>

#include "app/desktop/accelerator.hpp"
#include "app/desktop/host.hpp"
#include "app/desktop/shortcut.hpp"
#include "app/app_fixture.hpp"
#include "app/desktop/fake_host.hpp"

namespace {

using desktop::parse_accelerator;

// Checks shortcut text from parsing to the stored setting. parse_accelerator turns text into a key
// and modifiers, effective_shortcut picks the stored choice or a default that depends on Hyprland,
// and the commands register the result with the host and save it. ShortcutCommands runs these over
// a started app with a FakeHost attached, so a test can compare the registered grabs, the setting
// and the reply. Its last tests cover starting at login and the action queue.
TEST(Accelerator, ParsesModifiersAndKeys) {
  struct Case {
    const char* text;
    const char* grab;
  };
  // Modifiers and keys are read without regard to case, and cmdorctrl gives Control while meta
  // gives Super. Since + separates the parts, the plus key has to be spelled out. A function key
  // such as f13 needs no modifier.
  const std::vector<Case> cases = {
      {"super+shift+w", "<Super><Shift>w"},
      {"SUPER+Shift+W", "<Super><Shift>w"},
      {"ctrl+alt+space", "<Control><Alt>space"},
      {"cmdorctrl+k", "<Control>k"},
      {"meta+f5", "<Super>F5"},
      {"f13", "F13"},
      {"alt+pageup", "<Alt>Page_Up"},
      {"ctrl+-", "<Control>minus"},
      {"ctrl+plus", "<Control>plus"},
      {"super+0", "<Super>0"},
  };
  for (const auto& c : cases) {
    auto a = parse_accelerator(c.text);
    // Stops here on a parse failure, because the next line reads the accelerator itself.
    ASSERT_TRUE(a.ok()) << c.text << ": " << a.error();
    EXPECT_EQ(a->grab_string(), c.grab) << c.text;
  }
}

TEST(Accelerator, RefusesWithAReason) {
  struct Case {
    const char* text;
    const char* reason;
  };
  // Shift does not count as enough for a letter key, so shift+w is refused like a bare w. An
  // unknown word before the last part is called a modifier and in last place a key: hyper+w
  // against super+wq. Function keys below f1 or as high as f25 are unknown.
  const std::vector<Case> cases = {
      {"", "nothing given"},
      {"super+", "no key after the modifiers"},
      {"super+shift", "no key after the modifiers"},
      {"super++w", "an empty part between '+' signs"},
      {"hyper+w", "unknown modifier hyper"},
      {"w+super", "the key w is not last"},
      {"super+wq", "unknown key wq"},
      {"shift+shift+w", "shift given twice"},
      {"w", "needs super, ctrl or alt"},
      {"shift+w", "needs super, ctrl or alt"},
      {"super+f25", "unknown key f25"},
      {"super+f0", "unknown key f0"},
  };
  for (const auto& c : cases) {
    auto a = parse_accelerator(c.text);
    ASSERT_FALSE(a.ok()) << c.text;
    EXPECT_EQ(a.error(), c.reason) << c.text;
  }
}

TEST(Shortcut, HyprlandIsToldByEitherVariable) {
  struct Case {
    std::optional<std::string> desktop, signature;
    bool hyprland;
  };
  // The desktop variable is split at colons and each name compared whole without case, so
  // GNOME:Hyprland matches and HyprlandX does not. An empty signature counts as none, as the KDE
  // case shows.
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, false},
      {std::nullopt, "abc", true},
      {"GNOME:Hyprland", "", true},
      {"HyprlandX", std::nullopt, false},
      {"HYPRLAND", std::nullopt, true},
      {"KDE", "", false},
  };
  for (const auto& c : cases) EXPECT_EQ(desktop::is_hyprland(c.desktop, c.signature), c.hyprland);
}

TEST(Shortcut, EffectiveShortcutTrimsLowersAndFallsBack) {
  EXPECT_EQ(desktop::effective_shortcut(std::nullopt, false), "super+shift+w");
  EXPECT_EQ(desktop::effective_shortcut(std::nullopt, true), "off");
  EXPECT_EQ(desktop::effective_shortcut("  Super+Shift+K \t", true), "super+shift+k");
  // A setting of nothing but blanks is treated as not stored, so the default applies.
  EXPECT_EQ(desktop::effective_shortcut("   ", false), "super+shift+w");
  // Trimming covers Unicode spaces too: a no-break space in front and an em space behind.
  EXPECT_EQ(desktop::effective_shortcut("\u00a0Off\u2003", false), "off");
}

// Clears both Hyprland variables before each test, because either one changes the default from
// super+shift+w to off; this also undoes what a test set. The host is attached once the app has
// started, since attach needs its state, and detached again in TearDown.
class ShortcutCommands : public ::testing::Test, public app_testing::AppFixture {
 protected:
  void SetUp() override {
    ::unsetenv("XDG_CURRENT_DESKTOP");
    ::unsetenv("HYPRLAND_INSTANCE_SIGNATURE");
    ASSERT_TRUE(start().ok());
    desktop::attach(*state, host);
  }
  void TearDown() override { desktop::detach(*state); }

  // Reads the setting itself and not the effective shortcut, so nullopt tells "nothing stored"
  // apart from a stored copy of the default.
  std::optional<std::string> stored() { return desktop::read_setting(*state); }

  std::shared_ptr<desktop_testing::FakeHost> host = std::make_shared<desktop_testing::FakeHost>();
};

TEST_F(ShortcutCommands, DefaultIsRegisteredAtLaunchAndAnswered) {
  desktop::register_at_startup(*state);
  EXPECT_EQ(host->keys.registered, (std::vector<std::string>{"<Super><Shift>w"}));
  EXPECT_EQ(ok("get_global_shortcut"), R"({"value":"super+shift+w","reason":null})");
}

TEST_F(ShortcutCommands, HyprlandWithNothingStoredIsOffWithTheHint) {
  ::setenv("HYPRLAND_INSTANCE_SIGNATURE", "sig", 1);
  // Nothing is stored, so the default is off and no grab is attempted.
  desktop::register_at_startup(*state);
  EXPECT_TRUE(host->keys.registered.empty());
  auto s = desktop::get_global_shortcut(*state);
  EXPECT_EQ(s.value, "off");
  EXPECT_EQ(s.reason, std::string(desktop::kHyprlandHint));
  // Once something is stored there is no hint, even for off.
  EXPECT_EQ(ok("set_global_shortcut", R"({"accel":"super+shift+k"})"), R"({"value":"super+shift+k","reason":null})");
  EXPECT_EQ(ok("set_global_shortcut", R"({"accel":"off"})"), R"({"value":"off","reason":null})");
  EXPECT_EQ(ok("get_global_shortcut"), R"({"value":"off","reason":null})");
}

TEST_F(ShortcutCommands, SettingTheCurrentOneChangesNothing) {
  desktop::register_at_startup(*state);
  // Compared after trimming and lowering, so this equals the current shortcut. The call returns
  // early: no grab is released and the default is not written as if it had been chosen.
  EXPECT_EQ(ok("set_global_shortcut", R"({"accel":" SUPER+SHIFT+W "})"), R"({"value":"super+shift+w","reason":null})");
  EXPECT_EQ(host->keys.unregister_calls, 0);
  EXPECT_EQ(stored(), std::nullopt);
}

TEST_F(ShortcutCommands, ANewOneIsRegisteredAndStored) {
  desktop::register_at_startup(*state);
  EXPECT_EQ(ok("set_global_shortcut", R"({"accel":"Ctrl+Alt+J"})"), R"({"value":"ctrl+alt+j","reason":null})");
  // The list holds just the new grab, which shows that the old one was released and not left
  // beside it.
  EXPECT_EQ(host->keys.registered, (std::vector<std::string>{"<Control><Alt>j"}));
  EXPECT_EQ(stored(), "ctrl+alt+j");
  EXPECT_EQ(ok("set_global_shortcut", R"({"accel":"off"})"), R"({"value":"off","reason":null})");
  EXPECT_TRUE(host->keys.registered.empty());
  // Off is stored as a value of its own; clearing the setting would bring the default back.
  EXPECT_EQ(stored(), "off");
}

TEST_F(ShortcutCommands, AFailedRegistrationKeepsTheCurrentOne) {
  desktop::register_at_startup(*state);
  host->keys.held_elsewhere = {"<Control><Alt>j"};
  struct Case {
    const char* accel;
    const char* error;
  };
  // The first case fails at the grab and the second already at parsing, yet both get the same
  // sentence with their cause in brackets.
  const std::vector<Case> cases = {
      {"ctrl+alt+j", "ctrl+alt+j is already used by something else (BadAccess); super+shift+w is kept"},
      {"banana", "banana is already used by something else (not a shortcut: unknown key banana); "
                 "super+shift+w is kept"},
  };
  for (const auto& c : cases) {
    auto a = call("set_global_shortcut", std::string(R"({"accel":")") + c.accel + "\"}");
    ASSERT_FALSE(a.ok());
    EXPECT_EQ(a.error(), c.error);
    // After either failure the previous shortcut is registered exactly once and nothing has been
    // stored, so the next launch behaves as before.
    EXPECT_EQ(host->keys.registered, (std::vector<std::string>{"<Super><Shift>w"}));
    EXPECT_EQ(stored(), std::nullopt);
  }
}

TEST_F(ShortcutCommands, FromOffAFailedRegistrationLeavesNothingRegistered) {
  // With off as the current choice there is no earlier grab to bring back after the failure.
  ok("set_global_shortcut", R"({"accel":"off"})");
  host->keys.held_elsewhere = {"<Control><Alt>j"};
  EXPECT_FALSE(call("set_global_shortcut", R"({"accel":"ctrl+alt+j"})").ok());
  EXPECT_TRUE(host->keys.registered.empty());
  EXPECT_EQ(stored(), "off");
}

TEST_F(ShortcutCommands, AStoredShortcutThatCannotBeGrabbedIsLoggedAtLaunch) {
  ok("set_global_shortcut", R"({"accel":"ctrl+alt+j"})");
  // Plays a new launch: the shortcut was stored while the key was free, then its grab is dropped
  // and another program takes the key.
  host->keys.registered.clear();
  host->keys.held_elsewhere = {"<Control><Alt>j"};
  testing_support::LogCapture log;
  desktop::register_at_startup(*state);
  EXPECT_TRUE(log.contains("quorvel_lib::desktop|warning|global shortcut ctrl+alt+j not registered: BadAccess"));
}

TEST_F(ShortcutCommands, NoGrabInTheSessionIsToldInTheReason) {
  // The effective shortcut is still answered; the reason beside it tells the page why it will not
  // work.
  host->keys.reason = "no grab here";
  EXPECT_EQ(ok("get_global_shortcut"), R"({"value":"super+shift+w","reason":"no grab here"})");
}

TEST_F(ShortcutCommands, StartAtLoginFollowsTheLoginItem) {
  EXPECT_EQ(ok("get_start_at_login"), "false");
  EXPECT_EQ(ok("set_start_at_login", R"({"enabled":true})"), "true");
  EXPECT_EQ(ok("get_start_at_login"), "true");
  EXPECT_EQ(ok("set_start_at_login", R"({"enabled":false})"), "false");
  // From here the login item fails both ways. Reading answers false instead of an error, while
  // setting passes the error text on, so a change that did not happen is not reported as done.
  host->login.fail = "read-only file system";
  EXPECT_EQ(ok("get_start_at_login"), "false");
  EXPECT_EQ(call("set_start_at_login", R"({"enabled":true})").error(), "read-only file system");
}

TEST_F(ShortcutCommands, TakeDesktopActionsDrainsTheQueue) {
  EXPECT_EQ(ok("take_desktop_actions"), "[]");
  {
    auto pending = state->pending.get();
    // The queue is guarded by its mutex, and the block ends the lock before the command below
    // drains the same queue.
    std::lock_guard lock(pending->mu);
    pending->actions.push_back({cli::ActionKind::Capture, " hi "});
  }
  // The captured text keeps its surrounding spaces, unlike shortcut text, which is trimmed.
  EXPECT_EQ(ok("take_desktop_actions"), R"([{"kind":"capture","value":" hi "}])");
  EXPECT_EQ(ok("take_desktop_actions"), "[]");
}

}  // namespace
