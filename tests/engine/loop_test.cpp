// The worker loop against a fake clock: back-off, relay delays, the
// revocation stop, callbacks and the waits.
#include <gtest/gtest.h>

#include <deque>
#include <stdexcept>

#include "engine/worker/worker.hpp"

namespace worker = sync::worker;
using worker::TickOutcome;
using namespace std::chrono;

namespace {

// A loop whose ticks come from a script; after the script the loop is stopped.
struct Harness {
  std::shared_ptr<worker::WakeState> state = std::make_shared<worker::WakeState>();
  steady_clock::time_point mono{};
  int64_t wall = 1'000'000;
  std::deque<std::function<TickOutcome()>> script;
  std::vector<int64_t> tick_at_ms;  // fake monotonic ms of each tick
  std::vector<std::string> calls;
  std::vector<std::string> pulled;  // each pulled callback's payload, "all" for none
  milliseconds interval{30000};
  bool revoked_written = false;

  int64_t mono_ms() const { return duration_cast<milliseconds>(mono.time_since_epoch()).count(); }

  void run() {
    worker::LoopDeps d;
    d.state = state;
    d.interval = interval;
    d.callbacks.pulled = [&](const sync::PulledChanges& c) {
      calls.push_back("pulled");
      pulled.push_back(c.payload().value_or("all"));
    };
    d.callbacks.error = [&] { calls.push_back("error"); };
    d.callbacks.status_changed = [&] { calls.push_back("status"); };
    d.callbacks.quota = [&] { calls.push_back("quota"); };
    d.callbacks.revoked = [&] { calls.push_back("revoked"); };
    d.mark_revoked = [&] { revoked_written = true; };
    d.run_tick = [&] {
      tick_at_ms.push_back(mono_ms());
      auto next = script.front();
      script.pop_front();
      if (script.empty()) state->stop = true;
      return next();
    };
    d.clock.monotonic = [&] { return mono; };
    d.clock.wall_ms = [&]() -> std::optional<int64_t> { return wall; };
    d.clock.sleep = [&](milliseconds ms) {
      mono += ms;
      wall += ms.count();
    };
    worker::run_loop(std::move(d));
  }
};

std::function<TickOutcome()> fail(std::string m = "transport: down", std::optional<uint64_t> retry = {}) {
  return [=] { return TickOutcome::failed(m, retry); };
}
std::function<TickOutcome()> ran(uint64_t n) {
  return [=] { return TickOutcome::ran(n, n > 0); };
}

// Seconds between consecutive ticks when every tick fails and a wake is set
// right after each wait starts (so only retry_at holds ticks back). With
// the interval at 1 s, ticks happen at the first loop head after retry_at.
std::vector<int64_t> gaps(const std::vector<int64_t>& at) {
  std::vector<int64_t> out;
  for (std::size_t i = 1; i < at.size(); ++i) out.push_back((at[i] - at[i - 1] + 999) / 1000);
  return out;
}

}  // namespace

TEST(WorkerLoop, BackoffDoublesFromTwoToTheCapAndRanResetsIt) {
  Harness h;
  h.interval = milliseconds(1000);
  for (int i = 0; i < 11; ++i) h.script.push_back(fail());
  h.script.push_back(ran(0));
  h.script.push_back(fail());
  h.script.push_back(fail());
  h.run();
  // Each gap is the delay of the failure before it, rounded up to the wait step.
  EXPECT_EQ(gaps(h.tick_at_ms), (std::vector<int64_t>{2, 4, 8, 16, 32, 64, 128, 256, 300, 300, 300, 1, 2}));
}

TEST(WorkerLoop, RelayDelayIsCappedAndLeavesTheBackoffAlone) {
  Harness h;
  h.interval = milliseconds(1000);
  h.script = {fail(), fail(), fail("relay throttled, retry after 600s", 600), fail("relay throttled", 120), fail(),
              fail("x", 300), fail()};
  h.run();
  EXPECT_EQ(gaps(h.tick_at_ms), (std::vector<int64_t>{2, 4, 300, 120, 8, 300}));
}

TEST(WorkerLoop, CallbacksByOutcome) {
  struct Case {
    std::function<TickOutcome()> tick;
    std::vector<std::string> calls;
    bool revoked_written;
  };
  const std::vector<Case> cases = {
      {ran(0), {"status"}, false},
      {ran(3), {"pulled", "status"}, false},
      {[] { return TickOutcome::skipped(); }, {}, false},
      {fail("relay returned 413 quota_exceeded: Quota full"), {"error", "quota", "status"}, false},
      {fail("relay returned 403 device_revoked: gone"), {"revoked"}, true},
      {fail("relay returned 403 DEVICE_REVOKED: gone"), {"error", "status"}, false},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    Harness h;
    h.script = {cases[i].tick};
    h.run();
    EXPECT_EQ(h.calls, cases[i].calls) << "case " << i;
    EXPECT_EQ(h.revoked_written, cases[i].revoked_written) << "case " << i;
  }
}

// The pulled callback hears what the tick changed; a failed tick that
// merged ops before its failure tells of them too.
TEST(WorkerLoop, PulledHearsWhatTheTickChanged) {
  auto with = [](TickOutcome out, std::function<void(sync::PulledChanges&)> set) {
    return [=] {
      TickOutcome o = out;
      set(o.changes);
      return o;
    };
  };
  Harness h;
  h.script = {
      with(TickOutcome::ran(2, true), [](auto& c) { c.pages = {"p1"}; }),
      with(TickOutcome::ran(1, true), [](auto& c) { c.all = true; }),
      with(TickOutcome::failed("transport: down", {}), [](auto& c) { c.pins = true; }),
      fail(),
  };
  h.interval = milliseconds(1000);
  h.run();
  EXPECT_EQ(h.pulled, (std::vector<std::string>{
                          R"({"pages":["p1"],"pins":false,"settings":false,"trails":[]})",
                          "all",
                          R"({"pages":[],"pins":true,"settings":false,"trails":[]})",
                      }));
  EXPECT_EQ(h.calls, (std::vector<std::string>{"pulled", "status", "pulled", "status", "pulled", "error", "status",
                                               "error", "status"}));
}

TEST(WorkerLoop, RevocationEndsTheLoopWithoutSettingStop) {
  Harness h;
  h.script = {fail("device_revoked"), ran(1)};
  h.run();
  EXPECT_EQ(h.tick_at_ms.size(), 1u);
  EXPECT_FALSE(h.state->stop.load());
}

TEST(WorkerLoop, TicksAreAnIntervalApartAndAWakeAtIsSeenWithinAStep) {
  Harness h;
  h.script = {ran(0), [&] {
                // Ask for a wake 2 s after this tick.
                h.state->wake_at_ms = h.wall + 2000;
                return TickOutcome::ran(0, false);
              },
              ran(0)};
  h.run();
  ASSERT_EQ(h.tick_at_ms.size(), 3u);
  EXPECT_EQ(h.tick_at_ms[1] - h.tick_at_ms[0], 30000);
  // A wake set during the tick is cleared when it ends: the next tick waits
  // the full interval.
  EXPECT_EQ(h.tick_at_ms[2] - h.tick_at_ms[1], 30000);

  Harness w;
  w.script = {ran(0), ran(0)};
  // The wake is scheduled 2 s ahead from inside the first wait.
  bool armed = false;
  worker::LoopDeps d;
  d.state = w.state;
  d.interval = milliseconds(30000);
  std::vector<int64_t> at;
  int n = 0;
  d.run_tick = [&] {
    at.push_back(w.mono_ms());
    if (++n == 2) w.state->stop = true;
    return TickOutcome::ran(0, false);
  };
  d.clock.monotonic = [&] { return w.mono; };
  d.clock.wall_ms = [&]() -> std::optional<int64_t> { return w.wall; };
  d.clock.sleep = [&](milliseconds ms) {
    if (!armed) {
      armed = true;
      w.state->wake_at_ms = w.wall + 2000;
    }
    w.mono += ms;
    w.wall += ms.count();
  };
  worker::run_loop(std::move(d));
  ASSERT_EQ(at.size(), 2u);
  EXPECT_EQ(at[1] - at[0], 2000);
}

TEST(WorkerLoop, AWakeDuringBackoffRunsNoTickAndStartsANewWait) {
  Harness h;
  h.script = {fail(), ran(0)};
  int sleeps = 0;
  worker::LoopDeps d;
  d.state = h.state;
  d.interval = milliseconds(30000);
  std::vector<int64_t> at;
  d.run_tick = [&] {
    at.push_back(h.mono_ms());
    auto next = h.script.front();
    h.script.pop_front();
    if (h.script.empty()) h.state->stop = true;
    return next();
  };
  d.clock.monotonic = [&] { return h.mono; };
  d.clock.wall_ms = [&]() -> std::optional<int64_t> { return h.wall; };
  d.clock.sleep = [&](milliseconds ms) {
    if (++sleeps == 1) h.state->wake = true;  // woken at once, 2 s back-off pending
    h.mono += ms;
    h.wall += ms.count();
  };
  worker::run_loop(std::move(d));
  ASSERT_EQ(at.size(), 2u);
  // The wake ended the first wait after 250 ms, inside the back-off: no
  // tick; the next full wait of 30 s ran the second one.
  EXPECT_EQ(at[1] - at[0], 250 + 30000);
}

TEST(WorkerLoop, AThrowingTickEndsTheThreadNotTheProcess) {
  Harness h;
  h.script = {[]() -> TickOutcome { throw std::runtime_error("boom"); }, ran(0)};
  h.run();
  EXPECT_EQ(h.tick_at_ms.size(), 1u);
  EXPECT_TRUE(h.calls.empty());
}

TEST(WorkerLoop, StopBeforeStartRunsNoTick) {
  Harness h;
  h.state->stop = true;
  h.script = {ran(0)};
  h.run();
  EXPECT_TRUE(h.tick_at_ms.empty());
}
