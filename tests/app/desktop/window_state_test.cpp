// The saved window state file.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "app/desktop/window_state.hpp"
#include "testing/support.hpp"

namespace {

using desktop::WindowState;

// Saves a window state to a hidden JSON file and loads it back, then parses odd texts directly.
// The 360 and 480 passed in act as the smallest width and height: 900 by 700 comes back unchanged,
// while 10 by -5 becomes 360 by 480. A file that does not exist loads as no state at all.
TEST(WindowState, RoundTripsThroughTheFile) {
  testing_support::TempDir dir;
  EXPECT_EQ(desktop::load_window_state(dir.path(), 360, 480), std::nullopt);
  WindowState s;
  s.width = 900;
  s.height = 700;
  s.x = -20;
  s.y = 40;
  s.maximized = true;
  s.visible = false;
  ASSERT_TRUE(desktop::save_window_state(dir.path(), s).ok());
  EXPECT_EQ(desktop::load_window_state(dir.path(), 360, 480), s);
  struct stat st {};
  ASSERT_EQ(::stat((dir.path() / ".window-state.json").c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions: read and write for the owner
  // alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(WindowState, OddFilesGiveDefaultsWhereTheyAreOdd) {
  struct Case {
    const char* text;
    std::optional<WindowState> state;
  };
  WindowState clamped;
  clamped.width = 360;
  clamped.height = 480;
  // An x without a y is dropped, so the position stays at its default while the width of 800 is
  // kept.
  WindowState no_position;
  no_position.width = 800;
  const std::vector<Case> cases = {
      {"", std::nullopt},
      {"[]", std::nullopt},
      {R"({"other":{}})", std::nullopt},
      {R"({"main":{}})", WindowState{}},
      {R"({"main":{"width":10,"height":-5}})", clamped},
      {R"({"main":{"width":800,"x":5}})", no_position},
      {R"({"main":{"width":"800","maximized":"yes"}})", WindowState{}},
  };
  for (const auto& c : cases) EXPECT_EQ(desktop::parse_window_state(c.text, 360, 480), c.state) << c.text;
}

}  // namespace
