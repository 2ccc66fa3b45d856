// The sync identity at rest: the user key set and this device's key set in
// the sync_keys rows of the journal file, the stored recovery phrase, and the
// flag behind "keys at rest unprotected". Every function runs on the
// caller's thread with a connection borrowed under the Db lock; it takes no
// lock of its own. Secrets read here wipe themselves when released, and no
// key or phrase ever reaches a log line or an error text.
#pragma once

#include <atomic>
#include <optional>
#include <string_view>

#include "base/result.hpp"
#include "store/sqlite.hpp"
#include "sync/keys.hpp"
#include "sync/secret_store.hpp"

inline namespace quorvel {
namespace sync::keys {

// Set by the first load in this process that finds user keys stored.
extern std::atomic<bool> MIGRATION_ATTEMPTED;

// Wall clock in milliseconds since 1970; 0 before 1970.
int64_t now_ms();

// The phrase as it is stored, not yet read as a phrase.
using PhraseText = secret_store::SecretText;

// The bip39_phrase row as text; none when there is no row; "bip39 phrase
// row is not UTF-8: {}" (where the bytes go wrong) when it is not UTF-8.
base::Result<std::optional<PhraseText>> legacy_phrase_string(sql::Connection& conn);

// Upserts device_sign_priv, device_id (16 bytes) and device_kex_priv in one
// savepoint: a failure leaves the previously stored set whole.
base::Status persist_device_keys(sql::Connection& conn, const DeviceKeys& keys);

// The stored device set; none when the signing seed or the id is missing.
// A device_kex_priv row that is missing or not 32 bytes is replaced by a
// fresh random secret, which is stored.
base::Result<std::optional<DeviceKeys>> load_device_keys(sql::Connection& conn);

// Derives the user keys from `phrase`, offers them to the secret store and
// writes the phrase row and the four key rows.
base::Status persist_user_phrase(sql::Connection& conn, const Phrase& phrase);

// Offers `keys` to the secret store and writes the four key rows. A stored
// phrase that does not read as a phrase, or derives another user signing
// key, is deleted in the same savepoint; a matching one stays.
base::Status persist_user_keys_raw(sql::Connection& conn, const UserKeys& keys);

// Upserts bip39_phrase (when given), user_sign_priv, user_kex_priv,
// content_master_key and meta_key with one created_at, in one savepoint: a
// failure leaves the previously stored set whole.
base::Status write_user_keys_to_db(sql::Connection& conn, const UserKeys& keys,
                                   std::optional<std::string_view> phrase);

// The user keys from their four rows or, when one is missing, derived from
// the stored phrase (nothing written back); none when neither is stored.
// `user_id` stays absent.
base::Result<std::optional<UserKeys>> load_legacy_user_keys(sql::Connection& conn);

// load_legacy_user_keys with `user_id` taken from sync_state when it holds a
// UUID. The first load in the process that finds keys warns once that the
// identity is kept in the database.
base::Result<std::optional<UserKeys>> load_user_keys(sql::Connection& conn);

// True exactly when load_legacy_user_keys answers keys. Never logs.
bool secrets_unprotected_at_rest(sql::Connection& conn);

}  // namespace sync::keys
}  // namespace quorvel
