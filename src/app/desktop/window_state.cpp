/*
 * Turns the main window's state into JSON and back, and keeps it in one file in the data
 * directory. Loading is lenient: a bad field falls back to its default, and only an unreadable
 * file or a wrong outer shape gives no state at all. Sizes are brought into range on reading, not
 * on writing.
 */
#include "app/desktop/window_state.hpp"

#include <algorithm>
#include <fstream>

#include "app/desktop/desktop_entry.hpp"
#include "base/json.hpp"

namespace desktop {
namespace {

constexpr int kMaxExtent = 32767;

std::optional<int> int_field(const base::json& o, const char* key) {
  auto it = o.find(key);
  if (it == o.end() || !it->is_number_integer()) return std::nullopt;
  // Read as 64 bits so that a value such as 5000000000 is rejected by the range check and not
  // wrapped into a plausible int.
  const int64_t v = it->get<int64_t>();
  if (v < -kMaxExtent || v > kMaxExtent) return std::nullopt;
  return static_cast<int>(v);
}

void bool_field(const base::json& o, const char* key, bool& out) {
  auto it = o.find(key);
  if (it != o.end() && it->is_boolean()) out = it->get<bool>();
}

}  // namespace

std::string window_state_json(const WindowState& s) {
  base::ordered_json m;
  m["width"] = s.width;
  m["height"] = s.height;
  // A lone coordinate is not written, matching the reader, which ignores one without the other.
  if (s.x && s.y) {
    m["x"] = *s.x;
    m["y"] = *s.y;
  }
  m["maximized"] = s.maximized;
  m["visible"] = s.visible;
  m["decorated"] = s.decorated;
  m["fullscreen"] = s.fullscreen;
  base::ordered_json root;
  root["main"] = m;
  return root.dump() + "\n";
}

std::optional<WindowState> parse_window_state(std::string_view text, int min_width, int min_height) {
  auto parsed = base::parse_json(text);
  if (!parsed.ok() || !parsed->is_object()) return std::nullopt;
  auto main = parsed->find("main");
  if (main == parsed->end() || !main->is_object()) return std::nullopt;
  WindowState s;
  if (auto w = int_field(*main, "width")) s.width = *w;
  if (auto h = int_field(*main, "height")) s.height = *h;
  // With a minimum of 400, a stored 100 becomes 400, but a stored 40000 was already refused by
  // int_field and gives the default 1200. The minimum must not exceed kMaxExtent, as std::clamp
  // requires ordered bounds.
  s.width = std::clamp(s.width, min_width, kMaxExtent);
  s.height = std::clamp(s.height, min_height, kMaxExtent);
  auto x = int_field(*main, "x");
  auto y = int_field(*main, "y");
  if (x && y) {
    s.x = x;
    s.y = y;
  }
  bool_field(*main, "maximized", s.maximized);
  bool_field(*main, "visible", s.visible);
  bool_field(*main, "decorated", s.decorated);
  bool_field(*main, "fullscreen", s.fullscreen);
  return s;
}

std::optional<WindowState> load_window_state(const std::filesystem::path& data_dir, int min_width, int min_height) {
  std::ifstream in(data_dir / kWindowStateFile, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text;
  text.resize(64 * 1024);
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  // A file shorter than the buffer ends the read early, which is the normal case; gcount gives the
  // bytes to keep.
  text.resize(static_cast<size_t>(in.gcount()));
  return parse_window_state(text, min_width, min_height);
}

base::Status save_window_state(const std::filesystem::path& data_dir, const WindowState& s) {
  return write_file_atomic(data_dir / kWindowStateFile, window_state_json(s), 0600);
}

}  // namespace desktop
