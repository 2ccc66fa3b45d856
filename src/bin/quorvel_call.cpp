// quorvel-call: runs one command by name against a data directory, through
// the same start-up and dispatcher as the desktop program, without a window.
//
//   quorvel-call [--passphrase-stdin] --data-dir DIR COMMAND ['JSON']
//
// Prints the JSON answer on stdout (exit 0) or the error text on stderr
// (exit 1). Work the command leaves running in the background (sync_flush_now's
// upload pass) is waited for before the exit, and each piece's outcome is
// printed on stderr as "NAME: done: TEXT" or "NAME: failed: TEXT"; it does
// not change the exit status. For developers and scripts; never installed.
#include <sodium.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <cstdio>
#include <string>
#include <thread>

#include "base/heap.hpp"
#include "app/commands.hpp"
#include "command/detached.hpp"
#include "command/dispatch.hpp"
#include "app/platform.hpp"
#include "app/startup.hpp"
#include "op_log/backfill.hpp"

namespace {

constexpr const char* kUsage = "usage: quorvel-call [--passphrase-stdin] --data-dir DIR COMMAND ['JSON']";

int usage(const char* problem) {
  std::fprintf(stderr, "quorvel-call: %s\n%s\n", problem, kUsage);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  base::keep_freed_heap();
  std::string data_dir;
  bool passphrase_stdin = false;
  std::vector<std::string> rest;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (rest.empty() && a == "--data-dir") {
      if (++i >= argc) return usage("--data-dir needs a directory");
      data_dir = argv[i];
    } else if (rest.empty() && a == "--passphrase-stdin") {
      passphrase_stdin = true;
    } else {
      rest.push_back(std::move(a));
    }
  }
  if (data_dir.empty()) return usage("--data-dir is required");
  if (rest.empty() || rest.size() > 2) return usage("give one command and at most one JSON argument");
  const std::string& name = rest[0];
  const std::string args = rest.size() == 2 ? rest[1] : "{}";

  // The key store finds its files through XDG_DATA_HOME; point it at DIR so
  // that a journal opened here never reads, replaces or deletes the key of
  // the user's own journal.
  {
    std::filesystem::path dir = std::filesystem::absolute(data_dir).lexically_normal();
    if (!dir.has_filename()) dir = dir.parent_path();
    const std::filesystem::path keys = dir.filename() == "app.quorvel.Quorvel" ? dir.parent_path() : dir;
    ::setenv("XDG_DATA_HOME", keys.c_str(), 1);
  }

  std::optional<std::string> passphrase;
  if (passphrase_stdin) {
    // stdio, not iostream: a program that includes it builds the standard
    // streams and their locale at every start, a usage answer's too.
    char* buf = nullptr;
    size_t cap = 0;
    const ssize_t got = ::getline(&buf, &cap, stdin);
    std::string line(buf, got > 0 ? static_cast<size_t>(got) : 0);
    if (buf) {
      sodium_memzero(buf, cap);
      std::free(buf);
    }
    if (!line.empty() && line.back() == '\n') line.pop_back();
    if (!line.empty() && line.back() == '\r') line.pop_back();
    passphrase = std::move(line);
  }

  // The backfill runs on its own thread as in the program, but joinable, and
  // is waited for before the command so that answers do not depend on timing.
  std::thread backfill;
  app::StartupHooks hooks;
  hooks.retrieve_key = [&](const std::filesystem::path&) { return passphrase; };
  // Its standard error carries the command's outcome; the figures are the
  // op_log_stats command's answer.
  hooks.op_log_stats_line = app::StartupHooks::StatsLine::Off;
  hooks.start_backfill = [&](db::DbRef db, op_log::EngineRef engine) {
    backfill = std::thread([db, engine] {
      for (;;) {
        auto batch = op_log::backfill::run_batch(*db, *engine, op_log::backfill::kBatchSize);
        if (!batch.ok() || batch->second) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    });
  };

  app::AppState state(app::fixed_platform(data_dir));
  base::Status started = app::run_startup(state, hooks);
  if (passphrase) {
    sodium_memzero(passphrase->data(), passphrase->size());
    passphrase.reset();
  }
  if (backfill.joinable()) backfill.join();
  if (!started.ok()) {
    std::fprintf(stderr, "%s\n", started.error().c_str());
    return 1;
  }

  command::TextAnswer answer = base::Err{""};
  {
    command::Dispatcher dispatcher(app::command_table(), state, 2);
    answer = dispatcher.dispatch_text(name, args);
  }  // the pool's threads end here
  // Work the command handed to a thread of its own (an upload pass) would
  // die with the process: it is waited for, within its own time-outs, and
  // its outcome told on stderr.
  for (const command::detached::Outcome& done : command::detached::wait_idle())
    std::fprintf(stderr, "%s: %s: %s\n", done.name.c_str(), done.ok ? "done" : "failed", done.text.c_str());
  if (!answer.ok()) {
    std::fprintf(stderr, "%s\n", answer.error().c_str());
    return 1;
  }
  std::fwrite(answer->data(), 1, answer->size(), stdout);
  std::fputc('\n', stdout);
  return 0;
}
