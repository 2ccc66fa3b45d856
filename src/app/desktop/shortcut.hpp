// The global shortcut: the stored per-device choice or the desktop's
// default, its registration at launch, and the two commands that read and
// change it. Main thread only (the commands are synchronous).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "app/state.hpp"
#include "base/ts_type.hpp"
#include "base/json.hpp"
#include "base/result.hpp"

namespace desktop {

inline constexpr std::string_view kDefaultShortcut = "super+shift+w";
inline constexpr std::string_view kHyprlandHint =
    "off on hyprland: your hyprland setup's app launcher already holds super+shift+w. "
    "bind a key to 'quorvel --toggle' instead";

struct ShortcutState {
  std::string value;
  std::optional<std::string> reason;
  bool operator==(const ShortcutState&) const = default;
  // Its JSON's shape as the page sees it, key for key with its to_json.
  static constexpr const char* ts_name = "ShortcutState";
  static auto ts_fields() {
    return std::make_tuple(base::ts::field("value", &ShortcutState::value),
                           base::ts::field("reason", &ShortcutState::reason));
  }
};

base::ordered_json to_json(const ShortcutState& state);

bool is_hyprland(const std::optional<std::string>& desktop, const std::optional<std::string>& signature);
// Reads XDG_CURRENT_DESKTOP and HYPRLAND_INSTANCE_SIGNATURE at every call.
bool session_is_hyprland();

// White space trimmed, ASCII letters lower-cased.
std::string normalize_accel(std::string_view text);
std::string effective_shortcut(const std::optional<std::string>& stored, bool hyprland);

// The stored global_shortcut text; none also when the database is absent,
// poisoned or the query fails.
std::optional<std::string> read_setting(app::AppState& app);

// Parses and registers through the attached host's shortcut facility.
base::Status register_shortcut(app::AppState& app, std::string_view accel);
// Registers the effective shortcut; a failure is only logged.
void register_at_startup(app::AppState& app);

ShortcutState get_global_shortcut(app::AppState& app);
base::Result<ShortcutState> set_global_shortcut(app::AppState& app, const std::string& accel);

}  // namespace desktop
