// Logging outputs of the desktop program: standard error and a file in the
// data directory. The file is named only once start-up has made the data
// directory, so lines logged before are held and written then.
#pragma once

#include <spdlog/sinks/base_sink.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/result.hpp"

namespace desktop {

inline constexpr size_t kLogFileBytes = 5 * 1024 * 1024;  // then rotated, one old file kept

class DeferredFileSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  // Opens (appending) the file and writes the held lines to it. Later
  // lines go straight to the file.
  base::Status open(const std::filesystem::path& path);

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override;
  void flush_() override;

 private:
  std::vector<std::string> held_;
  size_t held_bytes_ = 0;
  std::shared_ptr<spdlog::sinks::sink> file_;
};

// Sets the sinks (stderr and the deferred file) and the level Info.
std::shared_ptr<DeferredFileSink> add_logging();

// <data_dir>/logs/quorvel.log
std::filesystem::path log_file_path(const std::filesystem::path& data_dir);

}  // namespace desktop
