/*
 * Checks how user and device keys are written to the sync_keys table, read back and offered to a
 * secret store. Tests write through the persist functions or plant raw rows in an in-memory
 * journal, then load and compare key material, error texts and captured log lines. User keys come
 * from their own rows or, when one is missing, from the stored phrase. The in-database warning
 * hangs on a process-wide flag, so tests that expect it reset the flag first. Guards are mostly
 * scoped, since the journal helpers take the lock themselves.
 */
#include "sync/key_store.hpp"

#include <gtest/gtest.h>

#include "base/log.hpp"
#include "journal_fixture.hpp"
#include "sync_config/config.hpp"
#include "sync/secret_store.hpp"
#include "sync_test_util.hpp"

using namespace sync_store_test;
namespace keys = sync::keys;
namespace ss = sync::secret_store;
using testing_support::LogCapture;

namespace {

// Captured lines start with the logger's target and level. The expected lines include both, so a
// message logged at another level does not match.
const std::string kTarget = "quorvel_lib::sync::keys|warning|";
const std::string kUnavailableLine =
    kTarget +
    "keyring write failed (secret store unavailable: the sync identity stays in the database on desktop); user keys "
    "will live in sync_keys only";
// Expected both when the read back finds nothing and when it reports an error.
const std::string kReadbackLine = kTarget + "keyring write succeeded but readback failed; using DB fallback";
const std::string kInDatabaseLine =
    kTarget +
    "sync keys are still in the database — system keyring is not available, so the sync identity remains readable to "
    "anyone with file-system access. Run sync setup again on a build with a working keyring to migrate.";

// Dereferences without a check, so the text has to be a valid phrase.
keys::Phrase phrase_of(const char* text) { return *keys::read_phrase(text); }

std::vector<uint8_t> bytes_of(const sync::SecretKey32& k) { return {k.bytes().begin(), k.bytes().end()}; }
using sync_test::bytes_of;

// Every secret of a user set and a phrase, for the log check.
std::vector<std::vector<uint8_t>> secrets_of(const keys::UserKeys& k, std::string_view phrase = {}) {
  // The phrase is optional. With a 12-word phrase the list holds 16 entries: four keys, the whole
  // phrase and 11 pairs of neighbouring words.
  std::vector<std::vector<uint8_t>> out = {bytes_of(k.sign.seed()), bytes_of(k.kex), bytes_of(k.content_master_key),
                                           bytes_of(k.meta_key)};
  if (!phrase.empty()) {
    // The whole phrase alone would miss a line that shows just a part of it, which is why the word
    // pairs follow.
    out.push_back(bytes_of(phrase));
    // Any two neighbouring words.
    std::vector<std::string> words;
    std::string w;
    for (char c : phrase) {
      if (c == ' ') {
        words.push_back(w);
        w.clear();
      } else {
        w += c;
      }
    }
    // No space follows the last word, so the loop leaves it in `w` and it is added here.
    words.push_back(w);
    // Written as i + 1 < size so that the index of the second word stays in range.
    for (size_t i = 0; i + 1 < words.size(); ++i) out.push_back(bytes_of(words[i] + " " + words[i + 1]));
  }
  return out;
}

// Compares the four secrets and leaves out user_id, which comes from the configuration and is
// absent from keys derived from a phrase.
bool same_keys(const keys::UserKeys& a, const keys::UserKeys& b) {
  return a.sign.seed() == b.sign.seed() && a.kex == b.kex && a.content_master_key == b.content_master_key &&
         a.meta_key == b.meta_key;
}

// A store whose answers the test picks.
class FakeStore : public ss::SecretStore {
 public:
  // The three ReadBack modes accept the write and differ in what load then answers; StoreError
  // refuses the write itself.
  enum class Mode { ReadBackEqual, ReadBackEmpty, ReadBackError, StoreError };
  explicit FakeStore(Mode mode) : mode_(mode) {}
  std::optional<ss::SecretStoreError> store(const ss::StoredUserKeys& keys) override {
    // Counted before the mode is looked at, so a refused write counts as a call too.
    ++stores;
    if (mode_ == Mode::StoreError) return ss::SecretStoreError{ss::SecretStoreError::Kind::Io, "disk on fire"};
    held_ = keys;
    return std::nullopt;
  }
  ss::LoadAnswer load() override {
    // Neither keys nor an error: the write was accepted, yet nothing can be found afterwards.
    if (mode_ == Mode::ReadBackEmpty) return {};
    if (mode_ == Mode::ReadBackError) return {std::nullopt, ss::SecretStoreError{ss::SecretStoreError::Kind::Corrupted, "x"}};
    // Before any accepted write held_ is empty, so this too answers with neither keys nor error.
    return {held_, std::nullopt};
  }
  int stores = 0;

 private:
  Mode mode_;
  std::optional<ss::StoredUserKeys> held_;
};

// Byte j of key i is i * 32 + j, so the four keys together run from 0 to 127 without a repeat. A
// swapped key or a shifted byte therefore shows in the encoded text. The second key, for example,
// starts at 32.
ss::StoredUserKeys counting_bundle(std::optional<std::string> phrase) {
  ss::StoredUserKeys b;
  b.phrase = std::move(phrase);
  sync::SecretKey32* ks[] = {&b.user_sign_priv, &b.user_kex_priv, &b.content_master_key, &b.meta_key};
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 32; ++j) ks[i]->mutable_bytes()[j] = static_cast<uint8_t>(i * 32 + j);
  return b;
}

// Makes every write of `role` fail.
void fail_writes_of(Journal& j, const std::string& role) {
  // A SQLite trigger watches one event, so inserts and updates each get their own. RAISE(ABORT)
  // undoes just the failing statement and leaves an open transaction open, so restoring rows
  // written earlier in it is up to the code under test. The role goes into the SQL as it is and
  // must hold no quote.
  for (const char* event : {"INSERT", "UPDATE"}) {
    j.exec(std::string("CREATE TRIGGER fail_") + event + " BEFORE " + event + " ON sync_keys WHEN NEW.role = '" +
           role + "' BEGIN SELECT RAISE(ABORT, 'injected failure'); END;");
  }
}

}  // namespace

// An empty table is a success without a value, not an error, for user and device keys alike, and
// it logs nothing.
TEST(SyncKeyStore, NothingStored) {
  Journal j;
  LogCapture log;
  auto g = j.lock();
  auto user = keys::load_user_keys(g.conn());
  ASSERT_TRUE(user.ok()) << user.error();
  EXPECT_FALSE(user->has_value());
  auto device = keys::load_device_keys(g.conn());
  ASSERT_TRUE(device.ok()) << device.error();
  EXPECT_FALSE(device->has_value());
  EXPECT_FALSE(keys::secrets_unprotected_at_rest(g.conn()));
  EXPECT_TRUE(log.lines().empty());
}

TEST(SyncKeyStore, PersistPhraseWritesFiveRowsAndLoadsBack) {
  Journal j;
  FixedClock clock(kT);
  LogCapture log;
  // The flag outlives a single test. Without this reset, an earlier test's load could have used up
  // the warning counted below.
  keys::MIGRATION_ATTEMPTED = false;
  const auto phrase = keys::generate_seed_phrase();
  const auto derived = keys::user_keys_from_phrase(phrase);
  {
    // The guard ends with this block, before j.blob below takes the lock itself.
    auto g = j.lock();
    ASSERT_TRUE(keys::persist_user_phrase(g.conn(), phrase).ok());
  }
  // Four keys and the phrase, all stamped with the time of the fixed clock.
  EXPECT_EQ(j.count("SELECT COUNT(*) FROM sync_keys WHERE created_at = " + std::to_string(kT)), 5);
  EXPECT_EQ(j.blob("bip39_phrase"), bytes_of(phrase.text()));
  EXPECT_TRUE(log.contains(kUnavailableLine));
  auto g = j.lock();
  auto loaded = keys::load_user_keys(g.conn());
  ASSERT_TRUE(loaded.ok() && loaded->has_value()) << (loaded.ok() ? "none" : loaded.error());
  EXPECT_TRUE(same_keys(**loaded, derived));
  EXPECT_TRUE(keys::secrets_unprotected_at_rest(g.conn()));
  // The in-database warning once per process.
  ASSERT_TRUE(keys::load_user_keys(g.conn()).ok());
  int warnings = 0;
  // Adds one for each line that matches in full. Two loads have run by now, and the sum must still
  // be 1.
  for (const auto& l : log.lines()) warnings += l == kInDatabaseLine;
  EXPECT_EQ(warnings, 1);
  expect_no_secret_in(log.lines(), secrets_of(derived, phrase.text()));
}

TEST(SyncKeyStore, InDatabaseWarningFlagIsSetEvenWhenWarningsAreFiltered) {
  Journal j;
  {
    auto g = j.lock();
    ASSERT_TRUE(keys::write_user_keys_to_db(g.conn(), keys::user_keys_from_phrase(phrase_of(k12)), std::nullopt).ok());
  }
  // Reset after the rows are written, so the load below is the one that has to set the flag.
  keys::MIGRATION_ATTEMPTED = false;
  LogCapture log;
  // At this level the warning is dropped, yet the load must still mark it as given.
  base::log::set_level(spdlog::level::err);
  {
    auto g = j.lock();
    ASSERT_TRUE(keys::load_user_keys(g.conn()).ok());
  }
  EXPECT_TRUE(keys::MIGRATION_ATTEMPTED);
  // Warnings pass again from here on, so if the second load tried to warn, the capture would show
  // it.
  base::log::set_level(spdlog::level::debug);
  auto g = j.lock();
  ASSERT_TRUE(keys::load_user_keys(g.conn()).ok());
  EXPECT_FALSE(log.contains("sync keys are still in the database"));
}

TEST(SyncKeyStore, PhraseFallbackWhenAKeyRowIsMissing) {
  Journal j;
  const auto derived = keys::user_keys_from_phrase(phrase_of(k24));
  {
    auto g = j.lock();
    ASSERT_TRUE(keys::write_user_keys_to_db(g.conn(), derived, k24).ok());
  }
  // Leaves the phrase as the only row, so all four keys have to be derived from it again.
  j.exec("DELETE FROM sync_keys WHERE role != 'bip39_phrase';");
  {
    auto g = j.lock();
    auto loaded = keys::load_user_keys(g.conn());
    ASSERT_TRUE(loaded.ok() && loaded->has_value());
    EXPECT_TRUE(same_keys(**loaded, derived));
    EXPECT_TRUE(keys::secrets_unprotected_at_rest(g.conn()));
  }
  EXPECT_EQ(j.count("SELECT COUNT(*) FROM sync_keys"), 1);  // nothing written back

  // Replaces the sole row with a phrase of two words. It is valid UTF-8, so the fault comes up
  // only when the word count is checked.
  j.put_raw("bip39_phrase", bytes_of("abandon abandon"));
  auto g = j.lock();
  auto bad = keys::load_user_keys(g.conn());
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(),
            "stored bip39 phrase is invalid: mnemonic has an invalid word count: 2. Word count must be 12, 15, 18, 21, "
            "or 24");
  // A phrase that yields no keys does not count as a readable secret.
  EXPECT_FALSE(keys::secrets_unprotected_at_rest(g.conn()));
}

// A damaged row must end the load with an error that names it, not fall back or answer as if
// nothing were stored. Each case starts from a sound set and breaks it.
TEST(SyncKeyStore, UserRowFaults) {
  const struct {
    const char* name;
    std::function<void(Journal&)> damage;
    std::string error;
  } cases[] = {
      {"short kex", [](Journal& j) { j.put_raw("user_kex_priv", std::vector<uint8_t>(31, 1)); },
       "user_kex_priv row is 31 bytes, expected 32"},
      {"long sign before short meta",
       [](Journal& j) {
         // Two rows are wrong at once. The error must name the signing key, which pins the order
         // in which the rows are checked.
         j.put_raw("user_sign_priv", std::vector<uint8_t>(33, 1));
         j.put_raw("meta_key", std::vector<uint8_t>(1, 1));
       },
       "user_sign_priv row is 33 bytes, expected 32"},
      {"phrase not UTF-8 beside sound rows", [](Journal& j) { j.put_raw("bip39_phrase", {'a', 'b', 0xC3, 0x28}); },
       "bip39 phrase row is not UTF-8: invalid utf-8 sequence of 1 bytes from index 2"},
  };
  // In the phrase case 0xC3 opens a two-byte sequence and 0x28 cannot continue it, hence one
  // invalid byte at index 2. The load fails although the four key rows are intact.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Journal j;
    {
      auto g = j.lock();
      ASSERT_TRUE(keys::write_user_keys_to_db(g.conn(), keys::user_keys_from_phrase(phrase_of(k12)), std::nullopt).ok());
    }
    c.damage(j);
    auto g = j.lock();
    auto loaded = keys::load_user_keys(g.conn());
    ASSERT_FALSE(loaded.ok());
    EXPECT_EQ(loaded.error(), c.error);
    EXPECT_FALSE(keys::secrets_unprotected_at_rest(g.conn()));
  }
}

// The user id is read from the enrollment, not from the key rows. A missing id or one that is not
// a UUID leaves user_id empty, and the keys still load.
TEST(SyncKeyStore, UserIdFromTheConfiguration) {
  const std::pair<std::optional<std::string>, std::optional<std::string>> cases[] = {
      {"6f1c2f4e-9b1d-4c1a-8f0e-2d3c4b5a6978", "6f1c2f4e-9b1d-4c1a-8f0e-2d3c4b5a6978"},
      {"not-a-uuid", std::nullopt},
      {std::nullopt, std::nullopt},
  };
  for (const auto& [stored, want] : cases) {
    Journal j;
    auto g = j.lock();
    ASSERT_TRUE(keys::write_user_keys_to_db(g.conn(), keys::user_keys_from_phrase(phrase_of(k12)), std::nullopt).ok());
    if (stored) {
      ASSERT_TRUE(sync::config::set_enrollment(g.conn(), *stored, "d", 1).ok());
    }
    auto loaded = keys::load_user_keys(g.conn());
    ASSERT_TRUE(loaded.ok() && loaded->has_value());
    const auto& id = (*loaded)->user_id;
    EXPECT_EQ(id ? std::optional<std::string>(id->to_string()) : std::nullopt, want);
    // The legacy loader leaves the id unset even when a valid one is enrolled.
    EXPECT_FALSE(keys::load_legacy_user_keys(g.conn()).value()->user_id);
  }
}

// The stored text comes back byte for byte, with odd spacing kept and no check of the words; only
// its UTF-8 is checked. The bytes 0xE2 0x82 begin a three-byte sequence: at the end of the row
// they are incomplete, but followed by 'a' they are an invalid sequence of 2 bytes.
TEST(SyncKeyStore, LegacyPhraseString) {
  const struct {
    std::optional<std::vector<uint8_t>> row;
    std::optional<std::string> text;
    std::string error;
  } cases[] = {
      {std::nullopt, std::nullopt, ""},
      {bytes_of(k24), k24, ""},
      {bytes_of("  odd  spacing "), "  odd  spacing ", ""},
      {std::vector<uint8_t>{'a', 0xFF}, std::nullopt, "bip39 phrase row is not UTF-8: invalid utf-8 sequence of 1 bytes from index 1"},
      {std::vector<uint8_t>{'a', 0xE2, 0x82}, std::nullopt, "bip39 phrase row is not UTF-8: incomplete utf-8 byte sequence from index 1"},
      {std::vector<uint8_t>{0xE2, 0x82, 'a'}, std::nullopt, "bip39 phrase row is not UTF-8: invalid utf-8 sequence of 2 bytes from index 0"},
  };
  for (const auto& c : cases) {
    Journal j;
    if (c.row) j.put_raw("bip39_phrase", *c.row);
    auto g = j.lock();
    auto got = keys::legacy_phrase_string(g.conn());
    // An empty error text marks the cases that must succeed, including the one without a row.
    if (!c.error.empty()) {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error(), c.error);
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.error();
    EXPECT_EQ(got->has_value(), c.text.has_value());
    if (c.text) {
      EXPECT_EQ(std::string((*got)->begin(), (*got)->end()), *c.text);
    }
  }
}

TEST(SyncKeyStore, DeviceKeysRoundTripAndRowFaults) {
  Journal j;
  const auto device = keys::generate_device_keys();
  {
    auto g = j.lock();
    ASSERT_TRUE(keys::persist_device_keys(g.conn(), device).ok());
    auto loaded = keys::load_device_keys(g.conn());
    ASSERT_TRUE(loaded.ok() && loaded->has_value());
    EXPECT_TRUE((*loaded)->sign.seed() == device.sign.seed());
    EXPECT_TRUE((*loaded)->kex == device.kex);
    EXPECT_EQ((*loaded)->device_id, device.device_id);
  }
  // The id is stored as its 16 raw bytes, not as text.
  EXPECT_EQ(j.blob("device_id"), std::vector<uint8_t>(device.device_id.bytes.begin(), device.device_id.bytes.end()));

  // A missing id or signing seed means that there is no device, while a row of the wrong length is
  // an error. With both rows damaged, the signing seed is reported first.
  const struct {
    const char* name;
    std::vector<std::pair<std::string, std::optional<std::vector<uint8_t>>>> rows;  // nullopt: deleted
    std::string error;  // empty: answers none
  } cases[] = {
      {"no id", {{"device_id", std::nullopt}}, ""},
      {"no seed", {{"device_sign_priv", std::nullopt}}, ""},
      {"short id", {{"device_id", std::vector<uint8_t>(15, 1)}}, "device_id row is 15 bytes, expected 16"},
      {"long seed before short id",
       {{"device_sign_priv", std::vector<uint8_t>(33, 1)}, {"device_id", std::vector<uint8_t>(15, 1)}},
       "device_sign_priv row is 33 bytes, expected 32"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Journal k;
    {
      auto g = k.lock();
      ASSERT_TRUE(keys::persist_device_keys(g.conn(), device).ok());
    }
    for (const auto& [role, data] : c.rows) {
      if (data) k.put_raw(role, *data);
      else k.exec("DELETE FROM sync_keys WHERE role = '" + role + "';");
    }
    auto g = k.lock();
    auto loaded = keys::load_device_keys(g.conn());
    if (c.error.empty()) {
      ASSERT_TRUE(loaded.ok()) << loaded.error();
      EXPECT_FALSE(loaded->has_value());
    } else {
      ASSERT_FALSE(loaded.ok());
      EXPECT_EQ(loaded.error(), c.error);
    }
  }
}

// The device's kex key is the exception to the row checks: when it is absent or has the wrong
// length, loading makes a new one instead of failing. A user kex row of 31 bytes, by contrast, is
// an error.
TEST(SyncKeyStore, MissingOrDamagedKexIsReplacedAndKept) {
  for (const bool damaged : {false, true}) {
    SCOPED_TRACE(damaged ? "31 bytes" : "deleted");
    Journal j;
    LogCapture log;
    const auto device = keys::generate_device_keys();
    {
      auto g = j.lock();
      ASSERT_TRUE(keys::persist_device_keys(g.conn(), device).ok());
    }
    if (damaged) j.put_raw("device_kex_priv", std::vector<uint8_t>(31, 9));
    else j.exec("DELETE FROM sync_keys WHERE role = 'device_kex_priv';");
    auto g = j.lock();
    auto first = keys::load_device_keys(g.conn());
    ASSERT_TRUE(first.ok() && first->has_value());
    EXPECT_FALSE((*first)->kex == device.kex);
    // A second load must return the same new key. A replacement that was made but not saved would
    // differ on each load.
    auto second = keys::load_device_keys(g.conn());
    ASSERT_TRUE(second.ok() && second->has_value());
    EXPECT_TRUE((*second)->kex == (*first)->kex);
    // Reads the row directly to show that the 31 damaged bytes were overwritten, or the deleted
    // row put back.
    EXPECT_EQ(g->query_row("SELECT length(key_data) FROM sync_keys WHERE role = 'device_kex_priv'",
                           [](const sql::Row& r) { return r.i64(0); })
                  .value(),
              32);
    EXPECT_TRUE(log.lines().empty());
  }
}

TEST(SyncKeyStore, FailedWriteLeavesThePreviousSetWhole) {
  // The third upsert of each set fails; the rows of the first set stay as they were.
  {
    Journal j;
    const auto old_device = keys::generate_device_keys();
    {
      auto g = j.lock();
      ASSERT_TRUE(keys::persist_device_keys(g.conn(), old_device).ok());
    }
    // The snapshot holds role, bytes and created_at of each row, so a changed time stamp alone
    // would also show up.
    const auto before = j.key_rows();
    // Installed only after the first set is in place, since the trigger would make that write fail
    // too.
    fail_writes_of(j, "device_kex_priv");
    {
      auto g = j.lock();
      EXPECT_FALSE(keys::persist_device_keys(g.conn(), keys::generate_device_keys()).ok());
      // The failed write must close its own transaction; one left open would take in whatever the
      // connection does next.
      EXPECT_FALSE(g->in_transaction());
    }
    EXPECT_EQ(j.key_rows(), before);
  }
  {
    Journal j;
    {
      auto g = j.lock();
      ASSERT_TRUE(keys::persist_user_phrase(g.conn(), phrase_of(k12)).ok());
    }
    const auto before = j.key_rows();
    fail_writes_of(j, "user_kex_priv");  // after bip39_phrase and user_sign_priv
    {
      auto g = j.lock();
      // Uses a different phrase from the stored one, so any row that survived the failed write
      // would differ from the snapshot.
      auto st = keys::persist_user_phrase(g.conn(), phrase_of(k24));
      ASSERT_FALSE(st.ok());
      // The trigger's own message has to come through without added text.
      EXPECT_EQ(st.error(), "injected failure");
      EXPECT_FALSE(g->in_transaction());
    }
    EXPECT_EQ(j.key_rows(), before);
  }
}

// Raw keys arrive without a phrase, so a phrase already stored stays only if it leads to the same
// keys. Spacing does not matter for that comparison, and text that cannot be read as a phrase is
// dropped without failing the write.
TEST(SyncKeyStore, RawKeysDropAStalePhrase) {
  const auto mine = keys::user_keys_from_phrase(phrase_of(k24));
  const struct {
    const char* name;
    std::optional<std::vector<uint8_t>> stored;
    bool kept;
  } cases[] = {
      {"same account", bytes_of(k24), true},
      {"same words, other spacing", bytes_of(std::string("  ") + k24 + "\n"), true},
      {"another account", bytes_of(k12), false},
      {"not a phrase", bytes_of("hello world"), false},
      {"not UTF-8", std::vector<uint8_t>{0xFF, 0xFE}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Journal j;
    if (c.stored) j.put_raw("bip39_phrase", *c.stored);
    {
      auto g = j.lock();
      auto st = keys::persist_user_keys_raw(g.conn(), mine);
      ASSERT_TRUE(st.ok()) << st.error();
    }
    EXPECT_EQ(j.count("SELECT COUNT(*) FROM sync_keys WHERE role = 'bip39_phrase'"), c.kept ? 1 : 0);
    EXPECT_EQ(j.count("SELECT COUNT(*) FROM sync_keys"), c.kept ? 5 : 4);
    // With the key rows gone, loading falls back to the identity just written or to nothing.
    j.exec("DELETE FROM sync_keys WHERE role = 'meta_key';");
    auto g = j.lock();
    // With meta_key gone, only the phrase can supply the keys. Had the phrase of another account
    // stayed, this load would return that account's identity instead of nothing.
    auto loaded = keys::load_legacy_user_keys(g.conn());
    ASSERT_TRUE(loaded.ok()) << loaded.error();
    EXPECT_EQ(loaded->has_value(), c.kept);
    if (c.kept) {
      EXPECT_TRUE(same_keys(**loaded, mine));
    }
  }
}

// Whatever the store answers, the rows are written and the keys load from them. The store's answer
// decides only which line is logged, and a write that reads back equal logs none.
TEST(SyncKeyStore, EveryStoreBranchLogsItsLineAndWritesTheRows) {
  using Mode = FakeStore::Mode;
  const struct {
    Mode mode;
    std::optional<std::string> line;
  } cases[] = {
      {Mode::ReadBackEqual, std::nullopt},
      {Mode::ReadBackEmpty, kReadbackLine},
      {Mode::ReadBackError, kReadbackLine},
      {Mode::StoreError, kTarget + "keyring write failed (secret store io: disk on fire); user keys will live in "
                                   "sync_keys only"},
  };
  const auto keys_12 = keys::user_keys_from_phrase(phrase_of(k12));
  for (const auto& c : cases) {
    for (const bool with_phrase : {true, false}) {
      // Gives each combination its own number: 7, for example, is StoreError with a phrase, and 2
      // is ReadBackEmpty without one.
      SCOPED_TRACE(static_cast<int>(c.mode) * 2 + with_phrase);
      Journal j;
      FakeStore fake(c.mode);
      // Declared after `fake` and so destroyed before it, which keeps the fake alive for as long
      // as it is in use.
      ss::ScopedStoreForTests scoped(fake);
      LogCapture log;
      {
        auto g = j.lock();
        auto st = with_phrase ? keys::persist_user_phrase(g.conn(), phrase_of(k12))
                              : keys::persist_user_keys_raw(g.conn(), keys_12);
        ASSERT_TRUE(st.ok()) << st.error();
      }
      EXPECT_EQ(fake.stores, 1);
      const auto lines = log.lines();
      if (c.line) {
        // Compares the whole list, so an additional line fails the test as well as a wrong one.
        EXPECT_EQ(lines, std::vector<std::string>{*c.line});
      } else {
        EXPECT_TRUE(lines.empty());
      }
      EXPECT_EQ(j.count("SELECT COUNT(*) FROM sync_keys"), with_phrase ? 5 : 4);
      auto g = j.lock();
      auto loaded = keys::load_legacy_user_keys(g.conn());
      ASSERT_TRUE(loaded.ok() && loaded->has_value());
      EXPECT_TRUE(same_keys(**loaded, keys_12));
      // The phrase is checked in the raw runs too, although it was not passed in there.
      expect_no_secret_in(lines, secrets_of(keys_12, k12));
    }
  }
}

// Pins the stored JSON byte for byte: the order of the members, no white space and padded base64.
// Without a phrase the member is left out, not written as null.
TEST(SyncSecretStore, OnDiskGoldens) {
  const std::string keys_json =
      "\"user_sign_priv\":\"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=\","
      "\"user_kex_priv\":\"ICEiIyQlJicoKSorLC0uLzAxMjM0NTY3ODk6Ozw9Pj8=\","
      "\"content_master_key\":\"QEDHA3LLDcuJRAcWAT7MH0UTBtPNAYFDTVryO0awGl0=\","
      "\"meta_key\":\"YGFiY2RlZmdoaWprbG1ub3BxcnN0dXZ3eHl6e3x9fn8=\"}";
  auto without = ss::on_disk_json(counting_bundle(std::nullopt));
  EXPECT_EQ(std::string(without.begin(), without.end()), "{\"v\":1," + keys_json);
  auto with = ss::on_disk_json(counting_bundle(std::string(k12)));
  EXPECT_EQ(std::string(with.begin(), with.end()), "{\"v\":1,\"phrase\":\"" + std::string(k12) + "\"," + keys_json);
  // A quote, a backslash and a newline must each be escaped, or the text would no longer be valid
  // JSON.
  auto escaped = ss::on_disk_json(counting_bundle(std::string("a\"b\\c\n")));
  EXPECT_EQ(std::string(escaped.begin(), escaped.end()), "{\"v\":1,\"phrase\":\"a\\\"b\\\\c\\n\"," + keys_json);
}

// The desktop store refuses each write with a fixed reason, and loading answers neither keys nor
// an error. Callers can thus tell a store that holds nothing from one that failed.
TEST(SyncSecretStore, DesktopAnswersUnavailableAndLoadsNothing) {
  ss::DesktopStore desktop;
  auto error = desktop.store(counting_bundle(std::string(k12)));
  ASSERT_TRUE(error);
  EXPECT_EQ(error->kind, ss::SecretStoreError::Kind::Unavailable);
  EXPECT_EQ(error->text(), "secret store unavailable: the sync identity stays in the database on desktop");
  auto loaded = desktop.load();
  EXPECT_FALSE(loaded.keys || loaded.error);
  // The wording before the detail depends on the kind, so the same "x" under another kind would
  // read differently.
  EXPECT_EQ((ss::SecretStoreError{ss::SecretStoreError::Kind::Corrupted, "x"}.text()),
            "secret store payload corrupted: x");
}
