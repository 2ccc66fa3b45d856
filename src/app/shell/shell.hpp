// The desktop program after its arguments were accepted: single instance,
// the start-up step, the main window with its webview and page bridge, the
// tray, the global shortcut, and the GTK main loop. main() calls run().
#pragma once

#include <vector>

#include "app/cli.hpp"
#include "app/startup.hpp"

namespace shell {

// Runs until the program quits; answers the exit status. Hooks that main
// left empty and that the shell owns (logging, the shortcut plugin and the
// stored shortcut, the sync event callbacks) are filled in here.
int run(int argc, char** argv, const std::vector<cli::Action>& actions, app::StartupHooks hooks);

// For a launch that would be refused: when every argument not understood
// is a quorvel: link (a link opened while the program runs), hands the
// arguments to the running instance, which logs and drops those links.
// True when a running instance took them; touches no file.
bool hand_over_links(int argc, char** argv, const std::vector<cli::Action>& actions);

}  // namespace shell
