// The relay fixture: start, answer, faults, reset, TLS and base path, stop.
#include "relay/relay_process.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <cerrno>
#include <optional>

namespace {

using relay_test::RelayOptions;
using relay_test::RelayProcess;

// Returns the first match, comparing case exactly; nullopt tells a missing header from an empty
// one.
std::optional<std::string> header(const relay_test::HttpReply& r, std::string_view name) {
  for (const auto& [k, v] : r.headers) {
    if (k == name) return v;
  }
  return std::nullopt;
}

TEST(RelayProcess, AnswersFaultsAndResets) {
  RelayProcess& relay = RelayProcess::shared();
  // The relay is shared with other tests, and the log count below needs an empty log.
  relay.reset();
  EXPECT_EQ(relay.base_url(), relay.origin());
  EXPECT_TRUE(relay.base_url().starts_with("http://127.0.0.1:")) << relay.base_url();

  auto health = relay.http("GET", "/healthz");
  ASSERT_EQ(health.status, 200);
  EXPECT_EQ(nlohmann::json::parse(health.body), (nlohmann::json{{"ok", true}, {"mode", "single_user"}}));

  auto id = relay.fault({{"match", {{"method", "GET"}, {"path", "^/healthz$"}}},
                         {"times", 1},
                         {"action", {{"status", 503}, {"headers", {{"Retry-After", " +7 "}}}, {"body", "busy"}}}});
  EXPECT_TRUE(id.contains("id"));
  EXPECT_EQ(relay.state().at("faults").size(), 1u);
  auto faulted = relay.http("GET", "/healthz");
  EXPECT_EQ(faulted.status, 503);
  EXPECT_EQ(faulted.body, "busy");
  // The fault sent " +7 "; collect_header trims the spaces.
  EXPECT_EQ(header(faulted, "Retry-After"), "+7");
  EXPECT_EQ(relay.http("GET", "/healthz").status, 200);  // used up

  auto log = relay.requests();
  // The three are the /healthz calls: normal, faulted, normal. Control calls are not counted.
  // Asking for those after log[1] therefore leaves one.
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[1].at("verdict"), "fault");
  EXPECT_EQ(log[1].at("status"), 503);
  EXPECT_EQ(relay.requests(log[1].at("seq").get<int64_t>()).size(), 1u);

  // Leaves both a fault and a changed mode behind, so the checks after reset() show that it undoes
  // each.
  relay.fault({{"match", {{"path", "healthz"}}}, {"times", 0}, {"action", {{"status", 500}}}});
  relay.config({{"mode", "multi_user"}});
  relay.reset();
  EXPECT_TRUE(relay.requests().empty());
  auto after = relay.http("GET", "/healthz");
  EXPECT_EQ(after.status, 200);
  EXPECT_EQ(nlohmann::json::parse(after.body).at("mode"), "single_user");
  EXPECT_THROW(relay.control("POST", "no-such-thing", nlohmann::json::object()), std::runtime_error);
}

TEST(RelayProcess, TlsBasePathAndStopByPid) {
  pid_t pid;
  {
    // Runs its own relay, since the shared one has neither TLS nor a base path.
    RelayProcess relay(RelayOptions{.mode = "multi_user", .tls = true, .base_path = "/relay"});
    pid = relay.pid();
    EXPECT_TRUE(relay.base_url().starts_with("https://127.0.0.1:")) << relay.base_url();
    EXPECT_EQ(relay.base_url(), relay.origin() + "/relay");
    EXPECT_FALSE(relay.ca_file().empty());
    auto health = relay.http("GET", "/relay/healthz");
    ASSERT_EQ(health.status, 200);
    EXPECT_EQ(nlohmann::json::parse(health.body).at("mode"), "multi_user");
    // http() adds no base path, so this request falls outside "/relay". The state() call below
    // also goes without it, as control paths start at "/_test/".
    EXPECT_EQ(relay.http("GET", "/healthz").status, 404);
    EXPECT_EQ(relay.state().at("accounts").size(), 0u);
  }
  // The destructor has run by now. Signal 0 only tests whether the process exists, and an unreaped
  // child would still be found, so ESRCH shows it was both stopped and waited for.
  EXPECT_EQ(::kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);
}

}  // namespace
