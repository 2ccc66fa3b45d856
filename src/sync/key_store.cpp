/*
 * Moves two key sets, the user's and this device's, between memory and rows found by role name. A
 * user write is first offered to the secret store and then goes to the database whatever the store
 * answered; write_user_rows is the single place where those rows change. Reading user keys goes
 * through load_legacy_user_keys, which prefers the four key rows and falls back to deriving from
 * the phrase row. load_user_keys adds the user id and a once-per-process warning on top, while
 * secrets_unprotected_at_rest asks the same question without either.
 */
#include "sync/key_store.hpp"

#include <string>

#include "base/clock.hpp"
#include "base/log.hpp"
#include "sync_config/config.hpp"

inline namespace quorvel {
namespace sync::keys {

// load_user_keys returns before touching this when it finds no keys, so an early load on an empty
// database does not use up the warning.
std::atomic<bool> MIGRATION_ATTEMPTED{false};

namespace {

constexpr std::string_view kPhraseRole = "bip39_phrase";
// The positions are shared by write_user_rows and load_legacy_user_keys: 0 signing seed, 1 kex
// secret, 2 content key, 3 meta key. All four values are 32 bytes, so a reordering in one place
// would pass the size checks and load keys into the wrong fields.
constexpr std::string_view kUserRoles[] = {"user_sign_priv", "user_kex_priv", "content_master_key", "meta_key"};

std::shared_ptr<spdlog::logger> logger() {
  static const auto log = base::log::get("quorvel_lib::sync::keys");
  return log;
}

using secret_store::utf8_fault;

base::Status put(sql::Connection& conn, std::string_view role, std::span<const uint8_t> data, int64_t at) {
  return config::put_key(conn, role, data, at);
}

// The pointer and the count are taken on trust, so callers check that the row is 32 bytes first.
// The span borrows from `b`, which must outlive it.
std::span<const uint8_t, 32> span32(const config::KeyBytes& b) { return std::span<const uint8_t, 32>(b.data(), 32); }

// Copies the four secrets and, when given, the phrase. `user_id` is not part of the bundle. The
// same bundle serves as the reference for the readback comparison.
secret_store::StoredUserKeys bundle_of(const UserKeys& keys, std::optional<std::string_view> phrase) {
  secret_store::StoredUserKeys b;
  if (phrase) b.phrase = std::string(*phrase);
  b.user_sign_priv = keys.sign.seed();
  b.user_kex_priv = keys.kex;
  b.content_master_key = keys.content_master_key;
  b.meta_key = keys.meta_key;
  return b;
}

// Offers the user set to the secret store. Its answers only decide what is
// logged: the rows are written afterwards in every case.
void offer_to_secret_store(const UserKeys& keys, std::optional<std::string_view> phrase) {
  const secret_store::StoredUserKeys bundle = bundle_of(keys, phrase);
  if (const auto error = secret_store::store(bundle)) {
    logger()->warn("keyring write failed ({}); user keys will live in sync_keys only", error->text());
    return;
  }
  // A store can report success and still not give the keys back, so the bundle is loaded again and
  // compared. The presence test comes first because the comparison dereferences the keys.
  const secret_store::LoadAnswer back = secret_store::load();
  if (!back.keys || !(*back.keys == bundle)) {
    logger()->warn("keyring write succeeded but readback failed; using DB fallback");
  }
}

// The user rows in one savepoint; `drop_phrase` also deletes the phrase row.
base::Status write_user_rows(sql::Connection& conn, const UserKeys& keys, std::optional<std::string_view> phrase,
                             bool drop_phrase) {
  // Read once, so that the phrase and key rows of one write carry the same time.
  const int64_t at = now_ms();
  // A failing statement below returns before commit(), so the set is replaced whole or not at all.
  QV_ASSIGN(sql::Savepoint sp, sql::Savepoint::begin(conn, "qv_user_keys"));
  // Callers never combine `drop_phrase` with a new phrase. With neither, a stored phrase row is
  // left as it is.
  if (drop_phrase) QV_TRY(conn.execute("DELETE FROM sync_keys WHERE role = ?", kPhraseRole));
  if (phrase) {
    QV_TRY(put(conn, kPhraseRole, std::span(reinterpret_cast<const uint8_t*>(phrase->data()), phrase->size()), at));
  }
  QV_TRY(put(conn, kUserRoles[0], keys.sign.seed().bytes(), at));
  QV_TRY(put(conn, kUserRoles[1], keys.kex.bytes(), at));
  QV_TRY(put(conn, kUserRoles[2], keys.content_master_key.bytes(), at));
  QV_TRY(put(conn, kUserRoles[3], keys.meta_key.bytes(), at));
  return sp.commit();
}

// True when a stored phrase must go before `keys` are written without one:
// it does not read as a phrase, or it belongs to another identity.
base::Result<bool> stored_phrase_is_stale(sql::Connection& conn, const UserKeys& keys) {
  // A failed read is passed on instead of being taken for "not stale", so persist_user_keys_raw
  // then stops before it changes a row.
  QV_ASSIGN(auto raw, config::get_key(conn, kPhraseRole));
  if (!raw) return false;
  const std::string_view text(reinterpret_cast<const char*>(raw->data()), raw->size());
  // load_legacy_user_keys refuses the whole set when this row is not UTF-8. Leaving such a row in
  // place would make the newly written keys unloadable.
  if (utf8_fault(text)) return true;
  auto phrase = read_phrase(text);
  if (!phrase.ok()) return true;
  // Comparing the public signing keys is enough to tell identities apart, since the signing key is
  // derived from the phrase. This costs a full key derivation.
  return user_keys_from_phrase(*phrase).sign.public_key() != keys.sign.public_key();
}

}  // namespace

int64_t now_ms() { return base::now_ms(); }

// A missing row is a success holding nothing, while undecodable bytes are an error, so callers can
// tell the two apart. The bytes are checked before they are copied.
base::Result<std::optional<PhraseText>> legacy_phrase_string(sql::Connection& conn) {
  QV_ASSIGN(auto raw, config::get_key(conn, kPhraseRole));
  if (!raw) return std::optional<PhraseText>{};
  const std::string_view text(reinterpret_cast<const char*>(raw->data()), raw->size());
  if (auto fault = utf8_fault(text)) return base::Err{"bip39 phrase row is not UTF-8: " + *fault};
  return std::optional<PhraseText>(PhraseText(text.begin(), text.end()));
}

base::Status persist_device_keys(sql::Connection& conn, const DeviceKeys& keys) {
  QV_ASSIGN(sql::Savepoint sp, sql::Savepoint::begin(conn, "qv_device_keys"));
  // Each row takes its own clock reading, so unlike the user rows these three may carry slightly
  // different times.
  QV_TRY(put(conn, "device_sign_priv", keys.sign.seed().bytes(), now_ms()));
  QV_TRY(put(conn, "device_id", keys.device_id.bytes, now_ms()));
  QV_TRY(put(conn, "device_kex_priv", keys.kex.bytes(), now_ms()));
  return sp.commit();
}

base::Result<std::optional<DeviceKeys>> load_device_keys(sql::Connection& conn) {
  QV_ASSIGN(auto seed, config::get_key(conn, "device_sign_priv"));
  if (!seed) return std::optional<DeviceKeys>{};
  QV_ASSIGN(auto id, config::get_key(conn, "device_id"));
  if (!id) return std::optional<DeviceKeys>{};
  // A wrong size is an error, not "none", so a damaged row is not mistaken for a device without
  // keys. The check also protects span32, just as the 16-byte check below protects the copy into
  // the id.
  if (seed->size() != 32) {
    return base::Err{"device_sign_priv row is " + std::to_string(seed->size()) + " bytes, expected 32"};
  }
  if (id->size() != 16) return base::Err{"device_id row is " + std::to_string(id->size()) + " bytes, expected 16"};
  codec::Uuid device_id;
  std::copy(id->begin(), id->end(), device_id.bytes.begin());
  SigningKey sign = SigningKey::from_seed(span32(*seed));

  // Read after the seed and the id have passed their checks, so a replacement secret is not
  // written beside a set that is missing or damaged.
  QV_ASSIGN(auto kex_row, config::get_key(conn, "device_kex_priv"));
  SecretKey32 kex;
  if (kex_row && kex_row->size() == 32) {
    kex = SecretKey32(span32(*kex_row));
  } else {
    // Loading can therefore write to the database. If storing fails, the load fails too; otherwise
    // the caller would hold a secret that the next load replaces with a different one.
    kex = SecretKey32::random();
    QV_TRY(put(conn, "device_kex_priv", kex.bytes(), now_ms()));
  }
  return std::optional<DeviceKeys>(DeviceKeys{std::move(sign), std::move(kex), device_id});
}

base::Status persist_user_phrase(sql::Connection& conn, const Phrase& phrase) {
  const UserKeys keys = user_keys_from_phrase(phrase);
  offer_to_secret_store(keys, phrase.text());
  return write_user_keys_to_db(conn, keys, phrase.text());
}

base::Status persist_user_keys_raw(sql::Connection& conn, const UserKeys& keys) {
  offer_to_secret_store(keys, std::nullopt);
  // Checked before the savepoint opens; the deletion itself happens inside it, together with the
  // new rows.
  QV_ASSIGN(bool stale, stored_phrase_is_stale(conn, keys));
  return write_user_rows(conn, keys, std::nullopt, stale);
}

base::Status write_user_keys_to_db(sql::Connection& conn, const UserKeys& keys,
                                   std::optional<std::string_view> phrase) {
  // Nothing is deleted here: a given phrase overwrites the stored one, and without one the stored
  // row stays, whatever identity it belongs to.
  return write_user_rows(conn, keys, phrase, false);
}

base::Result<std::optional<UserKeys>> load_legacy_user_keys(sql::Connection& conn) {
  // The rows count only as a complete set. If three are present and meta_key is missing, the three
  // are ignored and all four keys come from the phrase, or the answer is none when there is no
  // phrase.
  std::optional<config::KeyBytes> rows[4];
  bool all_present = true;
  for (size_t i = 0; i < 4; ++i) {
    QV_ASSIGN(rows[i], config::get_key(conn, kUserRoles[i]));
    if (!rows[i]) {
      all_present = false;
      break;
    }
  }
  if (all_present) {
    // Sizes are checked for all four rows before span32 reads 32 bytes from them. A wrong size is
    // an error and does not fall back to the phrase.
    for (size_t i = 0; i < 4; ++i) {
      if (rows[i]->size() != 32) {
        return base::Err{std::string(kUserRoles[i]) + " row is " + std::to_string(rows[i]->size()) +
                         " bytes, expected 32"};
      }
    }
    UserKeys keys{SigningKey::from_seed(span32(*rows[0])), SecretKey32(span32(*rows[1])),
                  SecretKey32(span32(*rows[2])), SecretKey32(span32(*rows[3])), std::nullopt};
    // A phrase row that does not decode makes the whole set unusable.
    QV_TRY(legacy_phrase_string(conn));
    return std::optional<UserKeys>(std::move(keys));
  }
  QV_ASSIGN(auto text, legacy_phrase_string(conn));
  if (!text) return std::optional<UserKeys>{};
  auto phrase = read_phrase(std::string_view(text->data(), text->size()));
  if (!phrase.ok()) return base::Err{"stored bip39 phrase is invalid: " + phrase.error()};
  return std::optional<UserKeys>(user_keys_from_phrase(*phrase));
}

base::Result<std::optional<UserKeys>> load_user_keys(sql::Connection& conn) {
  QV_ASSIGN(auto keys, load_legacy_user_keys(conn));
  if (!keys) return keys;
  // exchange returns the old value, so among simultaneous loads one sees false and may warn. It
  // runs before the level test, so the flag is set even when warnings are switched off.
  if (!MIGRATION_ATTEMPTED.exchange(true) && logger()->should_log(spdlog::level::warn)) {
    logger()->warn(
        "sync keys are still in the database — system keyring is not available, so the sync identity remains "
        "readable to anyone with file-system access. Run sync setup again on a build with a working keyring to "
        "migrate.");
  }
  QV_ASSIGN(config::SyncConfig cfg, config::load(conn));
  if (cfg.user_id) {
    // Text that is not a UUID leaves `user_id` absent and the load still succeeds; a failure to
    // read the config fails the load.
    if (auto id = codec::Uuid::parse(*cfg.user_id); id.ok()) keys->user_id = *id;
  }
  return keys;
}

bool secrets_unprotected_at_rest(sql::Connection& conn) {
  // Calls the legacy loader directly so that the once-only warning is not used up. A load error
  // answers false, the same as finding no keys.
  auto keys = load_legacy_user_keys(conn);
  return keys.ok() && keys->has_value();
}

}  // namespace sync::keys
}  // namespace quorvel
