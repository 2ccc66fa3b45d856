// quorvel: the desktop program. Arguments are checked before anything else
// starts (help and version are printed without starting anything); then the
// desktop shell runs.
#include <cstdio>
#include <string>
#include <vector>

#include "app/cli.hpp"
#include "app/platform.hpp"
#include "app/shell/shell.hpp"
#include "app/startup.hpp"
#include "base/heap.hpp"
#include "base/text.hpp"
#include "store/encryption.hpp"
#include "store/keystore.hpp"
#include "engine/worker/worker.hpp"

int main(int argc, char** argv) {
  crypto::keep_ciphers_through_exit();
  base::keep_freed_heap();
  std::vector<std::string> args;
  // The program's own name at index 0 is skipped, and bytes that are not UTF-8 are replaced, so
  // the parser sees valid text.
  for (int i = 1; i < argc; ++i) args.push_back(base::text::lossy_utf8(argv[i]));
  const std::vector<cli::Action> actions = cli::parse_args(args);
  if (auto info = cli::info_request(actions)) {
    std::fputs((*info == cli::Info::Help ? cli::help_text() : cli::version_text()).c_str(), stdout);
    return 0;
  }
  // A refused argument may be a link meant for an instance already running: if that one takes it
  // the status is 0, otherwise the message is printed and the status is 2.
  if (auto message = cli::refusal(actions)) {
    if (shell::hand_over_links(argc, argv, actions)) return 0;
    std::fprintf(stderr, "%s\n", message->c_str());
    return 2;
  }

  // Hooks left empty here, such as logging and the shortcut's, get their defaults in shell::run.
  app::StartupHooks hooks;
  hooks.retrieve_key = crypto::retrieve_key;
  hooks.spawn_worker = sync::worker::spawn_if_configured;
  hooks.op_log_stats_line = app::StartupHooks::StatsLine::InBackground;
  hooks.collect_orphans_at_launch = true;
  return shell::run(argc, argv, actions, std::move(hooks));
}
