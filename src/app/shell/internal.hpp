// The shell's parts as they see each other. GTK and WebKit, main thread
// unless a function says otherwise.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/desktop/assets.hpp"
#include "app/desktop/desktop_entry.hpp"
#include "app/desktop/host.hpp"
#include "app/desktop/window_state.hpp"
#include "command/dispatch.hpp"

namespace shell {

inline constexpr int kMinWidth = 360;
inline constexpr int kMinHeight = 480;

// The compiled-in tables.
const desktop::AssetTable& page_assets();
const desktop::AssetTable& shell_resources();
// A resource's bytes ("bridge.js", "icon.png", "tray.png"); empty if missing.
std::string resource(std::string_view name);
// A pixbuf decoded from a PNG resource, or null.
GdkPixbuf* resource_pixbuf(std::string_view name);

// Runs fn on the main loop; from the main thread itself it runs at once.
void on_main(std::function<void()> fn);
bool is_main_thread();

// Turns the main loop until `done` is set by `finish_and_wake` (any
// thread). The start-up is waited for this way: a main loop held still
// while the web view's process starts stalls that process's first frame,
// which WebKit then waits half a second for.
void run_loop_until(const std::atomic<bool>& done);
void finish_and_wake(std::atomic<bool>& done);

// x11.cpp: whether the display is X11; the X server's time for focus
// requests (so a window brought forward is not taken for focus stealing).
bool display_is_x11();
guint32 server_time(GtkWindow* w);

class Shell;

// A byte call as it is run: the command, its JSON text and its byte
// arguments (desktop/bridge.hpp has the wire).
struct ByteRequest {
  std::string cmd;
  std::string args;
  std::vector<std::pair<std::string, command::Bytes>> byte_args;
};

// The byte calls under way: each holds its arguments' buffers, made whole
// at its start (after the cap is checked), and each request's bytes are
// read off the body stream straight into them. Main thread.
class ByteCalls {
 public:
  ByteCalls(uint64_t max_bytes, size_t max_open) : max_bytes_(max_bytes), max_open_(max_open) {}
  // Reads one request's body (keeping its own reference to the stream).
  // `done` gets the whole call once its last byte is in, none while bytes
  // are still to come, or why the request was refused: the cap's message
  // when a call declares more than max_bytes, and requests out of order or
  // past the declared sizes (which end their call).
  void read(GInputStream* body, std::function<void(base::Result<std::optional<ByteRequest>>)> done);
  // Reads a whole call sent as a form body (desktop/bridge.hpp) on a thread,
  // its head given apart; `done` gets it on this thread, or why it was
  // refused. Such a call never enters the calls under way.
  void read_form(GInputStream* body, std::string head, std::string boundary,
                 std::function<void(base::Result<ByteRequest>)> done);
  // Ends every call under way (the page that made them is gone); a read
  // in progress finishes into its own buffers.
  void clear() { calls_.clear(); }
  size_t open_count() const { return calls_.size(); }

  struct Call;
  struct Reading;

 private:
  friend struct Reading;
  uint64_t max_bytes_;
  size_t max_open_;
  uint64_t started_ = 0;
  std::map<std::string, std::shared_ptr<Call>> calls_;
};

// The blocking read behind ByteCalls::read_form: the head line, the form's
// boundary (from its Content-Type) and the cap on the declared total.
base::Result<ByteRequest> read_form_body(GInputStream* body, std::string_view head, std::string_view boundary,
                                         uint64_t max_bytes);

// The global shortcut through keybinder (X11 only).
class KeyGrab final : public desktop::Shortcuts {
 public:
  explicit KeyGrab(Shell& shell) : shell_(shell) {}
  base::Status init();
  std::optional<std::string> unavailable() const override;
  base::Status register_accelerator(const desktop::Accelerator& accel) override;
  void unregister_all() override;

 private:
  static void on_key(const char* keystring, void* data);
  Shell& shell_;
  bool x11_ = false;
  std::vector<std::string> bound_;
};

class Shell final : public desktop::Host {
 public:
  Shell(app::AppState& state, std::filesystem::path data_dir);
  ~Shell() override;

  // desktop::Host
  desktop::Window* main_window() override;
  void emit(std::string_view event) override;
  void emit_with(std::string_view event, std::string_view payload_json) override;
  desktop::Shortcuts* shortcuts() override { return key_grab_ ? key_grab_.get() : nullptr; }
  desktop::LoginItem* login_item() override { return login_item_.get(); }
  std::optional<std::filesystem::path> choose_save_path(const desktop::SaveDialog& dialog) override;
  std::optional<std::filesystem::path> choose_folder(const std::string& title) override;
  base::Status open_path(const std::filesystem::path& path) override;

  base::Status add_shortcut_plugin();
  // Builds the window and its webview, restores the saved state and shows
  // it unless start_hidden.
  base::Status create_window(bool start_hidden, bool automation, bool devtools);
  void set_icon();
  base::Status setup_tray();
  // The commands come once the start-up is done; until then the main loop
  // turns, and what needs them (the entry page, served with its first
  // reads; a close of the window) waits: `hold_until_commands` starts the
  // wait, `set_dispatcher` ends it and runs what waited, in order.
  void hold_until_commands() { holding_ = true; }
  bool holding() const { return holding_; }
  void when_commands(std::function<void()> run);
  void set_dispatcher(command::Dispatcher* d);
  // Shows the tray's "lock now" only while a passphrase is set. Main thread.
  void refresh_lock_item();
  // Performs actions (any thread: hops to the main loop).
  void perform(std::vector<cli::Action> actions);
  // Runs the page's flush (waiting at most kQuitFlushMs), then ends the loop.
  void quit();
  void save_window_state();

  app::AppState& state() { return state_; }
  command::Dispatcher* dispatcher() { return dispatcher_; }
  const std::filesystem::path& data_dir() const { return data_dir_; }
  GtkWindow* window() { return window_; }
  WebKitWebView* view() { return view_; }
  const std::string& token() const { return token_; }
  ByteCalls& byte_calls() { return byte_calls_; }

  // Dialog shown over the main window; the answer comes on the main loop.
  enum class DialogKind { OpenFile, OpenFolder, Save };
  struct DialogOptions {
    DialogKind kind = DialogKind::OpenFile;
    std::string title;
    std::string default_name;
    std::optional<std::filesystem::path> default_dir;
    std::vector<desktop::FileFilter> filters;
  };
  void show_dialog(const DialogOptions& options, std::function<void(std::optional<std::filesystem::path>)> done);
  void answer_dialog(int id, std::optional<std::filesystem::path> picked);
  // Answers every open dialog as dismissed (the loop has ended).
  void dismiss_open_dialogs();

  // The journal's share of the launch: the start-up step, then every
  // command the page waits for until it tells its first screen is shown
  // (then logged once, as the launch's line, with the page's own times:
  // when its script ran and when it was shown, from its navigation start).
  // The start-up runs beside the window's set-up; what the main thread
  // waited for it is the part of it on the way to the first screen, logged
  // beside the whole.
  void set_startup_time(std::chrono::microseconds t) { startup_us_ = t.count(); }
  void set_startup_wait(std::chrono::microseconds t) { startup_wait_us_ = t.count(); }
  void add_command_time(std::chrono::microseconds t);
  void first_screen_shown(double script_ms, double shown_ms);
  // Work held for the first screen (the launch's housekeeping, the tray),
  // run in the order held once it is shown, or after kHousekeepingLatestMs
  // at the latest (a hidden start paints none). Main thread.
  static constexpr guint kHousekeepingLatestMs = 5000;
  void hold_housekeeping(std::function<void()> work);

  // The last button press on the page, for drags the page starts.
  struct Press {
    bool valid = false;
    guint button = 1;
    int x_root = 0, y_root = 0;
    guint32 time = 0;
  } last_press;

 private:
  friend class MainWindow;
  void track_geometry();
  void schedule_save();
  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self);
  static void on_page_flushed(GObject* view, GAsyncResult* result, gpointer self);
  void finish_quit();
  static gboolean on_configure(GtkWidget*, GdkEvent*, gpointer self);
  static gboolean on_window_state(GtkWidget*, GdkEventWindowState*, gpointer self);
  static gboolean on_key_press(GtkWidget*, GdkEventKey*, gpointer self);

  app::AppState& state_;
  std::filesystem::path data_dir_;
  command::Dispatcher* dispatcher_ = nullptr;
  bool holding_ = false;
  std::vector<std::function<void()>> held_;
  std::string token_;
  ByteCalls byte_calls_;
  std::unique_ptr<KeyGrab> key_grab_;
  std::unique_ptr<desktop::LoginItem> login_item_;
  std::unique_ptr<desktop::Window> main_window_;
  GtkWindow* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  GObject* tray_ = nullptr;
  GtkWidget* lock_item_ = nullptr;
  desktop::WindowState geometry_;
  guint save_timer_ = 0;
  bool quitting_ = false;
  guint quit_timer_ = 0;
  GCancellable* quit_flush_ = nullptr;
  int next_dialog_ = 1;
  std::map<int, std::function<void(std::optional<std::filesystem::path>)>> open_dialogs_;
  int64_t startup_us_ = 0;
  int64_t startup_wait_us_ = 0;
  std::atomic<int64_t> command_us_{0};
  std::atomic<int> commands_{0};
  std::atomic<bool> shown_{false};
  std::vector<std::function<void()>> housekeeping_;
  guint housekeeping_timer_ = 0;
  void run_housekeeping();
  void log_first_screen(double script_ms, double shown_ms);
};

// How long a copied secret (the recovery phrase) stays on the clipboard.
inline constexpr guint kSecretClearMs = 60000;
// Puts text on the clipboard as a secret: besides the text targets it offers
// "x-kde-passwordManagerHint" = "secret", which clipboard histories honour.
// After clear_after_ms the clipboard is cleared if it still holds this very
// copy; a later copy by anyone keeps what was copied. Main thread.
base::Status copy_secret(GtkClipboard* clipboard, const std::string& text, guint clear_after_ms);

// The webview with its schemes, bridge and navigation rules (webview.cpp).
WebKitWebView* create_webview(Shell& shell, bool automation, bool devtools);
// One bridge operation other than invoke (facilities.cpp); answers through
// `done` (reply text of desktop::reply_text), on the main loop.
void run_facility(Shell& shell, const std::string& op, const std::string& args,
                  std::function<void(const command::Answer&)> done);

}  // namespace shell
