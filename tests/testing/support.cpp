#include "testing/support.hpp"

#include <spdlog/sinks/stdout_color_sinks.h>

#include <cstdlib>
#include <random>

#include "base/log.hpp"

namespace testing_support {

TempDir::TempDir() {
  std::random_device rd;
  auto base = std::filesystem::temp_directory_path();
  for (;;) {
    auto candidate = base / ("quorvel-test-" + std::to_string(rd()) + std::to_string(rd()));
    std::error_code ec;
    if (std::filesystem::create_directory(candidate, ec)) {
      path_ = candidate;
      return;
    }
  }
}

TempDir::~TempDir() {
  std::error_code ec;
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

std::filesystem::path source_dir() {
  const char* dir = std::getenv("QUORVEL_SOURCE_DIR");
  return dir ? std::filesystem::path(dir) : std::filesystem::current_path();
}

}  // namespace testing_support
