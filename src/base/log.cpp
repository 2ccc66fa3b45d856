#include "base/log.hpp"

#include <spdlog/sinks/stdout_color_sinks.h>

#include <map>
#include <mutex>
#include <optional>

namespace base::log {
namespace {

struct Registry {
  std::mutex mu;
  // The colour sink is made with the first logger: a run that only sets the
  // level (the command-line programs' first line) never builds one.
  std::optional<std::vector<spdlog::sink_ptr>> sinks;
  spdlog::level::level_enum level = spdlog::level::info;
  std::map<std::string, std::shared_ptr<spdlog::logger>> loggers;
};

const std::vector<spdlog::sink_ptr>& sinks_of(Registry& r) {
  if (!r.sinks) r.sinks.emplace(1, std::make_shared<spdlog::sinks::stderr_color_sink_mt>());
  return *r.sinks;
}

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
  const auto& sinks = sinks_of(r);
  auto logger = std::make_shared<spdlog::logger>(target, sinks.begin(), sinks.end());
  logger->set_level(r.level);
  r.loggers.emplace(target, logger);
  return logger;
}

void set_sinks(std::vector<spdlog::sink_ptr> sinks) {
  auto& r = registry();
  std::lock_guard lock(r.mu);
  r.sinks = std::move(sinks);
  for (auto& [_, logger] : r.loggers) logger->sinks() = *r.sinks;
}

void set_level(spdlog::level::level_enum level) {
  auto& r = registry();
  std::lock_guard lock(r.mu);
  r.level = level;
  for (auto& [_, logger] : r.loggers) logger->set_level(level);
}

}  // namespace base::log
