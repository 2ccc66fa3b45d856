// Shared fixture of the engine tests: devices enrolled to one account on
// the suite's test relay, each with its own journal (in memory, or a file
// in its own folder when a test needs the blob store beside it).
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <regex>
#include <string>

#include "relay/relay_process.hpp"
#include "store/open.hpp"
#include "sync_config/config.hpp"
#include "sync/journal_fixture.hpp"
#include "sync/key_store.hpp"
#include "engine/pass/passes.hpp"
#include "sync/wire/enroll.hpp"
#include "sync/wire/wire.hpp"

namespace engine_test {

inline relay_test::RelayProcess& relay() { return relay_test::RelayProcess::shared(); }

struct Device {
  testing_support::TempDir dir;  // the data directory: blobs/ and, on disk, the journal file
  sync_store_test::Journal j;
  sync::keys::DeviceKeys keys = sync::keys::generate_device_keys();
  op_log::OpLogEngine engine{op_log::HlcGenerator()};

  Device() = default;
  explicit Device(bool on_disk) {
    if (!on_disk) return;
    auto opened = db::init_db(dir.path(), std::nullopt);
    EXPECT_TRUE(opened.ok()) << opened.error();
    if (opened.ok()) j.db = *opened;
  }
  const std::filesystem::path& root() const { return dir.path(); }
  sync::config::SyncConfig cfg() {
    auto g = j.lock();
    return *sync::config::load(g.conn());
  }
};

class RelayFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    sync::wire::set_tuning_for_tests({});
    relay().reset();
    url = relay().base_url();
  }
  void TearDown() override { relay().clear_faults(); }

  // A device of the account, enrolled and configured; the first one makes
  // the account.
  std::unique_ptr<Device> enrol(bool on_disk = false) {
    auto d = std::make_unique<Device>(on_disk);
    enrol_into(*d);
    return d;
  }

  // Enrols `d` under its current keys (again, after new keys) and stores
  // keys and configuration, sync enabled.
  void enrol_into(Device& d) {
    auto r = sync::wire::enroll::self_enroll(url, user, d.keys, "dev");
    EXPECT_TRUE(r.ok()) << r.error().display();
    if (r.ok()) user_id = r.value().user_id;
    auto g = d.j.lock();
    EXPECT_TRUE(sync::keys::persist_user_keys_raw(g.conn(), user).ok());
    EXPECT_TRUE(sync::keys::persist_device_keys(g.conn(), d.keys).ok());
    EXPECT_TRUE(sync::config::set_relay_url(g.conn(), url).ok());
    EXPECT_TRUE(sync::config::set_enrollment(g.conn(), user_id, d.keys.device_id.to_string(), 1).ok());
    EXPECT_TRUE(sync::config::set_enabled(g.conn(), true).ok());
  }

  void record_setting(Device& d, const std::string& key, const std::string& value) {
    auto g = d.j.lock();
    ASSERT_TRUE(op_log::emit_setting(d.engine, g.conn(), key, value));
  }

  sync::upload::UploadResult upload(Device& d) { return sync::upload::run_pass(*d.j.db, d.cfg(), user, d.keys); }
  sync::pull::PullResult pull_pass(Device& d) {
    return sync::pull::run_pass(*d.j.db, d.cfg(), user, d.keys, {}, &d.engine);
  }

  void fault(const std::string& method, const std::string& path, const nlohmann::json& action, int times = 1) {
    relay().fault({{"match", {{"method", method}, {"path", path}}}, {"times", times}, {"action", action}});
  }

  // The relay's logged requests as a list.
  static nlohmann::json requests(int64_t since = 0) {
    auto r = relay().requests(since);
    return r.is_array() ? r : r.at("requests");
  }

  // Logged requests with this method whose target matches `pattern`.
  static int count_requests(const std::string& method, const std::string& pattern, int64_t since = 0) {
    const std::regex re(pattern);
    int n = 0;
    for (const auto& r : requests(since))
      if (r.value("method", "") == method && std::regex_search(r.value("target", ""), re)) ++n;
    return n;
  }

  sync::keys::UserKeys user = sync::keys::user_keys_from_phrase(sync::keys::generate_seed_phrase());
  std::string url, user_id;
};

}  // namespace engine_test
