// Device pairing: the existing device's three commands, the new device's
// two, the pairing payload reader and the readiness wait.
#include "app/sync/pairing.hpp"
#include "app/sync/refusal.hpp"

#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "app/state.hpp"
#include "base/failure_code.hpp"
#include "base/clock.hpp"
#include "base/log.hpp"
#include "sync/codec.hpp"
#include "sync_config/config.hpp"
#include "sync/key_store.hpp"
#include "sync/pair.hpp"
#include "sync/strict_json.hpp"
#include "sync/wire/pair.hpp"

namespace commands::sync_cmd {

using base::ordered_json;

namespace {

auto logger() { return base::log::get("quorvel_lib::commands::sync_pair"); }

// Plain case-sensitive search; the wait loops use it to sort relay errors by their display text.
bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// The pairings this process started, by pair token: the secret its payload
// carries and, once a code was shown, the ephemeral key of that code and the
// MAC the relay handed over beside it. The confirm step wraps only to that
// key, and only once that MAC proves the key came from the payload's reader.
struct StartedPairing {
  sync::pair::PairSecret secret;
  // Empty until pair_existing_fetch_sas has shown a code; pair_existing_confirm refuses the
  // pairing while it is.
  std::optional<PublicKey32> shown;
  // No value means the relay sent no MAC; an empty one means it sent text that is not base64.
  std::optional<Bytes> shown_mac;
  // Milliseconds since the epoch. Read only by the pruning in pair_existing_start.
  int64_t forget_after_ms = 0;
};
// Keyed by the token's canonical UUID text, so another spelling of the same token finds the same
// entry. Held in memory only: after a restart a pairing has to be started anew.
struct StartedPairings {
  std::mutex mu;
  std::map<std::string, StartedPairing> by_token;
};
// Never destroyed, so it stays usable during static destruction at exit.
StartedPairings& started() {
  static StartedPairings* pairings = new StartedPairings();
  return *pairings;
}

// The user keys are filled in only for the confirm step, the one that wraps and signs with them.
struct ExistingSide {
  std::string relay_url;
  std::string user_id;
  sync::keys::DeviceKeys device;
  std::optional<sync::keys::UserKeys> user;
};

// Reads what the existing device's commands need, under one lock hold.
base::Result<ExistingSide> load_existing(db::Db& db, bool need_user_keys) {
  QV_ASSIGN(auto guard, db.lock());
  sql::Connection& conn = guard.conn();
  QV_ASSIGN(auto device, sync::keys::load_device_keys(conn));
  if (!device) return base::Err{kDeviceNotConfigured, base::code::kDeviceNotConfigured};
  std::optional<sync::keys::UserKeys> user;
  if (need_user_keys) {
    // Loaded only on request, so starting a pairing and showing its code do not bring the
    // account's private keys into memory.
    QV_ASSIGN(auto loaded, sync::keys::load_user_keys(conn));
    if (!loaded) return base::Err{kUserKeysMissing};
    user = std::move(loaded);
  }
  QV_ASSIGN(sync::config::SyncConfig cfg, sync::config::load(conn));
  if (!cfg.relay_url) return base::Err{kPairRelayUnset, base::code::kRelayUrlUnset};
  if (!cfg.user_id) return base::Err{kPairNotEnrolled};
  return ExistingSide{*cfg.relay_url, *cfg.user_id, std::move(*device), std::move(user)};
}

base::Result<PublicKey32> decode_ephemeral(std::string_view text) {
  auto bytes = sync::codec::base64_decode(text);
  if (!bytes.ok()) return base::Err{fmt::format("ephemeral_pub not base64: {}", bytes.error())};
  // The size is checked before the copy, since the key has room for exactly 32 bytes and a longer
  // input would write past it.
  if (bytes->size() != 32) return base::Err{fmt::format("ephemeral_pub is {} bytes, expected 32", bytes->size())};
  PublicKey32 key;
  std::copy(bytes->begin(), bytes->end(), key.begin());
  return key;
}

// Returns the parsed UUID, not text, so callers derive the map key and the inputs of the code and
// MAC from one canonical value.
base::Result<sync::codec::Uuid> parse_token(std::string_view token) {
  auto parsed = sync::codec::Uuid::parse(token);
  if (!parsed.ok()) return base::Err{fmt::format("pair token not a uuid: {}", parsed.error()), base::code::kBadPairToken};
  return *parsed;
}

// Writes the 16 bytes as 32 hex digits in four groups of eight, 35 characters with the hyphens;
// parse_secret reads this form back.
std::string secret_text(const sync::pair::PairSecret& secret) {
  const std::string hex = sync::codec::hex_lower(secret.bytes());
  return hex.substr(0, 8) + "-" + hex.substr(8, 8) + "-" + hex.substr(16, 8) + "-" + hex.substr(24, 8);
}

// 32 hex digits of either case; hyphens between groups are allowed, as a
// person typing the groups may write them.
base::Result<sync::pair::PairSecret> parse_secret(std::string_view text) {
  sync::pair::PairSecret secret;
  // Counts the digits taken so far and also gives the position: digit n belongs to byte n / 2.
  size_t nibble = 0;
  for (char c : text) {
    if (c == '-') continue;
    const int v = c >= '0' && c <= '9'   ? c - '0'
                  : c >= 'a' && c <= 'f' ? c - 'a' + 10
                  : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                         : -1;
    // The count is tested before the write, so a 33rd digit is refused and never reaches a 17th
    // byte.
    if (v < 0 || nibble >= 32) return base::Err{"pair secret not 32 hex digits", base::code::kBadPairSecret};
    uint8_t& byte = secret.mutable_bytes()[nibble / 2];
    // The first digit of a pair fills the high half and clears the low one; the second is added to
    // it. For "a7" the byte becomes 0xa0 and then 0xa7.
    byte = static_cast<uint8_t>(nibble % 2 == 0 ? v << 4 : byte | v);
    ++nibble;
  }
  // Too few digits, including empty text or hyphens alone, would leave part of the secret at its
  // initial value, so they are refused.
  if (nibble != 32) return base::Err{"pair secret not 32 hex digits", base::code::kBadPairSecret};
  return secret;
}

}  // namespace

// Returned by reference, so the wait can be replaced; the polling loops below then run without
// really sleeping.
std::function<void(int64_t)>& pair_pause() {
  static std::function<void(int64_t)> pause = [](int64_t ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  };
  return pause;
}

// Drops whole entries, secrets included, so an unfinished pairing can no longer be shown or
// confirmed.
void forget_shown_keys() {
  std::lock_guard lock(started().mu);
  started().by_token.clear();
}

// ---- Records ----

ordered_json PairExistingStartDto::to_json() const {
  ordered_json j = ordered_json::object();
  // A JSON text inside a JSON string, not a nested object; the new device passes it to
  // read_qr_payload as it is.
  j["qr_payload"] = qr_payload;
  j["pair_token"] = pair_token;
  j["expires_at"] = expires_at;
  return j;
}

ordered_json PairSasDto::to_json() const {
  ordered_json j = ordered_json::object();
  j["sas"] = sas;
  // The page hands this back to pair_existing_confirm, which compares it with the key remembered
  // for the token.
  j["ephemeral_pub_b64"] = ephemeral_pub_b64;
  return j;
}

// The private half of the join key is not part of the answer; it waits in PairingSecrets for
// pair_new_complete.
ordered_json PairNewJoinDto::to_json() const {
  ordered_json j = ordered_json::object();
  j["sas"] = sas;
  j["user_id"] = user_id;
  j["relay_url"] = relay_url;
  return j;
}

ordered_json PairNewCompleteDto::to_json() const {
  ordered_json j = ordered_json::object();
  j["user_id"] = user_id;
  j["device_id"] = device_id;
  return j;
}

// ---- Payload ----

base::Result<QrPayload> read_qr_payload(std::string_view text) {
  // The order matters: m.field indexes this list and the values array, and the array fills
  // QrPayload by position. Reordering one without the others would swap fields.
  static constexpr std::string_view kFields[] = {"relay", "uid", "tok", "sec"};
  // Each failure in this reader gets the same code, so the caller can say "not a pairing code"
  // whatever part was wrong.
  auto fail = [](std::string_view why) {
    return base::Err{fmt::format("qr payload not JSON: {}", why), base::code::kNotAPairingCode};
  };
  auto members = sync::strict_json::read_object(trim(text), kFields);
  if (!members.ok()) return fail(members.error());
  std::optional<std::string> values[4];
  for (const auto& m : *members) {
    auto s = sync::strict_json::as_string(m.value, kFields[m.field]);
    if (!s.ok()) return fail(s.error());
    values[m.field] = std::move(*s);
  }
  // Reports the first missing field in list order.
  for (size_t i = 0; i < 4; ++i)
    if (!values[i]) return fail(sync::strict_json::missing_field(kFields[i]));
  return QrPayload{std::move(*values[0]), std::move(*values[1]), std::move(*values[2]), std::move(*values[3])};
}

// The counterpart of read_qr_payload; the key names must match its field list exactly.
std::string write_qr_payload(const QrPayload& p) {
  ordered_json j = ordered_json::object();
  j["relay"] = p.relay;
  j["uid"] = p.uid;
  j["tok"] = p.tok;
  j["sec"] = p.sec;
  return j.dump();
}

// ---- Existing device ----

base::Result<PairExistingStartDto> pair_existing_start(db::Db& db, uint32_t ttl_seconds) {
  logger()->info("pair_existing_start: acquiring db lock");
  // The lock hold ends inside load_existing, before the relay is called.
  QV_ASSIGN(ExistingSide side, load_existing(db, false));
  logger()->info("pair_existing_start: calling pair_start");
  auto r = sync::wire::pair::pair_start(side.relay_url, side.device, side.user_id, ttl_seconds);
  if (!r.ok()) {
    logger()->error("pair_existing_start: FAILED: {}", r.error().display());
    return relay_refusal(r.error());
  }
  logger()->info("pair_existing_start: pairing session opened");
  QV_ASSIGN(sync::codec::Uuid token, parse_token(r.value().pair_token));
  // The secret is made here and travels only in the payload; it is not passed to pair_start. The
  // cast comes before the multiplication because 32 bits would overflow above about 4.29 million
  // seconds. A ttl of 300 gives now plus 300000 ms.
  StartedPairing pairing{sync::pair::PairSecret::random(), std::nullopt, std::nullopt,
                         base::now_ms() + static_cast<int64_t>(ttl_seconds) * 1000};
  std::string payload =
      write_qr_payload(QrPayload{side.relay_url, side.user_id, r.value().pair_token, secret_text(pairing.secret)});
  {
    std::lock_guard lock(started().mu);
    // Pruned on each start, so abandoned pairings do not pile up.
    std::erase_if(started().by_token,
                  [now = base::now_ms()](const auto& entry) { return entry.second.forget_after_ms < now; });
    // A token seen before gets a fresh entry, which also clears the key and MAC of a code shown
    // earlier.
    started().by_token.insert_or_assign(token.to_string(), std::move(pairing));
  }
  return PairExistingStartDto{payload, r.value().pair_token, r.value().expires_at};
}

base::Result<PairSasDto> pair_existing_fetch_sas(db::Db& db, const std::string& pair_token,
                                                 std::optional<uint32_t> attempts) {
  QV_ASSIGN(ExistingSide side, load_existing(db, false));
  // The parsed value is not needed further; the check refuses a bad id before any polling starts.
  if (auto uid = sync::codec::Uuid::parse(side.user_id); !uid.ok())
    return base::Err{fmt::format("user_id not a uuid: {}", uid.error()), base::code::kBadUserId};
  QV_ASSIGN(sync::codec::Uuid token, parse_token(pair_token));
  std::optional<sync::pair::PairSecret> secret;
  {
    std::lock_guard lock(started().mu);
    // The secret is copied out, so the polling below does not hold the mutex.
    auto it = started().by_token.find(token.to_string());
    if (it != started().by_token.end()) secret = it->second.secret;
  }
  // Without the payload's secret no code can be shown that the other screen repeats.
  if (!secret) return base::Err{"no pairing was started here for this token", base::code::kPairingNotStarted};
  // By default 40 attempts, about 60 seconds of pauses at 1500 ms or 120 when each answer is a
  // rate limit. With 0 attempts the relay is not asked and the result is the time-out error.
  const uint32_t n = attempts.value_or(40);
  std::string last_error, last_code;
  for (uint32_t i = 0; i < n; ++i) {
    auto r = sync::wire::pair::pair_ephemeral_with_mac(side.relay_url, side.device, side.user_id, pair_token);
    if (r.ok()) {
      QV_ASSIGN(PublicKey32 key, decode_ephemeral(r.value().ephemeral_pub));
      // Computed from the token, the joiner's public key and the payload's secret. pair_new_join
      // feeds in the same three, so the codes on both screens agree only if the relay passed the
      // key on unchanged.
      std::string sas = sync::pair::compute_sas(token, key, *secret);
      // Kept as sent and judged at confirm, where a refusal reaches the
      // user's screen; a MAC that is not base64 counts as a wrong one.
      std::optional<Bytes> mac;
      if (r.value().ephemeral_mac) {
        auto decoded = sync::codec::base64_decode(*r.value().ephemeral_mac);
        // Empty bytes, not "no MAC", so that undecodable text stays distinct from a reply without
        // one.
        mac = decoded.ok() ? std::move(*decoded) : Bytes{};
      }
      {
        std::lock_guard lock(started().mu);
        // Looked up again because the mutex was free during the wait and the entry may have been
        // dropped. Key and MAC are stored in one hold, so confirm cannot see one beside the other
        // of an earlier code.
        auto it = started().by_token.find(token.to_string());
        if (it == started().by_token.end()) return base::Err{"no pairing was started here for this token", base::code::kPairingNotStarted};
        it->second.shown = key;
        it->second.shown_mac = std::move(mac);
      }
      logger()->info("pair show: the other device joined, attempt {}", i);
      return PairSasDto{sas, r.value().ephemeral_pub};
    }
    last_error = r.error().display();
    last_code = relay_failure_code(r.error());
    logger()->info("pair show: waiting for the other device, attempt {}: {}", i, last_error);
    // Tested first, so that a rate limit gets the longer pause. The next branch means nobody has
    // joined yet; its "pair_token" also matches pair_token_expired, which is therefore retried and
    // surfaces through last_code after the loop. Other errors end the wait at once.
    if (contains(last_error, "429") || contains(last_error, "rate_limited")) {
      pair_pause()(3000);
    } else if (contains(last_error, "404") || contains(last_error, "pair_token")) {
      pair_pause()(1500);
    } else {
      return relay_refusal(r.error());
    }
  }
  // A session that ran out while waiting says so; else nobody joined in time.
  return base::Err{fmt::format("pair_ephemeral timed out: {}", last_error),
                   last_code == "pair_token_expired" ? last_code : std::string(base::code::kPairTimedOut)};
}

// Checks that the key is the one shown and that its MAC holds, then wraps the account keys,
// uploads them and registers the new device. The order keeps key material from leaving before both
// checks have passed.
base::Status pair_existing_confirm(db::Db& db, const std::string& pair_token, const std::string& ephemeral_pub_b64,
                                   const std::string& new_device_label) {
  QV_ASSIGN(ExistingSide side, load_existing(db, true));
  auto uid = sync::codec::Uuid::parse(side.user_id);
  if (!uid.ok()) return base::Err{fmt::format("user_id parse: {}", uid.error())};
  QV_ASSIGN(PublicKey32 key, decode_ephemeral(ephemeral_pub_b64));
  QV_ASSIGN(sync::codec::Uuid token, parse_token(pair_token));
  // Wrap only to the key whose code the user compared on this screen.
  std::optional<sync::pair::PairSecret> secret;
  std::optional<Bytes> mac;
  {
    std::lock_guard lock(started().mu);
    auto it = started().by_token.find(token.to_string());
    // Covers an unknown token as well as a pairing whose code was never fetched.
    if (it == started().by_token.end() || !it->second.shown) return base::Err{"no code was shown for this pairing"};
    // The key from the page is not used on its own word; it has to equal the one remembered when
    // the code was computed.
    if (*it->second.shown != key) return base::Err{"ephemeral key differs from the one whose code was shown"};
    secret = it->second.secret;
    mac = it->second.shown_mac;
  }
  // The user may confirm two different codes; a key the relay put in the
  // joiner's place has no valid MAC, so nothing is wrapped to it and no
  // device is registered.
  if (auto checked = sync::pair::check_joiner_mac(*secret, token, key, mac); !checked.ok()) {
    logger()->warn("pair show: {}", checked.error());
    return checked.take_error();
  }
  // The existing device makes the new device's identity. Its seed and id travel in the bundle, and
  // pair_new_complete rebuilds the same signing key from them.
  sync::keys::DeviceKeys joining = sync::keys::generate_device_keys();
  const PublicKey32 joining_pub = joining.sign.public_key();
  // The bundle must name its account: pair_new_complete refuses one whose user id is missing or
  // differs from the payload's.
  side.user->user_id = *uid;
  QV_ASSIGN(sync::pair::KeyBundle bundle, sync::pair::KeyBundle::from_user_keys(*side.user));
  const auto seed = joining.sign.seed();
  bundle = std::move(bundle).with_device_identity(seed.bytes(), joining.device_id);
  // Two layers: the bundle is wrapped to the joiner's public key, and the result is then sealed
  // with the pairing secret, token and key. pair_new_complete takes them off in reverse, with
  // open_sealed first and unwrap_bundle second.
  QV_ASSIGN(Bytes wrapped_bytes, sync::pair::wrap_bundle(bundle, key));
  const std::string wrapped =
      sync::codec::base64_encode(sync::pair::seal_wrapped(*secret, token, key, wrapped_bytes));
  logger()->info("pair show: codes match pressed, sending the keys");
  // The upload comes before the registration, so a failure here leaves no device registered by
  // this call. The entry in started() also stays, and a second confirm can run with a newly made
  // device identity.
  if (auto r = sync::wire::pair::pair_upload_wrapped(side.relay_url, side.device, side.user_id, pair_token, wrapped);
      !r.ok()) {
    logger()->warn("pair show: sending the keys failed: {}", r.error().display());
    return relay_refusal(r.error());
  }
  logger()->info("pair show: keys sent, finalizing");
  // The account's signing key signs the 32 raw bytes of the new device's public key, not their
  // base64 text; the relay receives this signature with the registration.
  const Signature64 sig = side.user->sign.sign(joining_pub);
  sync::wire::pair::FinalizeRequest request{sync::codec::base64_encode(joining_pub), joining.device_id.to_string(),
                                            new_device_label, sync::codec::base64_encode(sig)};
  if (auto r = sync::wire::pair::pair_finalize(side.relay_url, side.device, side.user_id, pair_token, request);
      !r.ok()) {
    logger()->warn("pair show: finalize failed: {}", r.error().display());
    return relay_refusal(r.error());
  }
  {
    std::lock_guard lock(started().mu);
    // Forgotten only after the relay accepted the registration; a token confirmed once is then
    // refused as having no code shown.
    started().by_token.erase(token.to_string());
  }
  logger()->info("pair show: finalized");
  return {};
}

// ---- New device ----

base::Result<PairStatus> wait_for_pair_ready(std::string_view relay_url, std::string_view user_id,
                                             std::string_view pair_token, uint32_t attempts,
                                             const std::function<void(int64_t)>& pause) {
  // Kept for the final error, so a time-out tells what the last attempt saw; it is empty when
  // attempts is 0.
  std::string last_error;
  for (uint32_t i = 0; i < attempts; ++i) {
    auto r = sync::wire::pair::pair_status(relay_url, user_id, pair_token);
    if (r.ok()) {
      logger()->info("pair join: status attempt {}: {}", i, r.value().status);
      // "ready" ends the wait with the ids, "pending" goes on, and another word is an error at
      // once, since waiting longer would not explain it.
      if (r.value().status == "ready") return PairStatus{r.value().status, r.value().user_id, r.value().device_id};
      if (r.value().status != "pending") return base::Err{fmt::format("unexpected pair status: {}", r.value().status)};
      last_error = "still pending";
      pause(1500);
      continue;
    }
    last_error = r.error().display();
    logger()->info("pair join: status attempt {}: {}", i, last_error);
    // Expiry is final. Other failures, network errors included, use up an attempt and are tried
    // again.
    if (contains(last_error, "expired")) return relay_refusal(r.error());
    pause(contains(last_error, "429") || contains(last_error, "rate_limited") ? 3000 : 1500);
  }
  return base::Err{fmt::format("pair_status never ready: {}", last_error), base::code::kPairNeverReady};
}

// The new device's first step. It checks each payload field before the first relay call, uploads a
// one-time public key with its MAC, and keeps the private half for pair_new_complete.
base::Result<PairNewJoinDto> pair_new_join(PairingSecrets& sessions, const std::string& qr_payload) {
  QV_ASSIGN(QrPayload payload, read_qr_payload(qr_payload));
  auto uid = sync::codec::Uuid::parse(payload.uid);
  if (!uid.ok()) return base::Err{fmt::format("user_id not a uuid: {}", uid.error()), base::code::kBadUserId};
  QV_ASSIGN(sync::codec::Uuid token, parse_token(payload.tok));
  QV_ASSIGN(sync::pair::PairSecret pair_secret, parse_secret(payload.sec));
  // The relay named by someone else's payload is checked before it is called.
  QV_TRY(sync::config::validate_relay_url(payload.relay));
  // A new key pair for each join; only the public half is sent.
  SecretKey32 secret = SecretKey32::random();
  const PublicKey32 pub = sync::x25519_public_key(secret);
  // Beside the key, proof that this device read the payload's secret.
  const std::string mac = sync::codec::base64_encode(sync::pair::joiner_mac(pair_secret, token, pub));
  if (auto r = sync::wire::pair::pair_upload_ephemeral(payload.relay, payload.uid, payload.tok,
                                                       sync::codec::base64_encode(pub), mac);
      !r.ok())
    return relay_refusal(r.error());
  // Uses the same inputs as pair_existing_fetch_sas, so an honest relay leads to equal codes on
  // both screens.
  std::string sas = sync::pair::compute_sas(token, pub, pair_secret);
  {
    std::lock_guard lock(sessions.mu);
    // Keyed by the token text exactly as the payload has it, which is also how take_secret looks
    // it up. A second join with the same payload overwrites the first key, so only the latest join
    // can be completed.
    auto& slot = sessions.secrets[payload.tok];
    std::copy(secret.bytes().begin(), secret.bytes().end(), slot.begin());
  }
  return PairNewJoinDto{sas, payload.uid, payload.relay};
}

namespace {

// The secret of a join, taken out of the shared map; wiped on every path.
struct TakenSecret {
  SecretKey32 key;
};

// Hands out a join's key once: look-up, copy, wipe and erase share one lock hold, so two
// completions cannot both get it.
base::Result<TakenSecret> take_secret(PairingSecrets& sessions, const std::string& token) {
  std::lock_guard lock(sessions.mu);
  auto it = sessions.secrets.find(token);
  if (it == sessions.secrets.end()) return base::Err{"no pairing session for this token (did join run?)"};
  TakenSecret taken{SecretKey32(std::span<const uint8_t, 32>(it->second))};
  // Erasing a map entry frees its memory without clearing it, so the bytes are wiped first, after
  // the copy above was made.
  sync::wipe(it->second.data(), it->second.size());
  sessions.secrets.erase(it);
  return taken;
}

}  // namespace

// The new device's second step: it waits for the sealed bundle, opens and checks it, waits until
// the relay reports the device ready, and only then stores the identity and starts a worker. A
// failure before the storing leaves the previous identity in the database.
base::Result<PairNewCompleteDto> pair_new_complete(const db::DbRef& db, const op_log::EngineRef& engine,
                                                   PairingSecrets& sessions, sync::worker::WorkerSlot& slot,
                                                   const std::string& qr_payload, const std::string& /*label*/,
                                                   std::optional<uint32_t> poll_attempts) {
  QV_ASSIGN(QrPayload payload, read_qr_payload(qr_payload));
  QV_ASSIGN(sync::codec::Uuid token, parse_token(payload.tok));
  QV_ASSIGN(sync::pair::PairSecret pair_secret, parse_secret(payload.sec));
  // From here on the key is out of the shared map: after a later failure, a retry has to begin
  // with pair_new_join again.
  QV_ASSIGN(TakenSecret secret, take_secret(sessions, payload.tok));
  QV_TRY(sync::config::validate_relay_url(payload.relay));
  const auto payload_uid = sync::codec::Uuid::parse(payload.uid);
  if (!payload_uid.ok()) return base::Err{fmt::format("user_id not a uuid: {}", payload_uid.error()), base::code::kBadUserId};

  // The default of 40 gives about 60 seconds of pauses for the keys; the later wait for "ready"
  // takes up to 120 attempts, about 180 seconds. A given poll_attempts applies to both.
  const uint32_t n = poll_attempts.value_or(40);
  std::string last_error;
  std::optional<std::string> wrapped;
  for (uint32_t i = 0; i < n; ++i) {
    auto r = sync::wire::pair::pair_fetch_wrapped(payload.relay, payload.uid, payload.tok);
    if (r.ok()) {
      logger()->info("pair join: keys arrived, attempt {}", i);
      wrapped = std::move(r.value());
      break;
    }
    last_error = r.error().display();
    logger()->info("pair join: waiting for the keys, attempt {}: {}", i, last_error);
    // An expired or unknown token cannot recover, so the wait ends; other errors are taken as "not
    // deposited yet" and retried.
    if (contains(last_error, "expired") || contains(last_error, "pair_token_unknown")) return relay_refusal(r.error());
    pair_pause()(contains(last_error, "429") || contains(last_error, "rate_limited") ? 3000 : 1500);
  }
  // Also the result when no attempt was allowed.
  if (!wrapped) return base::Err{fmt::format("wrapped bundle never deposited: {}", last_error), base::code::kKeysNeverSent};

  auto wrapped_bytes = sync::codec::base64_decode(*wrapped);
  if (!wrapped_bytes.ok()) return base::Err{fmt::format("wrapped envelope not base64: {}", wrapped_bytes.error())};
  // Only the device that showed the payload holds its secret: a bundle the
  // relay made or re-wrapped fails here, before anything is opened.
  QV_ASSIGN(Bytes age_bytes, sync::pair::open_sealed(pair_secret, token, sync::x25519_public_key(secret.key),
                                                     *wrapped_bytes));
  QV_ASSIGN(sync::pair::KeyBundle bundle, sync::pair::unwrap_bundle(age_bytes, secret.key));
  std::optional<sync::codec::Uuid> device_id;
  std::optional<SecretKey32> device_seed;
  // Both fields are needed together. If one is missing, device_id stays empty and the bundle is
  // refused below.
  if (!bundle.device_sign_priv.empty() && !bundle.device_id.empty()) {
    auto parsed = sync::codec::Uuid::parse(bundle.device_id);
    if (!parsed.ok()) return base::Err{fmt::format("bundle device_id is not a UUID: {}", parsed.error())};
    device_id = *parsed;
    QV_ASSIGN(SecretKey32 seed, sync::pair::decode32(bundle.device_sign_priv, "device_sign_priv"));
    device_seed = seed;
  }
  // Consumes the bundle, which is why the device fields were read out before it.
  QV_ASSIGN(sync::keys::UserKeys user, std::move(bundle).into_user_keys());
  // One test covers the seed too, because device_seed is set in the same branch, after device_id.
  if (!device_id) return base::Err{"wrapped bundle missing device identity"};
  // The bundle must be for the account the payload named.
  if (!user.user_id || !(*user.user_id == *payload_uid)) return base::Err{"key bundle is for another account"};
  // The signing key comes from the bundle's seed, since its public half is the one the existing
  // device registers. The second key is random and made here, so the existing device never holds
  // it.
  sync::keys::DeviceKeys device{sync::SigningKey::from_seed(device_seed->bytes()), SecretKey32::random(), *device_id};

  // The bundle is uploaded before the device is registered, so holding the keys does not yet mean
  // the relay knows this device. Nothing is stored until it reports "ready".
  QV_ASSIGN(PairStatus status, wait_for_pair_ready(payload.relay, payload.uid, payload.tok,
                                                   poll_attempts.value_or(120), pair_pause()));
  // The relay's ids are used only when they name the identity the bundle carries.
  auto same_uuid = [](const std::optional<std::string>& text, const sync::codec::Uuid& want) {
    // An id the relay left out is accepted, because the bundle already names the identity; one
    // that is present must parse and match.
    if (!text) return true;
    auto parsed = sync::codec::Uuid::parse(*text);
    return parsed.ok() && *parsed == want;
  };
  if (!same_uuid(status.user_id, *user.user_id) || !same_uuid(status.device_id, *device_id))
    return base::Err{"pair status names another identity than the key bundle"};
  // Stored in the canonical lower-case form whatever case the relay wrote:
  // a relay that matches ids exactly would refuse every later request.
  const std::string user_id = user.user_id->to_string();
  // Both ids come from the bundle, not from the relay's status reply.
  const std::string device_text = device_id->to_string();

  {
    // All the writes share one lock hold, so no other lock holder sees the new address with the
    // old keys.
    QV_ASSIGN(auto guard, db->lock());
    sql::Connection& conn = guard.conn();
    // Joining another identity leaves the old account's sequence behind.
    auto stored = sync::keys::load_user_keys(conn);
    // Has to be worked out before persist_user_keys_raw replaces the stored keys, or the
    // comparison would always find the new key.
    const bool other_identity =
        stored.ok() && *stored && (*stored)->sign.public_key() != user.sign.public_key();
    QV_TRY(sync::config::set_relay_url(conn, payload.relay));
    QV_TRY(sync::keys::persist_device_keys(conn, device));
    QV_TRY(sync::keys::persist_user_keys_raw(conn, user));
    if (other_identity) QV_TRY(retire_history(conn));
  }
  // Stopped before the enrolment is finished and the slot is filled again, so the earlier worker
  // does not run beside the new one.
  QV_TRY(stop_worker(slot));
  const int64_t now = std::max<int64_t>(base::now_ms(), 0);
  QV_TRY(seams().finish_enrollment(db, payload.relay, device, user_id, device_text, now, true));
  auto spawned = seams().spawn(db, engine);
  // A failed spawn does not fail the pairing: the identity is already stored, so the slot is given
  // no worker and the ids are still returned.
  QV_TRY(install_worker(slot, spawned.ok() ? std::move(*spawned) : std::nullopt));
  return PairNewCompleteDto{user_id, device_text};
}

}  // namespace commands::sync_cmd
