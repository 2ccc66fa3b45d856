// bench_process_launch: each program as a whole process — the dynamic
// loader, static set-up, the journal's open and key, the command, the exit —
// against the bare reference (bench_bare_open: the same SQLCipher and key
// derivation, nothing else), each run a fresh process started from here, ours
// and the reference in turn, on encrypted journals:
//   quorvel-call get_setting (20,000 pages)  vs  bare open + the settings row
//   quorvel-cli search (20,000 pages)        vs  bare open + the full-text count
//   quorvel-cli status (200 pages)           vs  bare open + the page count
//   logwarden (200 pages)                    vs  bare open + the op-log count
// and those two again against a bare open that also reads what they cannot
// skip: every document (status), every document and operation payload
// (logwarden);
// and each program's start alone (a usage or version answer that touches no
// file) against the bare program's start. Goal on the journal rows: at most
// 1.3x. Before the table, each program's count of libraries the loader maps
// at start (what ldd lists).
//
// Each row is timed twice: wall clock, and the children's processor time.
// --before DIR adds the three programs of another build (an older one) to
// the same rounds, so both builds are measured against the reference side by
// side under the same load; its rows are marked "before".
//
//   bench_process_launch [--keep DIR] [--rounds N] [--calls N] [--programs DIR] [--before DIR]
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <spdlog/spdlog.h>

#include "base/json.hpp"
#include "common/compare.hpp"
#include "common/journal.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;

struct Run {
  std::vector<std::string> argv;
  fs::path stdin_file;  // empty: /dev/null
};

fs::path g_env_root;
double g_child_cpu_ms = 0;  // user + system of the runs reaped so far

std::vector<std::string> child_env(bool trace_libraries) {
  // A throwaway home and no session bus: nothing reaches the user's files or
  // keyring, and a stray credential-store call fails at once.
  std::vector<std::string> env = {"HOME=" + g_env_root.string(),
                                  "XDG_DATA_HOME=" + (g_env_root / "data").string(),
                                  "XDG_CONFIG_HOME=" + (g_env_root / "config").string(),
                                  "XDG_CACHE_HOME=" + (g_env_root / "cache").string(),
                                  "XDG_RUNTIME_DIR=" + g_env_root.string(),
                                  "DBUS_SESSION_BUS_ADDRESS=disabled:",
                                  "PATH=/usr/bin:/bin"};
  if (trace_libraries) env.push_back("LD_TRACE_LOADED_OBJECTS=1");
  return env;
}

// Starts the run, waits for it; its exit code, or -1. Its standard output
// goes to `out` and its errors beside it (or both nowhere).
int spawn_and_wait(const Run& run, const fs::path& out, bool trace_libraries = false) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, run.stdin_file.empty() ? "/dev/null" : run.stdin_file.c_str(), O_RDONLY, 0);
  const std::string sink = out.empty() ? std::string("/dev/null") : out.string();
  const std::string err_sink = out.empty() ? std::string("/dev/null") : out.string() + ".err";
  posix_spawn_file_actions_addopen(&fa, 1, sink.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&fa, 2, err_sink.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<char*> argv;
  for (const auto& a : run.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  auto env_text = child_env(trace_libraries);
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return -1;
  int status = 0;
  struct rusage use {};
  if (::wait4(pid, &status, 0, &use) != pid || !WIFEXITED(status)) return -1;
  g_child_cpu_ms += (use.ru_utime.tv_sec + use.ru_stime.tv_sec) * 1e3 +
                    (use.ru_utime.tv_usec + use.ru_stime.tv_usec) / 1e3;
  return WEXITSTATUS(status);
}

std::string read_text(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The run's output, when it exits with `code`.
std::optional<std::string> output_of(const Run& run, int code, const fs::path& scratch) {
  const fs::path out = scratch / "out.txt";
  const int got = spawn_and_wait(run, out);
  std::string text = read_text(out);
  if (got != code) {
    std::fprintf(stderr, "%s exited %d, not %d:\n%s%s\n", run.argv[0].c_str(), got, code, text.c_str(),
                 read_text(out.string() + ".err").c_str());
    return std::nullopt;
  }
  return text;
}

std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
  return s;
}

int library_count(const std::string& program, const fs::path& scratch) {
  const fs::path out = scratch / "libs.txt";
  if (spawn_and_wait({{program}, {}}, out, true) != 0) return -1;
  std::istringstream lines(read_text(out));
  int n = 0;
  for (std::string line; std::getline(lines, line);) n += !trimmed(line).empty();
  return n;
}

// The line of `text` that starts with `prefix`, without it.
std::string line_after(const std::string& text, const std::string& prefix) {
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);)
    if (line.rfind(prefix, 0) == 0) return trimmed(line.substr(prefix.size()));
  return {};
}

// The processor time of `calls` runs, as the kernel accounts the children.
template <class F>
bool cpu_calls(int calls, F& f, double& ms_per_call) {
  const double before = g_child_cpu_ms;
  for (int i = 0; i < calls; ++i)
    if (!f()) return false;
  ms_per_call = (g_child_cpu_ms - before) / calls;
  return true;
}

// Ours, the reference and the older build in the same rounds, the order
// turning each round; each ratio is to the reference of its own round.
struct Pair {
  bench_compare::Figures now, before;
};

template <class Timer, class A, class B, class C>
Pair compare_three(Timer timer, int rounds, int calls, int warmup, A& ours, B& ref, C& old) {
  Pair out;
  for (int i = 0; i < warmup; ++i)
    if (!ours() || !ref() || !old()) return out;
  std::vector<double> now_ratio, old_ratio, a_ms, b_ms, c_ms;
  for (int r = 0; r < rounds; ++r) {
    double a = 0, b = 0, c = 0;
    bool good = true;
    for (int k = 0; k < 3 && good; ++k) switch ((r + k) % 3) {
        case 0: good = timer(calls, ours, a); break;
        case 1: good = timer(calls, ref, b); break;
        default: good = timer(calls, old, c); break;
      }
    if (!good) return out;
    now_ratio.push_back(a / b);
    old_ratio.push_back(c / b);
    a_ms.push_back(a);
    b_ms.push_back(b);
    c_ms.push_back(c);
  }
  auto figures = [&](const std::vector<double>& ratios, const std::vector<double>& ms) {
    bench_compare::Figures f;
    f.ok = true;
    f.rounds = rounds;
    f.ratio_median = bench_compare::median_of(ratios);
    f.ratio_min = *std::min_element(ratios.begin(), ratios.end());
    f.ours_ms = bench_compare::median_of(ms);
    f.ref_ms = bench_compare::median_of(b_ms);
    return f;
  };
  out.now = figures(now_ratio, a_ms);
  out.before = figures(old_ratio, c_ms);
  return out;
}

struct Row {
  std::string name, reference, journal;
  Run ours, ref;
  int ours_code = 0, ref_code = 0;
  // Both outputs, reduced to the figure both must agree on (empty: unchecked).
  std::function<std::pair<std::string, std::string>(const std::string&, const std::string&)> answers;
};

}  // namespace

int main(int argc, char** argv) {
  auto o = bench_journal::parse_options(argc, argv, 15, 2);
  spdlog::set_level(spdlog::level::off);
  o.encrypted = true;

  char tmpl[] = "/tmp/quorvel-process-bench-XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  const fs::path scratch = tmpl;
  g_env_root = scratch / "home";
  fs::create_directories(g_env_root);

  fs::path root = o.keep.empty() ? scratch / "journals" : fs::path(o.keep);
  auto large = bench_journal::prepare(root, 20000, true);
  auto small = bench_journal::prepare(root, 200, true);
  if (!large || !small) return 1;
  const std::string large_db = (*large / db::kDbFileName).string(), small_db = (*small / db::kDbFileName).string();
  const fs::path key = scratch / "passphrase";
  std::ofstream(key) << bench_journal::kPassphrase << "\n";

  std::string call = QUORVEL_CALL_PROGRAM, cli = QUORVEL_CLI_PROGRAM, warden = LOGWARDEN_PROGRAM;
  const std::string bare = BARE_OPEN_PROGRAM;
  // --programs DIR: the three programs of another build (an older one, to
  // compare), under their own names in DIR.
  std::map<std::string, std::string> before;  // this build's program -> the older one
  for (int i = 1; i + 1 < argc; ++i) {
    const std::string flag = argv[i];
    const fs::path d = argv[i + 1];
    if (flag == "--programs") {
      call = (d / "quorvel-call").string();
      cli = (d / "quorvel-cli").string();
      warden = (d / "logwarden").string();
    }
    if (flag == "--before") {
      before[call] = (d / "quorvel-call").string();
      before[cli] = (d / "quorvel-cli").string();
      before[warden] = (d / "logwarden").string();
    }
  }
  std::printf("libraries mapped at start (ldd): quorvel-call %d, quorvel-cli %d, logwarden %d, bare %d\n",
              library_count(call, scratch), library_count(cli, scratch), library_count(warden, scratch),
              library_count(bare, scratch));

  // A journal launched before has its op-log backfill done and its
  // full-text index tied: one launch of the app settles each.
  for (const fs::path* d : {&*large, &*small})
    if (!output_of({{call, "--passphrase-stdin", "--data-dir", d->string(), "get_setting", R"({"key":"theme"})"}, key}, 0,
                   scratch))
      return 1;

  // status and logwarden read every page or operation, so they run on the
  // small journal, where the open and the key are most of the work; the
  // search looks up a word no page holds.
  const std::string large_label = bench_journal::label(20000, true), small_label = bench_journal::label(200, true);
  std::vector<Row> rows;
  rows.push_back({"quorvel-call get_setting", "bare open + settings row", large_label,
                  {{call, "--passphrase-stdin", "--data-dir", large->string(), "get_setting",
                    R"({"key":"canvas_tone"})"},
                   key},
                  {{bare, large_db, "SELECT value FROM settings WHERE key = 'canvas_tone'"}, key}, 0, 0,
                  [](const std::string& a, const std::string& b) {
                    // The answer is the value as JSON (null when unset).
                    const std::string want = trimmed(b).empty() ? "null" : base::json(trimmed(b)).dump();
                    return std::make_pair(trimmed(a), want);
                  }});
  rows.push_back({"quorvel-cli search", "bare open + full-text count", large_label,
                  {{cli, "--passphrase-stdin", "--db", large_db, "search", "qzxv"}, key},
                  {{bare, large_db, "SELECT count(*) FROM pages_fts WHERE pages_fts MATCH 'qzxv'"}, key}, 0, 0,
                  [](const std::string& a, const std::string& b) {
                    return std::make_pair(trimmed(a), trimmed(b) == "0" ? std::string("no results for \"qzxv\"") : b);
                  }});
  rows.push_back({"quorvel-cli status", "bare open + page count", small_label,
                  {{cli, "--passphrase-stdin", "--db", small_db, "status"}, key},
                  {{bare, small_db, "SELECT count(*) FROM pages"}, key}, 0, 0,
                  [](const std::string& a, const std::string& b) {
                    return std::make_pair(line_after(a, "pages: "), trimmed(b));
                  }});
  rows.push_back({"logwarden", "bare open + op-log count", small_label, {{warden, "--passphrase-stdin", small_db}, key},
                  {{bare, small_db, "SELECT count(*) FROM op_log"}, key}, 0, 0,
                  [](const std::string& a, const std::string& b) {
                    return std::make_pair(line_after(a, "op_log: "), trimmed(b) + " total rows");
                  }});
  // The same two beside a floor that also reads what they must read (every
  // document; and every operation payload), so the share of the open and the key
  // shows apart from that of the command's own work.
  rows.push_back({"quorvel-cli status", "bare open + every document read", small_label,
                  {{cli, "--passphrase-stdin", "--db", small_db, "status"}, key},
                  {{bare, small_db, "SELECT sum(length(content_json)) FROM pages"}, key}, 0, 0, nullptr});
  // The audit compares each page's document with its latest operation's, so
  // its floor reads both. length() of a bare blob column reads only the
  // row's header; a concatenation makes SQLite read the payload itself.
  rows.push_back({"logwarden", "bare open + every document and op payload read", small_label,
                  {{warden, "--passphrase-stdin", small_db}, key},
                  {{bare, small_db,
                    "SELECT (SELECT sum(length(content_json)) FROM pages) + "
                    "(SELECT sum(length(payload_blob || x'')) FROM op_log)"},
                   key},
                  0, 0, nullptr});
  rows.push_back({"quorvel-call start (usage)", "bare start", "-", {{call}, {}}, {{bare}, {}}, 2, 0, nullptr});
  rows.push_back({"quorvel-cli start (--help)", "bare start", "-", {{cli, "--help"}, {}}, {{bare}, {}}, 0, 0, nullptr});
  rows.push_back(
      {"logwarden start (--version)", "bare start", "-", {{warden, "--version"}, {}}, {{bare}, {}}, 0, 0, nullptr});

  bench_compare::print_header();
  for (const Row& row : rows) {
    Run old = row.ours;
    const bool with_before = before.count(row.ours.argv[0]) > 0;
    if (with_before) old.argv[0] = before[row.ours.argv[0]];
    // Warm-up and the answers: the first launch of a folder does one-time work.
    auto a = output_of(row.ours, row.ours_code, scratch);
    auto b = output_of(row.ref, row.ref_code, scratch);
    if (!a || !b) return 1;
    bool checked = false;
    if (row.answers) {
      const auto [x, y] = row.answers(*a, *b);
      if (x != y || x.empty()) {
        std::fprintf(stderr, "%s: answers differ: '%s' vs '%s'\n", row.name.c_str(), x.c_str(), y.c_str());
        return 1;
      }
      checked = true;
    }
    const auto ours = [&] { return spawn_and_wait(row.ours, {}) == row.ours_code; };
    const auto ref = [&] { return spawn_and_wait(row.ref, {}) == row.ref_code; };
    if (with_before) {
      auto c = output_of(old, row.ours_code, scratch);
      if (!c) return 1;
      if (row.answers && row.answers(*c, *b).first != row.answers(*a, *b).first) {
        std::fprintf(stderr, "%s: the older build answers otherwise\n", row.name.c_str());
        return 1;
      }
      const auto older = [&] { return spawn_and_wait(old, {}) == row.ours_code; };
      auto wall = compare_three([](int n, auto& f, double& ms) { return bench_compare::time_calls(n, f, ms); },
                                o.rounds, o.calls, 1, ours, ref, older);
      bench_compare::print_row(row.name + " (wall)", row.reference, row.journal, wall.now, checked);
      bench_compare::print_row(row.name + " before (wall)", row.reference, row.journal, wall.before, checked);
      auto cpu = compare_three([](int n, auto& f, double& ms) { return cpu_calls(n, f, ms); }, o.rounds, o.calls, 0,
                               ours, ref, older);
      bench_compare::print_row(row.name + " (cpu)", row.reference, row.journal, cpu.now, checked);
      bench_compare::print_row(row.name + " before (cpu)", row.reference, row.journal, cpu.before, checked);
      continue;
    }
    // Wall time is what a user waits; processor time is the same runs' work,
    // steadier on a busy machine.
    auto wall = bench_compare::compare(o.rounds, o.calls, 1, ours, ref);
    bench_compare::print_row(row.name + " (wall)", row.reference, row.journal, wall, checked);
    auto cpu = bench_compare::compare_timed([](int n, auto& f, double& ms) { return cpu_calls(n, f, ms); }, o.rounds,
                                            o.calls, 0, ours, ref);
    bench_compare::print_row(row.name + " (cpu)", row.reference, row.journal, cpu, checked);
  }
  std::error_code ec;
  fs::remove_all(scratch, ec);
  return 0;
}
