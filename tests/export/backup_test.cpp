// The backup: the engine's own refusal of an existing file, a confirmed
// replacement that is whole or nothing, private and never over the journal,
// readers of the copy, and the save dialog's answers.
#include <sys/stat.h>

#include "export/backup.hpp"
#include "export/export_fixture.hpp"
#include "store/encryption.hpp"

namespace {

using namespace export_testing;

// Reads the copy with Python's own sqlite3 module, so the count does not rest on the app's
// database code. The answer keeps print's newline, hence "1\n" for one page. Standard error is
// joined to it, so a failed open comes back as text a test can search.
std::string page_count_by_python(const fs::path& file) {
  return run(std::string(kPython) +
             " -c 'import sys, sqlite3; print(sqlite3.connect(sys.argv[1]).execute(\"SELECT COUNT(*) FROM pages\").fetchone()[0])' " +
             sh(file.string()) + " 2>&1")
      .out;
}

// Looks at one level only and skips folders, so a folder named like a backup does not change the
// count.
size_t files_in(const fs::path& d) {
  size_t n = 0;
  for (auto& e : fs::directory_iterator(d)) n += e.is_regular_file() ? 1 : 0;
  return n;
}

class BackupTest : public JournalTest {
 protected:
  // Holds the database lock until the backup returns. Only the replacing form is told the data
  // folder, which it needs to refuse targets there.
  base::Status backup(const fs::path& target, bool replacing = false) {
    auto guard = db->lock();
    EXPECT_TRUE(guard.ok());
    return replacing ? export_::backup_replacing(guard->conn(), target, dir.path() / "data")
                     : export_::backup_from(guard->conn(), target);
  }
  // Lies beside "data", not in it, so targets here pass the data folder check. Creating it again
  // on later calls changes nothing.
  fs::path out_dir() {
    fs::create_directories(dir.path() / "out");
    return dir.path() / "out";
  }
};

TEST_F(BackupTest, PlainCopyOpensInPythonAndAnExistingFileIsRefused) {
  page("a", "2024-03-01", 1);
  const fs::path target = out_dir() / "it's a \"backup\".db";  // quotes reach the engine as a bound value
  auto first = backup(target);
  ASSERT_TRUE(first.ok()) << first.error();
  EXPECT_EQ(page_count_by_python(target), "1\n");

  // The journal now differs from the first copy, so an overwrite would show in the bytes compared
  // below.
  page("b", "2024-03-02", 1);
  const std::string before = read_file(target);
  auto second = backup(target);
  ASSERT_FALSE(second.ok());
  // rfind from position 0 matches only at the start: the prefix is fixed, the engine's wording
  // after it is left open.
  EXPECT_EQ(second.error().rfind("backup failed: ", 0), 0u) << second.error();
  EXPECT_EQ(read_file(target), before);

  // An empty file is one the engine writes into.
  const fs::path empty = out_dir() / "empty.db";
  write_file(empty, "");
  ASSERT_TRUE(backup(empty).ok());
  EXPECT_EQ(page_count_by_python(empty), "2\n");
}

TEST_F(BackupTest, ConfirmedReplacementSwapsInAWholeCopy) {
  page("a", "2024-03-01", 1);
  const fs::path target = out_dir() / "backup.db";
  ASSERT_TRUE(backup(target, true).ok());  // a new file
  EXPECT_EQ(page_count_by_python(target), "1\n");
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  // The mask drops the file type bits, leaving the permissions: read and write for the owner,
  // nothing for others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  page("b", "2024-03-02", 1);
  auto again = backup(target, true);  // over the first: refused by the engine, but not here
  ASSERT_TRUE(again.ok()) << again.error();
  EXPECT_EQ(page_count_by_python(target), "2\n");
  EXPECT_EQ(files_in(out_dir()), 1u);  // no temporary file left
}

TEST_F(BackupTest, FailedReplacementLeavesTheOldFileAndNoTemporary) {
  const fs::path target = out_dir() / "backup.db";
  write_file(target, "the old backup");
  {
    // The engine cannot vacuum inside a transaction.
    auto guard = db->lock();
    // The transaction must be open on the very connection that makes the backup, so this test
    // calls backup_replacing under its own guard instead of using the helper.
    ASSERT_TRUE(guard->conn().exec("BEGIN").ok());
    auto st = export_::backup_replacing(guard->conn(), target, dir.path() / "data");
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error(), "backup failed: cannot VACUUM from within a transaction");
    // Ends the transaction before the lock is released; left open, it would make the backups below
    // fail for this reason instead of their own.
    ASSERT_TRUE(guard->conn().exec("ROLLBACK").ok());
  }
  EXPECT_EQ(read_file(target), "the old backup");
  EXPECT_EQ(files_in(out_dir()), 1u);

  // A folder in the way cannot be replaced.
  fs::create_directories(out_dir() / "folder.db");
  auto onto_folder = backup(out_dir() / "folder.db", true);
  EXPECT_EQ(onto_folder.error(), "backup failed: Is a directory");
  // Still one: the old backup. The folder is not a regular file, and a leftover temporary would
  // make it two.
  EXPECT_EQ(files_in(out_dir()), 1u);

  // The parent folder "no" does not exist, and the backup reports that rather than creating it.
  auto missing_dir = backup(out_dir() / "no" / "such.db", true);
  EXPECT_EQ(missing_dir.error(), "backup failed: No such file or directory");
}

// The journal's own files and the data folder are never replaced, even when
// a save dialog confirmed it; nothing is touched.
TEST_F(BackupTest, NeverReplacesTheJournalOrWritesIntoTheDataFolder) {
  page("a", "2024-03-01", 1);
  const fs::path data = dir.path() / "data", journal = data / "vurorov.db";
  // The link's own path lies outside the data folder and has a harmless name; only following it
  // leads to the journal's log.
  fs::create_symlink(journal.string() + "-wal", out_dir() / "link.db");
  // The reason depends on which rule matches: "vurorov.db.bak" begins like the journal's name but
  // is none of its files, so it gets the folder message.
  struct Case {
    fs::path target;
    std::string why;
  } cases[] = {
      {journal, " is the journal's own file"},
      {journal.string() + "-wal", " is the journal's own file"},
      {journal.string() + "-shm", " is the journal's own file"},
      {journal.string() + "-journal", " is the journal's own file"},
      {out_dir() / "link.db", " is the journal's own file"},
      {data / "vurorov.db.bak", " is inside the app's data folder"},
      {data / "sub" / "copy.db", " is inside the app's data folder"},
  };
  // Taken before any attempt, so a stray temporary or a newly made "sub" would show as a
  // difference.
  const auto before = entries(data);
  const std::string journal_bytes = read_file(journal), wal_bytes = read_file(journal.string() + "-wal");
  for (const Case& c : cases) {
    auto st = backup(c.target, true);
    ASSERT_FALSE(st.ok()) << c.target;
    // The message names the target as it was given, so for the link it shows link.db and not the
    // file behind it.
    EXPECT_EQ(st.error(), "backup failed: " + c.target.string() + c.why);
  }
  EXPECT_EQ(entries(data), before);
  EXPECT_EQ(read_file(journal), journal_bytes);
  EXPECT_EQ(read_file(journal.string() + "-wal"), wal_bytes);
  EXPECT_EQ(entries(out_dir()), std::vector<std::string>{"link.db"});
}

TEST(EncryptedBackupTest, OpensOnlyWithThePassphrase) {
  testing_support::TempDir dir;
  // A plain journal is made first, because the migration works on an existing file; the journal is
  // then opened again with the passphrase.
  ASSERT_TRUE(db::init_db(dir.path() / "data", std::nullopt).ok());
  ASSERT_TRUE(crypto::migrate_to_encrypted(dir.path() / "data" / db::kDbFileName, "correct horse").ok());
  auto opened = db::init_db(dir.path() / "data", std::string("correct horse"));
  ASSERT_TRUE(opened.ok()) << opened.error();
  {
    auto guard = (*opened)->lock();
    ASSERT_TRUE(guard->conn()
                    .exec("INSERT INTO pages (id, date, page_number, created_at, updated_at) "
                          "VALUES ('a', '2024-03-01', 1, 't', 't')")
                    .ok());
    // No passphrase is passed here, yet the checks below expect an encrypted copy: it takes its
    // encryption from the connection.
    ASSERT_TRUE(export_::backup_from(guard->conn(), dir.path() / "copy.db").ok());
  }
  const fs::path copy = dir.path() / "copy.db";
  EXPECT_TRUE(crypto::check_db_encrypted(copy));
  // Without the key, SQLite cannot recognise the header and reports this error, which reaches the
  // test through the joined standard error.
  EXPECT_NE(page_count_by_python(copy).find("file is not a database"), std::string::npos);
  // A wrong passphrase must fail at opening, not at some later query.
  EXPECT_FALSE(crypto::open_encrypted(copy, "wrong horse").ok());
  auto with_key = crypto::open_encrypted(copy, "correct horse");
  ASSERT_TRUE(with_key.ok()) << with_key.error();
  auto n = with_key->query_row("SELECT COUNT(*) FROM pages", [](const sql::Row& r) { return r.i64(0); });
  EXPECT_EQ(*n, 1);
}

TEST(DialogSavePathTest, PathsAndUrls) {
  // Only file URLs are decoded: "%20" becomes a space there but stays in a bare path. The host may
  // be empty or localhost in any letter case, and a query or fragment is dropped. An encoded NUL
  // is refused, since it would end the path early in system calls.
  struct Case {
    const char* answer;
    const char* path;  // null: refused
  } cases[] = {
      {"/home/me/backup.db", "/home/me/backup.db"},
      {"/home/me/a%20b.db", "/home/me/a%20b.db"},  // a path is used unchanged
      {"relative.db", "relative.db"},
      {"file:///home/me/a%20b.db", "/home/me/a b.db"},
      {"file://localhost/tmp/x.zip", "/tmp/x.zip"},
      {"FILE://LocalHost/tmp/x.zip?q#f", "/tmp/x.zip"},
      {"file://server/share/x.zip", nullptr},
      {"content://com.android/x", nullptr},
      {"https://example.com/x.zip", nullptr},
      {"mailto:me", nullptr},
      {"file:///tmp/a%00b", nullptr},
  };
  for (const Case& c : cases) {
    auto p = export_::dialog_save_path(c.answer);
    if (c.path) {
      ASSERT_TRUE(p.ok()) << c.answer << ": " << p.error();
      EXPECT_EQ(p->string(), c.path) << c.answer;
    } else {
      ASSERT_FALSE(p.ok()) << c.answer;
      // The refusal quotes the picker's answer undecoded, so "%00" appears as those three
      // characters.
      EXPECT_EQ(p.error(), std::string("the file picker returned ") + c.answer + ", which cannot be written to directly");
    }
  }
}

}  // namespace
