/*
 * Keeps one process-wide, mutex-guarded record of detached work: begin() enters an id, finish()
 * turns it into an outcome, and wait_idle() sleeps until no id is left, then hands over the
 * outcomes.
 */
#include "command/detached.hpp"

#include <condition_variable>
#include <deque>
#include <iterator>
#include <map>
#include <mutex>

namespace command::detached {
namespace {

struct Registry {
  std::mutex mu;
  std::condition_variable idle;
  uint64_t next_id = 1;
  std::map<uint64_t, std::string> running;  // id -> command name
  // Bounded: the desktop never asks for them.
  std::deque<Outcome> ended;
};

// Never freed: a detached thread may finish after static destructors ran.
Registry& registry() {
  static Registry* r = new Registry();
  return *r;
}

}  // namespace

uint64_t begin(std::string name) {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  const uint64_t id = r.next_id++;
  r.running.emplace(id, std::move(name));
  return id;
}

void finish(uint64_t id, bool ok, std::string text) {
  Registry& r = registry();
  {
    std::lock_guard lock(r.mu);
    auto it = r.running.find(id);
    // An id that is unknown or already finished records nothing, so a second finish() adds no
    // duplicate outcome.
    if (it == r.running.end()) return;
    r.ended.push_back(Outcome{std::move(it->second), ok, std::move(text)});
    // With 64 kept, the 65th outcome pushes out the oldest.
    if (r.ended.size() > kKeptOutcomes) r.ended.pop_front();
    r.running.erase(it);
  }
  r.idle.notify_all();
}

std::vector<Outcome> wait_idle() {
  Registry& r = registry();
  std::unique_lock lock(r.mu);
  r.idle.wait(lock, [&] { return r.running.empty(); });
  std::vector<Outcome> out(std::make_move_iterator(r.ended.begin()), std::make_move_iterator(r.ended.end()));
  // The moved-from entries are still in the deque and would be answered again.
  r.ended.clear();
  return out;
}

}  // namespace command::detached
