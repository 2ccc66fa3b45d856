/*
 * Runs the desktop program from launch to exit: a GTK window around a web view, with dialogs, a
 * tray menu, a global shortcut and saved geometry. The start-up works on a thread of its own while
 * the main thread sets up GTK. What needs commands is held until set_dispatcher, and what can wait
 * is held until the first screen is shown. Other threads hand their GTK work over with on_main. A
 * quit saves the window's state and lets the page flush before the loop ends; run then answers
 * open dialogs and takes the window down.
 */
#include "app/shell/shell.hpp"

#include <glib-unix.h>
#include <keybinder.h>
#include <libayatana-appindicator/app-indicator.h>
#include <libnotify/notify.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <system_error>
#include <utility>
#include <thread>

#include <fmt/format.h>

#include "app/commands.hpp"
#include "app/desktop/accelerator.hpp"
#include "app/desktop/actions.hpp"
#include "app/desktop/bridge.hpp"
#include "app/desktop/log_file.hpp"
#include "app/desktop/shortcut.hpp"
#include "app/desktop/single_instance.hpp"
#include "app/platform.hpp"
#include "app/shell/internal.hpp"
#include "attachments/backfill.hpp"
#include "attachments/commands.hpp"
#include "base/text.hpp"
#include "base/log.hpp"

namespace shell {
namespace fs = std::filesystem;
namespace {

auto logger() { return base::log::get("quorvel_lib"); }

// Set at the top of run, before the instance claim and the start-up thread. Until then it equals
// no running thread's id, so is_main_thread answers false everywhere.
std::thread::id g_main_thread;

// The function is not freed here but by delete_posted, which GLib calls when the source goes, so
// it is released even if the source is dropped without having run.
gboolean run_posted(gpointer data) {
  (*static_cast<std::function<void()>*>(data))();
  return G_SOURCE_REMOVE;
}

void delete_posted(gpointer data) { delete static_cast<std::function<void()>*>(data); }

}  // namespace

// On the main thread fn has finished when this returns. From another thread the caller may go on
// before fn runs, so fn moves to the heap, and what it captures by reference must stay alive until
// then.
void on_main(std::function<void()> fn) {
  if (is_main_thread()) return fn();
  g_main_context_invoke_full(nullptr, G_PRIORITY_DEFAULT, run_posted, new std::function<void()>(std::move(fn)),
                             delete_posted);
}

bool is_main_thread() { return std::this_thread::get_id() == g_main_thread; }

// Each turn may block until there is an event, and the flag is read again after it. The acquire
// load pairs with the release store in finish_and_wake, so what that thread wrote beforehand can
// be read once this returns.
void run_loop_until(const std::atomic<bool>& done) {
  while (!done.load(std::memory_order_acquire)) g_main_context_iteration(nullptr, TRUE);
}

// The flag is stored before the wake-up. In the other order the loop could wake, still read false
// and block again with nothing left to wake it.
void finish_and_wake(std::atomic<bool>& done) {
  done.store(true, std::memory_order_release);
  g_main_context_wakeup(nullptr);
}

std::string resource(std::string_view name) {
  if (const desktop::AssetEntry* e = desktop::find_app_asset(shell_resources(), name)) {
    // An entry found under another path counts as missing. A failed decompression also ends in the
    // empty string, so callers have a single case to test.
    if (std::string_view(e->path) != name) return {};
    auto bytes = desktop::decompress(*e);
    if (bytes.ok()) return std::move(bytes).value();
  }
  return {};
}

GdkPixbuf* resource_pixbuf(std::string_view name) {
  const std::string png = resource(name);
  if (png.empty()) return nullptr;
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
  if (!loader) return nullptr;
  GdkPixbuf* pixbuf = nullptr;
  if (gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png.data()), png.size(), nullptr) &&
      gdk_pixbuf_loader_close(loader, nullptr)) {
    // The loader owns the pixbuf it hands out, so a reference is taken before the loader is
    // released. That reference passes to the caller, who must unref it.
    pixbuf = gdk_pixbuf_loader_get_pixbuf(loader);
    if (pixbuf) g_object_ref(pixbuf);
  }
  g_object_unref(loader);
  return pixbuf;
}

// ---- The main window as desktop::Window ----

class MainWindow final : public desktop::Window {
 public:
  explicit MainWindow(Shell& shell) : shell_(shell) {}
  std::optional<bool> is_visible() override { return gtk_widget_get_visible(GTK_WIDGET(w())); }
  std::optional<bool> is_focused() override { return gtk_window_is_active(w()); }
  bool show() override {
    gtk_widget_show(GTK_WIDGET(w()));
    return true;
  }
  bool unminimize() override {
    gtk_window_deiconify(w());
    return true;
  }
  bool focus() override {
    gtk_window_present_with_time(w(), server_time(w()));
    return true;
  }
  bool hide() override {
    // The save comes before the hide because save_window_state takes a fresh size and position
    // only from a visible window.
    shell_.save_window_state();
    gtk_widget_hide(GTK_WIDGET(w()));
    return true;
  }

 private:
  // Read from the shell at each use without a null check: Shell::main_window gives this object out
  // only once window_ is set.
  GtkWindow* w() { return shell_.window(); }
  Shell& shell_;
};

// ---- The key grab ----

base::Status KeyGrab::init() {
  // A session without X11 is not an error here. The object stays, and unavailable() gives the
  // reason when a shortcut is asked for.
  x11_ = display_is_x11();
  if (x11_) keybinder_init();
  return {};
}

std::optional<std::string> KeyGrab::unavailable() const {
  if (x11_) return std::nullopt;
  return std::string("no global shortcut in this session: it allows no key grab. bind a key to 'quorvel --toggle' instead");
}

// Accelerators add up: a new one does not replace the earlier ones, which stay bound until
// unregister_all. Only a string that was really bound is remembered, in exactly the form the
// unbinding needs.
base::Status KeyGrab::register_accelerator(const desktop::Accelerator& accel) {
  if (auto reason = unavailable()) return base::Err{*reason};
  const std::string keystring = accel.grab_string();
  if (!keybinder_bind(keystring.c_str(), &KeyGrab::on_key, this))
    return base::Err{fmt::format("the key grab of {} was refused", keystring)};
  bound_.push_back(keystring);
  return {};
}

void KeyGrab::unregister_all() {
  for (const auto& k : bound_) keybinder_unbind_all(k.c_str());
  bound_.clear();
}

void KeyGrab::on_key(const char*, void* data) {
  // keybinder calls on the press only.
  desktop::toggle_main_window(static_cast<KeyGrab*>(data)->shell_);
}

// ---- The shell as the desktop host ----

Shell::Shell(app::AppState& state, fs::path data_dir)
    : state_(state),
      data_dir_(std::move(data_dir)),
      token_(desktop::new_token()),
      // At most a few calls at once, each under the attachment cap.
      byte_calls_(static_cast<uint64_t>(attachments::kMaxAttachmentBytes), 4) {
  // If the program's own path cannot be found, the login item is given the bare name "quorvel" in
  // its place.
  auto program = desktop::current_program();
  login_item_ = std::make_unique<desktop::XdgLoginItem>(desktop::config_home(),
                                                        program.ok() ? *program : fs::path("quorvel"));
}

// The timers hold a plain pointer to this shell, so those still pending must go with it.
// Cancelling the flush makes on_page_flushed return before it touches the shell.
Shell::~Shell() {
  if (save_timer_) g_source_remove(save_timer_);
  if (housekeeping_timer_) g_source_remove(housekeeping_timer_);
  if (quit_timer_) g_source_remove(quit_timer_);
  if (quit_flush_) {
    g_cancellable_cancel(quit_flush_);
    g_object_unref(quit_flush_);
  }
  if (tray_) g_object_unref(tray_);
}

desktop::Window* Shell::main_window() { return window_ ? main_window_.get() : nullptr; }

// The flag and both totals are atomic, so commands ending on different threads can add their times
// without a lock. Once the first screen is shown nothing more is counted.
void Shell::add_command_time(std::chrono::microseconds t) {
  if (shown_.load()) return;
  command_us_ += t.count();
  ++commands_;
}

// One timer serves the whole list and later work does not extend it: work held at 0 s and at 4 s
// both runs by 5 s. If the timer fires with no screen shown, work held after that starts a new
// one. Once the screen is shown, work runs inside this call.
void Shell::hold_housekeeping(std::function<void()> work) {
  if (shown_.load()) return work();
  housekeeping_.push_back(std::move(work));
  if (housekeeping_timer_) return;
  housekeeping_timer_ = g_timeout_add(
      kHousekeepingLatestMs,
      +[](gpointer self) -> gboolean {
        auto* s = static_cast<Shell*>(self);
        // Cleared first, because this source ends through its return value; run_housekeeping would
        // otherwise remove it by its id as well.
        s->housekeeping_timer_ = 0;
        s->run_housekeeping();
        return G_SOURCE_REMOVE;
      },
      this);
}

void Shell::run_housekeeping() {
  if (housekeeping_timer_) g_source_remove(housekeeping_timer_);
  housekeeping_timer_ = 0;
  // The list is emptied before the first item runs, so work that holds more work adds to a fresh
  // list and not to the one being walked.
  for (auto& work : std::exchange(housekeeping_, {})) work();
}

// The page may report more than once: only the first report is logged, and a repeat finds the list
// empty unless something was held since. The flag is set before the work runs, so anything held
// from inside that work runs at once.
void Shell::first_screen_shown(double script_ms, double shown_ms) {
  if (!shown_.exchange(true)) log_first_screen(script_ms, shown_ms);
  run_housekeeping();
}

// The times are kept in microseconds and printed in milliseconds: a start-up of 180000 and
// commands of 20500 give 200.5 ms in all, from 180.0 and 20.5. The window's wait is part of the
// start-up, so it is printed beside the sum and not added to it.
void Shell::log_first_screen(double script_ms, double shown_ms) {
  const int64_t commands = command_us_.load();
  logger()->info(
      "first screen shown; the journal's work: {:.1f} ms (start-up {:.1f} ms, {} commands {:.1f} ms); "
      "the page: script at {:.0f} ms, shown at {:.0f} ms; the window waited {:.1f} ms for the start-up",
      (startup_us_ + commands) / 1e3, startup_us_ / 1e3, commands_.load(), commands / 1e3, script_ms, shown_ms,
      startup_wait_us_ / 1e3);
}

void Shell::refresh_lock_item() {
  // Does nothing until both the tray's item and the dispatcher exist, so an event that arrives
  // before the tray is built passes harmlessly; setup_tray asks again once the item is there.
  if (!lock_item_ || !dispatcher_) return;
  // Offered only while a passphrase is set; the page checks again on arrival.
  auto encrypted = dispatcher_->dispatch_text("check_encryption_status");
  // A check that fails hides the item just as an answer of "false" does.
  gtk_widget_set_visible(lock_item_, encrypted.ok() && *encrypted == "true");
}

void Shell::emit(std::string_view event) { emit_with(event, {}); }

// The event's name is quoted as a JSON string, while the payload is pasted in as it is and so must
// already be valid JSON. emit("sync-error") becomes window.__quorvelEmit &&
// window.__quorvelEmit("sync-error"). The test in front means that an event sent before the page
// has set up its receiver is dropped, not kept for later.
void Shell::emit_with(std::string_view event, std::string_view payload_json) {
  // The payload is JSON text from the core, handed over as a literal.
  const std::string script =
      payload_json.empty()
          ? fmt::format("window.__quorvelEmit && window.__quorvelEmit({})", base::json(std::string(event)).dump())
          : fmt::format("window.__quorvelEmit && window.__quorvelEmit({}, {})", base::json(std::string(event)).dump(),
                        payload_json);
  // A pulled account lock may have set or removed the passphrase.
  const bool recheck = event == "sync-pulled";
  // The script is captured by value, since the caller may have returned by the time this runs.
  // view_ is tested inside, on the main loop, because the view may not be built yet when the event
  // is sent.
  on_main([this, script, recheck] {
    if (recheck) refresh_lock_item();
    if (view_) webkit_web_view_evaluate_javascript(view_, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
  });
}

// Blocks the calling thread until the dialog is answered. On the main thread the wait would stop
// the very loop that delivers the answer, so that call is refused. The caller gets the same empty
// result as for a dismissed dialog.
std::optional<fs::path> Shell::choose_save_path(const desktop::SaveDialog& dialog) {
  if (is_main_thread()) {
    logger()->error("a blocking save dialog was asked for on the main thread");
    return std::nullopt;
  }
  std::promise<std::optional<fs::path>> answer;
  DialogOptions o{DialogKind::Save, dialog.title, dialog.default_name, dialog.default_dir, dialog.filters};
  // Locals are captured by reference although the call may be posted: the wait below keeps this
  // frame alive until the answer is set. A promise takes one value only, which holds because
  // answer_dialog removes the callback before calling it.
  on_main([&] { show_dialog(o, [&](std::optional<fs::path> p) { answer.set_value(std::move(p)); }); });
  return answer.get_future().get();
}

// Works as choose_save_path does, with the same refusal on the main thread, but offers no file
// name, starting folder or filters.
std::optional<fs::path> Shell::choose_folder(const std::string& title) {
  if (is_main_thread()) {
    logger()->error("a blocking folder dialog was asked for on the main thread");
    return std::nullopt;
  }
  std::promise<std::optional<fs::path>> answer;
  DialogOptions o{DialogKind::OpenFolder, title, {}, {}, {}};
  on_main([&] { show_dialog(o, [&](std::optional<fs::path> p) { answer.set_value(std::move(p)); }); });
  return answer.get_future().get();
}

// The path must be absolute, since g_filename_to_uri refuses a relative one and its message
// becomes the error. Success means that an application was started for the file, not that it could
// read it.
base::Status Shell::open_path(const fs::path& path) {
  GError* err = nullptr;
  gchar* uri = g_filename_to_uri(path.c_str(), nullptr, &err);
  if (!uri) {
    std::string m = err ? err->message : "not a path";
    g_clear_error(&err);
    return base::Err{m};
  }
  const gboolean ok = g_app_info_launch_default_for_uri(uri, nullptr, &err);
  g_free(uri);
  if (!ok) {
    std::string m = err ? err->message : "no application opens it";
    g_clear_error(&err);
    return base::Err{m};
  }
  return {};
}

// Returns as soon as the dialog is up. `done` is called later through answer_dialog, with a path
// when one was accepted and with nothing otherwise.
void Shell::show_dialog(const DialogOptions& o, std::function<void(std::optional<fs::path>)> done) {
  const GtkFileChooserAction action = o.kind == DialogKind::Save         ? GTK_FILE_CHOOSER_ACTION_SAVE
                                      : o.kind == DialogKind::OpenFolder ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                                                         : GTK_FILE_CHOOSER_ACTION_OPEN;
  const char* accept = o.kind == DialogKind::Save ? "save" : "open";
  GtkFileChooserNative* chooser =
      gtk_file_chooser_native_new(o.title.empty() ? nullptr : o.title.c_str(), window_, action, accept, "cancel");
  GtkFileChooser* fc = GTK_FILE_CHOOSER(chooser);
  if (o.kind == DialogKind::Save) gtk_file_chooser_set_do_overwrite_confirmation(fc, TRUE);
  if (o.default_dir) gtk_file_chooser_set_current_folder(fc, o.default_dir->c_str());
  // GTK takes a suggested name in save dialogs only, so default_name is ignored for the other
  // kinds.
  if (!o.default_name.empty() && o.kind == DialogKind::Save) gtk_file_chooser_set_current_name(fc, o.default_name.c_str());
  // Extensions come without their dot: "png" becomes the pattern "*.png". The chooser takes over
  // each filter, so none is released here.
  for (const auto& f : o.filters) {
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, f.name.c_str());
    for (const auto& ext : f.extensions) gtk_file_filter_add_pattern(filter, ("*." + ext).c_str());
    gtk_file_chooser_add_filter(fc, filter);
  }
  // Dialogs still open when the loop ends are answered "dismissed", so no
  // command waits for them forever.
  const int id = next_dialog_++;
  // Ids count upwards and are not used again, so a late response from a dialog already dismissed
  // cannot answer a newer one.
  open_dialogs_.emplace(id, std::move(done));
  // The signal handler carries the id and not the callback, which stays in open_dialogs_ where
  // dismiss_open_dialogs can reach it too. The ticket belongs to the signal connection and is
  // deleted with it.
  struct Ticket {
    Shell* shell;
    int id;
  };
  g_signal_connect_data(chooser, "response", G_CALLBACK(+[](GtkNativeDialog* d, gint response, gpointer data) {
                          auto* t = static_cast<Ticket*>(data);
                          std::optional<fs::path> picked;
                          if (response == GTK_RESPONSE_ACCEPT) {
                            // The name is a copy to be freed here. It is null when the choice has
                            // no local path, and the dialog then counts as dismissed.
                            if (gchar* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(d))) {
                              picked = fs::path(name);
                              g_free(name);
                            }
                          }
                          t->shell->answer_dialog(t->id, std::move(picked));
                          // Gives back the reference made by gtk_file_chooser_native_new. It comes
                          // last because the ticket may go together with the chooser.
                          g_object_unref(d);
                        }),
                        new Ticket{this, id}, +[](gpointer data, GClosure*) { delete static_cast<Ticket*>(data); },
                        GConnectFlags(0));
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
}

// An id that is no longer in the map has had its answer, so a second one does nothing. The entry
// is erased before the callback runs, which lets the callback open another dialog without
// disturbing the map under this code.
void Shell::answer_dialog(int id, std::optional<fs::path> picked) {
  auto it = open_dialogs_.find(id);
  if (it == open_dialogs_.end()) return;
  auto done = std::move(it->second);
  open_dialogs_.erase(it);
  done(std::move(picked));
}

// The first entry is looked up afresh each round, because answer_dialog erases it and its callback
// may change the map.
void Shell::dismiss_open_dialogs() {
  while (!open_dialogs_.empty()) answer_dialog(open_dialogs_.begin()->first, std::nullopt);
}

// If init fails the grab is dropped again, so shortcuts() returns null and not an object that was
// never set up.
base::Status Shell::add_shortcut_plugin() {
  key_grab_ = std::make_unique<KeyGrab>(*this);
  if (auto st = key_grab_->init(); !st.ok()) {
    key_grab_.reset();
    return st;
  }
  return {};
}

// The pending state is looked up when the call runs on the main loop, not when it is posted. If
// there is none by then, the actions are dropped.
void Shell::perform(std::vector<cli::Action> actions) {
  on_main([this, actions = std::move(actions)] {
    auto pending = state_.pending.get();
    if (!pending) return;
    desktop::perform(*this, *pending, actions);
  });
}

// Unsaved writing in the page (the editor's pending save, queued edits) goes
// out before the process ends; a page that does not answer in time is left.
constexpr guint kQuitFlushMs = 3000;
// The body of an async function, so it may await the page's promise; `timeout` is the named
// argument that quit supplies. A page that has no flush function answers at once.
constexpr const char* kQuitFlushScript =
    "if (typeof window.__quorvelFlush === 'function') await window.__quorvelFlush(timeout); return null;";

// The flush's answer and the timer race, and whichever comes first goes on to finish_quit. Without
// a view there is nothing to flush, so the loop ends at once. quitting_ is not set back, so a quit
// that has begun cannot be undone.
void Shell::quit() {
  if (quitting_) return;  // a second quit waits for the first flush
  quitting_ = true;
  save_window_state();
  if (!view_) {
    finish_quit();
    return;
  }
  quit_flush_ = g_cancellable_new();
  quit_timer_ = g_timeout_add(
      kQuitFlushMs,
      +[](gpointer self) -> gboolean {
        auto* s = static_cast<Shell*>(self);
        // This source ends through its return value, so its id is cleared before finish_quit would
        // try to remove it.
        s->quit_timer_ = 0;
        logger()->warn("the page did not finish its flush in {} ms; quitting anyway", kQuitFlushMs);
        s->finish_quit();
        return G_SOURCE_REMOVE;
      },
      this);
  // The script's arguments travel as a dictionary. The format "u" is an unsigned 32-bit number, so
  // the script sees timeout = 3000, the same limit as the timer above. The call takes over the
  // finished variant, which therefore needs no release here.
  GVariantDict args;
  g_variant_dict_init(&args, nullptr);
  g_variant_dict_insert(&args, "timeout", "u", kQuitFlushMs);
  webkit_web_view_call_async_javascript_function(view_, kQuitFlushScript, -1, g_variant_dict_end(&args), nullptr,
                                                 nullptr, quit_flush_, on_page_flushed, this);
}

// Runs once the script ends, fails or is cancelled. A failed flush is logged and the quit still
// goes on, so an error in the page cannot keep the program open. The cancelled case must leave
// self alone, which is why the error is examined and freed before the cast.
void Shell::on_page_flushed(GObject* view, GAsyncResult* result, gpointer self) {
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &error);
  if (value) g_object_unref(value);
  const bool cancelled = error && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
  if (error && !cancelled) logger()->warn("the page's flush failed: {}", error->message);
  if (error) g_error_free(error);
  if (cancelled) return;  // the quit went ahead without it; the shell may be gone
  static_cast<Shell*>(self)->finish_quit();
}

void Shell::when_commands(std::function<void()> run) {
  if (holding_) held_.push_back(std::move(run));
  else run();
}

// The dispatcher and the flag are set before the held work runs. That work then finds the commands
// in place, and a when_commands made from inside it runs at once; it would otherwise land in a
// list that nothing runs any more.
void Shell::set_dispatcher(command::Dispatcher* d) {
  dispatcher_ = d;
  holding_ = false;
  for (auto& run : std::exchange(held_, {})) run();
}

// Reached from the page's answer, from the timer, or straight from quit when there is no view.
// After the timer the flush is still under way, and the cancel keeps its late answer from ending
// the loop a second time. The window itself is taken down in run, after gtk_main returns.
void Shell::finish_quit() {
  if (quit_timer_) g_source_remove(quit_timer_);
  quit_timer_ = 0;
  if (quit_flush_) {
    g_cancellable_cancel(quit_flush_);
    g_object_unref(quit_flush_);
    quit_flush_ = nullptr;
  }
  gtk_main_quit();
}

// ---- Window state ----

void Shell::track_geometry() {
  if (!window_) return;
  // Only the normal size and place are recorded, so that leaving the maximized state after a
  // restart has something to go back to. With `maximized` set, a configure event for 1920 by 1080
  // leaves a stored 1200 by 820 as it was.
  if (!geometry_.maximized && !geometry_.fullscreen) {
    int w = 0, h = 0, x = 0, y = 0;
    gtk_window_get_size(window_, &w, &h);
    gtk_window_get_position(window_, &x, &y);
    // Kept at or above the minimum: a reported 300 by 400 is stored as 360 by 480.
    geometry_.width = std::max(w, kMinWidth);
    geometry_.height = std::max(h, kMinHeight);
    geometry_.x = x;
    geometry_.y = y;
  }
}

// While the window is hidden the last tracked size and position stand, and only the visible and
// decorated flags are read anew. A failed write is logged and goes no further, so it does not stop
// a hide or a quit.
void Shell::save_window_state() {
  if (!window_) return;
  if (gtk_widget_get_visible(GTK_WIDGET(window_))) track_geometry();
  geometry_.visible = gtk_widget_get_visible(GTK_WIDGET(window_));
  geometry_.decorated = gtk_window_get_decorated(window_);
  if (auto st = desktop::save_window_state(data_dir_, geometry_); !st.ok())
    logger()->warn("window state not saved: {}", st.error());
}

// Every call puts the save off again, so a drag that sends dozens of configure events writes the
// file once, a second after the last of them.
void Shell::schedule_save() {
  if (save_timer_) g_source_remove(save_timer_);
  save_timer_ = g_timeout_add(
      1000,
      +[](gpointer self) -> gboolean {
        auto* s = static_cast<Shell*>(self);
        // The source ends by its return value; a stale id here would make the next schedule_save
        // remove a source that is already gone.
        s->save_timer_ = 0;
        s->save_window_state();
        return G_SOURCE_REMOVE;
      },
      this);
}

// Returns TRUE in every case, so GTK never destroys the window by itself. A close is put off,
// turned into a hide or turned into a quit, and the window is destroyed at the end of run.
gboolean Shell::on_delete(GtkWidget*, GdkEvent*, gpointer self) {
  auto* s = static_cast<Shell*>(self);
  // The close-to-tray choice is the journal's: asked again once it is open.
  if (s->holding_) {
    // The held close is made again as a new request, which comes back to this handler with
    // holding_ false and so reaches the choice below.
    s->when_commands([s] {
      if (s->window_) gtk_window_close(s->window_);
    });
    return TRUE;
  }
  // A flag that is not there counts as off, and the close then quits.
  auto flag = s->state_.close_to_tray.get();
  if (flag && flag->on) {
    s->main_window_->hide();
    return TRUE;
  }
  s->quit();
  return TRUE;
}

// Comes for moves as well as resizes. The geometry is taken at once and only the write is delayed;
// FALSE lets GTK handle the event as usual.
gboolean Shell::on_configure(GtkWidget*, GdkEvent*, gpointer self) {
  auto* s = static_cast<Shell*>(self);
  s->track_geometry();
  s->schedule_save();
  return FALSE;
}

// Only these four modifiers are passed on, so Caps Lock or Num Lock does not spoil a match. Super
// is looked for under two masks, as it can be reported as either. TRUE keeps a matched key from
// the page, and FALSE lets it through.
gboolean Shell::on_key_press(GtkWidget*, GdkEventKey* e, gpointer self) {
  uint8_t modifiers = 0;
  if (e->state & GDK_SHIFT_MASK) modifiers |= desktop::kShift;
  if (e->state & GDK_CONTROL_MASK) modifiers |= desktop::kControl;
  if (e->state & GDK_MOD1_MASK) modifiers |= desktop::kAlt;
  if (e->state & (GDK_SUPER_MASK | GDK_MOD4_MASK)) modifiers |= desktop::kSuper;
  const char* name = gdk_keyval_name(e->keyval);
  if (!name || !desktop::is_lock_now_key(modifiers, name)) return FALSE;
  desktop::lock_now(*static_cast<Shell*>(self));
  return TRUE;
}

// Both flags come from the whole new state, so they are right whichever part of it changed.
// track_geometry reads them to decide whether a size is worth keeping.
gboolean Shell::on_window_state(GtkWidget*, GdkEventWindowState* e, gpointer self) {
  auto* s = static_cast<Shell*>(self);
  s->geometry_.maximized = (e->new_window_state & GDK_WINDOW_STATE_MAXIMIZED) != 0;
  s->geometry_.fullscreen = (e->new_window_state & GDK_WINDOW_STATE_FULLSCREEN) != 0;
  s->schedule_save();
  return FALSE;
}

// Whether the point lies on some monitor (a saved position from a screen
// that is gone is not restored).
static bool on_a_monitor(int x, int y) {
  GdkDisplay* display = gdk_display_get_default();
  for (int i = 0; display && i < gdk_display_get_n_monitors(display); ++i) {
    GdkRectangle r;
    gdk_monitor_get_geometry(gdk_display_get_monitor(display, i), &r);
    // The left and top edges belong to the monitor, the right and bottom ones do not. With one
    // monitor 1920 wide at x = 0 and another beside it, x = 1919 is on the first and x = 1920 on
    // the second.
    if (x >= r.x && y >= r.y && x < r.x + r.width && y < r.y + r.height) return true;
  }
  return false;
}

base::Status Shell::create_window(bool start_hidden, bool automation, bool devtools) {
  window_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  if (!window_) return base::Err{"the window could not be built"};
  main_window_ = std::make_unique<MainWindow>(*this);
  gtk_window_set_title(window_, "quorvel");
  gtk_window_set_role(window_, "main");
  gtk_window_set_decorated(window_, FALSE);
  gtk_window_set_default_size(window_, 1200, 820);
  GdkGeometry hints{};
  hints.min_width = kMinWidth;
  hints.min_height = kMinHeight;
  gtk_window_set_geometry_hints(window_, nullptr, &hints, GDK_HINT_MIN_SIZE);

  view_ = create_webview(*this, automation, devtools);
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  // Shown separately because showing the window below does not show its children.
  gtk_widget_show(GTK_WIDGET(view_));

  // Restore size, position, maximized, full screen, decorations, visibility.
  if (auto saved = desktop::load_window_state(data_dir_, kMinWidth, kMinHeight)) {
    // Copied before the handlers are connected, so later tracking starts from the saved values.
    // The normal size is set before maximizing, which leaves the window a size to return to.
    geometry_ = *saved;
    gtk_window_set_default_size(window_, saved->width, saved->height);
    // Both coordinates must be saved, and only the top left corner is tested. If it lies on no
    // monitor, the window manager picks the place.
    if (saved->x && saved->y && on_a_monitor(*saved->x, *saved->y)) gtk_window_move(window_, *saved->x, *saved->y);
    gtk_window_set_decorated(window_, saved->decorated);
    if (saved->maximized) gtk_window_maximize(window_);
    if (saved->fullscreen) gtk_window_fullscreen(window_);
  }
  // Connected before the window is shown, so its first size and state events are tracked too.
  g_signal_connect(window_, "delete-event", G_CALLBACK(on_delete), this);
  g_signal_connect(window_, "configure-event", G_CALLBACK(on_configure), this);
  g_signal_connect(window_, "window-state-event", G_CALLBACK(on_window_state), this);
  // Before the web view sees it, so no editor key binding takes it first.
  g_signal_connect(window_, "key-press-event", G_CALLBACK(on_key_press), this);
  if (!start_hidden) gtk_widget_show(GTK_WIDGET(window_));
  // The load starts even when the window stays hidden, so the page is under way before the tray
  // brings the window up.
  webkit_web_view_load_uri(view_, std::string(desktop::kAppEntry).c_str());
  return {};
}

void Shell::set_icon() {
  if (!window_) return;
  if (GdkPixbuf* icon = resource_pixbuf("icon.png")) {
    gtk_window_set_icon(window_, icon);
    // The window keeps a reference of its own, so the one from resource_pixbuf is given back.
    g_object_unref(icon);
  }
}

// ---- Tray ----

namespace {

// appindicator reads its icon from a file: the built-in PNG is written to
// a folder of the user's cache.
base::Result<fs::path> tray_icon_dir() {
  const fs::path dir = fs::path(g_get_user_cache_dir()) / std::string(desktop::kAppId) / "icons";
  // The file's name without ".png" is the icon name setup_tray gives the indicator, so the two
  // must change together. A failed write returns from here as the error.
  QV_TRY(desktop::write_file_atomic(dir / "quorvel-tray.png", resource("tray.png"), 0600));
  return dir;
}

}  // namespace

// The picture is decoded once only to prove that it is usable, since the indicator reads the file
// and not this pixbuf. A picture that does not decode ends the process; the later failures are
// returned, and run logs them and carries on.
base::Status Shell::setup_tray() {
  GdkPixbuf* check = resource_pixbuf("tray.png");
  if (!check) {
    std::fprintf(stderr, "quorvel: failed to load tray icon\n");
    std::exit(1);
  }
  g_object_unref(check);
  QV_ASSIGN(fs::path dir, tray_icon_dir());

  GtkWidget* menu = gtk_menu_new();
  GtkWidget* open = gtk_menu_item_new_with_label("open quorvel");
  GtkWidget* new_page = gtk_menu_item_new_with_label("new page");
  GtkWidget* lock = gtk_menu_item_new_with_label("lock now");
  GtkWidget* quit = gtk_menu_item_new_with_label("quit");
  gtk_widget_set_name(open, "open");
  gtk_widget_set_name(new_page, "new_page");
  gtk_widget_set_name(lock, "lock_now");
  gtk_widget_set_name(quit, "quit");
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), open);
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), new_page);
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), lock);
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), gtk_separator_menu_item_new());
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), quit);
  g_signal_connect(open, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer self) {
                     desktop::show_main_window(*static_cast<Shell*>(self));
                   }),
                   this);
  g_signal_connect(new_page, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer self) {
                     // Takes the same way as an action given on the command line, through perform.
                     static_cast<Shell*>(self)->perform({cli::Action{cli::ActionKind::NewPage, ""}});
                   }),
                   this);
  g_signal_connect(lock, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer self) {
                     desktop::lock_now(*static_cast<Shell*>(self));
                   }),
                   this);
  g_signal_connect(quit, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer self) { static_cast<Shell*>(self)->quit(); }),
                   this);
  // Must come before refresh_lock_item: it shows every item, and would bring back a "lock now"
  // that had just been hidden.
  gtk_widget_show_all(menu);
  // From here on each "sync-pulled" event can show or hide the item through refresh_lock_item.
  lock_item_ = lock;
  refresh_lock_item();

  AppIndicator* indicator = app_indicator_new_with_path(std::string(desktop::kAppId).c_str(), "quorvel-tray",
                                                        APP_INDICATOR_CATEGORY_APPLICATION_STATUS, dir.c_str());
  if (!indicator) return base::Err{"the status notifier item could not be made"};
  app_indicator_set_title(indicator, "quorvel");
  app_indicator_set_menu(indicator, GTK_MENU(menu));
  // The indicator's middle click stands in for the click handler.
  app_indicator_set_secondary_activate_target(indicator, open);
  // An indicator starts out passive, which hides it, so it appears only with this call.
  app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
  // Holds the reference that the destructor releases, and the theme handler below reads it.
  tray_ = G_OBJECT(indicator);
  // A theme change sets the same image again.
  g_signal_connect(gtk_settings_get_default(), "notify::gtk-theme-name",
                   G_CALLBACK(+[](GObject*, GParamSpec*, gpointer self) {
                     auto* s = static_cast<Shell*>(self);
                     if (s->tray_) app_indicator_set_icon_full(APP_INDICATOR(s->tray_), "quorvel-tray", "quorvel");
                   }),
                   this);
  return {};
}

// ---- run ----

namespace {

// argv[0] is included, and the receiving side skips it. getcwd is asked to allocate the text,
// which is why it is freed; if it fails, cwd stays empty.
desktop::Handover handover_of(int argc, char** argv) {
  desktop::Handover handover;
  for (int i = 0; i < argc; ++i) handover.argv.push_back(base::text::lossy_utf8(argv[i]));
  if (char* cwd = ::getcwd(nullptr, 0)) {
    handover.cwd = base::text::lossy_utf8(cwd);
    std::free(cwd);
  }
  return handover;
}

}  // namespace

bool hand_over_links(int argc, char** argv, const std::vector<cli::Action>& actions) {
  for (const auto& a : actions)
    if (a.kind == cli::ActionKind::Unknown && a.value.rfind("quorvel:", 0) != 0) return false;
  auto data_dir = app::xdg_platform()->app_data_dir();
  if (!data_dir.ok()) return false;
  auto delivered = desktop::InstanceClaim::hand_over(desktop::instance_socket_path(*data_dir), handover_of(argc, argv));
  return delivered.ok() && *delivered;
}

// Returns 0 after a normal end or a handover, and 1 when logging, the display, the start-up or the
// window fails.
int run(int argc, char** argv, const std::vector<cli::Action>& actions, app::StartupHooks hooks) {
  g_main_thread = std::this_thread::get_id();
  const bool launched_hidden = std::any_of(actions.begin(), actions.end(),
                                           [](const cli::Action& a) { return a.kind == cli::ActionKind::Hidden; });
  // Set before GTK starts, because GTK names the application to the desktop by it.
  g_set_prgname(std::string(desktop::kAppId).c_str());
  g_set_application_name("quorvel");

  app::AppState state(app::xdg_platform());
  const auto resolved = state.platform->app_data_dir();
  // Without a data folder the path is empty, and the launch goes on without the single-instance
  // check.
  const fs::path data_dir = resolved.ok() ? *resolved : fs::path();

  // Single instance: a second launch hands its arguments over and ends.
  Shell* shell_ptr = nullptr;
  // Handed over while the journal opens (the main loop turns meanwhile):
  // performed once the commands are there, after this launch's own.
  std::vector<std::vector<cli::Action>> early_handovers;
  std::unique_ptr<desktop::InstanceListener> listener;
  if (!data_dir.empty()) {
    const desktop::Handover handover = handover_of(argc, argv);
    // The callback may come on another thread, so it parses there but touches shell_ptr and
    // early_handovers only inside on_main. It refers to locals of this function, which is why the
    // listener is reset before they go.
    auto claim = desktop::InstanceClaim::claim(desktop::instance_socket_path(data_dir), handover,
                                               [&shell_ptr, &early_handovers](desktop::Handover h) {
                                                 std::vector<std::string> args;
                                                 // The sender's program name is skipped: {"quorvel",
                                                 // "--toggle"} is parsed as {"--toggle"}. The check
                                                 // keeps begin() + 1 valid when nothing was sent.
                                                 if (!h.argv.empty()) args.assign(h.argv.begin() + 1, h.argv.end());
                                                 std::vector<cli::Action> parsed = cli::parse_args(args);
                                                 on_main([&shell_ptr, &early_handovers, parsed] {
                                                   // Null until the dispatcher is in place, so an early
                                                   // handover is queued and not performed without
                                                   // commands.
                                                   if (shell_ptr) shell_ptr->perform(parsed);
                                                   else early_handovers.push_back(parsed);
                                                 });
                                               });
    if (claim.ok() && claim->handed_over) return 0;
    if (claim.ok()) listener = std::move(claim->listener);
    else std::fprintf(stderr, "quorvel: running without the single-instance check: %s\n", claim.error().c_str());
  }

  auto shell = std::make_shared<Shell>(state, data_dir);
  // From here on each way out of run detaches the state first.
  desktop::attach(state, shell);

  std::shared_ptr<desktop::DeferredFileSink> log_file;
  if (!hooks.add_logging)
    hooks.add_logging = [&log_file]() -> base::Status {
      log_file = desktop::add_logging();
      return {};
    };
  if (!hooks.add_global_shortcut_plugin) hooks.add_global_shortcut_plugin = [&] { return shell->add_shortcut_plugin(); };
  if (!hooks.register_stored_shortcut) hooks.register_stored_shortcut = [&] { desktop::register_at_startup(state); };
  if (!hooks.install_fetched_callback) {
    // Weak, because the callback may outlast the shell. A late event then finds nothing to lock
    // and is dropped.
    std::weak_ptr<Shell> weak = shell;
    hooks.install_fetched_callback = [weak] {
      attachments::backfill::set_fetched_callback([weak](uint64_t) {
        if (auto s = weak.lock()) s->emit("attachments-fetched");
      });
    };
  }
  if (!hooks.start_attachment_threads) hooks.start_attachment_threads = app::start_attachment_threads;
  std::function<void()> housekeeping;
  if (!hooks.defer_housekeeping)
    hooks.defer_housekeeping = [&housekeeping](std::function<void()> work) { housekeeping = std::move(work); };
  if (!hooks.worker_callbacks) {
    std::weak_ptr<Shell> weak = shell;
    hooks.worker_callbacks = [weak] {
      auto emitter = [weak](const char* event) {
        // Only the pointer to the name is kept, so the names passed in must be string literals.
        return [weak, event] {
          if (auto s = weak.lock()) s->emit(event);
        };
      };
      // The pull names what it changed; a payload-less event means anything may have.
      auto pulled = [weak](const sync::PulledChanges& changes) {
        auto s = weak.lock();
        if (!s) return;
        if (auto payload = changes.payload()) s->emit_with("sync-pulled", *payload);
        else s->emit("sync-pulled");
      };
      return sync::worker::WorkerCallbacks{pulled, emitter("sync-error"), emitter("sync-status-changed"),
                                           emitter("sync-quota"), emitter("sync-revoked")};
    };
  }

  // The start-up runs on a thread of its own while this one sets up GTK
  // and builds the window: the key's derivation and the journal's open take
  // about as long as the web view's set-up, and the page's first command
  // waits for both, so it starts before anything of GTK. Logging and the key
  // grab stay here: the grab talks to the display as GTK does (it is set up
  // once the display is open), and its warning goes to the log.
  if (auto add_logging = std::exchange(hooks.add_logging, nullptr)) {
    if (auto st = add_logging(); !st.ok()) {
      std::fprintf(stderr, "quorvel: %s\n", st.error().c_str());
      desktop::detach(state);
      return 1;
    }
  }
  // Taken out of hooks, as the logging was above, so the start-up thread finds these empty and the
  // main thread runs them itself.
  auto plugin = std::exchange(hooks.add_global_shortcut_plugin, nullptr);
  auto register_stored_shortcut = std::exchange(hooks.register_stored_shortcut, nullptr);
  std::atomic<bool> startup_done{false};
  auto run_startup = [&state, &hooks, &shell, &startup_done] {
    const auto began = std::chrono::steady_clock::now();
    base::Status st = app::run_startup(state, hooks);
    // Stored before finish_and_wake. startup_us_ is a plain integer, and the flag's release store
    // is what makes it readable on the main thread.
    shell->set_startup_time(
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - began));
    finish_and_wake(startup_done);
    return st;
  };
  // Set before the window exists, so even the very first close or page request waits for the
  // commands.
  shell->hold_until_commands();
  std::future<base::Status> startup;
  try {
    startup = std::async(std::launch::async, run_startup);
  } catch (const std::system_error&) {
    // No thread could be started, so the start-up runs right here. Its result goes into a future
    // that is ready and the flag is already set, so the code below needs no second path.
    std::promise<base::Status> here;
    here.set_value(run_startup());
    startup = here.get_future();
  }
  if (!gtk_init_check(&argc, &argv)) {
    std::fprintf(stderr, "quorvel: cannot open the display\n");
    // The start-up thread uses locals of this function, so it must have ended before the return.
    startup.wait();
    desktop::detach(state);
    return 1;
  }
  if (plugin) {
    if (auto st = plugin(); !st.ok()) logger()->warn("failed to set up the global shortcut plugin: {}", st.error());
  }
  // The first call waits and reports the outcome. get() leaves the future invalid, so a later call
  // returns true at once; that is right because every caller leaves run on a false. A hidden
  // launch calls it before the window is built, the others after.
  auto started = [&]() -> bool {
    if (!startup.valid()) return true;
    const auto waiting = std::chrono::steady_clock::now();
    run_loop_until(startup_done);
    const base::Status done = startup.get();
    shell->set_startup_wait(
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - waiting));
    if (!done.ok()) {
      std::fprintf(stderr, "quorvel: %s\n", done.error().c_str());
      return false;
    }
    // Has to wait until now: it needs the opened journal as well as the key grab set up above.
    if (register_stored_shortcut) register_stored_shortcut();
    if (log_file) {
      if (auto st = log_file->open(desktop::log_file_path(data_dir)); !st.ok())
        logger()->warn("no log file: {}", st.error());
    }
    return true;
  };
  // A hidden launch shows its window only when the journal keeps it to the tray.
  if (launched_hidden && !started()) {
    desktop::detach(state);
    return 1;
  }

  // Links of the quorvel scheme open this program (deep links).
  if (auto program = desktop::current_program(); program.ok()) {
    if (auto st = desktop::register_scheme_handler(desktop::data_home(), desktop::config_home(), *program,
                                                       desktop::data_dirs(), resource("icon.png"));
        !st.ok())
      logger()->warn("quorvel:// links are not registered: {}", st.error());
  }
  notify_init("quorvel");

  // Read only for a hidden launch, for which the start-up has finished. Otherwise it may still be
  // running on its thread at this point.
  auto close_to_tray = launched_hidden ? state.close_to_tray.get() : nullptr;
  const bool start_hidden = close_to_tray && close_to_tray->on;
  const bool automation = std::getenv("QUORVEL_AUTOMATION") != nullptr;
  const bool devtools = std::getenv("QUORVEL_DEVTOOLS") != nullptr;
  // The result is looked at only after started(), so the start-up thread has ended before any
  // return and its error is the one reported first.
  const base::Status built = shell->create_window(start_hidden, automation, devtools);
  if (!started()) {
    if (GtkWindow* w = shell->window()) gtk_widget_destroy(GTK_WIDGET(w));
    desktop::detach(state);
    return 1;
  }
  if (!built.ok()) {
    std::fprintf(stderr, "quorvel: %s\n", built.error().c_str());
    desktop::detach(state);
    return 1;
  }
  // Commands only from here: the main loop that carries them starts below.
  command::Dispatcher dispatcher(app::command_table(), state);
  // Runs the held work now. The dispatcher is a local of this function and stays alive past the
  // end of the main loop.
  shell->set_dispatcher(&dispatcher);
  shell_ptr = shell.get();

  std::vector<cli::Action> launch;
  // Actions about showing the window are dropped, since this launch has already settled that and a
  // toggle could hide the window just shown. {Toggle, NewPage} leaves {NewPage}.
  for (const auto& a : actions)
    if (a.kind != cli::ActionKind::Toggle && a.kind != cli::ActionKind::Show && a.kind != cli::ActionKind::Hidden)
      launch.push_back(a);
  if (!launch.empty()) shell->perform(launch);
  for (auto& handed : std::exchange(early_handovers, {})) shell->perform(std::move(handed));

  if (devtools) webkit_web_inspector_show(webkit_web_view_get_inspector(shell->view()));
  // The window's icon (a large PNG decoded and scaled) and the tray (its
  // icon file and bus registration) come after the first screen, unless the
  // window starts hidden and the tray is all there is.
  auto icon_and_tray = [s = shell.get()] {
    s->set_icon();
    if (auto st = s->setup_tray(); !st.ok()) logger()->warn("failed to set up system tray: {}", st.error());
  };
  if (start_hidden) icon_and_tray();
  else shell->hold_housekeeping(icon_and_tray);
  // After the tray: the housekeeping's scans hold the database lock that
  // the tray's lock item asks through.
  if (housekeeping) shell->hold_housekeeping(std::move(housekeeping));

  // A polite stop ends like the tray's quit: state saved, socket removed.
  for (int sig : {SIGTERM, SIGINT, SIGHUP})
    g_unix_signal_add(sig, +[](gpointer s) -> gboolean {
      // GLib calls this from the main loop and not inside the signal handler, so quit may use GTK
      // and write files.
      static_cast<Shell*>(s)->quit();
      return G_SOURCE_REMOVE;
    }, shell.get());

  // Blocks until finish_quit ends the loop.
  gtk_main();

  shell_ptr = nullptr;
  // Commands blocked in choose_save_path or choose_folder on other threads get an empty answer
  // here; with the loop over, nothing else would wake them.
  shell->dismiss_open_dialogs();
  listener.reset();
  if (GtkWindow* w = shell->window()) gtk_widget_destroy(GTK_WIDGET(w));
  notify_uninit();
  desktop::detach(state);
  return 0;
}

}  // namespace shell
