// More sync commands through the dispatcher: the joining device's checks of
// the identity it is handed, pairing into another identity, revocation among
// three devices with key rotation, hosted-account enrolment against a
// multi-user relay, and the account records.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <thread>

#include "app/sync/enroll.hpp"
#include "fixture.hpp"
#include "sync/codec.hpp"
#include "sync_config/config.hpp"
#include "sync/key_store.hpp"
#include "sync/keys.hpp"
#include "sync/pair.hpp"
#include "engine/worker/worker.hpp"

namespace {

using namespace sync_cmd_testing;
using base::json;
using relay_test::RelayProcess;

// Runs whole apps, each with its own database, against a relay process and compares three views of
// the same step: what the command answers, what the device stored and what the relay recorded.
// Tests reset the relay first, then arrange faults or limits on it, and only then issue the
// command those are meant for. A fault answers in the relay's place for a set number of matching
// requests, which lets a test play another device or an unwilling server. Several tests go on
// using one app, so the order of their steps and cases is part of what they check.
const std::string kUid = "11111111-1111-4111-8111-111111111111";
// Serves as an account, and elsewhere as a user id already stored; what matters is that it is well
// formed and differs from kUid.
const std::string kOtherUid = "33333333-3333-4333-8333-333333333333";

// A failed start is recorded with EXPECT because ASSERT cannot be used in a function that returns
// a value; the app is handed back either way.
std::unique_ptr<AppFixture> started_app() {
  auto app = std::make_unique<AppFixture>();
  EXPECT_TRUE(app->start().ok());
  return app;
}

std::string upper(std::string s) {
  // The parameter is an unsigned char because toupper is undefined for negative values. Only
  // letters change, so an id made of digits, such as kUid, comes out the same.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::toupper(c); });
  return s;
}

// The stored identity of a device: every key row and the sync_state row.
std::string identity_of(AppFixture& app) {
  // The inner query sorts the rows before they are joined, so equal contents give equal text. hex
  // turns the key bytes into something printable, and IFNULL is needed because joining NULL with
  // || would make the whole string NULL.
  return text_on(app, "SELECT group_concat(role || '=' || hex(key_data), ',') FROM (SELECT * FROM sync_keys ORDER BY role)") +
         "|" +
         text_on(app, "SELECT IFNULL(relay_url,'-') || ',' || IFNULL(user_id,'-') || ',' || IFNULL(device_id,'-') || ',' || "
                      "last_seen_user_seq || ',' || enabled FROM sync_state");
}

// The logged requests whose target contains `part`.
std::vector<json> requests_to(const RelayProcess& r, const std::string& part) {
  // The match is on a part of the target, so a request with a query string after the path is found
  // as well.
  std::vector<json> out;
  for (const auto& e : r.requests())
    if (e.at("target").get<std::string>().find(part) != std::string::npos) out.push_back(e);
  return out;
}

// A snapshot of the relay at the time of the call. A copy kept from before a command does not
// follow later changes and has to be taken again.
json relay_account(const RelayProcess& r, size_t i = 0) { return r.state().at("accounts").at(i); }

// An enrolled device shows the code, `joiner` joins, both confirm; answers
// the joiner's completion.
command::Answer pair_devices(AppFixture& shower, AppFixture& joiner) {
  auto start = shower.answer("pair_existing_start", R"({"ttlSeconds":300})");
  // Failures go back as an error, since ASSERT cannot be used here; the caller then shows the
  // text.
  if (!start.contains("qr_payload")) return base::Err{"start: " + start.dump()};
  const std::string payload = start.at("qr_payload"), token = start.at("pair_token");
  auto joined = joiner.answer("pair_new_join", json({{"qrPayload", payload}}).dump());
  auto sas = shower.answer("pair_existing_fetch_sas", json({{"pairToken", token}}).dump());
  // Both sides work out the short code for themselves, and equal codes are what the users would
  // compare by eye. Confirming after a mismatch would hand the keys to the wrong device.
  if (!sas.contains("sas") || sas.at("sas") != joined.at("sas")) return base::Err{"codes differ"};
  // The completion waits for the other side's confirmation, so it needs a thread of its own;
  // called in line, it would hold up the very confirmation it is waiting for.
  auto done = std::async(std::launch::async, [&] {
    return joiner.call("pair_new_complete", json({{"qrPayload", payload}, {"deviceLabel", "joiner"}}).dump());
  });
  // The ephemeral key sent back is the one that came with the compared code, so the confirmation
  // is tied to the key that was checked.
  EXPECT_EQ(shower.ok("pair_existing_confirm", json({{"pairToken", token},
                                                     {"ephemeralPubB64", sas.at("ephemeral_pub_b64")},
                                                     {"newDeviceLabel", "joiner"}})
                                                   .dump()),
            "null");
  // Waits for the joiner to finish. The future also joins its thread when it is destroyed, so the
  // locals used by the lambda outlive it.
  return done.get();
}

// ---- Mend: the joining device checks whose identity it is handed ----

// The relay plays the existing device: it accepts the joiner's key itself,
// hands over a bundle the test wrapped to that key, and reports the session
// ready with the status the case gives.
class PlayedPairing : public SyncCommands {
 protected:
  // The payload a joiner reads for `uid`.
  std::string payload_for(const std::string& uid, const std::string& token) {
    // The account id and the token vary between calls while the last field stays the same;
    // sealed_for is later given the whole payload to seal the bundle to match.
    return sc::write_qr_payload({relay().base_url(), uid, token, "00112233-44556677-8899aabb-ccddeeff"});
  }

  // Joins; answers the ephemeral key the joiner deposited.
  sync::PublicKey32 join(const std::string& payload) {
    auto& r = relay();
    // The relay never issued this token, so the fault accepts the upload in its place. The request
    // is still logged, which is how the deposited key can be read below.
    r.fault({{"match", {{"method", "POST"}, {"path", "/devices/pair/upload$"}}},
             {"times", 1},
             {"action", {{"status", 200}, {"body", R"({"ok":true})"}}}});
    EXPECT_TRUE(app.answer("pair_new_join", json({{"qrPayload", payload}}).dump()).contains("sas"));
    auto uploads = requests_to(r, "/devices/pair/upload");
    // The log must hold this upload alone, so the relay has to be reset before each join.
    EXPECT_EQ(uploads.size(), 1u);
    // Zeroed so that the early return and a key of the wrong size give a defined value; the
    // recorded failure is what tells the reader about it.
    sync::PublicKey32 key{};
    if (uploads.empty()) return key;
    // There are two layers of base64: the log stores the request body encoded, and inside the
    // decoded JSON the key is encoded again.
    auto body = sync::codec::base64_decode(uploads.back().at("body").get<std::string>());
    auto pub = sync::codec::base64_decode(
        json::parse(std::string(body->begin(), body->end())).at("ephemeral_pub").get<std::string>());
    EXPECT_TRUE(pub.ok() && pub->size() == 32);
    // The target array holds 32 bytes, so the length is tested again before copying; EXPECT alone
    // would let the copy run on.
    if (pub.ok() && pub->size() == 32) std::copy(pub->begin(), pub->end(), key.begin());
    return key;
  }

  // The account keys of phrase A under `uid`, with `device` as the new
  // device's identity, wrapped to `to` and sealed with `payload`'s secret.
  std::string wrapped_bundle(const std::string& uid, const sync::keys::DeviceKeys& device,
                             const sync::PublicKey32& to, const std::string& payload) {
    auto phrase = sync::keys::read_phrase(kPhraseA);
    sync::keys::UserKeys user = sync::keys::user_keys_from_phrase(*phrase);
    // The keys follow from the phrase, but the account id is replaced by the one the case asks
    // for. This gives a bundle that opens properly and still belongs to the wrong account.
    user.user_id = *sync::codec::Uuid::parse(uid);
    auto bundle = sync::pair::KeyBundle::from_user_keys(user);
    EXPECT_TRUE(bundle.ok());
    const auto seed = device.sign.seed();
    auto with_device = std::move(*bundle).with_device_identity(seed.bytes(), device.device_id);
    // Wrapped to the key the joiner uploaded, so the joiner can open it and the refusal has to
    // come from the ids inside.
    auto wrapped = sync::pair::wrap_bundle(with_device, to);
    EXPECT_TRUE(wrapped.ok());
    return sealed_for(payload, to, *wrapped);
  }

  void relay_answers(const std::string& wrapped, const json& status) {
    auto& r = relay();
    // The path is a regular expression: the escaped question mark stands for a literal one, so the
    // request has to carry a query. One use is enough, because the caller allows a single poll.
    r.fault({{"match", {{"method", "GET"}, {"path", "/devices/pair/wrapped\\?"}}},
             {"times", 1},
             {"action", {{"status", 200}, {"body", json({{"wrapped", wrapped}}).dump()}}}});
    r.fault({{"match", {{"method", "GET"}, {"path", "/devices/pair/status\\?"}}},
             {"times", 1},
             {"action", {{"status", 200}, {"body", status.dump()}}}});
  }
};

TEST_F(PlayedPairing, JoinerRefusesAnotherIdentity) {
  auto& r = relay();
  sync::keys::DeviceKeys device = sync::keys::generate_device_keys();
  const std::string dev = device.device_id.to_string();
  // The first case gives a status without ids, so only the bundle can reveal the wrong account. In
  // the next two the bundle is right and the status contradicts it, once by user and once by
  // device.
  struct Case {
    const char* what;
    std::string bundle_uid;
    json status;
    std::string error;  // empty: the pairing completes
  } cases[] = {
      {"bundle for another account", kOtherUid, {{"status", "ready"}}, "key bundle is for another account"},
      {"status names another user", kUid,
       {{"status", "ready"}, {"user_id", kOtherUid}, {"device_id", dev}},
       "pair status names another identity than the key bundle"},
      {"status names another device", kUid,
       {{"status", "ready"}, {"user_id", kUid}, {"device_id", "44444444-4444-4444-8444-444444444444"}},
       "pair status names another identity than the key bundle"},
      {"status repeats the bundle's ids", kUid, {{"status", "ready"}, {"user_id", kUid}, {"device_id", dev}}, ""},
      // Equal as ids, so accepted; kept in the lower-case form later requests send.
      {"status repeats the ids in upper case", kUid,
       {{"status", "ready"}, {"user_id", upper(kUid)}, {"device_id", upper(dev)}}, ""},
  };
  // One app runs through all the cases. The refusals come first because they expect an empty
  // sync_keys table, and a completed pairing fills it.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    r.reset();
    const std::string payload = payload_for(kUid, sync::codec::Uuid::random_v4().to_string());
    // join runs first, as its result is needed to wrap the bundle. Both answers are then in place
    // before the completion asks for them.
    relay_answers(wrapped_bundle(c.bundle_uid, device, join(payload), payload), c.status);
    auto done = app.call("pair_new_complete",
                         json({{"qrPayload", payload}, {"deviceLabel", "B"}, {"pollAttempts", 1}}).dump());
    if (c.error.empty()) {
      ASSERT_TRUE(done.ok()) << done.error();
      // The exact text pins the order of the members and the lower-case ids, even where the status
      // spelled the device id in capitals.
      EXPECT_EQ(done->dump(), R"({"user_id":")" + kUid + R"(","device_id":")" + dev + R"("})");
      EXPECT_EQ(app.answer("sync_status").at("user_id"), kUid);
      continue;
    }
    ASSERT_FALSE(done.ok());
    EXPECT_EQ(done.error(), c.error);
    // Nothing of the offered identity is kept.
    EXPECT_EQ(app.count("SELECT COUNT(*) FROM sync_keys"), 0);
    EXPECT_EQ(app.answer("sync_status").at("user_id"), nullptr);
  }
}

// ---- Mend: pairing into another identity leaves the old sequence ----

TEST_F(SyncCommands, PairingIntoAnotherIdentityRetiresTheOldHistory) {
  auto& r = relay();
  // The joiner's earlier phrase is the only difference between the cases: kPhraseB gives it other
  // account keys than the shower has, kPhraseA the same ones.
  struct Case {
    const char* joiner_phrase;  // the identity the joiner held before
    bool retired;
  } cases[] = {{kPhraseB, true}, {kPhraseA, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.retired ? "joiner held another identity" : "joiner held the same identity");
    r.reset();
    auto shower = started_app();
    ASSERT_TRUE(shower
                    ->answer("sync_self_enroll",
                             json({{"phrase", kPhraseA}, {"relayUrl", r.base_url()}, {"deviceLabel", "A"}}).dump())
                    .contains("user_id"));
    auto joiner = started_app();
    ASSERT_EQ(joiner->ok("sync_setup", json({{"phrase", c.joiner_phrase}, {"relayUrl", r.base_url()}}).dump()),
              "null");
    // Setting up may have left operations of its own; they are removed so that the two rows
    // inserted next are the whole log.
    exec_on(*joiner, "DELETE FROM op_log");
    // Both cases store the same foreign user id, so it is the keys and not this id that tell one
    // identity from another. One row was sent as number 5, the other was never numbered; both hold
    // a ciphertext byte, and the reading position is 9.
    exec_on(*joiner,
            "UPDATE sync_state SET user_id = '" + kOtherUid + "', device_id = '" + kUid +
                "', last_seen_user_seq = 9;"
                "INSERT INTO op_log (op_id, op_kind, payload_blob, ciphertext, hlc_ts, state, user_seq, applied_at, "
                "created_at) VALUES "
                "('sent', 'page_blob', CAST('{}' AS BLOB), X'01', 1, 'committed', 5, 0, 0),"
                "('pending', 'page_blob', CAST('{}' AS BLOB), X'01', 2, 'pending_upload', NULL, 0, 0)");
    auto done = pair_devices(*shower, *joiner);
    ASSERT_TRUE(done.ok()) << done.error();
    EXPECT_EQ(joiner->answer("sync_status").at("user_id"), done->at("user_id"));
    // Each row becomes id, sequence number and a flag that is 1 when the ciphertext is gone.
    // "sent:5:0" therefore means number 5 with its ciphertext still there.
    auto rows = text_on(*joiner,
                        "SELECT group_concat(op_id || ':' || IFNULL(user_seq,'-') || ':' || (ciphertext IS NULL), ' ') "
                        "FROM (SELECT * FROM op_log ORDER BY op_id)");
    if (c.retired) {
      // Both rows lose number and ciphertext: the number belonged to the old account and the bytes
      // were sealed with its keys. The operations themselves stay in the log.
      EXPECT_EQ(rows, "pending:-:1 sent:-:1");
      // Back to 0, so the new account is read from its beginning; staying at 9 would skip its
      // first nine numbers.
      EXPECT_EQ(text_on(*joiner, "SELECT last_seen_user_seq FROM sync_state"), "0");
      EXPECT_EQ(joiner->count("SELECT COUNT(*) FROM op_log_meta WHERE key = 'backfill_since'"), 1);
    } else {
      // With the same identity nothing is touched: the number, the ciphertexts and the reading
      // position stay as they were inserted.
      EXPECT_EQ(rows, "pending:-:0 sent:5:0");
      EXPECT_EQ(text_on(*joiner, "SELECT last_seen_user_seq FROM sync_state"), "9");
    }
  }
}

// ---- Revocation among three devices ----

// One whole tick now, through the command that runs it; fails the test on a
// recorded error.
void tick_now(AppFixture& app) {
  // The command answers with the sync status after the tick, so an error recorded during it can be
  // checked straight away.
  auto status = app.answer("sync_force_pull");
  EXPECT_EQ(status.at("last_error"), nullptr) << status.dump();
}

std::string setting(AppFixture& app, const std::string& key) {
  // The answer is JSON text: a stored 0 comes back as "0" with its quotes, and a setting that
  // never arrived comes back as null.
  return app.ok("get_setting", json({{"key", key}}).dump());
}

TEST_F(SyncCommands, RevokeRotatesAndTheOthersKeepSyncing) {
  auto& r = relay();
  r.reset();
  std::unique_ptr<AppFixture> devices[3];
  std::string ids[3];
  // One phrase on all three makes them devices of a single account, labelled A, B and C by adding
  // the index to the letter.
  for (int i = 0; i < 3; ++i) {
    devices[i] = started_app();
    auto enrolled = devices[i]->answer(
        "sync_self_enroll",
        json({{"phrase", kPhraseA}, {"relayUrl", r.base_url()}, {"deviceLabel", std::string(1, 'A' + i)}}).dump());
    ASSERT_TRUE(enrolled.contains("device_id")) << enrolled.dump();
    ids[i] = enrolled.at("device_id");
    ASSERT_EQ(devices[i]->ok("sync_set_enabled", R"({"enabled":true})"), "null");
  }
  AppFixture &a = *devices[0], &b = *devices[1], &c = *devices[2];

  // All three sync under epoch 0.
  ASSERT_EQ(a.ok("set_setting", R"({"key":"probe_before","value":"0"})"), "null");
  // A has to tick first: its tick uploads the setting, and the ticks of B and C then fetch it.
  tick_now(a);
  tick_now(b);
  tick_now(c);
  EXPECT_EQ(setting(b, "probe_before"), "\"0\"");
  EXPECT_EQ(setting(c, "probe_before"), "\"0\"");

  // A revokes C: a new epoch wrapped to A and B only.
  ASSERT_EQ(a.ok("sync_revoke_device", json({{"targetDeviceId", ids[2]}}).dump()), "null");
  auto account = relay_account(r);
  // The relay lists one entry although the current epoch is 1, because epoch 0 was there without
  // one; entries come from rotations.
  ASSERT_EQ(account.at("epochs").size(), 1u);
  EXPECT_EQ(account.at("current_epoch"), 1);
  for (const auto& w : account.at("epochs")[0].at("wrapped")) EXPECT_NE(w.at("recipient_id"), ids[2]);
  EXPECT_EQ(text_on(a, "SELECT current_epoch FROM sync_state"), "1");
  // The number of operations so far is also the index of the first one received after the
  // revocation.
  const size_t ops_before = account.at("ops").size();

  // Later operations are sealed under epoch 1; B adopts it and reads them.
  ASSERT_EQ(a.ok("set_setting", R"({"key":"probe_after","value":"1"})"), "null");
  tick_now(a);
  // The newest committed row is the setting just written, so its epoch shows which key sealed it.
  EXPECT_EQ(text_on(a, "SELECT epoch FROM op_log WHERE state = 'committed' ORDER BY hlc_ts DESC LIMIT 1"), "1");
  tick_now(b);
  // B was given no command about the change; its ordinary tick found the new epoch and stored it.
  EXPECT_EQ(text_on(b, "SELECT current_epoch FROM sync_state"), "1");
  EXPECT_EQ(setting(b, "probe_after"), "\"1\"");
  ASSERT_EQ(b.ok("set_setting", R"({"key":"probe_from_b","value":"2"})"), "null");
  tick_now(b);
  tick_now(a);
  EXPECT_EQ(setting(a, "probe_from_b"), "\"2\"");
  // Everything the relay received since the revocation is under epoch 1.
  const json ops = relay_account(r).at("ops");
  // At least two more: probe_after from A and probe_from_b from B. Without this lower bound the
  // loop below could pass over an empty range.
  ASSERT_GE(ops.size(), ops_before + 2);
  for (size_t i = ops_before; i < ops.size(); ++i) EXPECT_EQ(ops[i].at("epoch"), 1) << ops[i].dump();

  // C's worker ends at its next tick, marked revoked, with one event.
  std::atomic<int> revoked_events{0};
  {
    // The keys are held outside the inner block so that the database lock can be released before
    // the worker, which needs that database, is started.
    std::optional<sync::keys::UserKeys> user;
    std::optional<sync::keys::DeviceKeys> device;
    {
      auto guard = c.state->db.get()->lock();
      user = std::move(*sync::keys::load_user_keys(guard->conn()));
      device = std::move(*sync::keys::load_device_keys(guard->conn()));
    }
    ASSERT_TRUE(user && device);
    sync::worker::WorkerCallbacks callbacks;
    callbacks.revoked = [&] { ++revoked_events; };
    // Started directly with C's own keys and a short tick of 100 ms, so the end of the worker can
    // be watched without waiting for the usual interval.
    auto worker = sync::worker::spawn(c.state->db.get(), std::move(*user), std::move(*device), c.state->engine.get(),
                                      std::chrono::milliseconds(100), callbacks);
    // Waits up to ten seconds, 200 rounds of 50 ms, and leaves as soon as the event arrives.
    for (int i = 0; i < 200 && revoked_events == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // a loop still running would tick again
  }
  // The worker went away with the block, so the count is final: 0 would mean that the revocation
  // was missed, 2 that the loop went on after it.
  EXPECT_EQ(revoked_events, 1);
  EXPECT_EQ(c.answer("sync_status").at("revoked"), true);
  EXPECT_EQ(setting(c, "probe_after"), "null");
  {
    auto guard = c.state->db.get()->lock();
    auto secret = sync::config::get_epoch_secret(guard->conn(), 1);
    ASSERT_TRUE(secret.ok());
    // The lookup itself succeeds and finds nothing, which is different from an error: C never
    // received the secret of epoch 1 and cannot read what was sealed under it.
    EXPECT_FALSE(secret->has_value());
  }

  // B's own id in upper case counts as another device: rotation runs (the
  // relay here matches ids exactly, so it is told to accept).
  r.fault({{"match", {{"method", "DELETE"}, {"path", "/devices/" + upper(ids[1]) + "$"}}},
           {"times", 1},
           {"action", {{"status", 200}, {"body", R"({"revoked":true})"}}}});
  ASSERT_EQ(b.ok("sync_revoke_device", json({{"targetDeviceId", upper(ids[1])}}).dump()), "null");
  // The second entry comes from this rotation. The relay did not carry out the deletion, because
  // the fault answered it, so B is still listed and can be revoked again below.
  EXPECT_EQ(relay_account(r).at("epochs").size(), 2u);
  // Its own id as stored revokes it with no rotation.
  ASSERT_EQ(b.ok("sync_revoke_device", json({{"targetDeviceId", ids[1]}}).dump()), "null");
  account = relay_account(r);
  EXPECT_EQ(account.at("epochs").size(), 2u);
  for (const auto& d : account.at("devices")) {
    if (d.at("id") == ids[1]) {
      // A revoked device stays in the relay's list and is marked with a time; the entry is not
      // removed.
      EXPECT_NE(d.at("revoked_at"), nullptr);
    }
  }
}

// ---- Hosted-account enrolment ----

RelayProcess& multi_user_relay() {
  // The process starts on the first call and is shared by later callers, so each test has to reset
  // it before use.
  static RelayProcess relay(relay_test::RelayOptions{"multi_user", false, ""});
  return relay;
}

TEST_F(SyncCommands, HostedAccountEnrolment) {
  auto& r = multi_user_relay();
  r.reset();
  int finished = 0, spawned = 0;
  // The current function is kept so that the replacement can count the call and then pass it on;
  // enrolments are recorded as usual.
  auto record = sc::seams().finish_enrollment;
  sc::seams().finish_enrollment = [&, record](const db::DbRef& db, std::string_view url,
                                              const sync::keys::DeviceKeys& device, std::string_view user_id,
                                              std::string_view device_id, int64_t at, bool enable) {
    ++finished;
    return record(db, url, device, user_id, device_id, at, enable);
  };
  // Counts the request and reports success without a worker, so no background loop touches the
  // relay while its requests are being counted.
  sc::seams().spawn = [&](const db::DbRef&, const op_log::EngineRef&) {
    ++spawned;
    return base::Result<std::optional<sync::worker::WorkerHandle>>(std::optional<sync::worker::WorkerHandle>());
  };
  auto enrol = [&](const char* command, const std::string& phrase, const std::string& url) {
    return app.call(command, json({{"phrase", phrase}, {"relayUrl", url}, {"deviceLabel", "X"}}).dump());
  };
  EXPECT_EQ(app.answer("sync_relay_health", json({{"relayUrl", r.base_url()}}).dump()).at("mode"), "multi_user");
  // Switched on before any identity exists. The last check of the test reads it again, after
  // several enrolments have gone over the row.
  ASSERT_EQ(app.ok("sync_set_enabled", R"({"enabled":true})"), "null");

  // A new account: recorded directly, no placeholder step, a worker started.
  auto created = enrol("sync_init", kPhraseA, r.base_url());
  ASSERT_TRUE(created.ok()) << created.error();
  const std::string uid = created->at("user_id");
  EXPECT_TRUE(sync::codec::Uuid::parse(uid).ok());
  EXPECT_EQ(app.answer("sync_status").at("device_id"), created->at("device_id"));
  EXPECT_EQ(finished, 0);
  // The new account led to one worker start; the later checks compare with this running total.
  EXPECT_EQ(spawned, 1);

  // Refusals keep the working identity and the running worker.
  exec("UPDATE sync_state SET last_seen_user_seq = 4");
  // Puts a worker into the slot and keeps its wake state, which serves below to recognise that
  // same worker.
  auto wake = app.run_worker();
  // `requests` tells where the refusal happens: 1 means the relay was asked and said no, 0 that
  // the command stopped before sending anything, as with a broken phrase or an unencrypted
  // address. `arrange` runs right before the command.
  struct Refusal {
    const char* command;
    std::string phrase, url;
    std::function<void()> arrange;
    std::string error;  // a prefix when it ends in ": "
    size_t requests;
  } refusals[] = {
      {"sync_init", kPhraseA, r.base_url(), [] {},
       "relay returned 409 account_exists: an account with this key already exists", 1},
      {"sync_recover", kPhraseB, r.base_url(), [] {}, "relay returned 404 user_not_found: no account for this key", 1},
      {"sync_recover", kPhraseA, r.base_url(),
       [&] {
         r.fault({{"match", {{"path", "^/v1/devices/recover$"}}},
                  {"times", 1},
                  {"action",
                   {{"status", 409},
                    {"body", R"({"error":{"code":"pubkey_mismatch","message":"user key-exchange key differs"}})"}}}});
       },
       "relay returned 409 pubkey_mismatch: user key-exchange key differs", 1},
      {"sync_recover", kPhraseA, r.base_url(), [&] { r.config({{"device_limit", 1}}); },
       "relay returned 403 device_limit_reached: device limit reached", 1},
      {"sync_self_enroll", kPhraseA, r.base_url(), [] {},
       "relay returned 404 endpoint_disabled: endpoint disabled in multi_user mode", 1},
      {"sync_init", "abandon abandon abandon", r.base_url(), [] {}, "invalid bip39 phrase: ", 0},
      {"sync_recover", kPhraseA, "http://example.com", [] {},
       "relay url must use https:// (plain http:// is allowed only for localhost)", 0},
  };
  // Taken once, ahead of the loop, so every refusal is measured against the same identity and
  // small changes cannot build up unseen.
  const std::string before = identity_of(app);
  for (const auto& c : refusals) {
    SCOPED_TRACE(std::string(c.command) + " " + c.error);
    // Faults and the device limit of the case before are cleared first, and the arrangement of
    // this case is applied afterwards.
    r.clear_faults();
    r.config({{"device_limit", nullptr}});
    // Remembers the number of the last logged request, or 0 for an empty log, so that only later
    // requests are counted for this case.
    const auto since = r.requests().empty() ? 0 : r.requests().back().at("seq").get<int64_t>();
    c.arrange();
    auto answer = enrol(c.command, c.phrase, c.url);
    ASSERT_FALSE(answer.ok());
    // An expected text ending in a colon and a space is compared as a beginning, since what
    // follows it is worded by the phrase reader. rfind with position 0 matches only at the start.
    if (c.error.size() > 2 && c.error.substr(c.error.size() - 2) == ": ") {
      EXPECT_EQ(answer.error().rfind(c.error, 0), 0u) << answer.error();
    } else {
      EXPECT_EQ(answer.error(), c.error);
    }
    EXPECT_EQ(r.requests(since).size(), c.requests);
    EXPECT_EQ(identity_of(app), before);
    auto slot = app.state->worker_slot.get();
    // The handle is shared with other threads, so it is read under the slot's lock; the lock ends
    // with the round, before the next command needs the slot.
    std::lock_guard lock(slot->mu);
    ASSERT_TRUE(slot->handle.has_value());
    // The same wake state means the same worker. A handle that had been stopped and replaced would
    // pass the test above but not this one.
    EXPECT_EQ(slot->handle->wake_state(), wake);
  }
  r.clear_faults();
  r.config({{"device_limit", nullptr}});
  EXPECT_EQ(spawned, 1);

  // The same account again, phrase trimmed: a new device, history kept.
  auto recovered = enrol("sync_recover", std::string(" ") + kPhraseA + " \n", r.base_url());
  ASSERT_TRUE(recovered.ok()) << recovered.error();
  EXPECT_EQ(recovered->at("user_id"), uid);
  EXPECT_NE(recovered->at("device_id"), created->at("device_id"));
  // The position was set to 4 by hand before the refusals. Recovering the same account keeps it,
  // so the device goes on from there.
  EXPECT_EQ(text("SELECT last_seen_user_seq FROM sync_state"), "4");
  EXPECT_EQ(finished, 1);
  EXPECT_EQ(spawned, 2);

  // A recovery whose epoch keys cannot be read fails after recording the
  // enrolment, and starts no worker.
  r.fault({{"match", {{"path", "/epochs/recovery-keys"}}},
           {"times", 1},
           {"action", {{"status", 500}, {"body", R"({"error":{"code":"down","message":"try later"}})"}}}});
  auto unreadable = enrol("sync_recover", kPhraseA, r.base_url());
  ASSERT_FALSE(unreadable.ok());
  EXPECT_EQ(unreadable.error(), "relay returned 500 down: try later");
  // The relay had already added the device when the keys were asked for, so its newest entry is
  // the one from the failed call.
  auto devices = relay_account(r).at("devices");
  // The command failed, yet the device id stored locally is the new one. Someone who retries
  // starts from that id and not from the recovered one.
  EXPECT_EQ(app.answer("sync_status").at("device_id"), devices.back().at("id"));
  EXPECT_NE(devices.back().at("id"), recovered->at("device_id"));
  EXPECT_EQ(spawned, 2);

  // Another phrase creates another account and leaves the old sequence.
  auto other = enrol("sync_init", kPhraseB, r.base_url());
  ASSERT_TRUE(other.ok()) << other.error();
  EXPECT_NE(other->at("user_id"), uid);
  // Sequence numbers count within one account, so the 4 means nothing in the new one and reading
  // starts over.
  EXPECT_EQ(text("SELECT last_seen_user_seq FROM sync_state"), "0");
  // The failed recovery and this new account together added one call to the total.
  EXPECT_EQ(finished, 2);
  EXPECT_EQ(app.answer("sync_status").at("enabled"), true);
}

// ---- Account records ----

TEST_F(SyncCommands, AccountRecords) {
  auto& r = relay();
  r.reset();
  auto enrolled = app.answer("sync_self_enroll",
                             json({{"phrase", kPhraseA}, {"relayUrl", r.base_url()}, {"deviceLabel", "A"}}).dump());
  ASSERT_TRUE(enrolled.contains("device_id"));
  const std::string id = enrolled.at("device_id");

  // The answer is compared as text, so the order of its members is fixed too. A null cap means
  // that no limit is set.
  EXPECT_EQ(app.ok("sync_quota"), R"({"used":0,"cap":null,"tier":"test"})");
  r.config({{"quota_cap", 5000}});
  EXPECT_EQ(app.ok("sync_quota"), R"({"used":0,"cap":5000,"tier":"test"})");

  EXPECT_EQ(app.ok("sync_account_email_status"), R"({"email":null,"verified":false})");
  EXPECT_EQ(app.ok("sync_set_account_email", R"({"email":"me@example.com","password":"long enough"})"), "null");
  EXPECT_EQ(app.ok("sync_account_email_status"), R"({"email":"me@example.com","verified":false})");
  // The relay's members are swapped and the address is another one. The command must answer in its
  // own order and with the relay's values, not with the address saved a moment ago.
  r.fault({{"match", {{"path", "/v1/account/email-status$"}}},
           {"times", 1},
           {"action", {{"status", 200}, {"body", R"({"verified":true,"email":"x@example.com"})"}}}});
  EXPECT_EQ(app.ok("sync_account_email_status"), R"({"email":"x@example.com","verified":true})");

  // The relay's own entry for this device.
  const json dev = relay_account(r).at("devices").at(0);
  // The time and the keys are taken from the relay's record because they differ from run to run.
  // last_seen_ms is null, as the log holds no operation received from this device.
  EXPECT_EQ(app.ok("sync_list_devices"),
            "[{\"id\":\"" + id + "\",\"label\":\"A\",\"created_at\":" + dev.at("created_at").dump() +
                ",\"revoked_at\":null,\"device_kex_pub\":" + dev.at("device_kex_pub").dump() +
                ",\"device_sign_pub\":" + dev.at("device_sign_pub").dump() + ",\"last_seen_ms\":null}]");

  // Members in another order and absent values; last_seen_ms counts only
  // operations received from that device.
  const std::string other = "55555555-5555-4555-8555-555555555555";
  const std::string sign = dev.at("device_sign_pub");
  // Two operations were received from the other device, created at 100 and 250. The third is
  // later, at 999, but is local_only and must not count.
  exec("INSERT INTO op_log (op_id, op_kind, payload_blob, hlc_ts, device_id, state, applied_at, created_at) VALUES "
       "('r1', 'page_blob', CAST('{}' AS BLOB), 1, '" + other + "', 'received', 0, 100),"
       "('r2', 'page_blob', CAST('{}' AS BLOB), 2, '" + other + "', 'received', 0, 250),"
       "('l1', 'page_blob', CAST('{}' AS BLOB), 3, '" + other + "', 'local_only', 0, 999)");
  // The first entry lists its members in another order and has no label and no exchange key; the
  // second is this device, with a new creation time.
  json listed = {{"devices", json::array({json({{"device_sign_pub", sign},
                                                {"device_kex_pub", nullptr},
                                                {"revoked_at", 7},
                                                {"created_at", 5},
                                                {"label", nullptr},
                                                {"id", other}}),
                                          json({{"id", id},
                                                {"label", "A"},
                                                {"created_at", 6},
                                                {"revoked_at", nullptr},
                                                {"device_kex_pub", sign},
                                                {"device_sign_pub", sign}})})}};
  r.fault({{"match", {{"method", "GET"}, {"path", "/devices$"}}},
           {"times", 1},
           {"action", {{"status", 200}, {"body", listed.dump()}}}});
  // Devices keep the relay's order while each one's members are put into a fixed order, and null
  // values stay null. last_seen_ms is added from the local log: the later of 100 and 250 for the
  // first device, null for the second.
  EXPECT_EQ(app.ok("sync_list_devices"),
            "[{\"id\":\"" + other + "\",\"label\":null,\"created_at\":5,\"revoked_at\":7,\"device_kex_pub\":null,"
            "\"device_sign_pub\":\"" + sign + "\",\"last_seen_ms\":250},"
            "{\"id\":\"" + id + "\",\"label\":\"A\",\"created_at\":6,\"revoked_at\":null,\"device_kex_pub\":\"" +
                sign + "\",\"device_sign_pub\":\"" + sign + "\",\"last_seen_ms\":null}]");
}

}  // namespace
