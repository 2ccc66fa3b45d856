// The bridge's facilities other than commands: window controls,
// notifications, file dialogs, the clipboard and the app version.
#include <libnotify/notify.h>

#include <cstring>

#include <fmt/format.h>

#include "app/desktop/bridge.hpp"
#include "app/shell/internal.hpp"
#include "base/json.hpp"
#include "base/log.hpp"

namespace shell {
namespace {

using Done = std::function<void(const command::Answer&)>;

// The answer of an operation that worked but has nothing to tell; a dialog closed without a choice
// and a clipboard without an image give it too.
base::ordered_json null_json() { return base::ordered_json(nullptr); }

// Arguments that are not an object, a missing key and a value that is not a string all read as "",
// so a caller cannot tell a wrong type from an empty text.
std::string text_field(const base::json& args, const char* key) {
  if (!args.is_object()) return {};
  auto it = args.find(key);
  return it != args.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Matches the whole name, case included. On false, edge is left untouched, so the caller must not
// read it then.
bool edge_of(const std::string& direction, GdkWindowEdge& edge) {
  static const std::pair<const char*, GdkWindowEdge> edges[] = {
      {"North", GDK_WINDOW_EDGE_NORTH},         {"South", GDK_WINDOW_EDGE_SOUTH},
      {"East", GDK_WINDOW_EDGE_EAST},           {"West", GDK_WINDOW_EDGE_WEST},
      {"NorthEast", GDK_WINDOW_EDGE_NORTH_EAST}, {"NorthWest", GDK_WINDOW_EDGE_NORTH_WEST},
      {"SouthEast", GDK_WINDOW_EDGE_SOUTH_EAST}, {"SouthWest", GDK_WINDOW_EDGE_SOUTH_WEST},
  };
  for (const auto& [name, e] : edges)
    if (direction == name) {
      edge = e;
      return true;
    }
  return false;
}

command::Answer window_op(Shell& shell, const std::string& op, const base::json& args) {
  GtkWindow* w = shell.window();
  if (!w) return base::Err{"no main window"};
  const auto& p = shell.last_press;
  if (op == "window.minimize") {
    gtk_window_iconify(w);
  } else if (op == "window.toggle_maximize") {
    if (gtk_window_is_maximized(w)) gtk_window_unmaximize(w);
    else gtk_window_maximize(w);
  } else if (op == "window.close") {
    gtk_window_close(w);  // through delete-event, so close-to-tray applies
  } else if (op == "window.start_dragging") {
    // GTK carries on a drag from the button, root position and time of an actual press, so without
    // a recorded one there is nothing to start from.
    if (!p.valid) return base::Err{"no pointer press to drag from"};
    gtk_window_begin_move_drag(w, static_cast<gint>(p.button), p.x_root, p.y_root, p.time);
  } else if (op == "window.start_resize_dragging") {
    GdkWindowEdge edge;
    if (!edge_of(text_field(args, "direction"), edge)) return base::Err{"not a resize direction"};
    if (!p.valid) return base::Err{"no pointer press to drag from"};
    gtk_window_begin_resize_drag(w, edge, static_cast<gint>(p.button), p.x_root, p.y_root, p.time);
  } else if (op == "window.set_min_size") {
    GdkGeometry hints{};
    if (args.is_object() && args.contains("width") && args.contains("height") && args["width"].is_number() &&
        args["height"].is_number()) {
      // Fractions are cut off and anything below 1 is raised to 1: a width of 799.6 becomes 799, a
      // height of 0 becomes 1.
      hints.min_width = std::max(1, args["width"].get<int>());
      hints.min_height = std::max(1, args["height"].get<int>());
      gtk_window_set_geometry_hints(w, nullptr, &hints, GDK_HINT_MIN_SIZE);
    } else if (args.is_null()) {
      // Null lifts an earlier minimum by lowering it to 1 by 1. Empty argument text arrives here
      // as null too.
      hints.min_width = 1;
      hints.min_height = 1;
      gtk_window_set_geometry_hints(w, nullptr, &hints, GDK_HINT_MIN_SIZE);
    } else {
      return base::Err{"a minimum size is {width, height} or null"};
    }
  } else {
    return base::Err{fmt::format("no such window operation: {}", op)};
  }
  return null_json();
}

command::Answer notify(const base::json& args) {
  const std::string title = text_field(args, "title");
  const std::string body = text_field(args, "body");
  if (title.empty()) return base::Err{"a notification needs a title"};
  NotifyNotification* n = notify_notification_new(title.c_str(), body.empty() ? nullptr : body.c_str(), nullptr);
  GError* err = nullptr;
  const gboolean shown = notify_notification_show(n, &err);
  // The notification is released whether or not it was shown; err is a separate allocation and can
  // still be read below.
  g_object_unref(n);
  if (!shown) {
    std::string m = err ? err->message : "the notification was not shown";
    g_clear_error(&err);
    return base::Err{m};
  }
  return null_json();
}

// Malformed parts are skipped rather than refused: an entry that is not an object is dropped, a
// filter without an extensions array is kept with an empty list, and extensions that are not
// strings are left out.
std::vector<desktop::FileFilter> filters_of(const base::json& args) {
  std::vector<desktop::FileFilter> out;
  if (!args.is_object() || !args.contains("filters") || !args["filters"].is_array()) return out;
  for (const auto& f : args["filters"]) {
    if (!f.is_object()) continue;
    desktop::FileFilter filter{text_field(f, "name"), {}};
    if (f.contains("extensions") && f["extensions"].is_array())
      for (const auto& e : f["extensions"])
        if (e.is_string()) filter.extensions.push_back(e.get<std::string>());
    out.push_back(std::move(filter));
  }
  return out;
}

void dialog(Shell& shell, bool save, const base::json& args, Done done) {
  Shell::DialogOptions o;
  const bool directory = args.is_object() && args.value("directory", false);
  // Save outranks the directory flag, which only chooses between the two open dialogs.
  o.kind = save ? Shell::DialogKind::Save : directory ? Shell::DialogKind::OpenFolder : Shell::DialogKind::OpenFile;
  o.title = text_field(args, "title");
  // An existing directory becomes the starting folder. Any other path is split: "/data/pics/a.png"
  // gives the folder /data/pics and the name a.png, while a bare "a.png" sets the name alone.
  if (const std::string d = text_field(args, "defaultPath"); !d.empty()) {
    const std::filesystem::path p(d);
    if (std::filesystem::is_directory(p)) {
      o.default_dir = p;
    } else {
      if (p.has_parent_path()) o.default_dir = p.parent_path();
      o.default_name = p.filename().string();
    }
  }
  o.filters = filters_of(args);
  shell.show_dialog(o, [done](std::optional<std::filesystem::path> p) {
    done(p ? base::ordered_json(p->string()) : null_json());
  });
}

// Outlives the call that makes it: the clipboard serves pastes from it until the contents are
// replaced or cleared.
struct HtmlClip {
  std::string html;
  std::string text;
};

void write_html(const base::json& args) {
  auto* clip = new HtmlClip{text_field(args, "html"), text_field(args, "altText")};
  // The last number of each entry is the info value passed to the callback below: 0 is answered
  // with the HTML, 1 with altText, so a program that accepts only plain text still gets something
  // to paste.
  static const GtkTargetEntry targets[] = {
      {const_cast<gchar*>("text/html"), 0, 0},
      {const_cast<gchar*>("UTF8_STRING"), 0, 1},
      {const_cast<gchar*>("text/plain;charset=utf-8"), 0, 1},
      {const_cast<gchar*>("STRING"), 0, 1},
  };
  // GTK calls the first function whenever a program asks for the data and the second once the
  // contents are given up, which is where clip is freed.
  gtk_clipboard_set_with_data(
      gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), targets, G_N_ELEMENTS(targets),
      +[](GtkClipboard*, GtkSelectionData* sel, guint info, gpointer data) {
        auto* c = static_cast<HtmlClip*>(data);
        if (info == 0)
          gtk_selection_data_set(sel, gdk_atom_intern_static_string("text/html"), 8,
                                 reinterpret_cast<const guchar*>(c->html.data()), static_cast<gint>(c->html.size()));
        else
          gtk_selection_data_set_text(sel, c->text.c_str(), static_cast<gint>(c->text.size()));
      },
      +[](GtkClipboard*, gpointer data) { delete static_cast<HtmlClip*>(data); }, clip);
}

// The copy a secret's timer may clear: 0 once anything replaced it.
uint64_t secret_generation = 0;
// Generations start at 1, since each copy takes the incremented counter, so 0 can never match a
// timer.
uint64_t secret_on_clipboard = 0;

// The text is wiped with explicit_bzero because an ordinary clearing of memory about to be freed
// may be optimised away.
struct SecretClip {
  std::string text;
  uint64_t generation;
  ~SecretClip() { explicit_bzero(text.data(), text.size()); }
};

// Remembers which copy it was started for, so a timer that fires late leaves a newer secret alone.
struct SecretTimer {
  GtkClipboard* clipboard;
  uint64_t generation;
};

void read_image(Done done) {
  // GTK takes a plain function and one pointer, so done moves to the heap; the callback's
  // unique_ptr frees it on each way out.
  auto* cb = new Done(std::move(done));
  gtk_clipboard_request_image(
      gtk_clipboard_get(GDK_SELECTION_CLIPBOARD),
      +[](GtkClipboard*, GdkPixbuf* pixbuf, gpointer data) {
        std::unique_ptr<Done> done(static_cast<Done*>(data));
        if (!pixbuf) return (*done)(null_json());
        // Both branches yield a reference owned here, which the one unref below releases, and both
        // give four bytes per pixel.
        GdkPixbuf* rgba = gdk_pixbuf_get_has_alpha(pixbuf) ? GDK_PIXBUF(g_object_ref(pixbuf))
                                                           : gdk_pixbuf_add_alpha(pixbuf, FALSE, 0, 0, 0);
        const int w = gdk_pixbuf_get_width(rgba), h = gdk_pixbuf_get_height(rgba);
        const int stride = gdk_pixbuf_get_rowstride(rgba);
        const guchar* px = gdk_pixbuf_read_pixels(rgba);
        std::string tight;
        tight.reserve(static_cast<size_t>(w) * h * 4);
        // Rows may end in padding, which the receiver is not told about. Only w * 4 bytes of each
        // are copied: at width 3 and stride 16, 12 are kept and 4 skipped.
        for (int y = 0; y < h; ++y) tight.append(reinterpret_cast<const char*>(px + y * stride), static_cast<size_t>(w) * 4);
        g_object_unref(rgba);
        gchar* b64 = g_base64_encode(reinterpret_cast<const guchar*>(tight.data()), tight.size());
        base::ordered_json j;
        j["width"] = w;
        j["height"] = h;
        j["rgba"] = b64;
        g_free(b64);
        (*done)(j);
      },
      cb);
}

}  // namespace

// Puts the text on the clipboard and clears it after clear_after_ms unless something has replaced
// it. With copies 1 and 2 made in a row, setting the second frees the first clip and the mark
// becomes 2; timer 1 then finds 2 and does nothing, and timer 2 clears the clipboard.
base::Status copy_secret(GtkClipboard* clipboard, const std::string& text, guint clear_after_ms) {
  static const GtkTargetEntry targets[] = {
      {const_cast<gchar*>("UTF8_STRING"), 0, 0},
      {const_cast<gchar*>("text/plain;charset=utf-8"), 0, 0},
      {const_cast<gchar*>("STRING"), 0, 0},
      {const_cast<gchar*>("TEXT"), 0, 0},
      {const_cast<gchar*>("x-kde-passwordManagerHint"), 0, 1},
  };
  auto* clip = new SecretClip{text, ++secret_generation};
  const gboolean set = gtk_clipboard_set_with_data(
      clipboard, targets, G_N_ELEMENTS(targets),
      +[](GtkClipboard*, GtkSelectionData* sel, guint info, gpointer data) {
        auto* c = static_cast<SecretClip*>(data);
        // A clipboard manager that knows this target can keep the entry out of its history. The
        // size leaves off the terminating NUL, so six bytes are sent.
        if (info == 1) {
          static constexpr char kHint[] = "secret";
          gtk_selection_data_set(sel, gtk_selection_data_get_target(sel), 8, reinterpret_cast<const guchar*>(kHint),
                                 sizeof kHint - 1);
        } else {
          gtk_selection_data_set_text(sel, c->text.c_str(), static_cast<gint>(c->text.size()));
        }
      },
      +[](GtkClipboard*, gpointer data) {
        auto* c = static_cast<SecretClip*>(data);
        // Reached when the contents are replaced or cleared, also by another program; with the
        // mark at 0 the pending timer leaves the clipboard's new contents alone.
        if (secret_on_clipboard == c->generation) secret_on_clipboard = 0;
        delete c;
      },
      clip);
  if (!set) {
    // GTK ignores both callbacks when setting fails, so nobody else would free the clip.
    delete clip;
    return base::Err{"the clipboard could not be set"};
  }
  // Marked only after GTK has accepted the data: a failed copy keeps the earlier mark, and that
  // secret's timer can still clear it.
  secret_on_clipboard = secret_generation;
  g_timeout_add(
      clear_after_ms,
      +[](gpointer data) -> gboolean {
        std::unique_ptr<SecretTimer> t(static_cast<SecretTimer*>(data));
        // Clearing runs the clip's own release function, which wipes the text and resets the mark.
        if (secret_on_clipboard == t->generation) gtk_clipboard_clear(t->clipboard);
        return G_SOURCE_REMOVE;
      },
      new SecretTimer{clipboard, secret_generation});
  return {};
}

// The dialogs and the image read take done with them and may answer after this has returned; the
// other branches call it before returning.
void run_facility(Shell& shell, const std::string& op, const std::string& args_text, Done done) {
  base::json args;
  if (!args_text.empty()) {
    auto parsed = base::parse_json(args_text);
    if (!parsed.ok()) return done(base::Err{parsed.error()});
    args = std::move(parsed).value();
  }
  // Searching backwards from position 0 can only match at the start, so this is a prefix test.
  if (op.rfind("window.", 0) == 0) return done(window_op(shell, op, args));
  // Nobody is asked: both answer at once, and a notification that cannot be shown is reported by
  // the send itself.
  if (op == "notification.permission" || op == "notification.request") return done(base::ordered_json("granted"));
  if (op == "notification.send") return done(notify(args));
  if (op == "dialog.open") return dialog(shell, false, args, std::move(done));
  if (op == "dialog.save") return dialog(shell, true, args, std::move(done));
  if (op == "clipboard.write_text") {
    const std::string text = text_field(args, "text");
    gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), text.c_str(), static_cast<gint>(text.size()));
    return done(null_json());
  }
  if (op == "clipboard.write_secret") {
    std::string text = text_field(args, "text");
    auto copied = copy_secret(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), text, kSecretClearMs);
    explicit_bzero(text.data(), text.size());
    return done(copied.ok() ? null_json() : command::Answer(base::Err{copied.error()}));
  }
  if (op == "clipboard.write_html") {
    write_html(args);
    return done(null_json());
  }
  if (op == "clipboard.read_image") return read_image(std::move(done));
  if (op == "app.version") return done(base::ordered_json(std::string(desktop::kAppVersion)));
  if (op == "app.ready") {
    // -1 stands for a time that is missing or not a number; indexing an absent key gives null,
    // which fails the number test.
    auto ms = [&](const char* key) { return args.is_object() && args[key].is_number() ? args[key].get<double>() : -1.0; };
    shell.first_screen_shown(ms("scriptMs"), ms("shownMs"));
    return done(null_json());
  }
  done(base::Err{fmt::format("no such bridge operation: {}", op)});
}

}  // namespace shell
