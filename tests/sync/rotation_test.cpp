/*
 * Runs epoch-key rotation, adoption and phrase recovery against a relay process and checks both
 * ends: what the relay stored and what each device's journal holds. A test enrols several devices
 * from one phrase, each with its own journal, then has one rotate, which publishes a new epoch
 * secret wrapped to each remaining device, while the others adopt it or recover it from the
 * phrase. Failures come from faults scripted on the relay or from changes made directly in a
 * journal. The relay is shared by the tests, so the fixture resets it before each one. A recovery
 * copy exists only for rotations made after the recovery key was published.
 */
#include "sync/rotation.hpp"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "journal_fixture.hpp"
#include "relay/relay_process.hpp"
#include "sync/codec.hpp"
#include "sync_config/config.hpp"
#include "sync/epoch_store.hpp"
#include "sync/key_store.hpp"
#include "sync/op_auth.hpp"
#include "sync/wire/devices.hpp"
#include "sync/wire/enroll.hpp"
#include "sync/wire/epochs.hpp"

using namespace sync_store_test;
namespace rotation = sync::rotation;
namespace keys = sync::keys;
namespace wire = sync::wire;
using testing_support::LogCapture;

namespace {

relay_test::RelayProcess& relay() { return relay_test::RelayProcess::shared(); }

// One device: its own journal holding the phrase's user keys and its device keys.
struct Device {
  // The id is computed from the keys, so keys must stay declared before it.
  Journal j;
  keys::DeviceKeys keys = keys::generate_device_keys();
  std::string id = keys.device_id.to_string();

  // Reads only this device's journal; the relay keeps its own current epoch, and several tests
  // drive the two apart on purpose.
  int64_t current_epoch() {
    auto g = j.lock();
    return *sync::config::get_current_epoch(g.conn());
  }
  // Tells whether the secret itself is stored. The current epoch is a separate value, so a device
  // can stand at an epoch it does not hold.
  bool holds(int64_t epoch) {
    auto g = j.lock();
    return sync::config::get_epoch_secret(g.conn(), epoch)->has_value();
  }
};

class Rotation : public ::testing::Test {
 protected:
  void SetUp() override {
    wire::set_tuning_for_tests({});
    // Clears the accounts left by the previous test, so that account() can take the first entry as
    // this test's own.
    relay().reset();
    url = relay().base_url();
  }
  // A test that stops early at an ASSERT may leave a fault unused; clearing it here keeps it from
  // answering a call of the next test.
  void TearDown() override { relay().clear_faults(); }

  // Enrols a device with the account's phrase (the relay's first claims it).
  std::unique_ptr<Device> enrol(bool store_phrase = true) {
    // Failures are noted with EXPECT because ASSERT can't be used in a function that returns a
    // value. With store_phrase false the device gets the user keys but not the phrase they came
    // from, so it is a full member of the account that cannot do phrase recovery.
    auto d = std::make_unique<Device>();
    auto r = wire::enroll::self_enroll(url, user, d->keys, "dev");
    EXPECT_TRUE(r.ok()) << r.error().display();
    if (r.ok()) user_id = r.value().user_id;
    auto g = d->j.lock();
    if (store_phrase) {
      EXPECT_TRUE(keys::persist_user_phrase(g.conn(), phrase).ok());
    } else {
      EXPECT_TRUE(keys::persist_user_keys_raw(g.conn(), user).ok());
    }
    EXPECT_TRUE(keys::persist_device_keys(g.conn(), d->keys).ok());
    return d;
  }

  // Derives the public key from the stored phrase, so the device must have been enrolled with
  // store_phrase on. Call it before rotate when the new epoch should carry a copy for "recovery".
  void publish_recovery_key(Device& d) {
    auto g = d.j.lock();
    auto pub = sync::epoch::recovery_kex_pub_from_stored_phrase(g.conn());
    ASSERT_TRUE(pub.ok() && pub->has_value());
    auto put = wire::epochs::put_recovery_key(url, d.keys, user_id, sync::codec::base64_encode(**pub));
    ASSERT_TRUE(put.ok()) << put.error().display();
  }

  // Changes only the relay's view of the target. The epoch stays where it is until a remaining
  // device calls rotate, and the target's journal is not touched.
  void revoke(Device& by, Device& target) {
    auto r = wire::devices::revoke_device(url, by.keys, user_id, target.id);
    ASSERT_TRUE(r.ok()) << r.error().display();
  }

  // The path is a pattern: the closing $ keeps "/epochs$" from also catching "/epochs/keys". A
  // fault answers one call by default, after which the relay replies for itself again.
  void fault(const std::string& method, const std::string& path, const nlohmann::json& action, int times = 1) {
    relay().fault({{"match", {{"method", method}, {"path", path}}}, {"times", times}, {"action", action}});
  }

  nlohmann::json account() { return relay().state().at("accounts").at(0); }

  // Matches "/epochs" anywhere in the target, so a POST to a longer path below it counts too.
  int posts_of_epochs(int64_t since) {
    int n = 0;
    for (const auto& r : relay().requests(since)) {
      if (r.value("method", "") == "POST" && r.value("target", "").find("/epochs") != std::string::npos) ++n;
    }
    return n;
  }

  int64_t last_seq() {
    const auto all = relay().requests(0);
    return all.empty() ? 0 : all.back().at("seq").get<int64_t>();
  }

  // On success this gives the number of the new epoch, while adopt and recover give the count of
  // secrets newly stored. After two rotations a first adoption returns 2 and a repeat returns 0.
  base::Result<int64_t> rotate(Device& d, const std::string& revoked) {
    return rotation::rotate_after_revoke(*d.j.db, d.keys, url, user_id, revoked);
  }
  base::Result<int64_t> adopt(Device& d) { return rotation::fetch_and_store_epoch_keys(*d.j.db, d.keys, url, user_id); }
  base::Result<int64_t> recover(Device& d) {
    return rotation::recover_epoch_keys_from_phrase(*d.j.db, d.keys, url, user_id);
  }

  // A scripted answer of the epoch-keys call.
  void script_epoch_keys(int64_t current, const std::vector<std::pair<int64_t, sync::Bytes>>& rows) {
    // The body has to be a string holding JSON, hence the dump. The recovery key is null, and the
    // answer serves one call, so each adoption needs its own script.
    nlohmann::json keys_json = nlohmann::json::array();
    for (const auto& [e, b] : rows) keys_json.push_back({{"epoch", e}, {"wrapped_es", sync::codec::base64_encode(b)}});
    fault("GET", "/epochs/keys$",
          {{"status", 200}, {"body", nlohmann::json{{"current_epoch", current}, {"recovery_kex_pub", nullptr},
                                                    {"keys", keys_json}}.dump()}});
  }

  // Fresh for each test, and shared by its devices, which is what puts them in one account. The
  // user keys are derived from the phrase, so the phrase must be declared first.
  keys::Phrase phrase = keys::generate_seed_phrase();
  keys::UserKeys user = keys::user_keys_from_phrase(phrase);
  std::string url, user_id;
};

// Only the device whose kex key is used here can open the result; wrapping to another device's
// keys gives a row that this one must skip.
sync::Bytes wrap_to(const sync::SecretKey32& secret, const keys::DeviceKeys& d) {
  return *sync::epoch::wrap_epoch_secret(secret, sync::x25519_public_key(d.kex));
}

// Sealed is modelled by a one-byte ciphertext against NULL, since adoption looks at whether an op
// has been sealed and not at its content.
void insert_local_op(Device& d, const std::string& id, int64_t epoch, bool sealed, const char* state = "local_only") {
  auto g = d.j.lock();
  auto st = g->execute(
      "INSERT INTO op_log (op_id, op_kind, payload_blob, ciphertext, hlc_ts, device_id, state, applied_at, created_at, "
      "epoch) VALUES (?, 'page', x'00', ?, 1, 'me', ?, 0, 0, ?)",
      id, sealed ? std::optional<sync::Bytes>(sync::Bytes{1}) : std::nullopt, std::string(state), epoch);
  ASSERT_TRUE(st.ok()) << st.error();
}

// The object key and its epoch are both set or both NULL. Attempts 4 and retry time 99 are marker
// values that show afterwards whether a row was reset or left alone.
void insert_attachment(Device& d, const std::string& hash, std::optional<int64_t> object_epoch) {
  auto g = d.j.lock();
  auto st = g->execute(
      "INSERT INTO attachments (blob_hash, filename, size_bytes, created_at, last_seen_at, object_key, object_epoch, "
      "upload_attempts, upload_retry_at_ms) VALUES (?, 'f', 1, 't', 't', ?, ?, 4, 99)",
      hash, object_epoch ? std::optional<std::string>("key-" + hash) : std::nullopt, object_epoch);
  ASSERT_TRUE(st.ok()) << st.error();
}

}  // namespace

TEST(SyncRotationDecode32, Table) {
  // 32 bytes encode to 44 characters, the last one padding. Cutting to 43 drops the padding and so
  // fails as base64, before the length is looked at, while empty text decodes to 0 bytes and fails
  // on length.
  const std::string k32 = sync::codec::base64_encode(sync::Bytes(32, 7));
  const struct {
    std::string text, error;
  } cases[] = {
      {k32, ""},
      {sync::codec::base64_encode(sync::Bytes(31, 7)), "device_kex_pub is 31 bytes, expected 32"},
      {"", "device_kex_pub is 0 bytes, expected 32"},
      {k32.substr(0, 43), "device_kex_pub base64: "},
      {" " + k32, "device_kex_pub base64: "},
  };
  for (const auto& c : cases) {
    auto r = rotation::decode32(c.text, "device_kex_pub");
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << r.error();
      sync::PublicKey32 want;
      want.fill(7);
      EXPECT_EQ(*r, want);
    } else {
      ASSERT_FALSE(r.ok()) << c.text;
      // Only the start is compared, because the base64 cases end in the decoder's own wording.
      EXPECT_EQ(r.error().substr(0, c.error.size()), c.error) << r.error();
    }
  }
}

TEST_F(Rotation, RevokeRotateAdoptRecover) {
  auto a = enrol(), b = enrol(), c = enrol();
  // Has to come before the rotation, which otherwise would make no recovery copy and leave the
  // fresh device D below nothing to recover from.
  publish_recovery_key(*a);
  revoke(*a, *c);
  // Captures from here on, so the secrecy check at the end covers rotation, adoption, recovery and
  // the refused call.
  LogCapture log;
  auto rotated = rotate(*a, c->id);
  ASSERT_TRUE(rotated.ok()) << rotated.error();
  EXPECT_EQ(*rotated, 1);
  EXPECT_EQ(a->current_epoch(), 1);
  EXPECT_TRUE(a->holds(1));

  // The relay holds epoch 1: A, B in relay order, then the recovery copy;
  // attestations verify under the epoch's user-sign key.
  const auto acc = account();
  ASSERT_EQ(acc.at("epochs").size(), 1u);
  const auto& e1 = acc.at("epochs").at(0);
  EXPECT_EQ(e1.at("epoch"), 1);
  std::vector<std::string> recipients;
  for (const auto& w : e1.at("wrapped")) recipients.push_back(w.at("recipient_id"));
  // The exact list also proves that the revoked C got no copy.
  EXPECT_EQ(recipients, (std::vector<std::string>{a->id, b->id, "recovery"}));
  sync::SecretKey32 secret1;
  {
    auto g = a->j.lock();
    auto s = sync::config::get_epoch_secret(g.conn(), 1);
    secret1 = sync::SecretKey32(std::span<const uint8_t, 32>((*s)->data(), 32));
  }
  // The epoch's keys follow from its secret alone, so the test can derive the signing key itself
  // and check the attestations without asking the code under test for it.
  const auto epoch1 = sync::epoch::epoch_keys_from_secret(secret1);
  const auto& att = e1.at("attestations");
  ASSERT_EQ(att.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    const Device& d = i == 0 ? *a : *b;
    EXPECT_EQ(att.at(i).at("device_id"), d.id);
    auto sig = *sync::codec::base64_decode(att.at(i).at("authorized_sig").get<std::string>());
    sync::Signature64 sig64;
    std::copy(sig.begin(), sig.end(), sig64.begin());
    const auto pub = d.keys.sign.public_key();
    // The signed message is the device's public signing key, checked with the key of the new epoch
    // and not with the one from the phrase.
    EXPECT_TRUE(sync::ed25519_verify(epoch1.user_sign.public_key(), pub, sig64));
  }

  // B adopts once; a second adoption changes nothing.
  auto first = adopt(*b);
  ASSERT_TRUE(first.ok()) << first.error();
  EXPECT_EQ(*first, 1);
  EXPECT_EQ(b->current_epoch(), 1);
  // The returned count alone would not show a secret being rewritten, so the stored rows are
  // compared as well.
  const auto rows_before = b->j.key_rows();
  auto second = adopt(*b);
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(*second, 0);
  EXPECT_EQ(b->j.key_rows(), rows_before);

  // A fresh device with the phrase gets epoch 1 back.
  auto d = enrol();
  // D joined after the rotation, so no copy was wrapped to its device key and the recovery copy is
  // its only way to epoch 1.
  auto recovered = recover(*d);
  ASSERT_TRUE(recovered.ok()) << recovered.error();
  EXPECT_EQ(*recovered, 1);
  EXPECT_EQ(d->current_epoch(), 1);

  // The revoked device cannot adopt.
  auto refused = adopt(*c);
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().find("device_revoked"), std::string::npos) << refused.error();
  EXPECT_FALSE(c->holds(1));

  // An op B seals under epoch 1 opens on A and D, not under epoch 0.
  sync::SecretKey32 content_b;
  // A throwaway key, replaced in the block below; declaring both keys outside lets them outlive
  // the journal's lock.
  sync::SigningKey sign_b = sync::SigningKey::generate();
  {
    auto g = b->j.lock();
    content_b = **sync::epoch::content_master_key_for_epoch(g.conn(), user, 1);
    sign_b = **sync::epoch::user_sign_priv_for_epoch(g.conn(), user, 1);
  }
  const sync::envelope::OpId op_id{1, 2, 3};
  const sync::Bytes payload = {'h', 'i'};
  const auto sealed = sync::op_auth::seal_authored(content_b, op_id, payload, b->keys, sign_b);
  // The two readers got the same secret by different routes: A made it, D recovered it from the
  // phrase.
  for (Device* reader : {a.get(), d.get()}) {
    auto g = reader->j.lock();
    auto content = sync::epoch::content_master_key_for_epoch(g.conn(), user, 1);
    ASSERT_TRUE(content.ok() && content->has_value());
    auto opened = sync::op_auth::open_authored(**content, sealed);
    ASSERT_TRUE(opened.ok());
    EXPECT_EQ(opened.value().payload, payload);
    ASSERT_TRUE(opened.value().author);
    EXPECT_TRUE(sync::op_auth::verify_authored(op_id, *opened.value().author, payload, epoch1.user_sign.public_key()));
  }
  // The content key that comes straight from the phrase is the one for epoch 0, and a device left
  // at that epoch must not be able to read this op.
  EXPECT_FALSE(sync::op_auth::open_authored(user.content_master_key, sealed).ok());

  // Looks for the raw epoch secret and the phrase text in the captured lines.
  std::vector<std::vector<uint8_t>> secrets = {
      sync::Bytes(secret1.bytes().begin(), secret1.bytes().end()), sync::Bytes(phrase.text().begin(), phrase.text().end())};
  expect_no_secret_in(log.lines(), secrets);
}

TEST_F(Rotation, FailuresBeforePublishLeaveNoTrace) {
  auto a = enrol(), b = enrol();
  const std::string kNotReady = "device " + b->id + " is not ready for rotation (kex/sign pubkey not yet published)";
  // Builds a device list in which only B's kex key varies: no value gives JSON null and "" gives
  // an empty string. Both mean not ready, while a non-empty key of the wrong size gets as far as
  // decoding and fails there.
  auto listing = [&](std::optional<std::string> b_kex) {
    nlohmann::json devs = nlohmann::json::array();
    for (Device* d : {a.get(), b.get()}) {
      nlohmann::json v = {{"id", d->id}, {"label", "dev"}, {"created_at", 1}, {"revoked_at", nullptr},
                          {"device_sign_pub", sync::codec::base64_encode(d->keys.sign.public_key())},
                          {"device_kex_pub", sync::codec::base64_encode(sync::x25519_public_key(d->keys.kex))}};
      if (d == b.get()) v["device_kex_pub"] = b_kex ? nlohmann::json(*b_kex) : nlohmann::json(nullptr);
      devs.push_back(v);
    }
    return nlohmann::json{{"status", 200}, {"body", nlohmann::json{{"devices", devs}}.dump()}};
  };
  // The cases share A, B and the relay, and their order matters. "No device left" really revokes B
  // and passes A as revoked, showing that the given id is left out even if the relay still lists
  // it. B stays revoked afterwards: the kex cases script a list in which it is live, and the last
  // two rotate with A alone.
  const struct {
    const char* name;
    std::function<void()> arrange;
    std::string revoked;
    std::string error;
  } cases[] = {
      {"listing 503", [&] { fault("GET", "/devices$", {{"status", 503}, {"body", ""}}); }, "", "relay throttled"},
      {"no device left", [&] { revoke(*a, *b); }, a->id, "rotation aborted: no remaining devices to wrap to"},
      {"paired without kex", [&] { fault("GET", "/devices$", listing(std::nullopt)); }, "", kNotReady},
      {"empty kex", [&] { fault("GET", "/devices$", listing("")); }, "", kNotReady},
      {"31-byte kex",
       [&] { fault("GET", "/devices$", listing(sync::codec::base64_encode(sync::Bytes(31, 1)))); }, "",
       "device_kex_pub is 31 bytes, expected 32"},
      {"31-byte recovery key",
       [&] {
         fault("GET", "/epochs/keys$",
               {{"status", 200},
                {"body", nlohmann::json{{"current_epoch", 0},
                                        {"recovery_kex_pub", sync::codec::base64_encode(sync::Bytes(31, 1))},
                                        {"keys", nlohmann::json::array()}}
                             .dump()}});
       },
       "", "recovery_kex_pub is 31 bytes, expected 32"},
      {"publish 409", [&] { fault("POST", "/epochs$", {{"status", 409}, {"body", R"({"error":{"code":"epoch_conflict","message":"no"}})"}}); },
       "", "relay returned 409 epoch_conflict: no"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Drops a fault that the previous case did not use up, which could otherwise answer in place
    // of this case's own.
    relay().clear_faults();
    c.arrange();
    const auto rows_before = a->j.key_rows();
    const int64_t since = last_seq();
    auto r = rotate(*a, c.revoked);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().substr(0, c.error.size()), c.error) << r.error();
    EXPECT_EQ(a->j.key_rows(), rows_before);
    EXPECT_EQ(a->current_epoch(), 0);
    // Only this case gets as far as sending the epoch, so it is let off by its name; renaming it
    // in the table breaks this check. The others must stop before any POST.
    if (std::string(c.name) != "publish 409") {
      EXPECT_EQ(posts_of_epochs(since), 0);
    }
    // The scripted 409 is answered in place of the relay's own handling, so its epoch stays at 0
    // here too.
    EXPECT_EQ(account().at("current_epoch"), 0);
  }
}

TEST_F(Rotation, RecoveryKeyMissingOrUnreadableOnlyWarns) {
  auto a = enrol(), b = enrol();
  // Both passes use the same devices, so the epoch goes 0 to 1 in the first and 1 to 2 in the
  // second; next is computed for that reason. No recovery key is ever published in this test, so
  // the second pass gets the relay's real answer without one.
  for (const bool unreadable : {true, false}) {
    SCOPED_TRACE(unreadable);
    LogCapture log;
    if (unreadable) fault("GET", "/epochs/keys$", {{"status", 500}, {"body", R"({"error":{"code":"x","message":"y"}})"}});
    const int64_t next = a->current_epoch() + 1;
    auto r = rotate(*a, "");
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(*r, next);
    const auto acc = account();
    // The last epoch is the one this pass made; two copies means A and B and nobody else.
    const auto& wrapped = acc.at("epochs").back().at("wrapped");
    EXPECT_EQ(wrapped.size(), 2u);
    for (const auto& w : wrapped) EXPECT_NE(w.at("recipient_id"), "recovery");
    EXPECT_TRUE(log.contains(
        unreadable ? "quorvel_lib::sync::rotation|warning|rotation: could not read recovery key (relay returned 500 x: "
                     "y); proceeding device-only"
                   : "quorvel_lib::sync::rotation|warning|rotation: no recovery key published yet — epoch " +
                         std::to_string(next) +
                         " is device-only recoverable until a phrase-holding device publishes one"))
        << ::testing::PrintToString(log.lines());
  }
}

TEST_F(Rotation, NumbersAboveTheRelaysEpoch) {
  auto a = enrol(), b = enrol();
  // B rotates twice; A has adopted neither and is at 0... then at 1 by hand.
  ASSERT_TRUE(rotate(*b, "").ok());
  ASSERT_TRUE(rotate(*b, "").ok());
  EXPECT_EQ(account().at("current_epoch"), 2);
  {
    auto g = a->j.lock();
    // Moves the number only, without storing a secret, so A ends up behind the relay at an epoch
    // it does not hold.
    ASSERT_TRUE(sync::config::set_current_epoch(g.conn(), 1).ok());
  }
  auto r = rotate(*a, "");
  ASSERT_TRUE(r.ok()) << r.error();
  // The relay's 2 plus one. Counting from A's own 1 would give 2, a number B has already
  // published.
  EXPECT_EQ(*r, 3);
  EXPECT_EQ(a->current_epoch(), 3);
  EXPECT_TRUE(a->holds(3));
}

TEST_F(Rotation, FailedLocalStoreIsRepairedByAdoption) {
  auto a = enrol(), b = enrol();
  // Makes every insert of an epoch secret fail while other key rows can still be written, so the
  // rotation breaks at its local store.
  a->j.exec("CREATE TRIGGER no_epoch BEFORE INSERT ON sync_keys WHEN NEW.role LIKE 'epoch_secret_%' "
            "BEGIN SELECT RAISE(ABORT, 'injected failure'); END;");
  auto r = rotate(*a, "");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "injected failure");
  // The epoch is published before it is stored. The relay is therefore at 1 while A stays at 0,
  // with the number not raised for a secret that was not saved.
  EXPECT_EQ(account().at("current_epoch"), 1);
  EXPECT_EQ(a->current_epoch(), 0);
  a->j.exec("DROP TRIGGER no_epoch;");
  // A was among the recipients of its own rotation, so the relay still has a copy that A's device
  // key opens.
  auto adopted = adopt(*a);
  ASSERT_TRUE(adopted.ok()) << adopted.error();
  EXPECT_EQ(*adopted, 1);
  EXPECT_EQ(a->current_epoch(), 1);
}

TEST_F(Rotation, AdoptionRepairs) {
  auto a = enrol();
  const auto s2 = sync::SecretKey32::random(), s3 = sync::SecretKey32::random(), s4 = sync::SecretKey32::random();
  const auto other = keys::generate_device_keys();
  {
    // At epoch 2 without its key: falls back, unsealed local ops of 2 move to 0.
    Device& d = *a;
    {
      auto g = d.j.lock();
      ASSERT_TRUE(sync::config::set_current_epoch(g.conn(), 2).ok());
    }
    // Of these four only o1 may move: o2 already has ciphertext made under epoch 2, o3 is not a
    // local-only op, and o4 is at 0 already. Changing the epoch of o2 would point readers at the
    // wrong key.
    insert_local_op(d, "o1", 2, false);
    insert_local_op(d, "o2", 2, true);
    insert_local_op(d, "o3", 2, false, "received");
    insert_local_op(d, "o4", 0, false);
    // h3 was uploaded under an epoch this device lacks, so its object key and epoch are cleared
    // and its retry counters zeroed for a new upload. h0 uses epoch 0 and is kept, and hn has no
    // object to give up, so its counters stay.
    insert_attachment(d, "h3", 3);
    insert_attachment(d, "h0", 0);
    insert_attachment(d, "hn", std::nullopt);
    LogCapture log;
    script_epoch_keys(0, {});
    auto r = adopt(d);
    ASSERT_TRUE(r.ok()) << r.error();
    // The count covers stored secrets only, so it is 0 even though this call changed the epoch, an
    // op and an attachment.
    EXPECT_EQ(*r, 0);
    EXPECT_TRUE(log.contains("quorvel_lib::sync::rotation|warning|sync tick: epoch 2 has no key on this device; "
                             "falling back to epoch 0"));
    EXPECT_EQ(d.current_epoch(), 0);
    EXPECT_EQ(d.j.text("SELECT group_concat(op_id || ':' || epoch, ',') FROM (SELECT * FROM op_log ORDER BY op_id)"),
              "o1:0,o2:2,o3:2,o4:0");
    EXPECT_EQ(d.j.text("SELECT group_concat(blob_hash || ':' || ifnull(object_key, '-') || ':' || "
                       "ifnull(object_epoch, '-') || ':' || upload_attempts || ':' || upload_retry_at_ms, ',') FROM "
                       "(SELECT * FROM attachments ORDER BY blob_hash)"),
              "h0:key-h0:0:4:99,h3:-:-:0:0,hn:-:-:4:99");
  }
  {
    // The same call stores 2 first: no fallback, nothing re-tagged. A copy
    // for another device's key is skipped with a warning, later rows still
    // adopted; the relay's epoch 4 (held now) is followed, not 5 (not held).
    Device& d = *a;
    d.j.exec("UPDATE sync_state SET current_epoch = 2; DELETE FROM op_log; DELETE FROM attachments;");
    insert_local_op(d, "p1", 2, false);
    LogCapture log;
    // Three outcomes in one answer: 2 and 4 open and are stored, 3 is wrapped to a stranger's key.
    // The count is therefore 2 and the epoch goes to 4.
    script_epoch_keys(4, {{2, wrap_to(s2, d.keys)}, {3, wrap_to(s3, other)}, {4, wrap_to(s4, d.keys)}});
    auto r = adopt(d);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(*r, 2);
    EXPECT_TRUE(d.holds(2) && d.holds(4));
    EXPECT_FALSE(d.holds(3));
    EXPECT_EQ(d.current_epoch(), 4);
    // Shows that the rows are stored before the missing-key check; in the other order p1 would
    // have been moved to epoch 0.
    EXPECT_EQ(d.j.text("SELECT CAST(epoch AS TEXT) FROM op_log WHERE op_id = 'p1'"), "2");
    EXPECT_TRUE(log.contains("quorvel_lib::sync::rotation|warning|sync tick: epoch 3 does not open with this "
                             "device's key: age decrypt: "))
        << ::testing::PrintToString(log.lines());
    EXPECT_FALSE(log.contains("falling back"));
    // Held rows are skipped without unwrapping: garbage for 2 and 4 stores nothing.
    script_epoch_keys(5, {{2, sync::Bytes{1, 2, 3}}, {4, sync::Bytes{4}}});
    auto again = adopt(d);
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(*again, 0);
    EXPECT_EQ(d.current_epoch(), 4);
  }
}

TEST_F(Rotation, PhraseRecovery) {
  auto a = enrol(), b = enrol();
  // Published before both rotations, so that epochs 1 and 2 each have a recovery copy.
  publish_recovery_key(*a);
  ASSERT_TRUE(rotate(*a, "").ok());
  ASSERT_TRUE(rotate(*a, "").ok());
  {
    // All rows already held: count 0, current epoch still raised to 2.
    Device& d = *b;
    ASSERT_EQ(*adopt(d), 2);
    // Sets back the number but leaves both secrets in place, so recovery has nothing to store and
    // only the epoch to raise.
    d.j.exec("UPDATE sync_state SET current_epoch = 0;");
    auto r = recover(d);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(*r, 0);
    EXPECT_EQ(d.current_epoch(), 2);
  }
  {
    // A copy that does not open is skipped; the epoch rises only to what is held.
    auto d = enrol();
    nlohmann::json rows = nlohmann::json::array();
    // Row 1 reuses the relay's real recovery copy, found with back() because the relay lists it
    // after the devices. Row 2 is filler that can't be opened, so one secret is stored and the
    // epoch stops at 1.
    rows.push_back({{"epoch", 1}, {"wrapped_es", account().at("epochs").at(0).at("wrapped").back().at("wrapped_es")}});
    rows.push_back({{"epoch", 2}, {"wrapped_es", sync::codec::base64_encode(sync::Bytes(200, 1))}});
    nlohmann::json answer = nlohmann::json::object();
    answer["keys"] = rows;
    const std::string body = answer.dump();
    fault("GET", "/epochs/recovery-keys$", {{"status", 200}, {"body", body}});
    LogCapture log;
    auto r = recover(*d);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(*r, 1);
    EXPECT_EQ(d->current_epoch(), 1);
    EXPECT_TRUE(log.contains("phrase recovery: epoch 2 does not open with the recovery key: "));
  }
  {
    // Paired without a phrase.
    auto d = enrol(false);
    // The recovery key is derived from the phrase itself; having the user keys made from it is not
    // enough.
    auto r = recover(*d);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "no phrase stored on this device; cannot recover epoch keys");
  }
  {
    // A relay error stores nothing.
    auto d = enrol();
    fault("GET", "/epochs/recovery-keys$", {{"status", 503}, {"body", ""}});
    auto r = recover(*d);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "relay throttled");
    EXPECT_EQ(d->current_epoch(), 0);
  }
}

TEST_F(Rotation, PoisonedLockAnswersItsText) {
  auto a = enrol(), b = enrol();
  try {
    auto g = a->j.lock();
    // Throwing while the guard is alive destroys it during unwinding, and that marks the journal's
    // database as poisoned.
    throw std::runtime_error("boom");
  } catch (const std::runtime_error&) {
  }
  ASSERT_TRUE(a->j.db->poisoned());
  auto r = rotate(*a, "");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "poisoned lock: another task failed inside");
  // The rotation fails before it publishes, so no epoch appears on the relay that this device
  // could not store.
  EXPECT_EQ(account().at("current_epoch"), 0);
  auto adopted = adopt(*a);
  ASSERT_FALSE(adopted.ok());
  EXPECT_EQ(adopted.error(), "poisoned lock: another task failed inside");
}

TEST_F(Rotation, NoLockHeldAcrossARelayCall) {
  auto a = enrol(), b = enrol();
  for (const char* path : {"/devices$", "/epochs/keys$"}) {
    SCOPED_TRACE(path);
    const std::string tag = std::string("hold") + path;
    fault("GET", path, {{"hold", tag}});
    // The call has to run on its own thread, as it blocks until the relay releases its answer
    // further down.
    auto running = std::async(std::launch::async, [&] {
      return std::string(path) == "/devices$" ? rotate(*a, "") : adopt(*a);
    });
    // Wait until the relay holds the call, then take the lock meanwhile.
    bool held = false;
    // Waits at most 200 times 25 ms, about 5 seconds, for the call to reach the relay. Taking the
    // lock sooner would prove nothing, since the call might not have been sent yet.
    for (int i = 0; i < 200 && !held; ++i) {
      for (const auto& r : relay().requests(0)) {
        if (r.at("verdict").is_string() && r.at("verdict") == "held") held = true;
      }
      if (!held) std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    ASSERT_TRUE(held);
    {
      // If rotation or adoption kept the lock during its call, this would wait for it. The block
      // ends before the release because the resumed call needs the same lock to store its result,
      // and holding it through get() would leave both sides waiting.
      auto g = a->j.db->lock();
      EXPECT_TRUE(g.ok());
      EXPECT_TRUE(sync::config::get_current_epoch(g->conn()).ok());
    }
    relay().release(tag);
    auto r = running.get();
    EXPECT_TRUE(r.ok()) << r.error();
    relay().clear_faults();
  }
}
