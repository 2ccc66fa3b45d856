/*
 * Opens, migrates, damages and reopens journal files in temporary directories, and checks the
 * resulting schema, data, leftover files and error texts. Most tests go through db::init_db, which
 * yields a handle; locking the handle gives a guard, and the guard gives the connection. Migration
 * tests write an older file by running just the first entries of db::kMigrations, then let init_db
 * finish the job. Where a test alters a file from outside, the handle or connection that wrote it
 * is closed first, by reset() or the end of a block.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "store/encryption.hpp"
#include "store/open.hpp"
#include "store/schema.hpp"
#include "store/schema_dump.hpp"
#include "testing/support.hpp"

using testing_support::TempDir;

namespace {

// Binary mode keeps the bytes unchanged on every platform. A file that cannot be opened gives an
// empty string, so a lost golden file shows up as a failed comparison.
std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Takes the lock for the length of the call, so callers use it before they take a guard of their
// own on the same handle.
std::string dump(db::DbRef& d) {
  auto g = d->lock();
  return dump_schema(g->conn());
}

}  // namespace

TEST(OpenDb, NewFileMatchesGoldenSchemaAndReopenChangesNothing) {
  TempDir dir;
  // Neither directory exists yet, so init_db has to create both levels.
  auto data = dir.path() / "a" / "b";
  auto first = db::init_db(data, std::nullopt);
  ASSERT_TRUE(first.ok()) << first.error();
  std::string schema = dump(*first);
  // Lets go of the first handle before the file is inspected and opened again; the schema text is
  // already a separate string.
  first->reset();

  auto golden_path = testing_support::source_dir() / "tests/store/golden/schema.txt";
  // With this variable set, the golden file is rewritten from the current schema before the
  // comparison below, which then has to match. The temporary stream is closed at the end of its
  // statement, so read_file sees the complete text.
  if (std::getenv("QUORVEL_UPDATE_GOLDEN")) {
    std::ofstream(golden_path) << schema;
  }
  EXPECT_EQ(schema, read_file(golden_path));
  EXPECT_TRUE(db::looks_plaintext(data / "vurorov.db"));
  auto mode = std::filesystem::status(data / "vurorov.db").permissions();
  // Owner read and write and nothing else. The mask keeps just the permission bits for owner,
  // group and others, so special mode bits do not disturb the comparison.
  EXPECT_EQ(mode & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

  // The second open meets a file whose migrations have already run; the equal dump shows that they
  // did not change the schema again.
  auto second = db::init_db(data, std::nullopt);
  ASSERT_TRUE(second.ok()) << second.error();
  EXPECT_EQ(dump(*second), schema);
}

TEST(OpenDb, PlaceholderHasEveryTableAndNoRows) {
  auto ph = db::init_placeholder();
  ASSERT_TRUE(ph.ok()) << ph.error();
  TempDir dir;
  auto file = db::init_db(dir.path(), std::nullopt);
  ASSERT_TRUE(file.ok());
  // The placeholder and a real file must not drift apart, since code written against one schema
  // also meets the other.
  EXPECT_EQ(dump(*ph), dump(*file));
  auto g = (*ph)->lock();
  auto n = g->conn().query_row(
      "SELECT count(*) FROM pages", [](const sql::Row& r) { return r.i64(0); });
  EXPECT_EQ(*n, 0);
}

TEST(OpenDb, SharedObjectsEndsNullableWithThirteenColumns) {
  auto ph = db::init_placeholder();
  auto g = (*ph)->lock();
  auto cols = g->conn().query_all<std::string>(
      "SELECT name || ':' || \"notnull\" FROM pragma_table_info('shared_objects')",
      [](const sql::Row& r) { return r.text(0); });
  std::vector<std::string> want = {"id:0", "lineage_id:0", "source_page_id:0", "object_type:1", "title:0",
                                   "content:1", "status:1", "position:1", "auto_insert:1", "created_at:1",
                                   "updated_at:1", "applied_hlc_ts:1", "diverged:1"};
  EXPECT_EQ(*cols, want);
}

TEST(OpenDb, ConstraintsHold) {
  auto ph = db::init_placeholder();
  auto g = (*ph)->lock();
  auto& c = g->conn();
  // The cases lean on the rows inserted below: p2 repeats the date and page number of p1, l2
  // repeats the name "trail", and p1 cannot be deleted while marker m1 points at it.
  struct Case {
    const char* sql;
    const char* error_part;
  } cases[] = {
      {"INSERT INTO op_log (op_id, op_kind, payload_blob, hlc_ts, state, applied_at, created_at) "
       "VALUES ('x','k',x'00',1,'bogus',1,1)",
       "CHECK constraint failed"},
      {"INSERT INTO hlc_state (id, physical_ms, logical) VALUES (2, 1, 1)", "CHECK constraint failed"},
      {"INSERT INTO sync_state (id) VALUES (2)", "CHECK constraint failed"},
      {"INSERT INTO pages (id, date, page_number, created_at, updated_at) VALUES ('p2','2026-01-01',1,'t','t')",
       "UNIQUE constraint failed"},
      {"INSERT INTO lineages (id, name, created_at) VALUES ('l2','trail','t')", "UNIQUE constraint failed"},
      {"DELETE FROM pages WHERE id = 'p1'", "FOREIGN KEY constraint failed"},
  };
  ASSERT_TRUE(c.exec("INSERT INTO pages (id, date, page_number, created_at, updated_at) "
                     "VALUES ('p1','2026-01-01',1,'t','t');"
                     "INSERT INTO lineages (id, name, created_at) VALUES ('l1','trail','t');"
                     "INSERT INTO session_markers (id, page_id, timestamp) VALUES ('m1','p1','t');")
                  .ok());
  // A refused statement leaves the database unchanged, so the cases do not affect each other and
  // p1 is still there for the final block.
  for (const auto& k : cases) {
    auto r = c.exec(k.sql);
    ASSERT_FALSE(r.ok()) << k.sql;
    EXPECT_NE(r.error().find(k.error_part), std::string::npos) << r.error();
  }
  // Reference rows do not hold a page back.
  ASSERT_TRUE(c.exec("DELETE FROM session_markers;"
                     "INSERT INTO page_refs VALUES ('p1','p9','t');"
                     "INSERT INTO pin_refs VALUES ('p1','x','t');"
                     "DELETE FROM pages WHERE id = 'p1';")
                  .ok());
}

TEST(OpenDb, InterruptedMigrationLeavesPreviousCompleteState) {
  TempDir dir;
  auto conn = sql::Connection::open((dir.path() / "x.db").string());
  ASSERT_TRUE(conn.ok());
  // The second entry does real work, a new table and a row in a, before its unknown function makes
  // it fail. Both changes must be undone together, while table a from the first entry stays.
  // Without that, a later run would meet table b already there.
  std::vector<std::string_view> list = {
      "CREATE TABLE a (x INTEGER);",
      "CREATE TABLE b (y INTEGER); INSERT INTO a VALUES (1); SELECT no_such_function();",
  };
  auto st = db::run_migration_list(*conn, list);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().rfind("migration error: ", 0), 0u) << st.error();
  auto tables = conn->query_all<std::string>(
      "SELECT name FROM sqlite_master WHERE type='table' ORDER BY name",
      [](const sql::Row& r) { return r.text(0); });
  EXPECT_EQ(*tables, std::vector<std::string>{"a"});
  auto rows = conn->query_row("SELECT count(*) FROM a", [](const sql::Row& r) { return r.i64(0); });
  EXPECT_EQ(*rows, 0);
}

TEST(OpenDb, OldFileMigratesAnd013RebuildKeepsRows) {
  TempDir dir;
  auto path = dir.path() / "vurorov.db";
  {
    // A file written by a build that stopped at migration 012.
    auto conn = sql::Connection::open(path.string());
    // Runs the first 12 migrations, giving the table as it was before the rebuild in 013. The
    // closing brace ends the connection before init_db opens the file.
    ASSERT_TRUE(db::run_migration_list(*conn, std::span(db::kMigrations).first(12)).ok());
    ASSERT_TRUE(conn->exec(
        "INSERT INTO pages (id, date, page_number, what_shifted_complete, created_at, updated_at) "
        "VALUES ('p1','2026-01-01',1,0,'t','t');"
        "INSERT INTO shared_objects (id, source_page_id, object_type, content, created_at, updated_at, auto_insert) "
        "VALUES ('s1','p1','text','hello','t','t',1);").ok());
  }
  auto d = db::init_db(dir.path(), std::nullopt);
  ASSERT_TRUE(d.ok()) << d.error();
  auto g = (*d)->lock();
  auto row = g->conn().query_row(
      "SELECT content || ':' || auto_insert || ':' || diverged || ':' || applied_hlc_ts FROM shared_objects",
      [](const sql::Row& r) { return r.text(0); });
  // content and auto_insert carry over the inserted values; diverged and applied_hlc_ts were not
  // given in the insert and must come out as 0.
  EXPECT_EQ(*row, "hello:1:0:0");
  // Succeeds only if the rebuilt table lets source_page_id be NULL, which is the point of the
  // rebuild.
  ASSERT_TRUE(g->conn().exec("UPDATE shared_objects SET source_page_id = NULL").ok());
  // The rebuilt table keeps every index a new file has on it.
  const auto indexes = [](sql::Connection& conn) {
    // Indexes that SQLite makes by itself for primary keys and unique constraints have no sql
    // text, so this leaves just the ones created by name.
    return conn.query_all<std::string>(
        "SELECT name FROM sqlite_master WHERE type = 'index' AND tbl_name = 'shared_objects' AND sql IS NOT NULL "
        "ORDER BY name",
        [](const sql::Row& r) { return r.text(0); });
  };
  TempDir fresh_dir;
  auto fresh = db::init_db(fresh_dir.path(), std::nullopt);
  ASSERT_TRUE(fresh.ok()) << fresh.error();
  auto fg = (*fresh)->lock();
  EXPECT_EQ(*indexes(g->conn()), *indexes(fg->conn()));
}

TEST(OpenDb, Migration003ClosesCompletedPagesAnd029FillsFieldClocks) {
  TempDir dir;
  auto path = dir.path() / "vurorov.db";
  {
    // Two pages are stored before 003 runs, one with what_shifted_complete set and one without, so
    // that migration has something to tell apart.
    auto conn = sql::Connection::open(path.string());
    ASSERT_TRUE(db::run_migration_list(*conn, std::span(db::kMigrations).first(2)).ok());
    ASSERT_TRUE(conn->exec(
        "INSERT INTO pages (id, date, page_number, what_shifted_complete, created_at, updated_at) "
        "VALUES ('done','2026-01-01',1,1,'t','t'), ('open','2026-01-01',2,0,'t','t');").ok());
  }
  {
    // Up to 028, then give the pages some content and a clock.
    auto conn = sql::Connection::open(path.string());
    // The list starts again from the first entry although two have already run on this file; those
    // are passed over and 003 to 028 are applied.
    ASSERT_TRUE(db::run_migration_list(*conn, std::span(db::kMigrations).first(28)).ok());
    ASSERT_TRUE(conn->exec(
        "UPDATE pages SET applied_hlc_ts = 77, content_json = '{}', what_matters_now = '   ', "
        "what_shifted = 'moved' WHERE id = 'done';"
        "UPDATE pages SET applied_hlc_ts = 88, lineage_id = NULL WHERE id = 'open';").ok());
  }
  auto d = db::init_db(dir.path(), std::nullopt);
  ASSERT_TRUE(d.ok()) << d.error();
  auto g = (*d)->lock();
  auto rows = g->conn().query_all<std::string>(
      "SELECT id || ':' || is_open || ':' || hlc_content || ',' || hlc_focus || ',' || hlc_shifted || ',' || "
      "hlc_lineage FROM pages ORDER BY id",
      [](const sql::Row& r) { return r.text(0); });
  // Each field clock takes the page's clock if its field has content, and 0 if not. Page "done"
  // has content_json and what_shifted, so those two get 77, while its focus is just blanks and
  // counts as empty. Page "open" has a clock of 88 but no content, so its four clocks stay 0. The
  // first figure is is_open: 003 closed the completed page.
  EXPECT_EQ(*rows, (std::vector<std::string>{"done:0:77,0,77,0", "open:1:0,0,0,0"}));
  // A later open does not fill the clocks again.
  ASSERT_TRUE(g->conn().exec("UPDATE pages SET applied_hlc_ts = 99").ok());
  // The page clock is now 99, so a second filling would turn 77 into 99 below.
  ASSERT_TRUE(db::run_migrations(g->conn()).ok());
  auto again = g->conn().query_row("SELECT hlc_content FROM pages WHERE id = 'done'",
                                   [](const sql::Row& r) { return r.i64(0); });
  EXPECT_EQ(*again, 77);
}

TEST(OpenDb, OpenErrorTexts) {
  TempDir dir;
  auto path = dir.path() / "vurorov.db";

  // Encrypted file: no passphrase or a wrong one asks for the passphrase.
  {
    auto c = sql::Connection::open(path.string());
    // The key is applied before the first table is made, so the file is encrypted from its first
    // page.
    ASSERT_TRUE(crypto::apply_key(*c, "correct horse").ok());
    ASSERT_TRUE(c->exec("CREATE TABLE t (x);").ok());
  }
  // No passphrase and a wrong one lead to the same prefix, which a caller can test for; the detail
  // after it is left open.
  for (std::optional<std::string> pass : {std::optional<std::string>{}, std::optional<std::string>{"wrong"}}) {
    auto r = db::init_db(dir.path(), pass);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().rfind(std::string(db::kNeedsPassphrase) + ": ", 0), 0u) << r.error();
  }
  auto good = db::init_db(dir.path(), std::string("correct horse"));
  ASSERT_TRUE(good.ok()) << good.error();
  // The handle must be gone before the file and its companions are removed. The -wal and -shm
  // files go too, because SQLite would otherwise take them as belonging to the new file of the
  // same name.
  good->reset();

  // Plain header but damaged body.
  std::filesystem::remove(path);
  std::filesystem::remove(dir.path() / "vurorov.db-wal");
  std::filesystem::remove(dir.path() / "vurorov.db-shm");
  {
    std::ofstream out(path, std::ios::binary);
    // The count of 16 includes the zero byte that ends the SQLite header, which the << operator
    // would leave out. With a full header the file is recognised as plaintext, so the broken body
    // gives an open error and no request for a passphrase.
    out.write("SQLite format 3\0", 16);
    out << std::string(200, 'x');
  }
  auto damaged = db::init_db(dir.path(), std::nullopt);
  ASSERT_FALSE(damaged.ok());
  EXPECT_EQ(damaged.error().rfind("failed to open database: ", 0), 0u) << damaged.error();

  // Too short to carry a header.
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << "abc";
  }
  // Three bytes cannot hold the header, so the file is not taken for plaintext and the open asks
  // for a passphrase, as it would for an encrypted one.
  EXPECT_FALSE(db::looks_plaintext(path));
  auto short_file = db::init_db(dir.path(), std::nullopt);
  ASSERT_FALSE(short_file.ok());
  EXPECT_EQ(short_file.error().rfind(std::string(db::kNeedsPassphrase), 0), 0u) << short_file.error();
}

TEST(OpenDb, PlainFileWithPassphraseFallsBackAndLogs) {
  TempDir dir;
  ASSERT_TRUE(db::init_db(dir.path(), std::nullopt).ok());
  // Capturing starts after the first open, so the message can come only from the open with the
  // passphrase.
  testing_support::LogCapture logs;
  auto r = db::init_db(dir.path(), std::string("stale"));
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_TRUE(logs.contains("encrypted open failed, falling back to unencrypted"));
}

TEST(OpenDb, UnwritableDataDirectoryFailsToCreate) {
  // A data directory below a regular file cannot exist, even for root.
  TempDir dir;
  std::ofstream(dir.path() / "file") << "x";
  auto r = db::init_db(dir.path() / "file" / "data", std::nullopt);
  ASSERT_FALSE(r.ok());
  // The prefix says create, not open, because there was no database there to begin with.
  EXPECT_EQ(r.error().rfind("failed to create database: ", 0), 0u) << r.error();
}

TEST(Db, ThreadFailingInsideLockPoisonsIt) {
  auto ph = db::init_placeholder();
  auto d = *ph;
  try {
    // The exception is thrown while the guard is alive, so the guard is destroyed during unwinding
    // and the lock is marked. The next lock() then answers with an error instead of handing out a
    // connection that may be halfway through some work.
    auto g = d->lock();
    throw std::runtime_error("boom");
  } catch (const std::exception&) {
  }
  auto again = d->lock();
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error(), db::kPoisoned);
}

// A conversion killed between its two renames leaves only vurorov.db.bak:
// the open puts it back instead of creating an empty journal.
TEST(OpenDb, MissingFileWithBackupIsRestoredAndOpened) {
  // The second key contains a space and quotes, so it fails if the key is put into SQL without
  // escaping.
  for (std::optional<std::string> key : {std::optional<std::string>{}, std::optional<std::string>{"old 'key'"}}) {
    SCOPED_TRACE(key ? "encrypted backup" : "plain backup");
    TempDir dir;
    const auto path = dir.path() / "vurorov.db";
    {
      auto d = db::init_db(dir.path(), std::nullopt);
      ASSERT_TRUE(d.ok()) << d.error();
      auto g = (*d)->lock();
      ASSERT_TRUE(g->conn().exec("INSERT INTO settings (key, value) VALUES ('theme', 'dark')").ok());
    }
    // The journal is written in plaintext in both rounds and converted only in the second, after
    // its handle and guard have closed.
    if (key) {
      ASSERT_TRUE(crypto::migrate_to_encrypted(path, *key).ok());
    }
    std::filesystem::rename(path, crypto::backup_path(path));

    auto d = db::init_db(dir.path(), key);
    ASSERT_TRUE(d.ok()) << d.error();
    // The backup is moved back into place, not copied, so none remains; the stored theme below
    // proves that the old data was opened and not a new journal.
    EXPECT_FALSE(std::filesystem::exists(crypto::backup_path(path)));
    auto g = (*d)->lock();
    auto theme = g->conn().query_row("SELECT value FROM settings WHERE key = 'theme'",
                                     [](const sql::Row& r) { return r.text(0); });
    ASSERT_TRUE(theme.ok()) << theme.error();
    EXPECT_EQ(*theme, "dark");
  }
}

// A conversion killed before its rename leaves the copy it was writing; a
// decrypting one is plaintext beside the encrypted journal. The open removes
// every such copy before it asks for the key, and leaves the journal and an
// older build's backup as they are.
TEST(OpenDb, UnfinishedCopiesGoBeforeTheKeyIsAsked) {
  TempDir dir;
  const auto path = dir.path() / "vurorov.db";
  {
    auto d = db::init_db(dir.path(), std::nullopt);
    ASSERT_TRUE(d.ok()) << d.error();
  }
  ASSERT_TRUE(crypto::migrate_to_encrypted(path, "the key").ok());
  // Both working copies are listed with their -journal companions, since a rollback journal can
  // hold pages of the same content.
  const std::filesystem::path copies[] = {crypto::staging_rekeyed_path(path),
                                          crypto::staging_rekeyed_path(path).string() + "-journal",
                                          crypto::staging_encrypted_path(path),
                                          crypto::staging_encrypted_path(path).string() + "-journal"};
  for (const auto& copy : copies) std::ofstream(copy) << "SQLite format 3";
  std::ofstream(crypto::backup_path(path)) << "older";

  // Opened without a key on purpose: the open must fail, and the copies must be gone even so. A
  // cleanup that ran after the key check would leave them behind.
  auto d = db::init_db(dir.path(), std::nullopt);
  ASSERT_FALSE(d.ok());
  EXPECT_EQ(d.error().rfind(db::kNeedsPassphrase, 0), 0u) << d.error();
  for (const auto& copy : copies) EXPECT_FALSE(std::filesystem::exists(copy)) << copy;
  EXPECT_EQ(read_file(crypto::backup_path(path)), "older");
  // The encrypted journal still opens with its key, so the cleanup touched nothing but the copies.
  EXPECT_TRUE(crypto::open_encrypted(path, "the key").ok());
}

// A pull asks these of every page save it merges; read by scanning, the
// answer costs a read of every pin or attachment, so a pull grows with the
// journal.
TEST(OpenDb, QuestionsEveryMergedSaveAsksReadAnIndex) {
  TempDir dir;
  auto d = db::init_db(dir.path(), std::nullopt);
  ASSERT_TRUE(d.ok()) << d.error();
  auto g = (*d)->lock();
  for (const char* question : {"SELECT EXISTS(SELECT 1 FROM shared_objects WHERE status = 'orphaned')",
                               "SELECT EXISTS(SELECT 1 FROM attachments WHERE gc_swept = 1)"}) {
    // EXPLAIN QUERY PLAN describes the steps without running the query; the readable text of a
    // step is its fourth column, hence index 3.
    auto plan = g->conn().query_all<std::string>(std::string("EXPLAIN QUERY PLAN ") + question,
                                                 [](const sql::Row& r) { return r.text(3); });
    ASSERT_TRUE(plan.ok()) << plan.error();
    std::string text;
    for (const auto& step : *plan) text += step + "\n";
    EXPECT_NE(text.find("INDEX"), std::string::npos) << question << "\n" << text;
    // The line break is part of the search. A plain table scan ends right after the table name,
    // while a walk along an index goes on with "USING" and the index, and that one is allowed.
    EXPECT_EQ(text.find("SCAN shared_objects\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("SCAN attachments\n"), std::string::npos) << text;
  }
}
