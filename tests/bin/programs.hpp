// Running the command-line programs as child processes: a clean environment,
// a chosen working folder and file-creation mask, stdin from a text or at end
// of file, stdout and stderr captured apart.
#pragma once

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

namespace bin_test {

namespace fs = std::filesystem;

struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
  bool operator==(const Outcome&) const = default;
};

inline std::ostream& operator<<(std::ostream& os, const Outcome& o) {
  return os << "{status " << o.status << ", out \"" << o.out << "\", err \"" << o.err << "\"}";
}

inline std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

inline void spit(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

struct Invocation {
  std::vector<std::string> argv;
  std::optional<std::string> input;  // nullopt: stdin at end of file
  fs::path cwd;
  std::vector<std::string> env;      // besides HOME, PATH and TZ
  std::string home;
  std::string tz = "UTC";
  std::optional<mode_t> umask;       // nullopt: the test's own
  // Ended by SIGALRM after 20 s and held to 2 GiB of memory, for runs that
  // would otherwise wait or read forever.
  bool bounded = false;
};

// Runs one program; `scratch` holds the capture files.
inline Outcome run(const fs::path& scratch, const Invocation& inv) {
  const fs::path in_path = scratch / ".stdin", out_path = scratch / ".stdout", err_path = scratch / ".stderr";
  spit(in_path, inv.input.value_or(""));
  std::vector<std::string> env = inv.env;
  env.push_back("PATH=/usr/bin:/bin");
  env.push_back("TZ=" + inv.tz);
  if (!inv.home.empty()) env.push_back("HOME=" + inv.home);
  pid_t pid = ::fork();
  if (pid == 0) {
    if (!inv.cwd.empty() && ::chdir(inv.cwd.c_str()) != 0) ::_exit(126);
    if (inv.umask) ::umask(*inv.umask);
    if (inv.bounded) {
      const struct rlimit memory {rlim_t{2} << 30, rlim_t{2} << 30};
      ::setrlimit(RLIMIT_AS, &memory);
      ::alarm(20);  // kept across exec
    }
    ::dup2(::open(inv.input ? in_path.c_str() : "/dev/null", O_RDONLY), 0);
    ::dup2(::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600), 1);
    ::dup2(::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600), 2);
    std::vector<std::string> argv = inv.argv;
    std::vector<char*> args, envp;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    ::execve(args[0], args.data(), envp.data());
    ::_exit(127);
  }
  int wstatus = 0;
  ::waitpid(pid, &wstatus, 0);
  Outcome r;
  r.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
  r.out = slurp(out_path);
  r.err = slurp(err_path);
  return r;
}

}  // namespace bin_test
