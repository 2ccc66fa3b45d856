// bench_launch: from process start to the first answered command — the
// real start-up (database, migrations check, clock, op-log engine, the
// statistics line, background threads) and then `get_setting`, the page's
// first call — against the bare keyed open (open, key, one probe) of the
// same file. Each launch is a fresh child process on both sides, so both
// pay the same fork and exit. Journals of 200 and 20,000 pages, plain and
// encrypted (goal on 20,000 encrypted: at most 1.3x).
//
//   bench_launch [--keep DIR] [--rounds N] [--calls N]
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include <spdlog/spdlog.h>

#include "common/compare.hpp"
#include "common/journal.hpp"
#include "op_log/backfill.hpp"

namespace {

// Runs `body` in a child and answers whether it exited 0.
template <class F>
bool in_child(F&& body) {
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) return false;
  if (pid == 0) ::_exit(body() ? 0 : 1);
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// `settle` runs the op-log backfill to its end before answering: a journal
// launched for years has none left, and the timed launches should find it so.
bool launch_and_answer(const std::filesystem::path& dir, bool encrypted, bool settle = false) {
  app::AppState state(app::fixed_platform(dir));
  app::StartupHooks hooks;
  if (settle)
    hooks.start_backfill = [](db::DbRef db, op_log::EngineRef engine) {
      for (;;) {
        auto r = op_log::backfill::run_batch(*db, *engine, 1000);
        if (!r.ok() || r->second) return;
      }
    };
  if (encrypted)
    hooks.retrieve_key = [](const std::filesystem::path&) {
      return std::optional<std::string>(bench_journal::kPassphrase);
    };
  if (auto st = app::run_startup(state, hooks); !st.ok()) {
    std::fprintf(stderr, "start-up failed: %s\n", st.error().c_str());
    return false;
  }
  command::Dispatcher dispatcher(app::command_table(), state, 1);
  auto a = dispatcher.dispatch("get_setting", R"({"key":"canvas_tone"})");
  if (!a.ok()) std::fprintf(stderr, "get_setting: %s\n", a.error().c_str());
  // The child ends here without tearing down, as a launch would keep going.
  return a.ok();
}

bool bare_keyed_open(const std::filesystem::path& dir, bool encrypted) {
  const std::string path = (dir / db::kDbFileName).string();
  sqlite3* db = nullptr;
  bool ok = sqlite3_open_v2(path.c_str(), &db, sql::Connection::kDefaultFlags, nullptr) == SQLITE_OK;
  if (ok && encrypted) {
    const std::string key = bench_journal::kPassphrase;
    ok = sqlite3_key_v2(db, "main", key.data(), static_cast<int>(key.size())) == SQLITE_OK;
  }
  ok = ok && sqlite3_exec(db, "SELECT count(*) FROM sqlite_master;", nullptr, nullptr, nullptr) == SQLITE_OK;
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  auto o = bench_journal::parse_options(argc, argv, 7, 3);
  spdlog::set_level(spdlog::level::off);  // the start-up's info lines would bury the table
  bench_compare::print_header();
  for (const bool encrypted : {false, true}) {
    o.encrypted = encrypted;
    auto journals = bench_journal::prepare_pair(o, false);
    if (!journals) return 1;
    // A later run reuses the folders kept with --keep; the first launch of a
    // folder does one-time work (the full-text re-tie), so warm each up.
    for (const auto* dir : {&journals->small_dir, &journals->large_dir}) {
      if (!in_child([&] { return launch_and_answer(*dir, encrypted, true); })) return 1;
      if (!in_child([&] { return bare_keyed_open(*dir, encrypted); })) return 1;
      const int pages = dir == &journals->small_dir ? 200 : 20000;
      auto f = bench_compare::compare(
          o.rounds, o.calls, 1, [&] { return in_child([&] { return launch_and_answer(*dir, encrypted); }); },
          [&] { return in_child([&] { return bare_keyed_open(*dir, encrypted); }); });
      bench_compare::print_row("launch to first answer (get_setting)", "fork + open + key + probe",
                               bench_journal::label(pages, encrypted), f, false);
    }
  }
  return 0;
}
