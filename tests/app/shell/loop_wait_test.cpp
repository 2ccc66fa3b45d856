// The start-up is waited for with the main loop turning: what the loop
// carries meanwhile (the web view's process starting, its first frame) is
// never held still until the start-up ends.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "app/shell/internal.hpp"

namespace {

TEST(LoopWait, TheMainLoopTurnsUntilTheWorkIsDone) {
  std::atomic<bool> done{false};
  std::atomic<bool> turned{false};
  g_idle_add(+[](gpointer flag) -> gboolean {
    static_cast<std::atomic<bool>*>(flag)->store(true);
    return G_SOURCE_REMOVE;
  }, &turned);
  // The work ends once the loop has run a source, or gives up after a while.
  bool saw_turn = false;
  std::thread work([&] {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!turned.load() && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    saw_turn = turned.load();
    shell::finish_and_wake(done);
  });
  shell::run_loop_until(done);
  work.join();
  EXPECT_TRUE(saw_turn);
}

TEST(LoopWait, WorkAlreadyDoneReturnsAtOnce) {
  std::atomic<bool> done{false};
  shell::finish_and_wake(done);
  // Nothing else is pending: a wait that blocked on the loop would hang here.
  shell::run_loop_until(done);
  // The wake-up left nothing behind that blocks a later wait.
  std::atomic<bool> later{false};
  std::thread work([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    shell::finish_and_wake(later);
  });
  shell::run_loop_until(later);
  work.join();
  SUCCEED();
}

}  // namespace
