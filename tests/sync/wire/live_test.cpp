// The live stream: its request, the line parser over scripted streams, the
// listener's reconnect waits, and how quickly a stop or a revocation ends it.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>

#include "sync/wire/devices.hpp"
#include "sync/wire/live.hpp"
#include "testing/support.hpp"
#include "sync/wire/wire_fixture.hpp"

namespace {

using namespace wire_test;
using nlohmann::json;
namespace live = sync::wire::live;

// Exercises the live stream client against a shared test relay whose answers are scripted with
// faults, so parsing, reconnecting and ending can each be forced. Parser cases run open_stream and
// listen_loop on the calling thread through run_script. The listener cases run a spawned thread
// and steer it through the shared WakeState, setting stop and reading wake. Relay settings, faults
// and tuning must be in place before the listener starts, and its thread must be joined before the
// test returns.
class WireLive : public RelayTest {
 protected:
  // Runs listen_loop over a stream scripted as `text` (then closed).
  std::pair<bool, std::string> run_script(const std::string& text, bool* woke) {
    // The scripted close lets listen_loop return on its own, since nothing here sets stop.
    fault("GET", "/live\\?", {{"sse", {{{"write", text}}, {{"close", true}}}}});
    auto opened = live::open_stream(url, *device, user_id);
    if (!opened.ok()) return {false, opened.error()};
    std::atomic<bool> wake{false}, stop{false};
    const base::Status s = live::listen_loop(opened.value(), wake, stop);
    *woke = wake.load();
    return {s.ok(), s.ok() ? std::string() : s.error()};
  }

  // Each test gets a new fixture object, so a stop set in one test does not reach the next
  // listener.
  std::shared_ptr<sync::worker::WakeState> state = std::make_shared<sync::worker::WakeState>();

  std::thread start_listener() {
    return live::spawn_listener(url, user_id, device->sign, device->device_id, state);
  }

  // Joins `t` if it ends within `limit`; otherwise stops it and reports false.
  bool ends_within(std::thread& t, std::chrono::milliseconds limit) {
    // std::thread has no timed join, so a second thread joins and the future carries the time
    // limit. The lambda holds t by reference, so the join has to finish before either return.
    auto done = std::async(std::launch::async, [&] { t.join(); });
    if (done.wait_for(limit) == std::future_status::ready) return true;
    state->stop = true;
    done.wait();
    return false;
  }

  bool stream_open() {
    const json st = relay().state();
    const json streams = st.value("streams", json::array());
    return !streams.empty();
  }

  void wait_for_stream() {
    // The listener connects on its own thread, so a started thread does not yet mean an open
    // stream. Polls for about 5 s (100 times 50 ms).
    for (int i = 0; i < 100 && !stream_open(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // A failed ASSERT leaves only this helper, so the calling test still goes on to join its
    // thread.
    ASSERT_TRUE(stream_open());
  }
};

TEST_F(WireLive, RequestIsSignedInItsQuery) {
  const int64_t s = last_seq();
  // The added slash must not show up in the path: a doubled one would fail the prefix check below.
  auto opened = live::open_stream(url + "/", *device, user_id);
  ASSERT_TRUE(opened.ok()) << opened.error();
  const json log = relay().requests(s);
  ASSERT_EQ(log.size(), 1u);
  const std::string target = log[0].at("target");
  const std::string prefix = "/v1/users/" + user_id + "/live?device_id=" + device->device_id.to_string() + "&timestamp=";
  EXPECT_EQ(target.rfind(prefix, 0), 0u) << target;
  EXPECT_NE(target.find("&nonce="), std::string::npos);
  // The five skipped characters are "&sig=". Taking the rest of the target requires the signature
  // to be the last parameter.
  const std::string sig = target.substr(target.find("&sig=") + 5);
  EXPECT_EQ(sig.find_first_of("+/="), std::string::npos) << sig;
  EXPECT_EQ(log[0].at("signature"), "valid");
  std::vector<std::string> app;
  for (const auto& h : log[0].at("headers")) {
    const std::string n = h.at(0);
    // Host is left out of the comparison; another header besides Accept would fail it.
    if (n != "Host") app.push_back(n + ": " + h.at(1).get<std::string>());
  }
  EXPECT_EQ(app, std::vector<std::string>{"Accept: text/event-stream"});
}

TEST_F(WireLive, ParserEdges) {
  struct Case {
    std::string name, stream;
    bool wake;
    std::string error;  // empty: success
  };
  // One line of 70,007 bytes. The op event after it must not wake the listener, because the
  // connection has already ended.
  const std::string long_line = "data: " + std::string(70000, 'a') + "\n";
  std::string many_data;
  // Each line is 1,007 bytes, far shorter than the one above, so here it is the 80,560 bytes
  // without a blank line that must end the connection.
  for (int i = 0; i < 80; ++i) many_data += "data: " + std::string(1000, 'b') + "\n";
  // A blank line completes a block. Names are trimmed on both sides, while data loses one leading
  // space and keeps trailing ones, so "data: a" and "data:b " join to "a\nb ".
  const std::vector<Case> cases = {
      {"op without data", "event: op\n\n", true, ""},
      {"data without event", "data: x\n\n", false, ""},
      {"other names", "event: message\n\nevent: OP\n\n", false, ""},
      {"padded name", "event:    op   \n\n", true, ""},
      {"closed joins data", "event: closed\ndata: a\ndata:b \n\n", false, "relay closed connection: a\nb "},
      {"crlf lines", "event: op\r\n\r\n", true, ""},
      {"ignored fields", ": hi\nid: 1\nretry: 5\nevent: op\n\n", true, ""},
      {"name replaced in a block", "event: closed\nevent: ping\n\n", false, ""},
      {"name does not carry over", "event: ping\n\ndata: device_revoked\n\n", false, ""},
      {"unfinished block", "event: op\n", false, ""},
      {"over-long line ends the connection", long_line + "event: op\n\n", false, ""},
      {"endless block ends the connection", many_data + "\nevent: op\n\n", false, ""},
      {"revoked", "event: closed\ndata: device_revoked\n\n", false, "relay closed connection: device_revoked"},
  };
  for (const Case& c : cases) {
    bool woke = false;
    const auto [ok, error] = run_script(c.stream, &woke);
    EXPECT_EQ(ok, c.error.empty()) << c.name << ": " << error;
    EXPECT_EQ(error, c.error) << c.name;
    EXPECT_EQ(woke, c.wake) << c.name;
    relay().clear_faults();
  }
}

TEST_F(WireLive, HandshakeErrors) {
  fault("GET", "/live\\?", {{"status", 401}, {"body", R"({"error":{"code":"bad_signature","message":"no"}})"}});
  auto r = live::open_stream(url, *device, user_id);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), R"(sse handshake returned 401: {"error":{"code":"bad_signature","message":"no"}})");
  auto refused = live::open_stream("http://127.0.0.1:9", *device, user_id);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().rfind("sse connect: ", 0), 0u) << refused.error();
  // The signature and nonce travel in the URL, so an error text that quoted the URL would carry
  // them into the logs.
  EXPECT_EQ(refused.error().find("sig="), std::string::npos);
  EXPECT_EQ(refused.error().find("nonce"), std::string::npos);
}

TEST_F(WireLive, ReconnectWaitsGrowAndReset) {
  std::mutex mu;
  std::vector<uint64_t> waits;
  wire::Tuning t;
  t.listener_wait_unit = wire::Millis(2);
  // Runs on the listener's thread, hence the lock. It refers to locals of this test, so the thread
  // must be joined before they go away.
  t.listener_wait_observer = [&](uint64_t d) {
    std::lock_guard lock(mu);
    waits.push_back(d);
  };
  wire::set_tuning_for_tests(t);
  // Eight failures wait 1, 2, 4, 8, 16, 32, 60 and 60 units, since 64 is capped at 60. The stream
  // that opens and closes resets the count and waits 1, then two more failures wait 2 and 4. At 2
  // ms a unit the 190 units take 380 ms.
  fault("GET", "/live\\?", {{"status", 500}, {"body", ""}}, 8);
  fault("GET", "/live\\?", {{"sse", {{{"close", true}}}}}, 1);
  fault("GET", "/live\\?", {{"status", 500}, {"body", ""}}, 2);
  testing_support::LogCapture logs;
  std::thread th = start_listener();
  for (int i = 0; i < 200; ++i) {
    {
      std::lock_guard lock(mu);
      if (waits.size() >= 11) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  state->stop = true;
  ASSERT_TRUE(ends_within(th, std::chrono::seconds(2)));
  std::lock_guard lock(mu);
  ASSERT_GE(waits.size(), 11u);
  EXPECT_EQ(std::vector<uint64_t>(waits.begin(), waits.begin() + 11),
            (std::vector<uint64_t>{1, 2, 4, 8, 16, 32, 60, 60, 1, 2, 4}));
  EXPECT_TRUE(logs.contains("sse: connect failed: sse handshake returned 500: "));
  EXPECT_TRUE(logs.contains("sse: connection closed, reconnecting"));
  for (const std::string& line : logs.lines()) EXPECT_EQ(line.find("sig="), std::string::npos) << line;
}

TEST_F(WireLive, StopDuringWaitEndsSoon) {
  fault("GET", "/live\\?", {{"status", 500}, {"body", ""}}, 100);
  std::thread th = start_listener();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // inside the first 1 s wait
  const auto t0 = std::chrono::steady_clock::now();
  state->stop = true;
  ASSERT_TRUE(ends_within(th, std::chrono::seconds(2)));
  // About 700 ms of the 1 s wait remain when stop is set, so finishing within 600 ms shows that
  // the wait was cut short.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(600));
}

TEST_F(WireLive, StopWhileASilentStreamIsHeld) {
  // With pings off no bytes arrive, so the listener has to notice stop without a read completing.
  relay().config({{"ping_interval_ms", 0}});
  std::thread th = start_listener();
  wait_for_stream();
  // Taken once the stream is open, so a reconnect after stop would appear in requests(s).
  const int64_t s = last_seq();
  const auto t0 = std::chrono::steady_clock::now();
  state->stop = true;
  ASSERT_TRUE(ends_within(th, std::chrono::seconds(2)));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(600));
  EXPECT_TRUE(relay().requests(s).empty());
  EXPECT_FALSE(state->wake.load());
}

TEST_F(WireLive, OpEventWakesAndRevocationEnds) {
  relay().config({{"ping_interval_ms", 0}});
  std::thread th = start_listener();
  wait_for_stream();
  relay().control("POST", "live", {{"user_id", user_id}, {"event", "op"}, {"data", R"({"user_seq":1})"}});
  for (int i = 0; i < 100 && !state->wake.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(state->wake.load());
  testing_support::LogCapture logs;
  auto revoked = wire::devices::revoke_device(url, *device, user_id, device->device_id.to_string());
  ASSERT_TRUE(revoked.ok()) << revoked.error().display();
  EXPECT_TRUE(ends_within(th, std::chrono::seconds(5))) << "listener kept running after revocation";
  // ends_within sets stop when its limit passes, so a clear flag shows that the revocation alone
  // ended the listener.
  EXPECT_FALSE(state->stop.load());
  EXPECT_TRUE(logs.contains("sse: relay closed connection: device_revoked"));
}

}  // namespace
