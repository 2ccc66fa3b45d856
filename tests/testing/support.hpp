// Test support: throwaway directories, captured log lines and program runs.
#pragma once

#include <spdlog/sinks/base_sink.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

namespace testing_support {

// A fresh directory under the system temp dir, removed on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Captures every log line ("target|level|message") while alive.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  std::vector<std::string> lines() const;
  bool contains(const std::string& needle) const;

 private:
  struct Sink;
  std::shared_ptr<Sink> sink_;
};

// The source tree (for golden files).
std::filesystem::path source_dir();

// One run of a program: its exit status (-1 when it did not exit) and what
// it wrote.
struct ProgramRun {
  int status = -1;
  std::string out, err;
};

// Runs argv[0] with `input` on its standard input, HOME set to `home` and
// nothing else in its environment, waiting for it to end. Its streams pass
// through files under `scratch`.
ProgramRun run_program(const std::filesystem::path& scratch, const std::filesystem::path& home,
                       std::vector<std::string> argv, const std::string& input = "");

}  // namespace testing_support
