/*
 * Keeps the attached hosts in one process-wide map keyed by the state's address, with a mutex
 * around each access.
 */
#include "app/desktop/host.hpp"

#include <map>
#include <mutex>

namespace desktop {
namespace {

struct Registry {
  std::mutex mu;
  std::map<const app::AppState*, std::shared_ptr<Host>> hosts;
};

Registry& registry() {
  // Never deleted, so calls during static destruction still find a live mutex and map.
  static Registry* r = new Registry();
  return *r;
}

}  // namespace

void attach(const app::AppState& state, std::shared_ptr<Host> host) {
  auto& r = registry();
  std::lock_guard lock(r.mu);
  r.hosts[&state] = std::move(host);
}

void detach(const app::AppState& state) {
  auto& r = registry();
  std::lock_guard lock(r.mu);
  r.hosts.erase(&state);
}

std::shared_ptr<Host> host_of(const app::AppState& state) {
  auto& r = registry();
  std::lock_guard lock(r.mu);
  auto it = r.hosts.find(&state);
  // The caller shares ownership, so a detach does not destroy the host under it.
  return it == r.hosts.end() ? nullptr : it->second;
}

}  // namespace desktop
