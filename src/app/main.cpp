// quorvel: the desktop program. Arguments are checked before anything else
// starts; the window comes with the desktop shell.
#include <cstdio>
#include <string>
#include <vector>

#include "app/cli.hpp"
#include "app/platform.hpp"
#include "app/startup.hpp"
#include "app/text.hpp"
#include "store/keystore.hpp"

int main(int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.push_back(app::text::lossy_utf8(argv[i]));
  const std::vector<cli::Action> actions = cli::parse_args(args);
  if (auto message = cli::refusal(actions)) {
    std::fprintf(stderr, "%s\n", message->c_str());
    return 2;
  }

  app::AppState state(app::xdg_platform());
  app::StartupHooks hooks;
  hooks.retrieve_key = crypto::retrieve_key;
  if (auto st = app::run_startup(state, hooks); !st.ok()) {
    std::fprintf(stderr, "quorvel: %s\n", st.error().c_str());
    return 1;
  }
  std::fprintf(stderr, "quorvel: the desktop window is not built yet\n");
  return 1;
}
