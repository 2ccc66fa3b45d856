#include "base/log.hpp"

#include <spdlog/sinks/stdout_color_sinks.h>

#include <map>
#include <mutex>

namespace base::log {
namespace {

struct Registry {
  std::mutex mu;
  std::vector<spdlog::sink_ptr> sinks{std::make_shared<spdlog::sinks::stderr_color_sink_mt>()};
  spdlog::level::level_enum level = spdlog::level::info;
  std::map<std::string, std::shared_ptr<spdlog::logger>> loggers;
};

Registry& registry() {
  static Registry* r = new Registry();  // never destroyed: loggers outlive statics
  return *r;
}

}  // namespace

std::shared_ptr<spdlog::logger> get(const std::string& target) {
  auto& r = registry();
  std::lock_guard lock(r.mu);
  auto it = r.loggers.find(target);
  if (it != r.loggers.end()) return it->second;
  auto logger = std::make_shared<spdlog::logger>(target, r.sinks.begin(), r.sinks.end());
  logger->set_level(r.level);
  r.loggers.emplace(target, logger);
  return logger;
}

void set_sinks(std::vector<spdlog::sink_ptr> sinks) {
  auto& r = registry();
  std::lock_guard lock(r.mu);
  r.sinks = std::move(sinks);
  for (auto& [_, logger] : r.loggers) logger->sinks() = r.sinks;
}

void set_level(spdlog::level::level_enum level) {
  auto& r = registry();
  std::lock_guard lock(r.mu);
  r.level = level;
  for (auto& [_, logger] : r.loggers) logger->set_level(level);
}

}  // namespace base::log
