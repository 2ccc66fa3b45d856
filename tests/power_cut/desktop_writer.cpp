// The desktop program's own file writes, one a run, for the power-loss test
// (the shell that makes them needs a display):
//
//   power_cut_desktop window DATA_DIR WIDTH     the saved window state
//   power_cut_desktop entry PATH TEXT           a desktop entry
//
// Exit 0 once the write answered.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "app/desktop/desktop_entry.hpp"
#include "app/desktop/window_state.hpp"

int main(int argc, char** argv) {
  const std::string what = argc == 4 ? argv[1] : "";
  base::Status st = base::Err{"usage: power_cut_desktop window DATA_DIR WIDTH | entry PATH TEXT"};
  if (what == "window") {
    desktop::WindowState s;
    s.width = std::atoi(argv[3]);
    st = desktop::save_window_state(argv[2], s);
  } else if (what == "entry") {
    st = desktop::write_file_atomic(argv[2], argv[3]);
  }
  if (!st.ok()) {
    std::fprintf(stderr, "%s\n", st.error().c_str());
    return 1;
  }
  return 0;
}
