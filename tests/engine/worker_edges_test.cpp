// Edges of the worker and of enrolment: the process-wide flags follow the
// enrolment, shutdown is prompt while a relay call hangs, enrolment
// completion rolls back whole, and the developer tool starts no worker.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <regex>
#include <thread>

#include "engine/fixture.hpp"
#include "engine/snapshot/join.hpp"
#include "engine/worker/worker.hpp"

namespace worker = sync::worker;
using engine_test::Device;
using engine_test::relay;
using namespace std::chrono;

namespace {

class WorkerEdges : public engine_test::RelayFixture {
 protected:
  // Polls until `done` holds; false after `limit`.
  static bool wait_for(const std::function<bool()>& done, milliseconds limit = seconds(10)) {
    const auto end = steady_clock::now() + limit;
    while (steady_clock::now() < end) {
      if (done()) return true;
      std::this_thread::sleep_for(milliseconds(20));
    }
    return done();
  }

  static bool relay_holds_a_request() {
    // A request still in flight is listed with a null verdict.
    for (const auto& r : requests()) {
      const auto v = r.find("verdict");
      if (v != r.end() && v->is_string() && *v == "held") return true;
    }
    return false;
  }

  static milliseconds time_to_stop(std::optional<worker::WorkerHandle>& handle) {
    const auto start = steady_clock::now();
    handle.reset();  // stops and joins the worker and its listener
    return duration_cast<milliseconds>(steady_clock::now() - start);
  }

  // The worker's own engine: the backfill thread it starts may outlive the test's device.
  base::Result<std::optional<worker::WorkerHandle>> spawn(Device& d) {
    return worker::spawn_if_configured(d.j.db, std::make_shared<op_log::OpLogEngine>(op_log::HlcGenerator()),
                                       seconds(30), std::nullopt);
  }
};

// The key-exchange backfill (a device listing) and the recovery-key publish
// run once per enrolment: a second tick skips them, a new enrolment in the
// same process runs them again for the new device.
TEST_F(WorkerEdges, ProcessWideFlagsAreClearedWhenTheEnrolmentChanges) {
  Device d;
  {
    auto g = d.j.lock();
    ASSERT_TRUE(sync::keys::persist_user_phrase(g.conn(), *sync::keys::read_phrase(sync_store_test::k24)).ok());
  }
  user = sync::keys::user_keys_from_phrase(*sync::keys::read_phrase(sync_store_test::k24));
  enrol_into(d);
  worker::KEX_BACKFILL_DONE = false;
  worker::RECOVERY_KEY_PUBLISHED = false;
  const worker::TickHooks none{};

  struct Step {
    const char* what;
    bool new_device;
    int listings, publishes;
  };
  const Step steps[] = {
      {"first tick", false, 1, 1},
      {"same enrolment", false, 0, 0},
      {"re-enrolled with a new device", true, 1, 1},
      {"same again", false, 0, 0},
  };
  for (const Step& s : steps) {
    if (s.new_device) {
      d.keys = sync::keys::generate_device_keys();
      enrol_into(d);
    }
    const int64_t since = requests().back().at("seq").get<int64_t>();
    auto out = worker::tick_with(d.j.db, user, d.keys, d.engine, none);
    ASSERT_EQ(out.kind, worker::TickOutcome::Kind::Ran) << s.what << ": " << out.message;
    EXPECT_EQ(count_requests("GET", "/devices$", since), s.listings) << s.what;
    EXPECT_EQ(count_requests("PUT", "/recovery-key$", since), s.publishes) << s.what;
    EXPECT_TRUE(worker::KEX_BACKFILL_DONE.load()) << s.what;
    EXPECT_TRUE(worker::RECOVERY_KEY_PUBLISHED.load()) << s.what;
  }
  // The relay holds the new device's key-exchange key.
  auto state = relay().state();
  int with_kex = 0;
  for (const auto& acc : state.at("accounts"))
    for (const auto& dev : acc.at("devices"))
      if (dev.value("id", "") == d.keys.device_id.to_string() && dev.contains("device_kex_pub") &&
          !dev.at("device_kex_pub").is_null())
        ++with_kex;
  EXPECT_EQ(with_kex, 1) << state.dump();
}

// A worker whose upload waits on a relay that never answers, and one whose
// only open call is a live stream that stays silent, both stop promptly.
TEST_F(WorkerEdges, ShutdownReturnsPromptlyWhileARelayCallHangs) {
  relay().config({{"ping_interval_ms", 0}});
  struct Case {
    const char* what;
    bool pending_op;
  };
  for (const Case c : {Case{"mid-upload", true}, Case{"silent live stream", false}}) {
    SCOPED_TRACE(c.what);
    relay().reset();
    relay().config({{"ping_interval_ms", 0}});
    auto d = enrol();
    if (c.pending_op) {
      record_setting(*d, "k", "v");
      fault("PUT", "/blobs/", {{"hold", "never"}}, 0);
    }
    auto spawned = spawn(*d);
    ASSERT_TRUE(spawned.ok()) << spawned.error();
    ASSERT_TRUE(spawned->has_value());
    if (c.pending_op) {
      ASSERT_TRUE(wait_for(relay_holds_a_request)) << requests().dump();
    } else {
      // The first tick ends with its pull; the stream stays open and quiet.
      ASSERT_TRUE(wait_for([&] { return d->cfg().last_sync_at_ms.has_value(); }));
      ASSERT_TRUE(wait_for([] { return !relay().state().at("streams").empty(); }));
      std::this_thread::sleep_for(milliseconds(300));
    }
    const milliseconds took = time_to_stop(*spawned);
    EXPECT_LT(took.count(), 1500);
    if (c.pending_op) {
      EXPECT_EQ(d->j.count("SELECT COUNT(*) FROM op_log WHERE state = 'committed'"), 0);
    }
    relay().release("never");
  }
}

// ---- Enrolment completion ----

class Enrolment : public engine_test::RelayFixture {
 protected:
  // A device holding only a blank placeholder page (with an unnumbered op)
  // and a trigger that fails every page removal.
  static void blank_page_that_cannot_go(Device& d) {
    d.j.exec("INSERT INTO pages (id, date, page_number, created_at, updated_at) "
             "VALUES ('p1', '2024-01-02', 1, '2024-01-02T00:00:00+00:00', '2024-01-02T00:00:00+00:00')");
    d.j.exec("INSERT INTO op_log (op_id, op_kind, doc_id, stream_id, payload_blob, hlc_ts, device_id, state, "
             "applied_at, created_at) VALUES ('o1', 'page_op', 'p1', 0, X'7B7D', 1, 'd', 'local_only', 1, 1)");
    d.j.exec("CREATE TEMP TRIGGER keep_pages BEFORE DELETE ON pages BEGIN SELECT RAISE(ABORT, 'kept'); END");
  }
  static void expect_untouched(Device& d) {
    auto cfg = d.cfg();
    EXPECT_FALSE(cfg.user_id.has_value());
    EXPECT_FALSE(cfg.device_id.has_value());
    EXPECT_FALSE(cfg.enabled);
    EXPECT_EQ(d.j.count("SELECT COUNT(*) FROM pages"), 1);
    EXPECT_EQ(d.j.count("SELECT COUNT(*) FROM op_log"), 1);
  }
};

TEST_F(Enrolment, CompleteJoinRollsBackTheEnrolmentWhenARemovalFails) {
  Device d;
  blank_page_that_cannot_go(d);
  {
    auto g = d.j.lock();
    auto r = sync::snapshot::complete_join(g.conn(), "00000000-0000-4000-8000-000000000001",
                                           "00000000-0000-4000-8000-000000000002", 5, true);
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().find("kept"), std::string::npos) << r.error();
    EXPECT_FALSE(g->in_transaction());
  }
  expect_untouched(d);
  // Once the removal can run, the same call records and removes in one go.
  d.j.exec("DROP TRIGGER keep_pages");
  {
    auto g = d.j.lock();
    auto r = sync::snapshot::complete_join(g.conn(), "00000000-0000-4000-8000-000000000001",
                                           "00000000-0000-4000-8000-000000000002", 5, true);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(*r, 1u);
  }
  EXPECT_TRUE(d.cfg().enabled);
  EXPECT_EQ(d.j.count("SELECT COUNT(*) FROM pages"), 0);
}

// With history on the relay, finish_enrollment goes through complete_join:
// its failure leaves neither the enrolment nor a half-cleared journal.
TEST_F(Enrolment, FinishEnrollmentWithHistoryRollsBackWhole) {
  auto a = enrol();
  record_setting(*a, "k", "v");
  ASSERT_TRUE(sync::upload::run_pass(*a->j.db, a->cfg(), user, a->keys).ok());

  Device b;
  ASSERT_TRUE(sync::wire::enroll::self_enroll(url, user, b.keys, "b").ok());
  blank_page_that_cannot_go(b);
  auto r = sync::snapshot::finish_enrollment(*b.j.db, url, b.keys, user_id, b.keys.device_id.to_string(), 9, true);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().find("kept"), std::string::npos) << r.error();
  expect_untouched(b);
}

// ---- The developer tool ----

using Run = testing_support::ProgramRun;

Run run_call(const testing_support::TempDir& home, const std::filesystem::path& data, const std::string& command,
             const std::string& json) {
  return testing_support::run_program(home.path(), home.path(),
                                      {QUORVEL_CALL_BIN, "--data-dir", data.string(), command, json});
}

// quorvel-call enrols and runs commands on an enrolled, enabled journal
// without a worker: nothing but the commands' own calls reaches the relay,
// no live stream opens and the recorded edit stays unsent.
TEST_F(WorkerEdges, DeveloperToolStartsNoSyncWorker) {
  testing_support::TempDir home;
  const auto data = home.path() / "data";
  std::filesystem::create_directories(data);
  const std::string enrol_args = nlohmann::json{{"phrase", sync_store_test::k24}, {"relayUrl", url},
                                                {"deviceLabel", "tool"}}
                                     .dump();
  struct Step {
    std::string command, json;
  };
  const std::vector<Step> steps = {
      {"sync_self_enroll", enrol_args},
      {"sync_resume", "{}"},
      {"set_setting", R"({"key":"theme","value":"dark"})"},
      {"sync_status", "{}"},
  };
  for (const Step& s : steps) {
    auto r = run_call(home, data, s.command, s.json);
    ASSERT_EQ(r.status, 0) << s.command << ": " << r.err;
  }
  std::this_thread::sleep_for(milliseconds(300));
  EXPECT_EQ(count_requests("GET", "/live"), 0);
  EXPECT_EQ(count_requests("POST", "/ops$"), 0);
  EXPECT_EQ(count_requests("GET", "/ops"), 1);  // enrolment's one history question
  EXPECT_TRUE(relay().state().at("streams").empty());
}

// sync_flush_now answers before its upload pass ends; the tool waits for
// the pass, so the recorded edit is on the relay once the process is gone.
TEST_F(WorkerEdges, DeveloperToolWaitsForTheFlushItStarted) {
  testing_support::TempDir home;
  const auto data = home.path() / "data";
  std::filesystem::create_directories(data);
  const std::string enrol_args = nlohmann::json{{"phrase", sync_store_test::k24}, {"relayUrl", url},
                                                {"deviceLabel", "tool"}}
                                     .dump();
  for (const auto& [command, json] : std::vector<std::pair<std::string, std::string>>{
           {"sync_self_enroll", enrol_args}, {"sync_resume", "{}"}, {"set_setting", R"({"key":"theme","value":"dark"})"}}) {
    auto r = run_call(home, data, command, json);
    ASSERT_EQ(r.status, 0) << command << ": " << r.err;
  }
  // The pass's first answer comes late: a process that did not wait would be gone by then.
  fault("POST", "/ops$", {{"pace", {{"head_delay_ms", 500}}}});
  auto flushed = run_call(home, data, "sync_flush_now", "{}");
  ASSERT_EQ(flushed.status, 0) << flushed.err;
  std::smatch told;
  ASSERT_TRUE(std::regex_search(flushed.err, told, std::regex("sync_flush_now: done: posted=([1-9][0-9]*) uploaded=\\1 ")))
      << flushed.err;
  const std::size_t sent = std::stoul(told[1]);
  const auto state = relay().state();
  ASSERT_EQ(state.at("accounts").size(), 1u) << state.dump();
  EXPECT_EQ(state.at("accounts")[0].at("ops").size(), sent) << state.dump();
  EXPECT_EQ(state.at("accounts")[0].at("blobs").size(), sent) << state.dump();
}

// The health check's reply is outside input like any other: a body nested
// 200,000 deep is refused with a clear error instead of ending the process.
TEST_F(WorkerEdges, DeveloperToolRefusesADeeplyNestedHealthReply) {
  testing_support::TempDir home;
  const auto data = home.path() / "data";
  std::filesystem::create_directories(data);
  fault("GET", "/healthz$", {{"status", 200}, {"body", std::string(200000, '[') + std::string(200000, ']')}});
  auto r = run_call(home, data, "sync_relay_health", nlohmann::json{{"relayUrl", url}}.dump());
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.err.find("decode healthz: json nesting deeper than 128"), std::string::npos) << r.err;
  auto fine = run_call(home, data, "sync_relay_health", nlohmann::json{{"relayUrl", url}}.dump());
  EXPECT_EQ(fine.status, 0) << fine.err;
}

}  // namespace
