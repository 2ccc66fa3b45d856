// Shared by the sync command tests: engine seams that run without the sync
// engine, SQL helpers over any started app, and the fixture of one started
// app beside the suite's test relay.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "app/app_fixture.hpp"
#include "app/sync/pairing.hpp"
#include "app/sync/sync_commands.hpp"
#include "relay/relay_process.hpp"
#include "sync/codec.hpp"
#include "sync_config/config.hpp"
#include "sync/pair.hpp"

namespace sync_cmd_testing {

namespace sc = commands::sync_cmd;
using app_testing::AppFixture;

inline const char* kPhraseA =
    "abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon about";
inline const char* kPhraseB = "legal winner thank year wave sausage worth useful legal winner thank yellow";

// Engine seams a test can run without the engine: enrolment records the
// ids (and enables when asked), the tick may be made to fault.
struct TestSeams {
  TestSeams() {
    sc::seams() = sc::default_seams();
    sc::seams().finish_enrollment = [](const db::DbRef& db, std::string_view, const sync::keys::DeviceKeys&,
                                       std::string_view user_id, std::string_view device_id, int64_t at,
                                       bool enable) -> base::Status {
      QV_ASSIGN(auto guard, db->lock());
      QV_TRY(sync::config::set_enrollment(guard.conn(), user_id, device_id, at));
      if (enable) QV_TRY(sync::config::set_enabled(guard.conn(), true));
      return {};
    };
    sc::pair_pause() = [](int64_t) {};
    sc::forget_shown_keys();
  }
  ~TestSeams() {
    sc::seams() = sc::default_seams();
    sc::pair_pause() = [](int64_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); };
  }
};

inline void exec_on(AppFixture& app, const std::string& sql) {
  auto guard = app.state->db.get()->lock();
  auto st = guard->conn().exec(sql);
  ASSERT_TRUE(st.ok()) << sql << ": " << st.error();
}

// The first column of the first row as text ("NULL" for null).
inline std::string text_on(AppFixture& app, const std::string& sql) {
  auto guard = app.state->db.get()->lock();
  auto v = guard->conn().query_row(sql, [](const sql::Row& r) -> base::Result<std::string> {
    auto t = r.as_text(0);
    return t ? *t : std::string("NULL");
  });
  return v.ok() ? *v : "error: " + v.error();
}

class SyncCommands : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(app.start().ok()); }

  relay_test::RelayProcess& relay() {
    auto& r = relay_test::RelayProcess::shared();
    return r;
  }

  void exec(const std::string& sql) { exec_on(app, sql); }
  std::string text(const std::string& sql) { return text_on(app, sql); }

  // Device and user keys stored from a phrase, with a relay URL and
  // optionally a user id, without any relay call.
  void configure(const std::string& url, std::optional<std::string> user_id) {
    ASSERT_EQ(app.ok("sync_setup", base::json({{"phrase", kPhraseA}, {"relayUrl", url}}).dump()), "null");
    if (user_id) {
      auto guard = app.state->db.get()->lock();
      ASSERT_TRUE(sync::config::set_enrollment(guard->conn(), *user_id, "00000000-0000-4000-8000-000000000001", 1).ok());
    }
  }

  TestSeams seams;
  AppFixture app;
};

// The pairing secret of a payload's `sec` text (hyphens and case ignored).
inline sync::pair::PairSecret pair_secret_of(const std::string& text) {
  sync::pair::PairSecret secret;
  std::string hex;
  for (char c : text)
    if (c != '-') hex += static_cast<char>(c >= 'A' && c <= 'F' ? c - 'A' + 'a' : c);
  EXPECT_EQ(hex.size(), 32u) << text;
  for (size_t i = 0; i < 16 && 2 * i + 1 < hex.size(); ++i)
    secret.mutable_bytes()[i] = static_cast<uint8_t>(std::stoi(hex.substr(2 * i, 2), nullptr, 16));
  return secret;
}

// The secret of a payload's text.
inline sync::pair::PairSecret pair_secret_of_payload(const std::string& payload) {
  return pair_secret_of(base::json::parse(payload).at("sec").get<std::string>());
}

// Age bytes wrapped to `to`, sealed as the device that showed `payload`
// seals them, in base64: what the relay hands the joiner as `wrapped`.
inline std::string sealed_for(const std::string& payload, const sync::PublicKey32& to, sync::ByteView wrapped) {
  auto j = base::json::parse(payload);
  return sync::codec::base64_encode(sync::pair::seal_wrapped(
      pair_secret_of(j.at("sec").get<std::string>()), *sync::codec::Uuid::parse(j.at("tok").get<std::string>()), to,
      wrapped));
}

}  // namespace sync_cmd_testing
