// A freshly reset test relay with one enrolled device, for the wire tests.
#pragma once

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "relay/relay_process.hpp"
#include "sync/keys.hpp"
#include "sync/wire/enroll.hpp"
#include "sync/wire/wire.hpp"

namespace wire_test {

namespace wire = sync::wire;

inline relay_test::RelayProcess& relay() { return relay_test::RelayProcess::shared(); }

// The relay's last logged sequence number.
inline int64_t last_seq() {
  const auto all = relay().requests(0);
  return all.empty() ? 0 : all.back().at("seq").get<int64_t>();
}

// A tuning with every time-out shrunk to `t`.
inline wire::Tuning shrunk(wire::Millis t) {
  wire::Tuning x;
  x.upload = x.pull = x.enroll = x.devices = x.pair = x.epochs = x.recovery_key = x.quota = x.account =
      x.delete_account = x.object_get_put = x.object_other = t;
  return x;
}

class RelayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    wire::set_tuning_for_tests({});
    relay().reset();
    user = std::make_unique<sync::keys::UserKeys>(sync::keys::user_keys_from_phrase(sync::keys::generate_seed_phrase()));
    device = std::make_unique<sync::keys::DeviceKeys>(sync::keys::generate_device_keys());
    url = relay().base_url();
    auto r = wire::enroll::self_enroll(url, *user, *device, "test device");
    ASSERT_TRUE(r.ok()) << r.error().display();
    user_id = r.value().user_id;
  }
  void TearDown() override {
    wire::set_tuning_for_tests({});
    relay().clear_faults();
  }

  public:
  // Installs one fault for `method` on paths matching `path_regex`.
  void fault(const std::string& method, const std::string& path_regex, const nlohmann::json& action, int times = 1) {
    relay().fault({{"match", {{"method", method}, {"path", path_regex}}}, {"times", times}, {"action", action}});
  }

  std::unique_ptr<sync::keys::UserKeys> user;
  std::unique_ptr<sync::keys::DeviceKeys> device;
  std::string url;
  std::string user_id;
};

}  // namespace wire_test
