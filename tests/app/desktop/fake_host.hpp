// A Host that records what the desktop layer asked of it.
#pragma once

#include <set>
#include <string>
#include <vector>

#include "app/desktop/accelerator.hpp"
#include "app/desktop/host.hpp"

namespace desktop_testing {

// Stands in for the desktop so that tests can set its state and read back what was asked of it.
// FakeHost owns the window, shortcuts and login item and hands out pointers to them, so those
// pointers live as long as the host. Window calls are recorded in order and also change the
// answers to later questions, as a real window would. An empty optional for visible or focused
// plays a question the system could not answer.
struct FakeWindow : desktop::Window {
  std::optional<bool> visible = false;
  std::optional<bool> focused = false;
  std::vector<std::string> calls;
  std::optional<bool> is_visible() override { return visible; }
  std::optional<bool> is_focused() override { return focused; }
  bool show() override {
    calls.push_back("show");
    visible = true;
    return true;
  }
  bool unminimize() override {
    calls.push_back("unminimize");
    return true;
  }
  bool focus() override {
    calls.push_back("focus");
    focused = true;
    return true;
  }
  bool hide() override {
    calls.push_back("hide");
    visible = false;
    return true;
  }
};

struct FakeShortcuts : desktop::Shortcuts {
  // Compared with grab_string(), so tests must use that form, such as <Control><Alt>j, and not
  // ctrl+alt+j.
  std::set<std::string> held_elsewhere;  // grab strings another program holds
  std::vector<std::string> registered;
  std::optional<std::string> reason;
  int unregister_calls = 0;
  std::optional<std::string> unavailable() const override { return reason; }
  base::Status register_accelerator(const desktop::Accelerator& a) override {
    // A refused grab returns before anything is recorded, so registered lists only grabs that
    // succeeded.
    if (held_elsewhere.count(a.grab_string())) return base::Err{"BadAccess"};
    registered.push_back(a.grab_string());
    return {};
  }
  void unregister_all() override {
    // Counted even when nothing is registered, which lets a test prove that existing grabs were
    // never released.
    ++unregister_calls;
    registered.clear();
  }
};

struct FakeLoginItem : desktop::LoginItem {
  bool on = false;
  // While set, both methods return this text as their error, and set_enabled leaves on as it was.
  std::optional<std::string> fail;
  base::Result<bool> is_enabled() override {
    if (fail) return base::Err{*fail};
    return on;
  }
  base::Status set_enabled(bool enabled) override {
    if (fail) return base::Err{*fail};
    on = enabled;
    return {};
  }
};

struct FakeHost : desktop::Host {
  FakeWindow window;
  // Set to false to play a host without a window; main_window() then returns null while the
  // window's record stays readable.
  bool has_window = true;
  FakeShortcuts keys;
  FakeLoginItem login;
  std::vector<std::string> events;
  desktop::Window* main_window() override { return has_window ? &window : nullptr; }
  // Makes a string of its own, since a string_view may not outlive the call.
  void emit(std::string_view e) override { events.emplace_back(e); }
  desktop::Shortcuts* shortcuts() override { return &keys; }
  desktop::LoginItem* login_item() override { return &login; }
  std::optional<std::filesystem::path> choose_save_path(const desktop::SaveDialog&) override { return std::nullopt; }
  std::optional<std::filesystem::path> choose_folder(const std::string&) override { return std::nullopt; }
  base::Status open_path(const std::filesystem::path&) override { return {}; }
};

}  // namespace desktop_testing
