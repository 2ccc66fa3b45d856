// Pairing against the test relay: both directions with a page crossing
// over, a relay that substitutes keys (also when the user confirms two
// different codes), the refusals of bad sessions and bundles, the pool while
// pairing waits block, and a flush while the relay stalls.
#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstring>
#include <future>
#include <random>
#include <thread>

#include "app/desktop/bridge.hpp"
#include "app/sync/enroll.hpp"
#include "fixture.hpp"
#include "sync/codec.hpp"
#include "sync/key_store.hpp"
#include "sync/keys.hpp"
#include "sync/pair.hpp"
#include "engine/worker/worker.hpp"

namespace {

using namespace sync_cmd_testing;
using base::json;
using std::chrono_literals::operator""s;

const std::string kUid = "11111111-1111-4111-8111-111111111111";
const std::string kToken = "22222222-2222-4222-8222-222222222222";
const std::string kSecret = "00112233-44556677-8899aabb-ccddeeff";

sync::codec::Uuid uuid(const std::string& text) { return *sync::codec::Uuid::parse(text); }

sync::PublicKey32 key_of(const std::string& b64) {
  auto bytes = sync::codec::base64_decode(b64);
  EXPECT_TRUE(bytes.ok() && bytes->size() == 32) << b64;
  sync::PublicKey32 key{};
  if (bytes.ok() && bytes->size() == 32) std::copy(bytes->begin(), bytes->end(), key.begin());
  return key;
}

std::string payload_of(const std::string& relay, const std::string& uid, const std::string& tok,
                       const std::string& sec) {
  return base::ordered_json({{"relay", relay}, {"uid", uid}, {"tok", tok}, {"sec", sec}}).dump();
}

std::string args(const json& j) { return j.dump(); }

bool has_worker(AppFixture& app) {
  auto slot = app.state->worker_slot.get();
  std::lock_guard lock(slot->mu);
  return slot->handle.has_value();
}

// The relay's log entries whose target contains `part`.
size_t requests_to(relay_test::RelayProcess& r, const std::string& part, int64_t since = 0) {
  size_t n = 0;
  for (const auto& e : r.requests(since)) n += e.at("target").get<std::string>().find(part) != std::string::npos;
  return n;
}

int64_t last_seq(relay_test::RelayProcess& r) {
  auto log = r.requests();
  return log.empty() ? 0 : log.back().at("seq").get<int64_t>();
}

// Polls the relay log until `n` requests to `part` are held.
bool wait_held(relay_test::RelayProcess& r, const std::string& part, size_t n) {
  for (int i = 0; i < 400; ++i) {
    size_t held = 0;
    for (const auto& e : r.requests())
      held += e.at("verdict") == "held" && e.at("target").get<std::string>().find(part) != std::string::npos;
    if (held >= n) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

std::string ephemeral_on_relay(relay_test::RelayProcess& r, const std::string& token) {
  const json state = r.state();
  for (const auto& s : state.at("pairing"))
    if (s.at("pair_token") == token && s.at("ephemeral_pub").is_string()) return s.at("ephemeral_pub");
  ADD_FAILURE() << "no ephemeral key on the relay for the session";
  return {};
}

// A key the relay could find by trying about a million: its code without
// the pairing secret equals that of the joining device's key.
sync::PublicKey32 ground_key(const sync::codec::Uuid& token, const sync::PublicKey32& real) {
  const std::string want = sync::pair::compute_sas(token, real);
  std::mt19937_64 rng(20261215);
  sync::PublicKey32 key{};
  for (uint64_t i = 0; i < 100'000'000; ++i) {
    for (size_t k = 0; k < 32; k += 8) {
      const uint64_t v = rng();
      std::memcpy(key.data() + k, &v, 8);
    }
    if (key != real && sync::pair::compute_sas(token, key) == want) return key;
  }
  ADD_FAILURE() << "no colliding key found";
  return key;
}

// Another account's keys (phrase B) under `uid`, wrapped to `to`; sealed
// under `secret` when one is given, the bare age bytes otherwise.
std::string bundle_for(const std::string& uid, const sync::PublicKey32& to, const std::string& token,
                       const sync::pair::PairSecret* secret) {
  auto user = sync::keys::user_keys_from_phrase(*sync::keys::read_phrase(kPhraseB));
  user.user_id = uuid(uid);
  const sync::keys::DeviceKeys device = sync::keys::generate_device_keys();
  const auto seed = device.sign.seed();
  auto bundle = std::move(*sync::pair::KeyBundle::from_user_keys(user)).with_device_identity(seed.bytes(), device.device_id);
  auto wrapped = sync::pair::wrap_bundle(bundle, to);
  EXPECT_TRUE(wrapped.ok());
  const sync::Bytes out = secret ? sync::pair::seal_wrapped(*secret, uuid(token), to, *wrapped) : *wrapped;
  return sync::codec::base64_encode(out);
}

json wrapped_reply(const std::string& wrapped) {
  return {{"match", {{"method", "GET"}, {"path", "/devices/pair/wrapped"}}},
          {"action", {{"status", 200}, {"body", {{"wrapped", wrapped}}}}}};
}

// ---- The secret's primitives ----

TEST(PairSecret, SealedBundleOpensOnlyForItsSecretTokenAndKey) {
  const auto secret = pair_secret_of(kSecret);
  const auto token = uuid(kToken);
  sync::PublicKey32 key{};
  key.fill(7);
  const sync::Bytes wrapped = {'a', 'g', 'e', 1, 2, 3};
  const sync::Bytes sealed = sync::pair::seal_wrapped(secret, token, key, wrapped);
  auto opened = sync::pair::open_sealed(secret, token, key, sealed);
  ASSERT_TRUE(opened.ok()) << opened.error();
  EXPECT_EQ(*opened, wrapped);

  sync::PublicKey32 other_key = key;
  other_key[31] ^= 1;
  sync::Bytes mac_flipped = sealed, body_flipped = sealed;
  mac_flipped[0] ^= 1;
  body_flipped.back() ^= 1;
  struct Case {
    const char* what;
    sync::pair::PairSecret secret;
    sync::codec::Uuid token;
    sync::PublicKey32 key;
    sync::Bytes sealed;
  } cases[] = {
      {"another secret", pair_secret_of("00112233-44556677-8899aabb-ccddeefe"), token, key, sealed},
      {"another token", secret, uuid("22222222-2222-4222-8222-222222222223"), key, sealed},
      {"another key", secret, token, other_key, sealed},
      {"a changed MAC", secret, token, key, mac_flipped},
      {"a changed body", secret, token, key, body_flipped},
      {"shorter than a MAC", secret, token, key, sync::Bytes(sealed.begin(), sealed.begin() + 31)},
      {"the bare age bytes", secret, token, key, wrapped},
  };
  for (const auto& c : cases) {
    auto r = sync::pair::open_sealed(c.secret, c.token, c.key, c.sealed);
    EXPECT_FALSE(r.ok()) << c.what;
    if (!r.ok()) {
      EXPECT_EQ(r.error(), "wrapped bundle failed the pairing check") << c.what;
    }
  }
  // The code depends on the secret; the secret-free code stays as it was.
  EXPECT_NE(sync::pair::compute_sas(token, key, secret),
            sync::pair::compute_sas(token, key, pair_secret_of("00112233-44556677-8899aabb-ccddeefe")));
  EXPECT_EQ(sync::pair::compute_sas(token, key, secret).size(), 6u);
}

TEST(PairSecret, JoinerMacHoldsOnlyForItsSecretTokenAndKey) {
  const auto secret = pair_secret_of(kSecret);
  const auto token = uuid(kToken);
  sync::PublicKey32 key{};
  key.fill(7);
  const auto mac = sync::pair::joiner_mac(secret, token, key);
  const sync::Bytes good(mac.begin(), mac.end());
  EXPECT_TRUE(sync::pair::check_joiner_mac(secret, token, key, good).ok());

  sync::PublicKey32 other_key = key;
  other_key[0] ^= 1;
  sync::Bytes flipped = good;
  flipped[31] ^= 1;
  const std::string wrong = "the joining device's key failed the pairing check; nothing was sent";
  struct Case {
    const char* what;
    sync::pair::PairSecret secret;
    sync::codec::Uuid token;
    sync::PublicKey32 key;
    std::optional<sync::Bytes> mac;
    std::string error;
  } cases[] = {
      {"no MAC", secret, token, key, std::nullopt,
       "the joining device's key came without its pairing check; nothing was sent"},
      {"another secret", pair_secret_of("00112233-44556677-8899aabb-ccddeefe"), token, key, good, wrong},
      {"another token", secret, uuid("22222222-2222-4222-8222-222222222223"), key, good, wrong},
      {"another key", secret, token, other_key, good, wrong},
      {"a changed MAC", secret, token, key, flipped, wrong},
      {"a short MAC", secret, token, key, sync::Bytes(good.begin(), good.begin() + 16), wrong},
      {"an empty MAC", secret, token, key, sync::Bytes{}, wrong},
      // The bundle's MAC key is another: its MAC over the bare key is no
      // joiner's MAC.
      {"the bundle's MAC", secret, token, key,
       [&] {
         const auto m = sync::pair::bundle_mac(secret, token, key, {});
         return sync::Bytes(m.begin(), m.end());
       }(),
       wrong},
  };
  for (const auto& c : cases) {
    auto r = sync::pair::check_joiner_mac(c.secret, c.token, c.key, c.mac);
    ASSERT_FALSE(r.ok()) << c.what;
    EXPECT_EQ(r.error(), c.error) << c.what;
  }
}

TEST(PairSecret, PayloadCarriesTheSecretAsFourthMember) {
  EXPECT_EQ(sc::write_qr_payload({"https://r/", "U", "T", kSecret}),
            R"({"relay":"https://r/","uid":"U","tok":"T","sec":"00112233-44556677-8899aabb-ccddeeff"})");
  auto read = sc::read_qr_payload(R"({"relay":"r","uid":"u","tok":"t","sec":"s","x":1})");
  ASSERT_TRUE(read.ok()) << read.error();
  EXPECT_EQ(read->sec, "s");
  auto missing = sc::read_qr_payload(R"({"relay":"r","uid":"u","tok":"t"})");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().rfind("qr payload not JSON: ", 0), 0u) << missing.error();
  EXPECT_NE(missing.error().find("sec"), std::string::npos) << missing.error();
}

// ---- Against the test relay ----

class Pairing : public SyncCommands {
 protected:
  void SetUp() override {
    SyncCommands::SetUp();
    relay().reset();
  }

  // Enrols `device` with phrase A on the relay; answers the user id.
  std::string enroll(AppFixture& device, const std::string& label) {
    auto enrolled = device.answer(
        "sync_self_enroll", args({{"phrase", kPhraseA}, {"relayUrl", relay().base_url()}, {"deviceLabel", label}}));
    EXPECT_TRUE(enrolled.contains("user_id")) << enrolled.dump();
    return enrolled.value("user_id", "");
  }

  struct Started {
    std::string payload, token, sec;
  };
  Started start(AppFixture& device, int ttl = 300) {
    auto s = device.answer("pair_existing_start", args({{"ttlSeconds", ttl}}));
    if (!s.contains("qr_payload")) {
      ADD_FAILURE() << s.dump();
      return {};
    }
    auto p = json::parse(s.at("qr_payload").get<std::string>());
    EXPECT_EQ(p.at("tok"), s.at("pair_token"));
    return {s.at("qr_payload"), s.at("pair_token"), p.at("sec")};
  }

  // The whole hand-over: `existing` shows, `joining` joins (with the fields
  // typed, the secret in upper case without hyphens, when `typed`), both
  // codes are compared, `existing` confirms. Answers the joiner's ids.
  json pair(AppFixture& existing, AppFixture& joining, bool typed = false) {
    const Started s = start(existing);
    std::string payload = s.payload;
    if (typed) {
      auto p = json::parse(s.payload);
      std::string sec;
      for (char c : s.sec)
        if (c != '-') sec += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      payload = payload_of(p.at("relay"), p.at("uid"), p.at("tok"), sec);
    }
    auto joined = joining.answer("pair_new_join", args({{"qrPayload", payload}}));
    auto shown = existing.answer("pair_existing_fetch_sas", args({{"pairToken", s.token}}));
    EXPECT_EQ(shown.at("sas"), joined.at("sas"));
    EXPECT_EQ(shown.at("sas"), sync::pair::compute_sas(uuid(s.token), key_of(shown.at("ephemeral_pub_b64")),
                                                       pair_secret_of(s.sec)));
    auto done = std::async(std::launch::async, [&] {
      return joining.call("pair_new_complete", args({{"qrPayload", payload}, {"deviceLabel", "joiner"}}));
    });
    EXPECT_EQ(existing.ok("pair_existing_confirm", args({{"pairToken", s.token},
                                                        {"ephemeralPubB64", shown.at("ephemeral_pub_b64")},
                                                        {"newDeviceLabel", "joiner"}})),
              "null");
    auto complete = done.get();
    EXPECT_TRUE(complete.ok()) << complete.error();
    return complete.ok() ? json::parse(complete->dump()) : json();
  }

  // A new page with `text` on `device`; answers its id.
  std::string write_page(AppFixture& device, const std::string& text) {
    auto made = device.answer("create_new_page", R"({"date":"2026-12-15"})");
    const std::string id = made.at("page").at("id");
    EXPECT_EQ(device.ok("update_what_matters_now", args({{"pageId", id}, {"text", text}})), "null");
    return id;
  }

  std::string page_text(AppFixture& device, const std::string& id) {
    return text_on(device, "SELECT what_matters_now FROM pages WHERE id = '" + id + "'");
  }

  // The engine's enrolment completion, and a worker over the stored keys
  // (ticking once an hour here, so only the test's own passes interleave).
  void use_real_engine() {
    sc::seams().finish_enrollment = sc::default_seams().finish_enrollment;
    sc::seams().spawn = [](const db::DbRef& db, const op_log::EngineRef& engine) {
      return sync::worker::spawn_if_configured(db, engine, std::chrono::hours(1), std::nullopt);
    };
  }
};

// A (phrase) shows and B joins; then A is reset and B shows while A joins,
// the secret typed in upper case without its hyphens. Each time a page
// written on one device reaches the other.
TEST_F(Pairing, BothDirectionsWithAResetBetween) {
  use_real_engine();
  const std::string uid = enroll(app, "A");
  ASSERT_EQ(app.ok("sync_set_enabled", R"({"enabled":true})"), "null");
  const std::string from_a = write_page(app, "written on A");
  ASSERT_TRUE(app.answer("sync_force_pull").at("configured").get<bool>());

  AppFixture b;
  ASSERT_TRUE(b.start().ok());
  auto b_ids = pair(app, b);
  EXPECT_EQ(b_ids.value("user_id", ""), uid);
  auto b_status = b.answer("sync_status");
  EXPECT_EQ(b_status.at("user_id"), uid);
  EXPECT_EQ(b_status.at("device_id"), b_ids.at("device_id"));
  EXPECT_TRUE(b_status.at("enabled").get<bool>());
  EXPECT_EQ(b.ok("sync_reveal_phrase"), "null");
  EXPECT_TRUE(has_worker(b));
  b.answer("sync_force_pull");
  EXPECT_EQ(page_text(b, from_a), "written on A");

  ASSERT_EQ(app.ok("sync_reset"), "null");
  EXPECT_FALSE(app.answer("sync_status").at("configured").get<bool>());
  EXPECT_FALSE(has_worker(app));

  // B, itself paired, shows now; A has the fields typed in.
  auto a_ids = pair(b, app, true);
  EXPECT_EQ(a_ids.value("user_id", ""), uid);
  auto a_status = app.answer("sync_status");
  EXPECT_EQ(a_status.at("user_id"), uid);
  EXPECT_TRUE(a_status.at("enabled").get<bool>());
  EXPECT_EQ(app.ok("sync_reveal_phrase"), "null");
  EXPECT_TRUE(has_worker(app));

  const std::string from_b = write_page(b, "written on B");
  b.answer("sync_force_pull");
  app.answer("sync_force_pull");
  EXPECT_EQ(page_text(app, from_b), "written on B");
}

// The relay hands A a key of its own, one whose secret-free code equals
// B's. With the payload's secret in the code the two screens differ; if the
// user confirms anyway, A sends nothing to a key that came without B's MAC,
// and a bundle the relay makes itself is refused by B.
TEST_F(Pairing, KeySubstitutingRelayIsRefused) {
  auto& r = relay();
  const std::string uid = enroll(app, "A");
  AppFixture b;
  ASSERT_TRUE(b.start().ok());

  const Started s = start(app);
  auto joined = b.answer("pair_new_join", args({{"qrPayload", s.payload}}));
  const sync::PublicKey32 real = key_of(ephemeral_on_relay(r, s.token));
  const sync::PublicKey32 substitute = ground_key(uuid(s.token), real);
  r.fault({{"match", {{"method", "GET"}, {"path", "/devices/pair/ephemeral"}}},
           {"action", {{"status", 200}, {"body", {{"ephemeral_pub", sync::codec::base64_encode(substitute)}}}}}});
  auto shown = app.answer("pair_existing_fetch_sas", args({{"pairToken", s.token}}));
  EXPECT_EQ(shown.at("ephemeral_pub_b64"), sync::codec::base64_encode(substitute));
  EXPECT_EQ(sync::pair::compute_sas(uuid(s.token), substitute), sync::pair::compute_sas(uuid(s.token), real));
  EXPECT_NE(shown.at("sas"), joined.at("sas"));

  // Confirmed anyway: the relay's key carries no MAC, so A sends nothing.
  EXPECT_EQ(app.error_of("pair_existing_confirm", args({{"pairToken", s.token},
                                                        {"ephemeralPubB64", shown.at("ephemeral_pub_b64")},
                                                        {"newDeviceLabel", "B"}})),
            "the joining device's key came without its pairing check; nothing was sent");
  EXPECT_EQ(b.error_of("pair_new_complete", args({{"qrPayload", s.payload}, {"deviceLabel", "B"}, {"pollAttempts", 3}})),
            "wrapped bundle never deposited: relay returned 404 wrapped_not_ready: the bundle has not been deposited");

  // Bundles the relay makes for B's real key, with a guessed secret or none.
  const auto guessed = pair_secret_of("0123456789abcdef0123456789abcdef");
  for (const sync::pair::PairSecret* seal : {&guessed, static_cast<const sync::pair::PairSecret*>(nullptr)}) {
    const Started t = start(app);
    b.answer("pair_new_join", args({{"qrPayload", t.payload}}));
    r.fault(wrapped_reply(bundle_for(uid, key_of(ephemeral_on_relay(r, t.token)), t.token, seal)));
    command::Answer failed = b.call("pair_new_complete", args({{"qrPayload", t.payload}, {"deviceLabel", "B"}, {"pollAttempts", 3}}));
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error(), "wrapped bundle failed the pairing check");
    EXPECT_EQ(failed.code(), "pairing_check_failed");
  }
  EXPECT_EQ(text_on(b, "SELECT COUNT(*) FROM sync_keys"), "0");
  EXPECT_FALSE(b.answer("sync_status").at("configured").get<bool>());
  EXPECT_FALSE(has_worker(b));
}

// The relay answers A with a key pair of its own, passing B's MAC along or
// leaving it out, and the user presses "codes match" on both screens
// although they differ: A refuses before it wraps anything, so the relay
// holds no bundle (none it could open with its key), no device is added,
// and B ends without keys.
TEST_F(Pairing, ConfirmedPastDifferentCodesTheRelayGetsNothing) {
  auto& r = relay();
  enroll(app, "A");
  const json devices_before = r.state().at("accounts").at(0).at("devices");
  struct Case {
    const char* mac;
    std::string error;
  } cases[] = {
      {"keep", "the joining device's key failed the pairing check; nothing was sent"},
      {"drop", "the joining device's key came without its pairing check; nothing was sent"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mac);
    const std::string relay_pub = r.control("POST", "substitute", {{"mac", c.mac}}).at("pub");
    AppFixture b;
    ASSERT_TRUE(b.start().ok());
    const Started s = start(app);
    auto joined = b.answer("pair_new_join", args({{"qrPayload", s.payload}}));
    auto shown = app.answer("pair_existing_fetch_sas", args({{"pairToken", s.token}}));
    EXPECT_EQ(shown.at("ephemeral_pub_b64"), relay_pub);
    EXPECT_NE(shown.at("sas"), joined.at("sas"));

    const int64_t since = last_seq(r);
    auto done = std::async(std::launch::async, [&] {
      return b.call("pair_new_complete", args({{"qrPayload", s.payload}, {"deviceLabel", "B"}, {"pollAttempts", 3}}));
    });
    command::Answer refused = app.call("pair_existing_confirm", args({{"pairToken", s.token},
                                                                       {"ephemeralPubB64", shown.at("ephemeral_pub_b64")},
                                                                       {"newDeviceLabel", "B"}}));
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), c.error);
    EXPECT_EQ(refused.code(), "pairing_check_failed");
    auto complete = done.get();
    ASSERT_FALSE(complete.ok());
    EXPECT_EQ(complete.error(),
              "wrapped bundle never deposited: relay returned 404 wrapped_not_ready: the bundle has not been deposited");
    EXPECT_EQ(complete.code(), "keys_never_sent");

    const json state = r.state();
    for (const auto& session : state.at("pairing")) {
      if (session.at("pair_token") != s.token) continue;
      EXPECT_EQ(session.at("substitute_pub"), relay_pub);
      EXPECT_TRUE(session.at("wrapped").is_null()) << session.dump();
      EXPECT_EQ(session.value("relay_opened", json(false)), json(false)) << session.dump();
      EXPECT_EQ(session.at("status"), "pending");
    }
    EXPECT_EQ(state.at("accounts").at(0).at("devices"), devices_before);
    EXPECT_EQ(requests_to(r, "/pair/finalize", since), 0u);
    EXPECT_EQ(text_on(b, "SELECT COUNT(*) FROM sync_keys"), "0");
    EXPECT_FALSE(b.answer("sync_status").at("configured").get<bool>());
  }

  // With the relay passing keys on as it should, the same devices pair.
  r.control("POST", "substitute", {{"mac", nullptr}});
  AppFixture b;
  ASSERT_TRUE(b.start().ok());
  EXPECT_TRUE(pair(app, b).contains("device_id"));
  EXPECT_EQ(r.state().at("accounts").at(0).at("devices").size(), devices_before.size() + 1);
}

// Refusals of the existing device's steps before any relay request.
TEST_F(Pairing, ExistingSideRefusesWithoutARequest) {
  auto& r = relay();
  enroll(app, "A");
  const Started s = start(app);
  const int64_t since = last_seq(r);
  struct Case {
    const char* command;
    json args;
    std::string error, code;
  } cases[] = {
      {"pair_existing_fetch_sas", {{"pairToken", s.token}, {"attempts", 0}}, "pair_ephemeral timed out: ", "pair_timed_out"},
      {"pair_existing_fetch_sas", {{"pairToken", kToken}}, "no pairing was started here for this token", "pairing_not_started"},
      {"pair_existing_fetch_sas", {{"pairToken", "not-a-token"}}, "pair token not a uuid: invalid length 11, expected 32 hex digits with or without hyphens", "bad_pair_token"},
      {"pair_existing_confirm",
       {{"pairToken", s.token}, {"ephemeralPubB64", sync::codec::base64_encode(sync::Bytes(32, 9))}, {"newDeviceLabel", "B"}},
       "no code was shown for this pairing", ""},
  };
  for (const auto& c : cases) {
    command::Answer a = app.call(c.command, args(c.args));
    ASSERT_FALSE(a.ok()) << c.command << c.args;
    EXPECT_EQ(a.error(), c.error) << c.command << c.args;
    EXPECT_EQ(a.code(), c.code) << c.command << c.args;
  }
  EXPECT_EQ(requests_to(r, "/pair/", since), 0u);
}

TEST_F(Pairing, NewSideRefusesBadPayloadsWithoutARequest) {
  auto& r = relay();
  struct Case {
    std::string payload;
    std::string error, code;
  } cases[] = {
      {payload_of(r.base_url(), kUid, kToken, "0011223344556677"), "pair secret not 32 hex digits", "bad_pair_secret"},
      {payload_of(r.base_url(), kUid, kToken, kSecret + "0"), "pair secret not 32 hex digits", "bad_pair_secret"},
      {payload_of(r.base_url(), kUid, kToken, "g0112233-44556677-8899aabb-ccddeeff"), "pair secret not 32 hex digits", "bad_pair_secret"},
      {payload_of(r.base_url(), kUid, "not-a-token", kSecret), "pair token not a uuid: ", "bad_pair_token"},
      {base::ordered_json({{"relay", r.base_url()}, {"uid", kUid}, {"tok", kToken}}).dump(), "qr payload not JSON: ", "not_a_pairing_code"},
  };
  for (const auto& c : cases) {
    for (const auto& [name, call_args] : {std::pair<const char*, json>{"pair_new_join", {{"qrPayload", c.payload}}},
                                          {"pair_new_complete", {{"qrPayload", c.payload}, {"deviceLabel", "B"}}}}) {
      command::Answer a = app.call(name, args(call_args));
      ASSERT_FALSE(a.ok()) << name << " " << c.payload;
      EXPECT_EQ(a.error().rfind(c.error, 0), 0u) << name << " " << c.payload << ": " << a.error();
      EXPECT_EQ(a.code(), c.code) << name << " " << c.payload;
    }
  }
  // The join reads the account and the relay the payload names before it
  // asks anything; the completion finds no join to finish first.
  for (const Case& c : {Case{payload_of(r.base_url(), "not-a-uid", kToken, kSecret), "user_id not a uuid: ", "bad_user_id"},
                        Case{payload_of("ftp://relay.example", kUid, kToken, kSecret), "relay url must start with https://",
                             "bad_relay_url"}}) {
    command::Answer a = app.call("pair_new_join", args({{"qrPayload", c.payload}}));
    ASSERT_FALSE(a.ok()) << c.payload;
    EXPECT_EQ(a.error().rfind(c.error, 0), 0u) << c.payload << ": " << a.error();
    EXPECT_EQ(a.code(), c.code) << c.payload;
  }
  EXPECT_TRUE(r.requests().empty());
}

// Sessions the relay expired or does not know: the text of each, nothing
// stored on the joining device.
TEST_F(Pairing, NewSideRefusesExpiredAndUnknownSessions) {
  auto& r = relay();
  const std::string uid = enroll(app, "A");
  AppFixture b;
  ASSERT_TRUE(b.start().ok());
  auto complete = [&](const Started& s) {
    return b.error_of("pair_new_complete", args({{"qrPayload", s.payload}, {"deviceLabel", "B"}, {"pollAttempts", 3}}));
  };
  const std::string expired = "relay returned 410 pair_token_expired: pairing session expired";

  // Expired before the join: the deposit fails and nothing is kept.
  const Started late = start(app, 60);
  r.advance_clock(61'000);
  EXPECT_EQ(b.error_of("pair_new_join", args({{"qrPayload", late.payload}})), expired);
  EXPECT_EQ(complete(late), "no pairing session for this token (did join run?)");

  // Expired while waiting for the keys: the wait ends at its first answer.
  const Started waiting = start(app, 60);
  b.answer("pair_new_join", args({{"qrPayload", waiting.payload}}));
  r.advance_clock(61'000);
  int64_t since = last_seq(r);
  EXPECT_EQ(complete(waiting), expired);
  EXPECT_EQ(requests_to(r, "/pair/wrapped", since), 1u);
  // The existing side's poll reads the relay's code ("pair_token_...") as
  // "not there yet" and tries again.
  EXPECT_EQ(app.error_of("pair_existing_fetch_sas", args({{"pairToken", waiting.token}, {"attempts", 2}})),
            "pair_ephemeral timed out: " + expired);

  // A token the relay does not know.
  const std::string stranger = payload_of(r.base_url(), uid, "33333333-3333-4333-8333-333333333333", kSecret);
  EXPECT_EQ(b.error_of("pair_new_join", args({{"qrPayload", stranger}})),
            "relay returned 404 pair_token_unknown: unknown pair token");

  EXPECT_EQ(text_on(b, "SELECT COUNT(*) FROM sync_keys"), "0");
  EXPECT_FALSE(b.answer("sync_status").at("configured").get<bool>());
  EXPECT_FALSE(has_worker(b));

  // The relay forgets a session B joined: the wait ends at once.
  const Started forgotten = start(app);
  b.answer("pair_new_join", args({{"qrPayload", forgotten.payload}}));
  r.reset();
  EXPECT_EQ(complete(forgotten), "relay returned 404 pair_token_unknown: unknown pair token");
  EXPECT_EQ(requests_to(r, "/pair/wrapped"), 1u);
}

// The relay's refusals reach the dispatcher's answer with the relay's code
// beside the text they always had; a wait that ran out on an expired
// session says so by its code, and this device's own refusals carry theirs.
TEST_F(Pairing, RelayRefusalsAnswerTheirCode) {
  auto& r = relay();
  const std::string uid = enroll(app, "A");
  AppFixture b;
  ASSERT_TRUE(b.start().ok());
  struct Want {
    std::string error, code;
  };
  auto got = [](command::Answer a) { return a.ok() ? Want{"answered", ""} : Want{a.error(), a.code()}; };
  auto expect_answer = [](const Want& got, const Want& want, const char* what) {
    EXPECT_EQ(got.error, want.error) << what;
    EXPECT_EQ(got.code, want.code) << what;
  };

  const Started used = start(app);
  b.answer("pair_new_join", args({{"qrPayload", used.payload}}));
  expect_answer(got(b.call("pair_new_join", args({{"qrPayload", used.payload}}))),
                {"relay returned 409 pair_token_consumed: ephemeral_pub already deposited", "pair_token_consumed"},
                "a second join");

  const std::string stranger = payload_of(r.base_url(), uid, "33333333-3333-4333-8333-333333333333", kSecret);
  expect_answer(got(b.call("pair_new_join", args({{"qrPayload", stranger}}))),
                {"relay returned 404 pair_token_unknown: unknown pair token", "pair_token_unknown"}, "an unknown token");

  const Started waiting = start(app, 60);
  b.answer("pair_new_join", args({{"qrPayload", waiting.payload}}));
  r.advance_clock(61'000);
  const std::string expired = "relay returned 410 pair_token_expired: pairing session expired";
  expect_answer(got(b.call("pair_new_complete", args({{"qrPayload", waiting.payload}, {"deviceLabel", "B"}, {"pollAttempts", 3}}))),
                {expired, "pair_token_expired"}, "the wait for the keys");
  expect_answer(got(app.call("pair_existing_fetch_sas", args({{"pairToken", waiting.token}, {"attempts", 2}}))),
                {"pair_ephemeral timed out: " + expired, "pair_token_expired"}, "the poll that wraps it");
  expect_answer(got(b.call("pair_new_join", args({{"qrPayload", payload_of(r.base_url(), uid, kToken, "00")}}))),
                {"pair secret not 32 hex digits", "bad_pair_secret"}, "this device's own refusal");

  // The bridge's reply carries the code beside the same text.
  EXPECT_EQ(desktop::reply_text(b.call("pair_new_join", args({{"qrPayload", used.payload}}))),
            R"({"ok":false,"error":"relay returned 409 pair_token_consumed: ephemeral_pub already deposited",)"
            R"("code":"pair_token_consumed"})");
}

// Two pairing waits block in relay calls; the pool still answers the health
// check and the quota at once, and the waits end when the relay lets go.
TEST_F(Pairing, PoolAnswersWhileTwoPairingWaitsBlock) {
  auto& r = relay();
  enroll(app, "A");
  const Started first = start(app), second = start(app);
  r.fault({{"match", {{"method", "GET"}, {"path", "/devices/pair/ephemeral"}}},
           {"times", 2},
           {"action", {{"hold", "pairing-waits"}}}});
  std::atomic<int> ended{0};
  std::vector<std::string> answers(2);
  const Started* both[] = {&first, &second};
  for (int i = 0; i < 2; ++i) {
    app.dispatcher->invoke("pair_existing_fetch_sas",
                           command::Payload::json(args({{"pairToken", both[i]->token}, {"attempts", 1}})),
                           [&, i](command::Answer a) {
                             answers[i] = a.ok() ? a->dump() : a.error();
                             ++ended;
                           });
  }
  const bool held = wait_held(r, "/pair/ephemeral", 2);
  EXPECT_TRUE(held);
  if (!held) r.release("pairing-waits");

  auto prompt = std::async(std::launch::async, [&] {
    auto health = app.call("sync_relay_health", args({{"relayUrl", r.base_url()}}));
    auto quota = app.call("sync_quota");
    return std::make_pair(std::move(health), std::move(quota));
  });
  const bool answered = prompt.wait_for(30s) == std::future_status::ready;
  EXPECT_TRUE(answered) << "the pool left no thread for other commands";
  EXPECT_EQ(ended.load(), 0);
  r.release("pairing-waits");
  auto [health, quota] = prompt.get();
  ASSERT_TRUE(health.ok()) << health.error();
  EXPECT_EQ(health->dump(), R"({"mode":"single_user","ok":true})");
  EXPECT_TRUE(quota.ok()) << quota.error();

  app.dispatcher->wait_idle();
  EXPECT_EQ(ended.load(), 2);
  for (const auto& a : answers)
    EXPECT_EQ(a, "pair_ephemeral timed out: relay returned 404 ephemeral_not_ready: "
                 "the joining device has not deposited its key");
}

// sync_flush_now answers at once while its upload is held by the relay; a
// request during the run makes one more pass, which takes the later write.
TEST_F(Pairing, FlushAnswersWhileTheRelayStalls) {
  auto& r = relay();
  enroll(app, "A");
  ASSERT_TRUE(sc::stop_worker(*app.state->worker_slot.get()).ok());
  ASSERT_EQ(app.ok("sync_set_enabled", R"({"enabled":true})"), "null");
  ASSERT_EQ(app.ok("sync_flush_now"), "null");
  sc::wait_flush_idle();
  auto unsent = [&] { return app.count("SELECT COUNT(*) FROM op_log WHERE state IN ('local_only','pending_upload')"); };
  ASSERT_EQ(unsent(), 0);

  const int64_t since = last_seq(r);
  r.fault({{"match", {{"method", "POST"}, {"path", "/ops$"}}}, {"action", {{"hold", "flush"}}}});
  write_page(app, "first");
  auto call = std::async(std::launch::async, [&] { return app.call("sync_flush_now"); });
  const bool prompt = call.wait_for(30s) == std::future_status::ready;
  if (!prompt) r.release("flush");
  ASSERT_TRUE(prompt) << "sync_flush_now waited for the relay";
  auto answer = call.get();
  ASSERT_TRUE(answer.ok()) << answer.error();
  EXPECT_EQ(answer->dump(), "null");
  const bool held = wait_held(r, "/ops", 1);
  EXPECT_TRUE(held);

  write_page(app, "second");
  EXPECT_EQ(app.ok("sync_flush_now"), "null");  // during the run: once more after it
  EXPECT_GT(unsent(), 0);
  r.release("flush");
  sc::wait_flush_idle();
  EXPECT_EQ(unsent(), 0);
  size_t posts = 0;
  for (const auto& e : r.requests(since))
    posts += e.at("method") == "POST" && e.at("target").get<std::string>().find("/ops") != std::string::npos;
  EXPECT_EQ(posts, 2u);
}

}  // namespace
