// What the desktop commands and launch actions need of the running shell:
// the main window, events to the page, the global-shortcut grab, the login
// item, the save and folder dialogs and the opener. The GTK shell attaches
// one Host to the AppState it runs; tests attach fakes. Nothing here
// includes GTK.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/state.hpp"
#include "base/result.hpp"

namespace desktop {

struct Accelerator;

// The main window. Called on the main thread only; each step answers
// whether it worked, the questions answer none when they could not be asked.
class Window {
 public:
  virtual ~Window() = default;
  virtual std::optional<bool> is_visible() = 0;
  virtual std::optional<bool> is_focused() = 0;
  virtual bool show() = 0;
  virtual bool unminimize() = 0;
  virtual bool focus() = 0;
  virtual bool hide() = 0;
};

// The system-wide key grab. Main thread only.
class Shortcuts {
 public:
  virtual ~Shortcuts() = default;
  // Why no grab is possible in this session (Wayland without a grab), or none.
  virtual std::optional<std::string> unavailable() const = 0;
  // The facility's own error text on failure.
  virtual base::Status register_accelerator(const Accelerator& accel) = 0;
  virtual void unregister_all() = 0;
};

// Start at login.
class LoginItem {
 public:
  virtual ~LoginItem() = default;
  virtual base::Result<bool> is_enabled() = 0;
  virtual base::Status set_enabled(bool enabled) = 0;
};

struct FileFilter {
  std::string name;
  std::vector<std::string> extensions;  // without the dot
};

struct SaveDialog {
  std::string title;
  std::string default_name;
  std::optional<std::filesystem::path> default_dir;
  std::vector<FileFilter> filters;
};

class Host {
 public:
  virtual ~Host() = default;
  // The window labelled main, or null when there is none.
  virtual Window* main_window() = 0;
  // Emits a payload-free event to every webview. Any thread; never fails.
  virtual void emit(std::string_view event) = 0;
  // The same with a payload (JSON text) for the listeners that read one;
  // a host that carries none emits the payload-free event.
  virtual void emit_with(std::string_view event, std::string_view payload_json) {
    (void)payload_json;
    emit(event);
  }
  // Null when the shortcut facility could not be set up.
  virtual Shortcuts* shortcuts() = 0;
  virtual LoginItem* login_item() = 0;
  // Blocking dialogs for asynchronous commands: call them from a pool
  // thread, never from the main thread. None when the user dismissed it.
  virtual std::optional<std::filesystem::path> choose_save_path(const SaveDialog& dialog) = 0;
  virtual std::optional<std::filesystem::path> choose_folder(const std::string& title) = 0;
  // Opens a file or folder with the system's default application.
  virtual base::Status open_path(const std::filesystem::path& path) = 0;
};

// The shell's host for one state (none while no shell runs it). Attaching
// again replaces; the state keeps no reference, so detach before it dies.
void attach(const app::AppState& state, std::shared_ptr<Host> host);
void detach(const app::AppState& state);
std::shared_ptr<Host> host_of(const app::AppState& state);

}  // namespace desktop
