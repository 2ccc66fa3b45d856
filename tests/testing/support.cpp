/*
 * Gives tests scratch directories, an in-memory copy of the log, and child-process runs with
 * file-backed streams. A capture swaps the process-wide log sinks and level on construction and
 * sets them again on destruction, so its lifetime bounds what it records. A program run writes its
 * input to a file, forks, waits, then reads both output files back.
 */
#include "testing/support.hpp"

#include <fcntl.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>

#include "base/log.hpp"

namespace testing_support {

TempDir::TempDir() {
  std::random_device rd;
  auto base = std::filesystem::temp_directory_path();
  for (;;) {
    auto candidate = base / ("quorvel-test-" + std::to_string(rd()) + std::to_string(rd()));
    std::error_code ec;
    // True only when this call made the directory; a name that already exists yields false and a
    // new one is drawn.
    if (std::filesystem::create_directory(candidate, ec)) {
      path_ = candidate;
      return;
    }
  }
}

TempDir::~TempDir() {
  std::error_code ec;
  // A test may have dropped its own write permission on the directory, which would stop its
  // entries being deleted. The error code keeps both calls from throwing in a destructor.
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
  std::filesystem::remove_all(path_, ec);
}

struct LogCapture::Sink : spdlog::sinks::base_sink<std::mutex> {
  std::vector<std::string> lines;
  std::mutex read_mu;

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    std::string line = std::string(msg.logger_name.data(), msg.logger_name.size()) + "|" +
                       std::string(spdlog::level::to_string_view(msg.level).data()) + "|" +
                       std::string(msg.payload.data(), msg.payload.size());
    // The base class's mutex serialises writers only; this one also covers readers copying the
    // lines.
    std::lock_guard lock(read_mu);
    lines.push_back(std::move(line));
  }
  void flush_() override {}
};

LogCapture::LogCapture() : sink_(std::make_shared<Sink>()) {
  base::log::set_level(spdlog::level::debug);
  base::log::set_sinks({sink_});
}

LogCapture::~LogCapture() {
  // Sets fixed defaults, not whatever sinks and level were active before the capture.
  base::log::set_sinks({std::make_shared<spdlog::sinks::stderr_color_sink_mt>()});
  base::log::set_level(spdlog::level::info);
}

std::vector<std::string> LogCapture::lines() const {
  std::lock_guard lock(sink_->read_mu);
  return sink_->lines;
}

bool LogCapture::contains(const std::string& needle) const {
  for (const auto& l : lines())
    if (l.find(needle) != std::string::npos) return true;
  return false;
}

namespace {
std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}
}  // namespace

ProgramRun run_program(const std::filesystem::path& scratch, const std::filesystem::path& home,
                       std::vector<std::string> argv, const std::string& input) {
  const auto in_path = scratch / "stdin", out_path = scratch / "stdout", err_path = scratch / "stderr";
  // The temporary stream closes at the end of this statement, so the input is on disk before the
  // fork.
  std::ofstream(in_path, std::ios::binary) << input;
  const std::string home_env = "HOME=" + home.string();
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  // execve needs a null-terminated array.
  args.push_back(nullptr);
  char* env[] = {const_cast<char*>(home_env.c_str()), nullptr};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(::open(in_path.c_str(), O_RDONLY), 0);
    ::dup2(::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600), 1);
    ::dup2(::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600), 2);
    ::execve(args[0], args.data(), env);
    ::_exit(127);
  }
  int wstatus = 0;
  ::waitpid(pid, &wstatus, 0);
  ProgramRun r;
  // A child killed by a signal gives -1; a failed execve gives 127.
  r.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
  r.out = slurp(out_path);
  r.err = slurp(err_path);
  return r;
}

std::filesystem::path source_dir() {
  const char* dir = std::getenv("QUORVEL_SOURCE_DIR");
  return dir ? std::filesystem::path(dir) : std::filesystem::current_path();
}

}  // namespace testing_support
