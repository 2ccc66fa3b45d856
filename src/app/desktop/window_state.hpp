// The saved state of the main window (.window-state.json in the data
// directory): size, position, maximized, visible, decorated, full screen.
// Pure parse and write plus the file steps; the shell applies it.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace desktop {

inline constexpr std::string_view kWindowStateFile = ".window-state.json";

struct WindowState {
  int width = 1200;
  int height = 820;
  std::optional<int> x;  // both or neither
  std::optional<int> y;
  bool maximized = false;
  bool visible = true;
  bool decorated = false;
  bool fullscreen = false;
  bool operator==(const WindowState&) const = default;
};

// {"main": {...}}; other labels in the file are ignored.
std::string window_state_json(const WindowState& s);
// Fields missing or of the wrong type keep their defaults; sizes are
// clamped to at least the minimum and at most 32767; none when the text is
// not a JSON object holding "main".
std::optional<WindowState> parse_window_state(std::string_view text, int min_width, int min_height);

std::optional<WindowState> load_window_state(const std::filesystem::path& data_dir, int min_width, int min_height);
base::Status save_window_state(const std::filesystem::path& data_dir, const WindowState& s);

}  // namespace desktop
