// Consent withdrawal against the test relay: the relay copy goes with one
// signed DELETE after the row is withdrawn; a refused DELETE changes nothing
// local; a revocation that cannot be recorded sends nothing at all.
#include <fmt/format.h>

#include "app/app_fixture.hpp"
#include "relay/relay_process.hpp"
#include "sync_config/config.hpp"
#include "sync/key_store.hpp"
#include "sync/primitives.hpp"
#include "sync/wire/attachment_object.hpp"
#include "sync/wire/enroll.hpp"
#include "sync/wire/wire.hpp"
#include "attachments/attachment_values.hpp"

namespace {

namespace keys = sync::keys;
namespace wire = sync::wire;

using attachments_testing::kHello;

// One relay process serves all these tests, so SetUp resets it and TearDown removes its faults.
relay_test::RelayProcess& relay() { return relay_test::RelayProcess::shared(); }

// Two lowercase digits per byte, with a leading zero where needed (10 gives 0a), so a digest of 32
// bytes becomes a key of 64 characters.
std::string hex(const sync::primitives::Digest32& d) {
  std::string out;
  for (uint8_t b : d) out += fmt::format("{:02x}", b);
  return out;
}

// Enrols an account at the relay and stores the same identity in the application's database, so
// the commands sign with keys the relay knows.
class ConsentRelayTest : public ::testing::Test, public app_testing::AppFixture {
 protected:
  void SetUp() override {
    wire::set_tuning_for_tests({});
    // The reset comes before the enrolment, which it would otherwise wipe. The user id is known
    // only from the relay's answer, so the local set-up follows, and sync is enabled last, once
    // keys, address and enrolment are in place.
    relay().reset();
    ASSERT_TRUE(start().ok());
    auto r = wire::enroll::self_enroll(relay().base_url(), user, device, "dev");
    ASSERT_TRUE(r.ok()) << r.error().display();
    user_id = r.value().user_id;
    auto g = state->db.get()->lock();
    ASSERT_TRUE(keys::persist_user_keys_raw(g->conn(), user).ok());
    ASSERT_TRUE(keys::persist_device_keys(g->conn(), device).ok());
    ASSERT_TRUE(sync::config::set_relay_url(g->conn(), relay().base_url()).ok());
    ASSERT_TRUE(sync::config::set_enrollment(g->conn(), user_id, device.device_id.to_string(), 1).ok());
    ASSERT_TRUE(sync::config::set_enabled(g->conn(), true).ok());
  }
  // The relay outlives the test, so a fault left armed could hit requests of a later one.
  void TearDown() override { relay().clear_faults(); }

  // An attachment row whose relay copy exists: answers the object key.
  std::string uploaded_attachment() {
    // The five numbers spell hello, so the blob's hash is kHello, the one withdraw() names.
    const std::string hello = R"({"bytes":[104,101,108,108,111],"filename":"a.txt","sync":true})";
    ok("attachment_add_bytes", hello);
    const sync::Bytes sealed = {1, 2, 3, 4, 5, 6, 7};
    // The object key is the hash of the uploaded bytes, not of the attached file, so it differs
    // from the blob hash.
    const std::string key = hex(sync::primitives::blake3(sealed));
    auto put = wire::attachment_object::put_attachment(relay().base_url(), device, user_id, key, sealed);
    // EXPECT is used because a googletest ASSERT needs a function that returns void, and this one
    // returns the key.
    EXPECT_TRUE(put.ok()) << (put.ok() ? "" : put.error().display());
    // The upload went past the application, so the row has to be told of it here. Without the key,
    // a withdrawal would find nothing to delete at the relay.
    exec("UPDATE attachments SET object_key = '" + key + "', object_epoch = 1");
    return key;
  }
  void exec(const std::string& sql) {
    auto g = state->db.get()->lock();
    auto st = g->conn().exec(sql);
    ASSERT_TRUE(st.ok()) << sql << ": " << st.error();
  }
  // Index 0 is the only account, since SetUp resets the relay and enrols once.
  nlohmann::json objects() { return relay().state()["accounts"][0]["objects"]; }
  // The DELETE requests logged after `since`.
  std::vector<nlohmann::json> deletes(int64_t since) {
    std::vector<nlohmann::json> out;
    for (const auto& r : relay().requests(since))
      if (r["method"] == "DELETE") out.push_back(r);
    return out;
  }
  // Gives the number of the newest request, or 0 when there is none. Taken just before an action
  // and passed to deletes(), it leaves out the traffic of the set-up.
  int64_t last_seq() {
    const auto r = relay().requests();
    return r.empty() ? 0 : r.back()["seq"].get<int64_t>();
  }
  std::string withdraw() { return ok("attachment_set_sync", std::string(R"({"blobHash":")") + kHello + R"(","sync":false})"); }

  // New keys are made for each test, because googletest builds a new fixture object each time.
  keys::UserKeys user = keys::user_keys_from_phrase(keys::generate_seed_phrase());
  keys::DeviceKeys device = keys::generate_device_keys();
  std::string user_id;
};

TEST_F(ConsentRelayTest, WithdrawalDeletesTheRelayCopyWithOneSignedRequest) {
  const std::string key = uploaded_attachment();
  ASSERT_EQ(objects().size(), 1u);
  const int64_t since = last_seq();
  // The answer is compared as raw text, so null is the four-letter JSON word.
  EXPECT_EQ(withdraw(), "null");
  const auto sent = deletes(since);
  ASSERT_EQ(sent.size(), 1u);
  // The target combines the user id from the enrolment with the object key, which the row no
  // longer holds by now. The command must therefore have read the key before clearing it.
  EXPECT_EQ(sent[0]["target"], "/v1/users/" + user_id + "/attachments/" + key);
  EXPECT_EQ(sent[0]["signature"], "valid");
  EXPECT_EQ(sent[0]["status"], 200);
  EXPECT_TRUE(objects().empty());
  EXPECT_EQ(count("SELECT COUNT(*) FROM attachments WHERE sync = 0 AND object_key IS NULL AND object_epoch IS NULL"),
            1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM op_log WHERE op_kind = 'attachment_blob'"), 1);

  // A second withdrawal has no relay copy left to delete: no request.
  const int64_t again = last_seq();
  EXPECT_EQ(withdraw(), "null");
  EXPECT_TRUE(deletes(again).empty());
  EXPECT_EQ(count("SELECT COUNT(*) FROM op_log WHERE op_kind = 'attachment_blob'"), 1);
}

TEST_F(ConsentRelayTest, ARefusedDeleteLeavesTheRowWithdrawnAndAnswersNull) {
  const std::string key = uploaded_attachment();
  // Armed only after the upload and matched by method and path, the fault hits just the DELETE and
  // answers 500 in place of deleting.
  relay().fault({{"match", {{"method", "DELETE"}, {"path", "/attachments/"}}},
                 {"action", {{"status", 500}, {"body", R"({"error":"internal","message":"disk on fire"})"}}}});
  // The capture must exist before the withdrawal, since the log is the only place where this
  // failure shows; the command answers null as on success.
  testing_support::LogCapture log;
  const int64_t since = last_seq();
  EXPECT_EQ(withdraw(), "null");
  const auto sent = deletes(since);
  ASSERT_EQ(sent.size(), 1u) << "no retry";
  EXPECT_EQ(sent[0]["verdict"], "fault");
  EXPECT_TRUE(log.contains(fmt::format("attachment_set_sync: delete_attachment for {} (object {}) failed (local flag "
                                       "stays off; relay object may still exist): ",
                                       kHello, key)));
  EXPECT_EQ(objects().size(), 1u) << "the relay copy may remain";
  // The local withdrawal stands although the relay still has the object: key cleared, consent off,
  // one revocation logged.
  EXPECT_EQ(count("SELECT COUNT(*) FROM attachments WHERE sync = 0 AND object_key IS NULL"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM op_log WHERE op_kind = 'attachment_blob'"), 1);
}

TEST_F(ConsentRelayTest, ARevocationThatCannotBeRecordedSendsNothing) {
  const std::string key = uploaded_attachment();
  exec("CREATE TRIGGER no_ops BEFORE INSERT ON op_log BEGIN SELECT RAISE(ABORT, 'no ops today'); END");
  const int64_t ops = count("SELECT COUNT(*) FROM op_log");
  const int64_t since = last_seq();
  EXPECT_EQ(error_of("attachment_set_sync", std::string(R"({"blobHash":")") + kHello + R"(","sync":false})"),
            "attachment_blob op_log apply failed: no ops today");
  // This pins the order: first the record, then the request. The other way round, the relay copy
  // would be gone while the row still had sync at 1 and named its key.
  EXPECT_TRUE(deletes(since).empty());
  EXPECT_EQ(objects().size(), 1u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM attachments WHERE sync = 1 AND object_key = '" + key + "'"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM op_log"), ops);
}

}  // namespace
