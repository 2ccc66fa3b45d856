/*
 * Checks how the database passphrase is handed to the credential store and found again, with a
 * fake store behind the slots. store_key and delete_key leave the store's part to background jobs,
 * so a test calls drain_mirror before it looks at the entry, the log or the state file. The state
 * file carries the result over to later calls: once it reads unavailable, retrieve_key does not
 * ask the store until a later store_key has worked. A key file from earlier times comes before the
 * store.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "store/credential_store.hpp"
#include "store/crypto_fixture.hpp"
#include "store/encryption.hpp"
#include "store/keystore.hpp"

using crypto_test::drain_mirror;
using crypto_test::FakeStore;
using crypto_test::KeyringEnv;
using crypto_test::read_file;
using crypto_test::set_env;
using crypto_test::write_file;

namespace {

const std::string kPass = "correct horse 'battery'";

// The table forces a first write, without which the file would stay empty and not count as
// encrypted. An ASSERT that fails here leaves just this helper; the calling test runs on with the
// failure recorded.
void make_encrypted_db(const std::filesystem::path& path) {
  auto c = crypto::open_encrypted(path, kPass);
  ASSERT_TRUE(c.ok()) << c.error();
  ASSERT_TRUE(c->exec("CREATE TABLE t(x)").ok());
}

void make_plain_db(const std::filesystem::path& path) {
  auto c = crypto::open_unencrypted(path);
  ASSERT_TRUE(c.ok()) << c.error();
  ASSERT_TRUE(c->exec("CREATE TABLE t(x)").ok());
}

}  // namespace

// mirror_into reads the entry, writes if it differs from the key, and reads it back. The error
// prefixes tell these steps apart, and success requires the read-back to match.
TEST(MirrorInto, OutcomesAndFailures) {
  // DropsWrite accepts a write and keeps nothing, ReadsBackOther answers with another key
  // afterwards. Neither reports an error, so just the read-back can uncover them.
  enum class Fault { None, GetFails, SetFails, ReadBackFails, DropsWrite, ReadsBackOther };
  struct Case {
    std::optional<std::string> held;
    Fault fault;
    // Null means the call must fail with the text in error.
    std::optional<key_mirror::MirrorOutcome> outcome;
    const char* error;
    // Counts attempts, refused ones included, hence 1 for SetFails. GetFails expects 0: an entry
    // that cannot be read is not overwritten.
    int sets;
  } cases[] = {
      {std::nullopt, Fault::None, key_mirror::MirrorOutcome::Copied, "", 1},
      {kPass, Fault::None, key_mirror::MirrorOutcome::InStep, "", 0},
      {"older", Fault::None, key_mirror::MirrorOutcome::Rewritten, "", 1},
      {std::nullopt, Fault::GetFails, std::nullopt, "read: locked", 0},
      {std::nullopt, Fault::SetFails, std::nullopt, "write: denied", 1},
      {std::nullopt, Fault::ReadBackFails, std::nullopt, "read back: gone away", 1},
      {std::nullopt, Fault::DropsWrite, std::nullopt, "the write did not persist", 1},
      {"older", Fault::ReadsBackOther, std::nullopt, "read back a different key", 1},
  };
  for (const auto& c : cases) {
    FakeStore store;
    auto& s = *store.state;
    if (c.held) s.entries["a"] = *c.held;
    s.get_error = c.fault == Fault::GetFails ? std::optional<std::string>("locked") : std::nullopt;
    s.set_error = c.fault == Fault::SetFails ? std::optional<std::string>("denied") : std::nullopt;
    s.read_back_error = c.fault == Fault::ReadBackFails ? std::optional<std::string>("gone away") : std::nullopt;
    s.drop_writes = c.fault == Fault::DropsWrite;
    s.read_back_as = c.fault == Fault::ReadsBackOther ? std::optional<std::string>("something else") : std::nullopt;
    auto slot = store.factory()("a");
    auto r = key_mirror::mirror_into(**slot, kPass);
    SCOPED_TRACE(c.error);
    if (c.outcome) {
      ASSERT_TRUE(r.ok()) << r.error();
      EXPECT_EQ(*r, *c.outcome);
      EXPECT_EQ(store.entry("a"), kPass);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), c.error);
    }
    EXPECT_EQ(s.sets, c.sets);
  }
}

TEST(KeyStore, StoreThenRetrieveFromTheCredentialStore) {
  KeyringEnv env;
  env.secrets = {kPass, "older key"};
  make_encrypted_db(env.db_path());

  ASSERT_TRUE(crypto::store_key(kPass).ok());
  drain_mirror();
  EXPECT_EQ(env.store.entry(env.account()), kPass);
  EXPECT_EQ(read_file(env.state_file()), "in-step");
  EXPECT_TRUE(env.log.contains("info|copied the database key into the system keyring"));
  EXPECT_EQ(crypto::retrieve_key(env.db_path()), kPass);

  // The entry holding an older key is rewritten, with a warning.
  env.store.state->entries[env.account()] = "older key";
  ASSERT_TRUE(crypto::store_key(kPass).ok());
  drain_mirror();
  EXPECT_EQ(env.store.entry(env.account()), kPass);
  EXPECT_TRUE(env.log.contains("warning|the system keyring held a different database key; rewrote it"));
}

// A write that does not persist still lets store_key succeed, but the job records unavailable.
// Lookups then return nothing without asking the store, until a later store brings the state back
// to in-step.
TEST(KeyStore, FailedStoreRecordsUnavailableAndLookupsStopReading) {
  KeyringEnv env;
  env.secrets = {kPass};
  make_encrypted_db(env.db_path());
  env.store.state->drop_writes = true;

  ASSERT_TRUE(crypto::store_key(kPass).ok());  // the job's outcome is not the caller's
  drain_mirror();
  EXPECT_EQ(read_file(env.state_file()), "unavailable");
  EXPECT_TRUE(env.log.contains("the write did not persist"));

  // Taken after the drain, so the job's own reads are already counted and a difference could come
  // only from the lookup.
  const int gets = env.store.gets();
  EXPECT_EQ(crypto::retrieve_key(env.db_path()), std::nullopt);
  EXPECT_EQ(env.store.gets(), gets);

  // The next store that works brings the state back.
  env.store.state->drop_writes = false;
  env.store.state->wrote = false;
  ASSERT_TRUE(crypto::store_key(kPass).ok());
  drain_mirror();
  EXPECT_EQ(read_file(env.state_file()), "in-step");
  EXPECT_EQ(crypto::retrieve_key(env.db_path()), kPass);
}

TEST(KeyStore, StateFileDecidesWhetherTheEntryIsRead) {
  // With no state file the store is read and no file is made. A trailing newline after in-step is
  // accepted and kept. Other content stops the read and is replaced: pending gives no key and
  // leaves unavailable.
  struct Case {
    std::optional<std::string> content;
    bool reads_store;
    std::optional<std::string> content_after;
  } cases[] = {
      {std::nullopt, true, std::nullopt},
      {"in-step", true, "in-step"},
      {"in-step\n", true, "in-step\n"},
      {"unavailable", false, "unavailable"},
      {"pending", false, "unavailable"},
      {"", false, "unavailable"},
      {"something else", false, "unavailable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content.value_or("(no file)"));
    KeyringEnv env;
    env.secrets = {kPass};
    make_encrypted_db(env.db_path());
    // The right key is in the store in each row, so a lookup that finds nothing was stopped by the
    // state file.
    env.store.state->entries[env.account()] = kPass;
    if (c.content) write_file(env.state_file(), *c.content);

    auto found = crypto::retrieve_key(env.db_path());
    EXPECT_EQ(found.has_value(), c.reads_store);
    EXPECT_EQ(env.store.gets() > 0, c.reads_store);
    EXPECT_EQ(read_file(env.state_file()), c.content_after);
  }
}

// The entry is filled, yet neither a missing file nor a plain one leads to a read, so a journal
// that needs no key never brings up the keyring. No state is recorded either.
TEST(KeyStore, LookupReadsTheEntryOnlyForAnEncryptedFile) {
  KeyringEnv env;
  env.store.state->entries[env.account()] = kPass;
  EXPECT_EQ(crypto::retrieve_key(env.db_path()), std::nullopt);  // no file
  make_plain_db(env.db_path());
  EXPECT_EQ(crypto::retrieve_key(env.db_path()), std::nullopt);
  EXPECT_EQ(env.store.gets(), 0);
  EXPECT_FALSE(std::filesystem::exists(env.state_file()));
}

// The first round has no entry, the second a read that fails. Both end the same way, so the next
// lookup does not try the store again.
TEST(KeyStore, EmptyOrFailingEntryMarksUnavailable) {
  for (bool failing : {false, true}) {
    KeyringEnv env;
    make_encrypted_db(env.db_path());
    if (failing) env.store.state->get_error = "no such collection";
    EXPECT_EQ(crypto::retrieve_key(env.db_path()), std::nullopt);
    EXPECT_EQ(read_file(env.state_file()), "unavailable");
  }
}

// The fake holds back its answer, and retrieve_key must return by itself once its limit has
// passed. Marking the store unavailable spares the next lookup the same wait.
TEST(KeyStore, StalledStoreIsGivenUpAfterTheLimit) {
  KeyringEnv env;
  env.secrets = {kPass};
  make_encrypted_db(env.db_path());
  env.store.state->entries[env.account()] = kPass;
  env.store.state->stall = true;

  EXPECT_EQ(crypto::retrieve_key(env.db_path()), std::nullopt);
  EXPECT_TRUE(env.log.contains("warning|the system keyring did not answer; asking for the passphrase instead"));
  EXPECT_EQ(read_file(env.state_file()), "unavailable");
  // The next lookup does not wait again.
  EXPECT_EQ(crypto::retrieve_key(env.db_path()), std::nullopt);
  // The single read is that of the first lookup; the second was turned away by the state file.
  EXPECT_EQ(env.store.gets(), 1);
}

TEST(KeyStore, ReadWithTimeoutAnswersWhatTheEntryHolds) {
  FakeStore store;
  crypto::os::set_slot_factory(store.factory());
  store.state->entries["acct"] = kPass;
  EXPECT_EQ(crypto::os::read_with_timeout("acct", std::chrono::seconds(10)), kPass);
  EXPECT_EQ(crypto::os::read_with_timeout("other", std::chrono::seconds(10)), std::nullopt);
  store.state->slot_error = "no session bus";
  // An unreachable store and a missing entry both give null, so the caller cannot tell them apart.
  EXPECT_EQ(crypto::os::read_with_timeout("acct", std::chrono::seconds(10)), std::nullopt);
  // The factory is set for the whole process and no KeyringEnv is used here, so the test takes its
  // fake out by hand before later tests run.
  crypto::os::set_slot_factory({});
}

TEST(KeyStore, LegacyKeyFileIsReadFirstAndRemovedByStoreOrDelete) {
  KeyringEnv env;
  // The key file's content is returned as it stands, newline included; a caller must not expect it
  // to be trimmed.
  const std::string with_newline = kPass + "\n";
  env.secrets = {kPass};
  make_encrypted_db(env.db_path());
  env.store.state->entries[env.account()] = "the keyring's";
  write_file(env.key_file(), with_newline);
  ::chmod(env.key_file().c_str(), 0644);

  // File and entry hold different texts, so the result shows which one was used. The lookup also
  // narrows the file's mode from 0644 to 0600, as checked below.
  EXPECT_EQ(crypto::retrieve_key(env.db_path()), with_newline);
  EXPECT_EQ(env.store.gets(), 0);
  struct stat st {};
  ASSERT_EQ(::stat(env.key_file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  ASSERT_TRUE(crypto::store_key(kPass).ok());
  drain_mirror();
  EXPECT_FALSE(std::filesystem::exists(env.key_file()));

  write_file(env.key_file(), kPass);
  crypto::delete_key();
  // There is no drain before this check: the key file must be gone when delete_key returns,
  // whatever the job does later.
  EXPECT_FALSE(std::filesystem::exists(env.key_file()));
}

// Each pair of calls is made without a drain between them, so both jobs can be waiting at once and
// the last call must win. Run in the wrong order, store then delete would leave the entry behind.
TEST(KeyStore, JobsRunInOrder) {
  KeyringEnv env;
  env.secrets = {kPass};
  ASSERT_TRUE(crypto::store_key(kPass).ok());
  crypto::delete_key();
  drain_mirror();
  EXPECT_EQ(env.store.entry(env.account()), std::nullopt);
  EXPECT_FALSE(std::filesystem::exists(env.state_file()));

  crypto::delete_key();
  ASSERT_TRUE(crypto::store_key(kPass).ok());
  drain_mirror();
  EXPECT_EQ(env.store.entry(env.account()), kPass);
}

// With FLATPAK_ID set, the key file is the one source: storing fails, a lookup finds nothing until
// that file exists, and deleting removes it. The entry in the fake must come through unread and
// unchanged.
TEST(KeyStore, SandboxNeverTouchesTheCredentialStore) {
  KeyringEnv env;
  env.secrets = {kPass};
  make_encrypted_db(env.db_path());
  env.store.state->entries[env.account()] = kPass;
  set_env("FLATPAK_ID", "");

  EXPECT_FALSE(crypto::store_key(kPass).ok());
  EXPECT_EQ(crypto::retrieve_key(env.db_path()), std::nullopt);
  write_file(env.key_file(), kPass);
  EXPECT_EQ(crypto::retrieve_key(env.db_path()), kPass);
  crypto::delete_key();
  drain_mirror();
  // Unset after the drain, so that a job queued by mistake would still have run under the sandbox
  // setting and shown up in the counts below.
  set_env("FLATPAK_ID", std::nullopt);

  EXPECT_FALSE(std::filesystem::exists(env.key_file()));
  EXPECT_EQ(env.store.entry(env.account()), kPass);
  EXPECT_EQ(env.store.gets(), 0);
  EXPECT_EQ(env.store.state->sets + env.store.state->removes, 0);
  EXPECT_FALSE(std::filesystem::exists(env.state_file()));
}

// Without a slot the job logs the reason and leaves the state file absent. That differs from a
// failed write: with no state file the next lookup still tries the store, so a session without a
// bus does not shut it out for later ones.
TEST(KeyStore, NoEntryMeansNoStateChange) {
  KeyringEnv env;
  env.secrets = {kPass};
  env.store.state->slot_error = "Cannot autolaunch D-Bus without X11 $DISPLAY";
  ASSERT_TRUE(crypto::store_key(kPass).ok());
  drain_mirror();
  EXPECT_TRUE(env.log.contains("info|system keyring entry unavailable: Cannot autolaunch D-Bus"));
  EXPECT_FALSE(std::filesystem::exists(env.state_file()));
}

// What the set-up's confirmation reads back: how the last hand-over ended,
// whether the store kept it, refused it or could not be reached at all.
TEST(KeyStore, LastOutcomeTellsHowTheHandOverEnded) {
  struct Case {
    const char* name;
    std::optional<std::string> slot_error, set_error;
    bool drop_writes;
    crypto::StoreOutcome want;
  };
  const Case cases[] = {
      {"kept", std::nullopt, std::nullopt, false, crypto::StoreOutcome::Kept},
      {"refused", std::nullopt, "denied", false, crypto::StoreOutcome::NotKept},
      {"a write that did not persist", std::nullopt, std::nullopt, true, crypto::StoreOutcome::NotKept},
      {"no store reachable", "no session bus", std::nullopt, false, crypto::StoreOutcome::NotKept},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KeyringEnv env;
    env.secrets = {kPass};
    env.store.state->slot_error = c.slot_error;
    env.store.state->set_error = c.set_error;
    env.store.state->drop_writes = c.drop_writes;
    // Succeeds in all four rows, the failing ones too. Only last_store_outcome, read after the
    // drain, tells whether the key was kept.
    ASSERT_TRUE(crypto::store_key(kPass).ok());
    drain_mirror();
    EXPECT_EQ(crypto::last_store_outcome(), c.want);
  }
}

// With neither XDG_DATA_HOME nor HOME there is no path for the key file, and storing and looking
// up both come back without a key.
TEST(KeyStore, NoDataDirectoryMeansNothingIsKept) {
  KeyringEnv env;
  set_env("XDG_DATA_HOME", std::nullopt);
  const char* home = std::getenv("HOME");
  // Copied into a string before HOME is unset, since the pointer from getenv may not outlive the
  // change.
  const std::optional<std::string> saved = home ? std::optional<std::string>(home) : std::nullopt;
  set_env("HOME", std::nullopt);
  EXPECT_EQ(crypto::key_file_path(), std::nullopt);
  EXPECT_FALSE(crypto::store_key(kPass).ok());
  EXPECT_EQ(crypto::retrieve_key(env.db_path()), std::nullopt);
  set_env("HOME", saved);

  // A relative XDG_DATA_HOME is ignored, as the XDG base directory rules ask, and the path falls
  // back to .local/share under HOME.
  set_env("XDG_DATA_HOME", "relative/dir");
  set_env("HOME", "/home/someone");
  EXPECT_EQ(crypto::key_file_path(), std::filesystem::path("/home/someone/.local/share/app.quorvel.Quorvel/.dbkey"));
  set_env("HOME", saved);
}
