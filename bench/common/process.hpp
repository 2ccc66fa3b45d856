// What the command-line benchmarks share: a journal file made empty and
// opened, and a program run to its end with its input and output.
#pragma once

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "store/open.hpp"

namespace bench_process {

// A new journal at `path`, with the schema, open on one connection.
inline std::optional<sql::Connection> new_journal(const std::filesystem::path& path) {
  if (auto st = db::create_database(path); !st.ok()) {
    std::fprintf(stderr, "%s\n", st.error().c_str());
    return std::nullopt;
  }
  auto opened = sql::Connection::open(path.string());
  if (!opened.ok()) return std::nullopt;
  return std::move(opened).value();
}

// Runs argv[0] with `input` on its standard input; its standard output goes
// to `out` when given, else nowhere. True when it exited with 0.
inline bool run(const std::vector<std::string>& argv, const std::string& input, std::string* out = nullptr) {
  namespace fs = std::filesystem;
  int in[2];
  if (::pipe(in) != 0) return false;
  const fs::path capture = fs::temp_directory_path() / ("bench-run-" + std::to_string(::getpid()));
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(in[0], 0);
    ::close(in[0]);
    ::close(in[1]);
    const int fd = out ? ::open(capture.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600) : ::open("/dev/null", O_WRONLY);
    ::dup2(fd, 1);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  ::close(in[0]);
  if (!input.empty()) (void)!::write(in[1], input.data(), input.size());
  ::close(in[1]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (out) {
    FILE* f = std::fopen(capture.c_str(), "r");
    char buf[4096];
    size_t n;
    while (f && (n = std::fread(buf, 1, sizeof buf, f)) > 0) out->append(buf, n);
    if (f) std::fclose(f);
    fs::remove(capture);
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace bench_process
