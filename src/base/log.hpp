// Logging facade: one spdlog logger per module path ("quorvel_lib::op_log"),
// all writing to the same sinks. Tests swap the sinks to read what was logged.
#pragma once

#include <spdlog/spdlog.h>

#include <memory>
#include <string>
#include <vector>

namespace base::log {

// The logger for a module path; created on first use, thread-safe.
std::shared_ptr<spdlog::logger> get(const std::string& target);

// Replaces the sinks of every logger, present and future.
void set_sinks(std::vector<spdlog::sink_ptr> sinks);

// Sets the level of every logger, present and future.
void set_level(spdlog::level::level_enum level);

}  // namespace base::log
