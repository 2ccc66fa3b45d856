/*
 * Checks commands::delete_all_data against a journal database in a temporary directory. The user's
 * content tables must end up empty and the blobs directory gone, while the sync identity, keys,
 * error history and unrelated files stay. Journal opens the database and seeds it, and its query
 * helpers take the database lock for themselves on each call. Further tests cover a call without a
 * data directory and a placeholder database, where the call must fail and leave the files alone.
 */
#include <gtest/gtest.h>

#include "store/crypto_fixture.hpp"
#include "store/delete_all.hpp"
#include "store/lock_state.hpp"
#include "store/open.hpp"

using testing_support::TempDir;

namespace {

// Each table here gets at least one row from seed_journal() or seed_everything(), so a count of 0
// afterwards means something. A table added to this list needs a seed row too.
const char* kEmptied[] = {"tevalo_sessions", "shared_objects", "block_items", "blocks",   "session_markers",
                          "pages_fts",       "lines",          "pages",       "lineages", "settings",
                          "op_log",          "op_log_meta",    "hlc_state",   "attachments", "page_refs",
                          "pin_refs"};

// Members are destroyed in reverse order, so db is let go before the directory that holds its
// file.
struct Journal {
  TempDir dir;
  db::DbRef db;

  Journal() {
    auto opened = db::init_db(dir.path(), std::nullopt);
    EXPECT_TRUE(opened.ok()) << opened.error();
    db = *opened;
  }

  // Rows come after the ones they refer to: 'i1' needs block 'b1', and the pin_refs row needs
  // shared object 'o1'. The pages and the lineage come from seed_journal().
  void seed_everything() {
    auto g = *db->lock();
    crypto_test::seed_journal(g.conn());
    const char* more[] = {
        "INSERT INTO blocks (id, page_id, block_type, position, created_at) VALUES ('b1', 'p1', 'list', 0, 't')",
        "INSERT INTO block_items (id, block_id, text, position, created_at) VALUES ('i1', 'b1', 'x', 0, 't')",
        "INSERT INTO session_markers (id, page_id, timestamp) VALUES ('m1', 'p1', 't')",
        "INSERT INTO tevalo_sessions (id, page_id, intended_min, actual_sec, started_at, ended_at) "
        "VALUES ('s1', 'p1', 5, 300, 't', 't')",
        "INSERT INTO shared_objects (id, lineage_id, source_page_id, object_type, content, created_at, updated_at) "
        "VALUES ('o1', 'l1', 'p1', 'pin', 'c', 't', 't')",
        "INSERT INTO page_refs (source_page_id, target_page_id, created_at) VALUES ('p1', 'p2', 't')",
        "INSERT INTO pin_refs (source_page_id, target_pin_id, created_at) VALUES ('p2', 'o1', 't')",
        "INSERT INTO attachments (blob_hash, filename, size_bytes, created_at, last_seen_at) "
        "VALUES ('h', 'f.png', 3, 't', 't')",
        "INSERT INTO op_log_meta (key, value) VALUES ('backfill', 'done')",
        "INSERT INTO sync_state (id, relay_url, user_id, device_id, last_seen_user_seq, enabled, current_epoch) "
        "VALUES (1, 'https://relay', 'u', 'd', 42, 1, 3)",
        "INSERT INTO sync_keys (role, key_data, created_at) VALUES ('device', X'0102', 1)",
    };
    for (const char* s : more) {
      auto st = g->exec(s);
      ASSERT_TRUE(st.ok()) << st.error() << " in " << s;
    }
  }

  // Returns -1 when the query fails, which matches no expected count.
  int64_t count(const std::string& table) {
    auto g = *db->lock();
    auto n = g->query_row("SELECT count(*) FROM " + table, [](const sql::Row& r) { return r.i64(0); });
    EXPECT_TRUE(n.ok()) << n.error();
    return n.ok() ? *n : -1;
  }
  // On failure the error text is returned, so it shows up in the failed comparison.
  std::string row_text(const std::string& sql) {
    auto g = *db->lock();
    auto v = g->query_row(sql, [](const sql::Row& r) { return r.text(0); });
    return v.ok() ? *v : v.error();
  }
};

}  // namespace

TEST(DeleteAllData, EmptiesTheWritingAndKeepsTheIdentity) {
  Journal j;
  j.seed_everything();
  const auto blobs = j.dir.path() / "blobs";
  // The blob sits one level down, so removing the directory has to be recursive.
  std::filesystem::create_directories(blobs / "ab");
  crypto_test::write_file(blobs / "ab" / "cd", "blob");
  crypto_test::write_file(j.dir.path() / "keep.txt", "other file");
  const std::string identity_before = j.row_text(
      "SELECT relay_url || user_id || device_id || enabled || current_epoch FROM sync_state WHERE id = 1");

  // The second run meets empty tables and no blobs directory, and must still succeed with the same
  // result.
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    auto st = commands::delete_all_data(j.db, j.dir.path());
    ASSERT_TRUE(st.ok()) << st.error();
    for (const char* table : kEmptied) EXPECT_EQ(j.count(table), 0) << table;
    EXPECT_FALSE(std::filesystem::exists(blobs));
    EXPECT_TRUE(std::filesystem::exists(j.dir.path() / "keep.txt"));
    EXPECT_TRUE(std::filesystem::exists(j.dir.path() / "vurorov.db"));
    // Seeded as 42, so 0 shows the position was reset while the rest of the row stayed.
    EXPECT_EQ(j.row_text("SELECT CAST(last_seen_user_seq AS TEXT) FROM sync_state WHERE id = 1"), "0");
    EXPECT_EQ(j.row_text("SELECT relay_url || user_id || device_id || enabled || current_epoch FROM sync_state"),
              identity_before);
    EXPECT_EQ(j.count("sync_keys"), 1);
    EXPECT_EQ(j.count("sync_error_history"), 2);
  }
}

TEST(DeleteAllData, WithoutSyncRowOrDataDirectory) {
  Journal j;
  {
    // The guard ends with this block, so the lock is free again before delete_all_data and count()
    // use the database. Only seed_journal() runs, which leaves sync_state without a row.
    auto g = *j.db->lock();
    crypto_test::seed_journal(g.conn());
  }
  std::filesystem::create_directories(j.dir.path() / "blobs");
  ASSERT_TRUE(commands::delete_all_data(j.db, std::nullopt).ok());
  EXPECT_EQ(j.count("pages"), 0);
  // Resetting the sync position must not create a row where there was none.
  EXPECT_EQ(j.count("sync_state"), 0);
  // Without a data directory the files are left alone, even though blobs lies next to the
  // database.
  EXPECT_TRUE(std::filesystem::exists(j.dir.path() / "blobs"));
}

TEST(DeleteAllData, RefusedWhileTheJournalIsNotOpen) {
  TempDir dir;
  const auto blobs = dir.path() / "blobs";
  std::filesystem::create_directories(blobs);
  auto placeholder = db::init_placeholder();
  ASSERT_TRUE(placeholder.ok());

  // LOCKED_DB_PATH is shared by the whole process, so it is cleared again below. While it is set
  // the error asks for an unlock; once cleared, the placeholder must still be refused.
  commands::LOCKED_DB_PATH.set(dir.path() / "vurorov.db");
  EXPECT_EQ(commands::delete_all_data(*placeholder, dir.path()).error(), "unlock the app first");
  commands::LOCKED_DB_PATH.clear();
  EXPECT_FALSE(commands::delete_all_data(*placeholder, dir.path()).ok());
  // Checked after both refusals: neither may have removed files before failing.
  EXPECT_TRUE(std::filesystem::exists(blobs));
}
