/*
 * Checks how keys are looked up by epoch number, and how the recovery key is rebuilt from a stored
 * phrase, against a journal database. Each test prepares its Journal first, then takes the lock
 * and hands the locked connection to the lookups. Their results have two layers: the outer one
 * holds a value or an error string, the inner optional says whether there was a key at all. That
 * is why ok() is checked before has_value() and keys are dereferenced twice. Expected keys come
 * from calling the derivation functions directly.
 */
#include "sync/epoch_store.hpp"

#include <gtest/gtest.h>

#include "journal_fixture.hpp"
#include "sync_config/config.hpp"
#include "sync_test_util.hpp"

using namespace sync_store_test;
namespace epoch = sync::epoch;
namespace keys = sync::keys;

namespace {

using sync_test::bytes_of;

}  // namespace

TEST(SyncEpochLookup, EpochZeroIsTheUserKeysWithoutTheDatabase) {
  Journal j;
  // With the table gone, any query on it fails, so the epoch 0 lookups can succeed only if they
  // never read it.
  j.exec("DROP TABLE sync_keys;");
  const auto user = keys::user_keys_from_phrase(*keys::read_phrase(k12));
  auto g = j.lock();
  auto content = epoch::content_master_key_for_epoch(g.conn(), user, 0);
  auto meta = epoch::meta_key_for_epoch(g.conn(), user, 0);
  auto sign = epoch::user_sign_priv_for_epoch(g.conn(), user, 0);
  ASSERT_TRUE(content.ok() && meta.ok() && sign.ok());
  EXPECT_TRUE(**content == user.content_master_key);
  EXPECT_TRUE(**meta == user.meta_key);
  EXPECT_EQ((*sign)->public_key(), user.sign.public_key());
  // Any other epoch reads the table.
  EXPECT_EQ(epoch::content_master_key_for_epoch(g.conn(), user, 1).error(), "no such table: sync_keys");
  EXPECT_EQ(epoch::user_sign_priv_for_epoch(g.conn(), user, 2).error(), "no such table: sync_keys");
}

TEST(SyncEpochLookup, StoredEpochs) {
  Journal j;
  const auto user = keys::user_keys_from_phrase(*keys::read_phrase(k12));
  const auto secret = sync::SecretKey32::random();
  // The row name is epoch_secret_ plus the epoch in decimal, and the value is the 32 raw bytes of
  // the secret. The lookups return keys derived from it, not the secret itself.
  j.put_raw("epoch_secret_3", std::vector<uint8_t>(secret.bytes().begin(), secret.bytes().end()));
  j.put_raw("epoch_secret_4", std::vector<uint8_t>(31, 1));
  j.put_raw("epoch_secret_5", std::vector<uint8_t>(33, 1));
  const auto want = epoch::epoch_keys_from_secret(secret);
  auto g = j.lock();
  auto content = epoch::content_master_key_for_epoch(g.conn(), user, 3);
  auto meta = epoch::meta_key_for_epoch(g.conn(), user, 3);
  auto sign = epoch::user_sign_priv_for_epoch(g.conn(), user, 3);
  ASSERT_TRUE(content.ok() && content->has_value() && meta.ok() && meta->has_value() && sign.ok() &&
              sign->has_value());
  EXPECT_TRUE(**content == want.content_master);
  EXPECT_TRUE(**meta == want.meta_key);
  EXPECT_EQ((*sign)->public_key(), want.user_sign.public_key());
  // Guards against a lookup that falls back to the user's own key when asked for a later epoch.
  EXPECT_FALSE(**content == user.content_master_key);
  // Epochs 2 and -1 have no row, while 4 and 5 hold 31 and 33 bytes, one off the valid length on
  // either side. All four give an empty optional and no error, so a caller can't tell a row of the
  // wrong length from no row.
  for (int64_t e : {2, 4, 5, -1}) {
    SCOPED_TRACE(e);
    auto c = epoch::content_master_key_for_epoch(g.conn(), user, e);
    auto m = epoch::meta_key_for_epoch(g.conn(), user, e);
    auto s = epoch::user_sign_priv_for_epoch(g.conn(), user, e);
    ASSERT_TRUE(c.ok() && m.ok() && s.ok());
    EXPECT_FALSE(c->has_value() || m->has_value() || s->has_value());
  }
}

TEST(SyncEpochLookup, RecoveryKeyFromTheStoredPhrase) {
  const auto phrase = keys::generate_seed_phrase();
  const auto want = epoch::recovery_kex_from_seed(keys::bip39_seed(phrase));
  {
    Journal j;
    j.put_raw("bip39_phrase", bytes_of(phrase.text()));
    auto g = j.lock();
    auto secret = epoch::recovery_kex_from_stored_phrase(g.conn());
    ASSERT_TRUE(secret.ok() && secret->has_value());
    EXPECT_TRUE(**secret == want);
    auto pub = epoch::recovery_kex_pub_from_stored_phrase(g.conn());
    ASSERT_TRUE(pub.ok() && pub->has_value());
    EXPECT_EQ(**pub, sync::x25519_public_key(want));
  }
  // No row is a normal state and yields an empty optional. A row that exists but can't be used is
  // an error: three words fail the word count, and 0xC0 never occurs in valid UTF-8.
  const struct {
    std::optional<std::vector<uint8_t>> row;
    std::string error;  // empty: none
  } cases[] = {
      {std::nullopt, ""},
      {bytes_of("abandon abandon abandon"),
       "stored phrase is invalid: mnemonic has an invalid word count: 3. Word count must be 12, 15, 18, 21, or 24"},
      {std::vector<uint8_t>{0xC0}, "bip39 phrase row is not UTF-8: invalid utf-8 sequence of 1 bytes from index 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    Journal j;
    if (c.row) j.put_raw("bip39_phrase", *c.row);
    auto g = j.lock();
    auto secret = epoch::recovery_kex_from_stored_phrase(g.conn());
    auto pub = epoch::recovery_kex_pub_from_stored_phrase(g.conn());
    if (c.error.empty()) {
      ASSERT_TRUE(secret.ok() && pub.ok());
      EXPECT_FALSE(secret->has_value() || pub->has_value());
    } else {
      // The condition is false only when both calls failed, which makes both error() reads below
      // valid.
      ASSERT_FALSE(secret.ok() || pub.ok());
      EXPECT_EQ(secret.error(), c.error);
      EXPECT_EQ(pub.error(), c.error);
    }
  }
}
