/*
 * Works out which global shortcut applies, from the settings table or else a default that depends
 * on the desktop session, and registers it with the host's shortcut facility. Start-up, the read
 * command and the change command all go through read_setting and effective_shortcut, so they agree
 * on the value. The text "off" stands for no shortcut and is never handed to the parser.
 */
#include "app/desktop/shortcut.hpp"

#include <cstdlib>

#include <fmt/format.h>

#include "app/desktop/accelerator.hpp"
#include "app/desktop/host.hpp"
#include "base/text.hpp"
#include "base/log.hpp"

namespace desktop {
namespace {

auto logger() { return base::log::get("quorvel_lib::desktop"); }

std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  std::string s(v);
  if (base::text::lossy_utf8(s) != s) return std::nullopt;  // not valid Unicode counts as absent
  return s;
}

// Trims Unicode White_Space at both ends of valid UTF-8 text.
std::string_view trim(std::string_view s) { return base::text::trim_white_space(s); }

}  // namespace

base::ordered_json to_json(const ShortcutState& state) {
  base::ordered_json j;
  j["value"] = state.value;
  j["reason"] = state.reason ? base::ordered_json(*state.reason) : base::ordered_json(nullptr);
  return j;
}

// A non-empty signature settles it alone; otherwise the desktop text is searched as a
// colon-separated list, ignoring ASCII case. For "GNOME:Hyprland", the first part has 5 characters
// and is skipped, and the second has 8 and matches once lower-cased.
bool is_hyprland(const std::optional<std::string>& desktop, const std::optional<std::string>& signature) {
  if (signature && !signature->empty()) return true;
  if (!desktop) return false;
  std::string_view rest = *desktop;
  while (true) {
    const size_t colon = rest.find(':');
    std::string_view part = rest.substr(0, colon);
    if (part.size() == 8) {
      std::string lower(part);
      for (char& c : lower)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (lower == "hyprland") return true;
    }
    // No colon left means the part just checked was the last one; this must come before the
    // removal below, where npos + 1 would wrap to 0 and loop forever.
    if (colon == std::string_view::npos) return false;
    rest.remove_prefix(colon + 1);
  }
}

bool session_is_hyprland() { return is_hyprland(env_text("XDG_CURRENT_DESKTOP"), env_text("HYPRLAND_INSTANCE_SIGNATURE")); }

std::string normalize_accel(std::string_view text) {
  std::string out(trim(text));
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Stored text wins unless it is blank after trimming: " Super+K " gives "super+k", while "  "
// falls through to the default as if nothing were stored. A stored "off" is a real choice and is
// returned as such.
std::string effective_shortcut(const std::optional<std::string>& stored, bool hyprland) {
  if (stored) {
    std::string v = normalize_accel(*stored);
    if (!v.empty()) return v;
  }
  return hyprland ? "off" : std::string(kDefaultShortcut);
}

std::optional<std::string> read_setting(app::AppState& app) {
  auto db = app.db.get();
  if (!db) return std::nullopt;
  auto guard = db->lock();
  if (!guard.ok()) return std::nullopt;
  auto value = guard->conn().query_row(
      "SELECT value FROM settings WHERE key = ?", [](const sql::Row& r) { return r.text(0); },
      std::string("global_shortcut"));
  if (!value.ok()) return std::nullopt;
  return std::move(value).value();
}

base::Status register_shortcut(app::AppState& app, std::string_view accel) {
  // Parsed before the host is looked up, so malformed text is reported as such even when no
  // facility is running.
  auto parsed = parse_accelerator(accel);
  if (!parsed.ok()) return base::Err{fmt::format("not a shortcut: {}", parsed.error())};
  auto host = host_of(app);
  Shortcuts* shortcuts = host ? host->shortcuts() : nullptr;
  if (!shortcuts) return base::Err{"the global shortcut facility is not running"};
  return shortcuts->register_accelerator(*parsed);
}

void register_at_startup(app::AppState& app) {
  const std::string accel = effective_shortcut(read_setting(app), session_is_hyprland());
  if (accel == "off") return;
  if (auto st = register_shortcut(app, accel); !st.ok())
    logger()->warn("global shortcut {} not registered: {}", accel, st.error());
}

ShortcutState get_global_shortcut(app::AppState& app) {
  const std::optional<std::string> stored = read_setting(app);
  const bool hyprland = session_is_hyprland();
  ShortcutState state{effective_shortcut(stored, hyprland), std::nullopt};
  // The hint explains a default the user did not choose, so a stored "off" on Hyprland carries no
  // reason.
  if (!stored && hyprland) {
    state.reason = std::string(kHyprlandHint);
  } else if (state.value != "off") {
    // Where no grab is possible the chosen shortcut cannot work; say why.
    auto host = host_of(app);
    if (Shortcuts* s = host ? host->shortcuts() : nullptr) state.reason = s->unavailable();
  }
  return state;
}

// The order is: drop the old grab, register the new one, then store it. Text that cannot be
// registered therefore never reaches the settings table, and "off" skips registration and is only
// stored.
base::Result<ShortcutState> set_global_shortcut(app::AppState& app, const std::string& accel) {
  const std::string requested = normalize_accel(accel);
  const std::string current = effective_shortcut(read_setting(app), session_is_hyprland());
  // Both sides are normalized, so a change in case or outer white space alone returns here without
  // touching the registration or the database.
  if (requested == current) return ShortcutState{requested, std::nullopt};

  auto host = host_of(app);
  if (Shortcuts* s = host ? host->shortcuts() : nullptr) s->unregister_all();
  if (requested != "off") {
    if (auto st = register_shortcut(app, requested); !st.ok()) {
      // The old grab was released above, so it is registered again before the error is returned.
      // The result is ignored because the error for the requested shortcut is the one to report.
      if (current != "off") (void)register_shortcut(app, current);
      return base::Err{fmt::format("{} is already used by something else ({}); {} is kept", requested, st.error(),
                                   current)};
    }
  }

  auto db = app.db.get();
  if (!db) return base::Err{"no database"};
  QV_ASSIGN(auto guard, db->lock());
  // Inserts the row the first time and overwrites its value afterwards, so the key keeps a single
  // row.
  QV_TRY(guard.conn().execute(
      "INSERT INTO settings (key, value) VALUES (?, ?) ON CONFLICT(key) DO UPDATE SET value = excluded.value",
      std::string("global_shortcut"), requested));
  return ShortcutState{requested, std::nullopt};
}

}  // namespace desktop
