/*
 * Log lines go to standard error at once, and into memory until open() names a file; the held text
 * is then written out and later lines pass to a rotating file sink. spdlog's base class calls
 * sink_it_ and flush_ with its mutex held, and open() takes the same mutex, so no line can slip in
 * between writing the held text and switching over.
 */
#include "app/desktop/log_file.hpp"

#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <sys/stat.h>

#include <cstdio>

#include "base/log.hpp"

namespace desktop {
namespace {

constexpr size_t kHeldCap = 1024 * 1024;

}  // namespace

base::Status DeferredFileSink::open(const std::filesystem::path& path) {
  std::lock_guard lock(mutex_);
  if (file_) return {};
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  ::chmod(path.parent_path().c_str(), 0700);
  // The held lines are formatted already: append them as they are.
  if (std::FILE* f = std::fopen(path.c_str(), "ae")) {
    ::fchmod(::fileno(f), 0600);
    for (const auto& line : held_) std::fwrite(line.data(), 1, line.size(), f);
    // Closed before the rotating sink opens the same path, so the held lines stand ahead of
    // anything it appends.
    std::fclose(f);
  }
  held_.clear();
  held_bytes_ = 0;
  try {
    auto file = std::make_shared<spdlog::sinks::rotating_file_sink_mt>(path.string(), kLogFileBytes, 1);
    // sink_it_ passes on raw messages, so the file sink needs its own copy of the formatter to
    // keep the layout of the held lines.
    file->set_formatter(formatter_->clone());
    file_ = file;
  } catch (const spdlog::spdlog_ex& e) {
    return base::Err{e.what()};
  }
  return {};
}

void DeferredFileSink::sink_it_(const spdlog::details::log_msg& msg) {
  if (file_) {
    file_->log(msg);
    return;
  }
  spdlog::memory_buf_t formatted;
  formatter_->format(msg, formatted);
  // With 1,048,570 bytes held, a 10-byte line is dropped but a later 6-byte one still fits
  // exactly.
  if (held_bytes_ + formatted.size() > kHeldCap) return;
  held_bytes_ += formatted.size();
  held_.emplace_back(formatted.data(), formatted.size());
}

void DeferredFileSink::flush_() {
  if (file_) file_->flush();
}

std::shared_ptr<DeferredFileSink> add_logging() {
  auto file = std::make_shared<DeferredFileSink>();
  base::log::set_sinks({std::make_shared<spdlog::sinks::stderr_color_sink_mt>(), file});
  base::log::set_level(spdlog::level::info);
  return file;
}

std::filesystem::path log_file_path(const std::filesystem::path& data_dir) { return data_dir / "logs" / "quorvel.log"; }

}  // namespace desktop
