/*
 * Converts journal files between plain and encrypted form and from one passphrase to another, on
 * real files in temporary folders. A typical test seeds a plain journal, keeps its rows as a Dump,
 * converts the file and compares the rows read back with the key that should now fit. Failures
 * come from ScriptedFiles, which a conversion calls for its renames, syncs and named points, from
 * a lowered file-size limit, or from a forked child that ends at the rename. After a failed
 * conversion the tests go back to the original path to see which key opens it and what it holds.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

#include "store/encryption.hpp"
#include "store/open.hpp"
#include "store/crypto_fixture.hpp"

using crypto_test::dump_rows;
using crypto_test::read_file;
using crypto_test::write_file;
using testing_support::TempDir;

namespace {

using Dump = std::map<std::string, std::vector<std::string>>;

// The quotes matter: a passphrase put into an SQL string without escaping would end the string
// early or turn into a different key.
const std::string kOld = "it's \"old\" o'clock";
// Two single quotes in a row stand for one inside an SQL string, so without escaping this key
// would shrink to one quote. The tail would close the string and comment out the rest of the
// statement.
const std::string kNew = "n''ew pass';--";

// A migrated, seeded plain journal at dir/vurorov.db; answers its rows.
Dump make_plain_journal(const std::filesystem::path& dir) {
  auto db = db::init_db(dir, std::nullopt);
  EXPECT_TRUE(db.ok()) << db.error();
  // g is declared after db and so is destroyed first: the lock is released before the handle goes,
  // and the rows are already copied into the result by then.
  auto g = *(*db)->lock();
  crypto_test::seed_journal(g.conn());
  return dump_rows(g.conn());
}

// A null key opens the path as a plain file. A failed open is recorded as a test failure and gives
// an empty Dump, so the caller goes on without touching a missing connection and its comparison
// with seeded rows fails too.
Dump rows_of(const std::filesystem::path& path, const std::optional<std::string>& key) {
  auto c = key ? crypto::open_encrypted(path, *key) : crypto::open_unencrypted(path);
  EXPECT_TRUE(c.ok()) << c.error();
  if (!c.ok()) return {};
  return dump_rows(*c);
}

// Unlike rows_of, a failed open is just an answer here, so tests can use it for keys that must not
// fit. The connection is closed again on return.
bool opens_with(const std::filesystem::path& path, const std::optional<std::string>& key) {
  auto c = key ? crypto::open_encrypted(path, *key) : crypto::open_unencrypted(path);
  return c.ok();
}

bool present(const std::filesystem::path& p) { return std::filesystem::exists(p); }

// Real file steps, with some replaced.
struct ScriptedFiles : crypto::ConversionFiles {
  // Null lets the real rename run. A returned error_code takes the place of the rename and is
  // handed to the conversion as its result, so an error_code of value 0 would skip the step and
  // still report success.
  std::function<std::optional<std::error_code>(int call, const std::filesystem::path&, const std::filesystem::path&)>
      on_rename = [](int, const std::filesystem::path&, const std::filesystem::path&) { return std::nullopt; };
  // Follows the same rule as on_rename: null runs the real sync, a value replaces it.
  std::function<std::optional<std::error_code>(const std::filesystem::path&)> on_sync =
      [](const std::filesystem::path&) { return std::nullopt; };
  // Has no result, so it cannot make a step fail by itself; a test uses it to change files at a
  // named point of the conversion.
  std::function<void(std::string_view)> on_reached = [](std::string_view) {};
  // Counts both kinds of rename together and is raised before the hook runs, so the hook sees 1
  // for the first call.
  int calls = 0;
  std::error_code rename(const std::filesystem::path& from, const std::filesystem::path& to) override {
    if (auto r = on_rename(++calls, from, to)) return *r;
    return ConversionFiles::rename(from, to);
  }
  std::error_code rename_noreplace(const std::filesystem::path& from, const std::filesystem::path& to) override {
    if (auto r = on_rename(++calls, from, to)) return *r;
    return ConversionFiles::rename_noreplace(from, to);
  }
  std::error_code sync(const std::filesystem::path& path) override {
    if (auto r = on_sync(path)) return *r;
    return ConversionFiles::sync(path);
  }
  void reached(std::string_view point) override { on_reached(point); }
};

}  // namespace

// Takes one file from plain to kOld, to kNew, to kNew again and back to plain, and compares the
// full dump with the original after each conversion. A loss in an early step would otherwise be
// carried along and be hard to place.
TEST(Encryption, EncryptRekeyDecryptRoundTripEveryRow) {
  TempDir dir;
  const auto path = dir.path() / "vurorov.db";
  const Dump original = make_plain_journal(dir.path());
  // Two empty tables compare equal, so the full-text content and the AUTOINCREMENT counters must
  // hold rows before the comparisons below can say anything about them.
  ASSERT_FALSE(original.at("pages_fts_content").empty());
  ASSERT_FALSE(original.at("sqlite_sequence").empty());
  // Sets a known mode of 0600. A conversion puts a new file at the path, and that file must not
  // end up with wider or narrower permissions than the one it replaces.
  std::filesystem::permissions(path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  auto mode = [&] { return std::filesystem::status(path).permissions(); };

  auto enc = crypto::migrate_to_encrypted(path, kOld);
  ASSERT_TRUE(enc.ok()) << enc.error();
  EXPECT_FALSE(db::looks_plaintext(path));
  // Searches the raw bytes on disk and not the rows, since a page copied in the clear would not
  // show through a keyed connection.
  EXPECT_EQ(read_file(path)->find("quick brown fox"), std::string::npos);
  EXPECT_TRUE(crypto::check_db_encrypted(path));
  EXPECT_FALSE(opens_with(path, std::nullopt));
  EXPECT_EQ(rows_of(path, kOld), original);
  EXPECT_EQ(mode(), std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

  auto rk = crypto::rekey_file(path, kOld, kNew);
  ASSERT_TRUE(rk.ok()) << rk.error();
  EXPECT_FALSE(opens_with(path, kOld));
  EXPECT_EQ(rows_of(path, kNew), original);

  // Old and new passphrase may be equal: the call must succeed and keep the rows, not treat the
  // request as an error.
  auto same = crypto::rekey_file(path, kNew, kNew);
  ASSERT_TRUE(same.ok()) << same.error();
  EXPECT_EQ(rows_of(path, kNew), original);

  // A null new passphrase asks rekey_file to decrypt.
  auto dec = crypto::rekey_file(path, kNew, std::nullopt);
  ASSERT_TRUE(dec.ok()) << dec.error();
  EXPECT_TRUE(db::looks_plaintext(path));
  EXPECT_FALSE(crypto::check_db_encrypted(path));
  EXPECT_EQ(rows_of(path, std::nullopt), original);
  EXPECT_EQ(mode(), std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

  // Besides the backup and the two staging names this looks for the write-ahead log. A log of the
  // replaced file would sit under the name SQLite looks up for the new one.
  for (const char* leftover : {"vurorov.db.bak", "vurorov.db.encrypted", "vurorov.db.rekeyed", "vurorov.db-wal"})
    EXPECT_FALSE(present(dir.path() / leftover)) << leftover;

  // The FTS index still answers queries after the trip.
  auto c = crypto::open_unencrypted(path);
  auto hit = c->query_row("SELECT page_id FROM pages_fts WHERE pages_fts MATCH 'fox'",
                          [](const sql::Row& r) { return r.text(0); });
  ASSERT_TRUE(hit.ok()) << hit.error();
  EXPECT_EQ(*hit, "p1");
}

// A single quote in the folder name would break a path put into SQL without escaping. Both staging
// names are taken beforehand by bytes that are no database, so each conversion has to replace its
// own leftover and not stop at it or write into it.
TEST(Encryption, DirectoryWithQuoteAndLeftoverStagingFiles) {
  TempDir base;
  const auto dir = base.path() / "it's here";
  const Dump original = make_plain_journal(dir);
  const auto path = dir / "vurorov.db";
  write_file(dir / "vurorov.db.encrypted", "left by a failed attempt");
  write_file(dir / "vurorov.db.rekeyed", "left by a failed attempt");

  ASSERT_TRUE(crypto::migrate_to_encrypted(path, kOld).ok());
  ASSERT_TRUE(crypto::rekey_file(path, kOld, kNew).ok());
  EXPECT_EQ(rows_of(path, kNew), original);
  EXPECT_FALSE(present(dir / "vurorov.db.encrypted"));
  EXPECT_FALSE(present(dir / "vurorov.db.rekeyed"));
}

// A missing path and a plain database count as not encrypted, a keyed database and patterned bytes
// as encrypted. The noise case shows the limit of the check: it does not tell a keyed database
// from other content that is not plain SQLite.
TEST(Encryption, OpenAndEncryptionTest) {
  TempDir dir;
  const auto plain = dir.path() / "plain.db";
  const auto enc = dir.path() / "enc.db";
  const auto noise = dir.path() / "noise.db";
  const auto missing = dir.path() / "missing.db";
  {
    // SQLite leaves a new file empty until the first write, so each database gets a table. The
    // block closes both connections before the files are examined.
    auto c = crypto::open_unencrypted(plain);
    ASSERT_TRUE(c->exec("CREATE TABLE t(x)").ok());
    auto e = crypto::open_encrypted(enc, kOld);
    ASSERT_TRUE(e.ok()) << e.error();
    ASSERT_TRUE(e->exec("CREATE TABLE t(x)").ok());
  }
  std::string bytes(8192, '\0');
  // Gives a repeatable pattern with no plain SQLite header: i = 0 gives 13, i = 1 gives 7932 % 251
  // = 151, i = 2 gives 15851 % 251 = 38.
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 7919 + 13) % 251);
  write_file(noise, bytes);

  struct Case {
    std::filesystem::path path;
    bool encrypted;
  } cases[] = {{missing, false}, {plain, false}, {enc, true}, {noise, true}};
  for (const auto& c : cases) EXPECT_EQ(crypto::check_db_encrypted(c.path), c.encrypted) << c.path;
  // SQLite's usual open creates a missing file, so a check that opened the path that way would
  // leave one behind.
  EXPECT_FALSE(present(missing)) << "the test must not create the file";

  auto wrong = crypto::open_encrypted(enc, "wrong");
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error(), "file is not a database");
  // The length of 3 keeps the NUL and the b in the string; built from the literal alone it would
  // end after the a.
  EXPECT_FALSE(crypto::open_encrypted(enc, std::string("a\0b", 3)).ok());

  // A keyed open of a missing path makes a file that is encrypted once written.
  const auto fresh = dir.path() / "fresh.db";
  {
    auto c = crypto::open_encrypted(fresh, kOld);
    ASSERT_TRUE(c.ok());
    ASSERT_TRUE(c->exec("CREATE TABLE t(x)").ok());
  }
  EXPECT_TRUE(crypto::check_db_encrypted(fresh));
  EXPECT_TRUE(opens_with(fresh, kOld));
}

// Both conversions turn the passphrase down with kNulInPassphrase. The file is checked after each
// refusal: still plain after the first, still opening with kOld after the second.
TEST(Encryption, PassphraseWithNulIsRefusedBeforeAnyFileChanges) {
  TempDir dir;
  make_plain_journal(dir.path());
  const auto path = dir.path() / "vurorov.db";
  // The length of 9 counts the NUL and eight letters. Code that read this as a C string would stop
  // at two letters and encrypt with a far shorter key than was given.
  const std::string nul("ab\0cdefgh", 9);
  EXPECT_EQ(crypto::migrate_to_encrypted(path, nul).error(), crypto::kNulInPassphrase);
  EXPECT_TRUE(db::looks_plaintext(path));
  ASSERT_TRUE(crypto::migrate_to_encrypted(path, kOld).ok());
  EXPECT_EQ(crypto::rekey_file(path, kOld, nul).error(), crypto::kNulInPassphrase);
  EXPECT_TRUE(opens_with(path, kOld));
}

// Every failure from the finished copy on leaves the source at its path,
// readable with the passphrase it had, and neither a copy nor a backup
// behind. A copy that does not open with its key is found before it
// replaces anything.
TEST(Encryption, FailedConversionPutsNothingInPlaceOfTheSource) {
  const auto eio = std::make_error_code(std::errc::io_error);
  // The first two hand back eio without doing the step. Spoiled lets the steps run but overwrites
  // the finished copy, so the conversion has to notice it by itself.
  enum Fault { RenameFails, SyncFails, Spoiled };
  struct Case {
    const char* name;
    bool rekey;  // else encrypt
    // Decrypting is a re-key to no passphrase, so the decrypt rows set rekey as well.
    bool decrypt;
    Fault fault;
    const char* error;  // the whole text; an I/O fault's message follows it
  } cases[] = {
      {"encrypt: replace rename fails", false, false, RenameFails, "failed to replace db file: "},
      {"encrypt: the copy cannot be synced", false, false, SyncFails, "failed to write the new db: "},
      {"encrypt: new file does not open", false, false, Spoiled,
       "encrypted db verification failed: file is not a database"},
      {"rekey: replace rename fails", true, false, RenameFails, "failed to replace db file: "},
      {"rekey: new file does not open", true, false, Spoiled, "the re-keyed db did not open: file is not a database"},
      {"decrypt: replace rename fails", true, true, RenameFails, "failed to replace db file: "},
      {"decrypt: new file does not open", true, true, Spoiled, "the re-keyed db did not open: Query is not read-only"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const auto path = dir.path() / "vurorov.db";
    const Dump original = make_plain_journal(dir.path());
    std::optional<std::string> before;
    // A re-key needs an encrypted source. This first conversion uses the real file steps, before a
    // fault is set up; before then holds the key that must still fit at the end, or null for the
    // encrypt rows.
    if (c.rekey) {
      ASSERT_TRUE(crypto::migrate_to_encrypted(path, kOld).ok());
      before = kOld;
    }
    const auto staging = c.rekey ? crypto::staging_rekeyed_path(path) : crypto::staging_encrypted_path(path);
    ScriptedFiles files;
    // The return type is spelled out because the two branches return different types, an
    // error_code and nullopt, from which none can be deduced.
    files.on_rename = [&](int, const std::filesystem::path&,
                          const std::filesystem::path&) -> std::optional<std::error_code> {
      if (c.fault == RenameFails) return eio;
      return std::nullopt;
    };
    files.on_sync = [&](const std::filesystem::path&) -> std::optional<std::error_code> {
      if (c.fault == SyncFails) return eio;
      return std::nullopt;
    };
    files.on_reached = [&](std::string_view point) {
      // Replaces the copy with 8192 bytes of x once it has been exported, ahead of the check that
      // opens it with its new key. That check must fail before the rename puts the bytes in place
      // of the journal.
      if (c.fault == Spoiled && point == "exported") write_file(staging, std::string(8192, 'x'));
    };
    const std::optional<std::string> next = c.decrypt ? std::nullopt : std::optional<std::string>(kNew);
    auto st = c.rekey ? crypto::rekey_file(path, kOld, next, files) : crypto::migrate_to_encrypted(path, kNew, files);
    ASSERT_FALSE(st.ok());
    // A Spoiled row holds the whole text. For the other faults the system's wording is added here,
    // so the expected text is the prefix followed by eio.message() and does not depend on how the
    // library phrases it.
    EXPECT_EQ(st.error(), c.fault == Spoiled ? std::string(c.error) : std::string(c.error) + eio.message());
    EXPECT_EQ(rows_of(path, before), original);
    EXPECT_FALSE(present(crypto::backup_path(path)));
    EXPECT_FALSE(present(staging));
  }
}

// A backup an older build left beside the journal is no step of today's
// conversions: it stays under its name with what it holds.
TEST(Encryption, OldBackupIsLeftAsItIs) {
  TempDir dir;
  const auto path = dir.path() / "vurorov.db";
  const Dump original = make_plain_journal(dir.path());
  write_file(crypto::backup_path(path), "an older journal");

  ScriptedFiles files;
  std::vector<std::filesystem::path> renamed;
  // Records the source of each rename and returns null, so the real rename still takes place.
  // Renames of both kinds come through here, so moving the old backup aside would show up in the
  // list.
  files.on_rename = [&](int, const std::filesystem::path& from,
                        const std::filesystem::path&) -> std::optional<std::error_code> {
    renamed.push_back(from);
    return std::nullopt;
  };
  ASSERT_TRUE(crypto::migrate_to_encrypted(path, kOld, files).ok());
  ASSERT_TRUE(crypto::rekey_file(path, kOld, kNew, files).ok());
  const std::vector<std::filesystem::path> staged = {crypto::staging_encrypted_path(path),
                                                     crypto::staging_rekeyed_path(path)};
  EXPECT_EQ(renamed, staged) << "one rename each, of the finished copy";

  std::vector<std::string> kept;
  // The rfind call with position 0 tests for a prefix. It also catches a second backup under a
  // longer name, such as vurorov.db.bak.1, which a check of the one known path would miss.
  for (const auto& e : std::filesystem::directory_iterator(dir.path()))
    if (e.path().filename().string().rfind("vurorov.db.bak", 0) == 0) kept.push_back(e.path().filename().string());
  EXPECT_EQ(kept, std::vector<std::string>{"vurorov.db.bak"});
  EXPECT_EQ(*read_file(crypto::backup_path(path)), "an older journal");
  EXPECT_EQ(rows_of(path, kNew), original);
}

// Covers a damaged plain file and an encrypted one opened with the wrong passphrase. Both
// conversions must stop at opening the source, and the second file must still open with its own
// key.
TEST(Encryption, UnreadableSourceFailsBeforeAnyRename) {
  TempDir dir;
  const auto path = dir.path() / "vurorov.db";
  // The 16 header bytes, NUL included, make the file pass for plain SQLite at first sight; the
  // 4000 bytes after them make it unreadable as a database.
  write_file(path, std::string("SQLite format 3\0", 16) + std::string(4000, 'z'));
  auto st = crypto::migrate_to_encrypted(path, kOld);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().rfind("failed to open unencrypted db: ", 0), 0u) << st.error();

  make_plain_journal(dir.path() / "b");
  const auto other = dir.path() / "b" / "vurorov.db";
  ASSERT_TRUE(crypto::migrate_to_encrypted(other, kOld).ok());
  auto wrong = crypto::rekey_file(other, "not it", kNew);
  EXPECT_EQ(wrong.error(), "failed to open encrypted db: file is not a database");
  EXPECT_TRUE(opens_with(other, kOld));
}

// A full disk while the copy is written: the file-size limit makes every
// write past it fail as a full disk would.
TEST(Encryption, FullDiskDuringExportLeavesSourceUntouched) {
  TempDir dir;
  const auto path = dir.path() / "vurorov.db";
  {
    auto db = db::init_db(dir.path(), std::nullopt);
    auto g = *(*db)->lock();
    crypto_test::seed_journal(g.conn());
    // Adds 200 blobs of 4000 bytes, about 800,000 bytes, so that the copy has to grow well past
    // half the size of the journal and the export fails midway.
    ASSERT_TRUE(g->exec("CREATE TABLE filler(b BLOB); WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n "
                        "WHERE i < 200) INSERT INTO filler SELECT randomblob(4000) FROM n;")
                    .ok());
  }
  const Dump original = rows_of(path, std::nullopt);
  const auto size = std::filesystem::file_size(path);

  struct rlimit old_limit;
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  // By default a write past the limit raises SIGXFSZ, which ends the process. With the signal
  // ignored the write returns an error instead, and SQLite can report it.
  auto old_handler = signal(SIGXFSZ, SIG_IGN);
  struct rlimit limit = old_limit;
  // Lowers just the soft limit, since an unprivileged process cannot raise a lowered hard limit
  // again. A journal of 1,000,000 bytes would get a limit of 500,000.
  limit.rlim_cur = size / 2;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
  auto st = crypto::migrate_to_encrypted(path, kOld);
  // Limit and handler belong to the whole process, so they are put back before the result is
  // checked. An ASSERT that failed earlier would return and leave later tests under the limit.
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &old_limit), 0);
  signal(SIGXFSZ, old_handler);

  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().rfind("sqlcipher_export failed: ", 0), 0u) << st.error();
  EXPECT_EQ(rows_of(path, std::nullopt), original);
  EXPECT_FALSE(present(crypto::backup_path(path)));

  // With room again the next attempt replaces the partial copy and succeeds.
  ASSERT_TRUE(crypto::migrate_to_encrypted(path, kOld).ok());
  EXPECT_EQ(rows_of(path, kOld), original);
}

// The process dies at the one rename: the journal is there all along and
// opens with the old passphrase or the new one; the copy a kill before the
// rename left goes before the next open.
TEST(Encryption, KilledConversionNeverLosesTheJournal) {
  struct Case {
    const char* name;
    bool rekey;
    bool renamed;  // killed just after the rename, else just before it
  } cases[] = {
      {"encrypt, before the rename", false, false},
      {"encrypt, after the rename", false, true},
      {"rekey, before the rename", true, false},
      {"rekey, after the rename", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const auto path = dir.path() / "vurorov.db";
    const Dump original = make_plain_journal(dir.path());
    std::optional<std::string> old_key;
    if (c.rekey) {
      ASSERT_TRUE(crypto::migrate_to_encrypted(path, kOld).ok());
      old_key = kOld;
    }
    const auto staging = c.rekey ? crypto::staging_rekeyed_path(path) : crypto::staging_encrypted_path(path);

    // The conversion runs in a child so that it can be cut off midway while the parent lives on to
    // examine the files it left.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ScriptedFiles files;
      files.on_rename = [&](int, const std::filesystem::path& from,
                            const std::filesystem::path& to) -> std::optional<std::error_code> {
        // Does the rename itself where the case asks for it, because the conversion gets no
        // further. _exit skips destructors and exit handlers, so no clean-up runs, as with a kill.
        if (c.renamed) std::filesystem::rename(from, to);
        _exit(0);
      };
      (void)(c.rekey ? crypto::rekey_file(path, kOld, kNew, files) : crypto::migrate_to_encrypted(path, kNew, files));
      // Reached if the conversion returns without asking for a rename. Status 1 tells the parent
      // so, and the child does not go on to run the remaining tests.
      _exit(1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    EXPECT_TRUE(present(path));
    EXPECT_FALSE(present(crypto::backup_path(path)));
    EXPECT_FALSE(present(path.string() + "-wal")) << "the old log outlived the rename";
    // A kill before the rename leaves the finished copy under its staging name; after the rename
    // that same file is the journal.
    EXPECT_EQ(present(staging), !c.renamed);
    // The journal is at its path and there is no backup, so there is nothing to restore and the
    // answer is false in all four cases.
    EXPECT_FALSE(crypto::restore_interrupted_conversion(path));
    crypto::remove_unfinished_copies(path);
    EXPECT_FALSE(present(staging));
    // An encrypt killed before the rename leaves a plain file, so the key is null; a re-key killed
    // there still opens with kOld. After the rename kNew fits in both.
    const std::optional<std::string> key = c.renamed ? std::optional<std::string>(kNew) : old_key;
    EXPECT_EQ(rows_of(path, key), original);
  }
}

// Restoring answers false with neither file there and also with both. In the second case both
// contents must stay as they were, so an older backup cannot overwrite the current journal.
TEST(Encryption, RestoreLeavesAPresentFileAlone) {
  TempDir dir;
  const auto path = dir.path() / "vurorov.db";
  EXPECT_FALSE(crypto::restore_interrupted_conversion(path));  // neither file
  write_file(path, "current");
  write_file(crypto::backup_path(path), "older");
  EXPECT_FALSE(crypto::restore_interrupted_conversion(path));
  EXPECT_EQ(*read_file(path), "current");
  EXPECT_EQ(*read_file(crypto::backup_path(path)), "older");
}

// The desktop program can quit while its launch housekeeping still reads the
// encrypted journal on another thread. The exit must not tear the cipher
// down under that read (it crashed, or the read reported a malformed file).
TEST(Encryption, ExitWhileAThreadReadsTheEncryptedJournal) {
  // Whether the exit meets a read at a bad moment depends on timing, so one round that passes says
  // little; the probe runs eight times, each in a new folder.
  for (int round = 0; round < 8; ++round) {
    SCOPED_TRACE(round);
    TempDir dir;
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // Starts the probe as a program of its own, so its exit is a real one. The null pointer
      // needs its cast because a variadic call does not convert it; _exit(127) is reached if the
      // probe cannot be started.
      execl(EXIT_PROBE, EXIT_PROBE, dir.path().c_str(), "keep", static_cast<char*>(nullptr));
      _exit(127);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // A crash during the exit shows as a signal. A normal end with a status other than 0 means
    // that the probe's own preparation failed, for example 3 when the journal did not open.
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
}
