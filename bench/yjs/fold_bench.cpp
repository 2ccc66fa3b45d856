// bench_yjs_fold: sync::yjs::apply_update against yjs's own fold (fresh
// document, apply state, apply update, encode) run beside it in node, on
// the states of one page's long editing history, 1 KB to 2 MB, each with a
// small diff and with the other device's whole state (what a page's sync op
// carries). Rounds alternate which side goes first; each side times its
// own folds, so the pipe to node is not counted. The figure is yjs / ours
// per round (median and minimum; goal: at least 3x at the minimum). Before
// timing, yjs reads our answer and checks it holds the same document, state
// vector and deletions as its own.
//
//   bench_yjs_fold [--data DIR] [--rounds N]
//
// Without --data, runs `node tests/node/yjs_bench.mjs` into a temporary
// folder first (it writes the states and updates).
// GLIBC_TUNABLES=glibc.malloc.trim_threshold=268435456:glibc.malloc.
// mmap_threshold=268435456 keeps the answer's allocation warm, as V8's heap
// is on yjs's side.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "common/compare.hpp"
#include "sync/yjs/yjs.hpp"

namespace fs = std::filesystem;

namespace {

std::vector<uint8_t> read(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

// node running yjs_fold_peer.mjs, one command line and one answer line at a
// time.
class Peer {
 public:
  bool start() {
    int to[2], from[2];
    if (::pipe(to) != 0 || ::pipe(from) != 0) return false;
    pid_ = ::fork();
    if (pid_ < 0) return false;
    if (pid_ == 0) {
      ::dup2(to[0], 0);
      ::dup2(from[1], 1);
      ::close(to[1]);
      ::close(from[0]);
      ::execlp("node", "node", QUORVEL_SOURCE_DIR "/tests/node/yjs_fold_peer.mjs", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(to[0]);
    ::close(from[1]);
    in_ = ::fdopen(to[1], "w");
    out_ = ::fdopen(from[0], "r");
    return in_ && out_;
  }
  ~Peer() {
    if (in_) std::fclose(in_);
    if (out_) std::fclose(out_);
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
  }
  std::string ask(const std::string& line) {
    std::fprintf(in_, "%s\n", line.c_str());
    std::fflush(in_);
    char buf[4096];
    if (!std::fgets(buf, sizeof buf, out_)) return "error: node ended";
    std::string s(buf);
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    return s;
  }

 private:
  pid_t pid_ = -1;
  FILE* in_ = nullptr;
  FILE* out_ = nullptr;
};

struct Case {
  std::string label, kind;
  fs::path state_path, update_path;
  std::vector<uint8_t> state, update;
};

}  // namespace

int main(int argc, char** argv) {
  fs::path dir;
  int rounds = 7;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--data") == 0) dir = argv[i + 1];
    if (std::strcmp(argv[i], "--rounds") == 0) rounds = std::max(1, std::atoi(argv[i + 1]));
  }
  if (dir.empty()) {
    dir = fs::temp_directory_path() / ("quorvel-yjs-bench-" + std::to_string(::getpid()));
    std::string cmd = "node '" QUORVEL_SOURCE_DIR "/tests/node/yjs_bench.mjs' '" + dir.string() + "'";
    std::fprintf(stderr, "generating states with yjs (a minute or two)...\n");
    if (std::system(cmd.c_str()) != 0) {
      std::fprintf(stderr, "bench_yjs_fold: %s failed\n", cmd.c_str());
      return 1;
    }
  }
  std::ifstream tsv(dir / "yjs.tsv");
  if (!tsv) {
    std::fprintf(stderr, "bench_yjs_fold: no yjs.tsv in %s\n", dir.c_str());
    return 1;
  }
  std::vector<Case> cases;
  for (std::string line; std::getline(tsv, line);) {
    std::istringstream in(line);
    std::string label;
    in >> label;
    for (const char* kind : {"diff", "whole"}) {
      Case c;
      c.label = label;
      c.kind = kind;
      c.state_path = dir / ("state-" + label + ".bin");
      c.update_path = dir / ((c.kind == "diff" ? "update-" : "whole-") + label + ".bin");
      c.state = read(c.state_path);
      c.update = read(c.update_path);
      cases.push_back(std::move(c));
    }
  }

  Peer peer;
  if (!peer.start()) return 1;
  const fs::path answer_path = dir / "ours.bin";
  std::printf("%-6s %-6s %10s %10s %12s %12s %10s %10s %s\n", "size", "update", "state B", "update B", "ours ms",
              "yjs ms", "median", "min", "answers");
  for (const auto& c : cases) {
    auto fold = [&c] { return sync::yjs::apply_update(std::span<const uint8_t>(c.state), c.update); };
    auto first = fold();
    if (!first) {
      std::fprintf(stderr, "bench_yjs_fold: %s %s: %s\n", c.label.c_str(), c.kind.c_str(), first.error().c_str());
      return 1;
    }
    std::ofstream(answer_path, std::ios::binary)
        .write(reinterpret_cast<const char*>(first->data()), static_cast<std::streamsize>(first->size()));
    const std::string files = c.state_path.string() + "\t" + c.update_path.string();
    const std::string checked = peer.ask("check\t" + files + "\t" + answer_path.string());

    // Calls per side and round: about 150 ms of the slower side.
    const double yjs_one = std::atof(peer.ask("time\t" + files + "\t1").c_str());
    auto t0 = bench_compare::Clock::now();
    (void)fold();
    const double ours_one = std::chrono::duration<double, std::milli>(bench_compare::Clock::now() - t0).count();
    const int calls = std::max(1, static_cast<int>(150.0 / std::max({yjs_one, ours_one, 1e-3})));

    std::vector<double> ratios, ours_ms, yjs_ms;
    bool failed = false;
    for (int r = 0; r < rounds && !failed; ++r) {
      double ours = 0, yjs = 0;
      auto one = [&] { return bool(fold()); };
      auto time_ours = [&] { failed = failed || !bench_compare::time_calls(calls, one, ours); };
      auto time_yjs = [&] { yjs = std::atof(peer.ask("time\t" + files + "\t" + std::to_string(calls)).c_str()); };
      if (r % 2 == 0) {
        time_ours();
        time_yjs();
      } else {
        time_yjs();
        time_ours();
      }
      if (yjs <= 0 || ours <= 0) failed = true;
      ratios.push_back(yjs / ours);
      ours_ms.push_back(ours);
      yjs_ms.push_back(yjs);
    }
    if (failed) {
      std::printf("%-6s %-6s failed\n", c.label.c_str(), c.kind.c_str());
      continue;
    }
    std::printf("%-6s %-6s %10zu %10zu %12.4f %12.4f %9.1fx %9.1fx %s\n", c.label.c_str(), c.kind.c_str(),
                c.state.size(), c.update.size(), bench_compare::median_of(ours_ms), bench_compare::median_of(yjs_ms),
                bench_compare::median_of(ratios), *std::min_element(ratios.begin(), ratios.end()), checked.c_str());
    std::fflush(stdout);
  }
  std::error_code ec;
  fs::remove(answer_path, ec);
  return 0;
}
