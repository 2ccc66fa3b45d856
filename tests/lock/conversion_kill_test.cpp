// The three conversions of the live file, killed at every file step they take
// and at spread-out writes, syncs and deletes of their database files, then
// the journal opened again as the next launch would: the journal is always
// there and opens with exactly one passphrase and passes integrity_check, no
// file beside an encrypted journal holds its text, no copy is readable by
// others, and the account-lock row says what the file is. Also what stays
// readable in the file after remove_encryption and delete_all_data.
//
// QUORVEL_KILL_ROUNDS (default 1) multiplies the kills at database writes;
// every file step is killed at in any case. Each kill's run starts from a
// copy of one journal made once per conversion.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <set>

#include "lock/account_lock.hpp"
#include "lock/lock.hpp"
#include "store/crypto_fixture.hpp"
#include "store/delete_all.hpp"
#include "store/encryption.hpp"
#include "store/open.hpp"

namespace {

namespace fs = std::filesystem;
using Key = std::optional<std::string>;

const std::string kOld = "old 'pass' phrase one";
const std::string kNew = "new \"pass\" phrase two";
// Written into many pages of the journal; found in the clear only in a
// plaintext copy of it.
const std::string kMarker = "journal-marker-text-7c41";
constexpr int kMarkerPages = 60;

// The points a conversion passes in the child, in order. File steps are
// letters of their own; the database's own writes ('w'), truncations ('t'),
// syncs ('s') and deletes ('d') are seen through a VFS wrapped around the
// default one.
struct Points {
  std::atomic<bool> armed{false};
  std::atomic<long> seen{0};
  long target = 0;  // 0: never kill, only record
  std::string trail;
};
Points g_points;

void point(char kind) {
  if (!g_points.armed.load()) return;
  const long n = ++g_points.seen;
  if (g_points.target == 0) g_points.trail.push_back(kind);
  if (n == g_points.target) ::raise(SIGKILL);
}

bool is_io(char kind) { return kind == 'w' || kind == 't' || kind == 's' || kind == 'd'; }

// Dies before the file step at the target point.
struct KillingFiles : crypto::ConversionFiles {
  void reached(std::string_view) override { point('p'); }
  std::error_code rename(const fs::path& from, const fs::path& to) override {
    point('r');
    return ConversionFiles::rename(from, to);
  }
  std::error_code rename_noreplace(const fs::path& from, const fs::path& to) override {
    point('n');
    return ConversionFiles::rename_noreplace(from, to);
  }
  void remove(const fs::path& path) override {
    point('x');
    ConversionFiles::remove(path);
  }
  // A kill keeps what the page cache holds: a sync only marks a point.
  std::error_code sync(const fs::path&) override {
    point('y');
    return {};
  }
};

// The default VFS with a kill point before every write, truncation, sync and
// delete; syncs go no further, as for the file steps. The default for this
// suite's connections, its children's included.
namespace killvfs {

sqlite3_vfs* g_real = nullptr;
sqlite3_vfs g_vfs;

struct File {
  sqlite3_file base;
  sqlite3_file* real;
};

sqlite3_file* real_of(sqlite3_file* f) { return reinterpret_cast<File*>(f)->real; }

int x_close(sqlite3_file* f) { return real_of(f)->pMethods->xClose(real_of(f)); }
int x_read(sqlite3_file* f, void* buf, int n, sqlite3_int64 off) {
  return real_of(f)->pMethods->xRead(real_of(f), buf, n, off);
}
int x_write(sqlite3_file* f, const void* buf, int n, sqlite3_int64 off) {
  point('w');
  return real_of(f)->pMethods->xWrite(real_of(f), buf, n, off);
}
int x_truncate(sqlite3_file* f, sqlite3_int64 size) {
  point('t');
  return real_of(f)->pMethods->xTruncate(real_of(f), size);
}
int x_sync(sqlite3_file*, int) {
  point('s');
  return SQLITE_OK;
}
int x_file_size(sqlite3_file* f, sqlite3_int64* size) { return real_of(f)->pMethods->xFileSize(real_of(f), size); }
int x_lock(sqlite3_file* f, int level) { return real_of(f)->pMethods->xLock(real_of(f), level); }
int x_unlock(sqlite3_file* f, int level) { return real_of(f)->pMethods->xUnlock(real_of(f), level); }
int x_check_reserved(sqlite3_file* f, int* out) { return real_of(f)->pMethods->xCheckReservedLock(real_of(f), out); }
int x_file_control(sqlite3_file* f, int op, void* arg) {
  return real_of(f)->pMethods->xFileControl(real_of(f), op, arg);
}
int x_sector_size(sqlite3_file* f) { return real_of(f)->pMethods->xSectorSize(real_of(f)); }
int x_device(sqlite3_file* f) { return real_of(f)->pMethods->xDeviceCharacteristics(real_of(f)); }
int x_shm_map(sqlite3_file* f, int page, int size, int extend, void volatile** out) {
  return real_of(f)->pMethods->xShmMap(real_of(f), page, size, extend, out);
}
int x_shm_lock(sqlite3_file* f, int offset, int n, int flags) {
  return real_of(f)->pMethods->xShmLock(real_of(f), offset, n, flags);
}
void x_shm_barrier(sqlite3_file* f) { real_of(f)->pMethods->xShmBarrier(real_of(f)); }
int x_shm_unmap(sqlite3_file* f, int del) { return real_of(f)->pMethods->xShmUnmap(real_of(f), del); }
int x_fetch(sqlite3_file* f, sqlite3_int64 off, int n, void** out) {
  return real_of(f)->pMethods->xFetch(real_of(f), off, n, out);
}
int x_unfetch(sqlite3_file* f, sqlite3_int64 off, void* p) {
  return real_of(f)->pMethods->xUnfetch(real_of(f), off, p);
}

const sqlite3_io_methods kMethods = {
    3,          x_close,       x_read,           x_write,        x_truncate,    x_sync,   x_file_size,
    x_lock,     x_unlock,      x_check_reserved, x_file_control, x_sector_size, x_device, x_shm_map,
    x_shm_lock, x_shm_barrier, x_shm_unmap,      x_fetch,        x_unfetch};

int x_open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* f, int flags, int* out_flags) {
  File* file = reinterpret_cast<File*>(f);
  file->real = reinterpret_cast<sqlite3_file*>(file + 1);
  int rc = g_real->xOpen(g_real, name, file->real, flags, out_flags);
  file->base.pMethods = (rc == SQLITE_OK && file->real->pMethods) ? &kMethods : nullptr;
  return rc;
}
int x_delete(sqlite3_vfs*, const char* name, int sync_dir) {
  point('d');
  return g_real->xDelete(g_real, name, sync_dir);
}

void install() {
  g_real = sqlite3_vfs_find(nullptr);
  g_vfs = *g_real;
  g_vfs.zName = "kill-points";
  g_vfs.szOsFile = static_cast<int>(sizeof(File)) + g_real->szOsFile;
  g_vfs.xOpen = x_open;
  g_vfs.xDelete = x_delete;
  g_vfs.pNext = nullptr;
  ASSERT_EQ(sqlite3_vfs_register(&g_vfs, 1), SQLITE_OK);
}

void uninstall() {
  sqlite3_vfs_unregister(&g_vfs);
  sqlite3_vfs_register(g_real, 1);
}

}  // namespace killvfs

struct Conversion {
  const char* name;
  Key before, after;  // what opens the journal before and after
  std::function<base::Status(const db::DbRef&, op_log::OpLogEngine&)> run;
};

const Conversion kConversions[] = {
    {"setup_encryption", std::nullopt, kNew,
     [](const db::DbRef& db, op_log::OpLogEngine& e) { return commands::setup_encryption(db, e, kNew); }},
    {"change_passphrase", kOld, kNew,
     [](const db::DbRef& db, op_log::OpLogEngine& e) { return commands::change_passphrase(db, e, kOld, kNew); }},
    {"remove_encryption", kOld, std::nullopt,
     [](const db::DbRef& db, op_log::OpLogEngine& e) { return commands::remove_encryption(db, e, kOld); }},
};

bool opens_with(const fs::path& path, const Key& key) {
  return key ? crypto::open_encrypted(path, *key).ok() : crypto::open_unencrypted(path).ok();
}

bool plain_header(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::string head(16, '\0');
  return in.read(head.data(), 16) && head == std::string("SQLite format 3\0", 16);
}

std::string file_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// The journal files and every copy beside it.
std::vector<fs::path> journal_files(const fs::path& dir) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().filename().string().starts_with("vurorov.db")) out.push_back(e.path());
  return out;
}

// Names of the files under `dir` whose bytes hold the marker in the clear,
// apart from a plain journal and its own log and rollback files.
std::set<std::string> holding_marker(const fs::path& dir, const fs::path& journal) {
  const bool plain_journal = plain_header(journal);
  std::set<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (!e.is_regular_file()) continue;
    const std::string name = e.path().filename().string();
    if (plain_journal) {
      const std::string base = journal.filename().string();
      if (name == base || name == base + "-wal" || name == base + "-journal") continue;
    }
    if (file_text(e.path()).find(kMarker) != std::string::npos) out.insert(name);
  }
  return out;
}

// A journal that opens with `key`, with some writing and, when encrypted, the
// account lock on with that key.
void make_journal(const fs::path& dir, const Key& key) {
  auto db = db::init_db(dir, std::nullopt);
  ASSERT_TRUE(db.ok()) << db.error();
  {
    auto g = *(*db)->lock();
    crypto_test::seed_journal(g.conn());
    for (int i = 0; i < kMarkerPages; ++i) {
      const std::string id = "k" + std::to_string(i);
      ASSERT_TRUE(g->execute("INSERT INTO pages (id, date, page_number, created_at, updated_at, content_json) "
                             "VALUES (?, '2024-03-01', ?, 't', 't', ?)",
                             id, i + 1, "{\"text\":\"" + kMarker + std::string(900, 'q') + "\"}")
                      .ok());
    }
  }
  if (key) {
    op_log::OpLogEngine engine{op_log::HlcGenerator()};
    ASSERT_TRUE(commands::setup_encryption(*db, engine, *key).ok());
  }
}

int kill_rounds() {
  const char* text = std::getenv("QUORVEL_KILL_ROUNDS");
  const int n = text ? std::atoi(text) : 1;
  return n > 0 ? n : 1;
}

// Kills at database writes between two file steps, per round.
constexpr long kIoKillsPerStretch = 8;

class ConversionKill : public ::testing::TestWithParam<int> {
 protected:
  // The kills are about file steps, not key stretching: every connection of
  // this process (and its children) derives keys with few iterations.
  static void SetUpTestSuite() {
    set_kdf_iter(2000);
    killvfs::install();
  }
  static void TearDownTestSuite() {
    killvfs::uninstall();
    set_kdf_iter(256000);
  }
  static void set_kdf_iter(int n) {
    auto c = sql::Connection::open(":memory:");
    ASSERT_TRUE(c.ok());
    ASSERT_TRUE(c->exec("PRAGMA cipher_default_kdf_iter = " + std::to_string(n) + ";").ok());
  }

  void SetUp() override { account_lock::remember_opened_with(std::nullopt); }
  void TearDown() override {
    account_lock::remember_opened_with(std::nullopt);
    commands::LOCKED_DB_PATH.clear();
    commands::STARTUP_FAILURE.clear();
  }

  // Runs the conversion in a child on a copy of `journal`, killed at point
  // `target` (0: never). Answers whether it ran to its end; with target 0
  // `trail` gets the points it passed.
  bool run_child(const Conversion& c, const crypto_test::KeyringEnv& env, long target, std::string* trail) {
    const fs::path trail_file = env.data_dir().parent_path() / "trail";
    pid_t pid = ::fork();
    EXPECT_GE(pid, 0);
    if (pid == 0) {
      // The credential store is not reached from here.
      crypto_test::set_env("FLATPAK_ID", "kill-test");
      auto db = db::init_db(env.data_dir(), c.before);
      if (!db.ok()) ::_exit(3);
      op_log::OpLogEngine engine{op_log::HlcGenerator()};
      KillingFiles files;
      crypto::set_files_for_tests(&files);
      g_points.target = target;
      g_points.armed = true;
      auto st = c.run(*db, engine);
      g_points.armed = false;
      const bool ok = st.ok() || st.error().find("keyring") != std::string::npos ||
                      st.error().find("kept for the next launch") != std::string::npos;
      if (target == 0) std::ofstream(trail_file, std::ios::binary) << g_points.trail;
      ::_exit(ok ? 0 : 4);
    }
    int status = 0;
    EXPECT_EQ(::waitpid(pid, &status, 0), pid);
    if (WIFEXITED(status)) {
      EXPECT_EQ(WEXITSTATUS(status), 0) << "the conversion failed without a kill";
      if (trail) *trail = file_text(trail_file);
      return true;
    }
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    return false;
  }
};

// What the kill left, then the next launches: first without the key, then
// with the passphrase that opens the journal.
void check_after(const Conversion& c, const crypto_test::KeyringEnv& env, bool finished) {
  const fs::path path = env.db_path();
  ASSERT_TRUE(fs::exists(path)) << "the journal is missing";
  const bool removal = !c.after;

  // As the kill left it. Only a removal writes a plain copy, of the plain
  // journal it is making: until its rename that copy may stand beside the
  // encrypted journal, and the next launch removes it before any key.
  auto left = holding_marker(env.data_dir(), path);
  if (removal && crypto::check_db_encrypted(path)) {
    for (const std::string& name : {std::string("vurorov.db.rekeyed"), std::string("vurorov.db.rekeyed-journal")})
      left.erase(name);
  }
  EXPECT_EQ(left, std::set<std::string>{}) << "the journal's text outside an encrypted journal";

  // A launch that has no key, as on every launch whose key store is away.
  {
    auto opened = db::init_db(env.data_dir(), std::nullopt);
    if (crypto::check_db_encrypted(path)) {
      ASSERT_FALSE(opened.ok());
      EXPECT_EQ(opened.error().rfind(db::kNeedsPassphrase, 0), 0u) << opened.error();
    } else {
      ASSERT_TRUE(opened.ok()) << opened.error();
    }
  }
  EXPECT_EQ(holding_marker(env.data_dir(), path), std::set<std::string>{})
      << "the journal's text outside an encrypted journal after a launch without the key";

  const bool with_before = opens_with(path, c.before);
  const bool with_after = opens_with(path, c.after);
  EXPECT_NE(with_before, with_after) << "exactly one of the two opens it";
  if (finished) {
    EXPECT_TRUE(with_after);
  }
  const Key key = with_after ? c.after : c.before;
  auto opened = db::init_db(env.data_dir(), key);
  ASSERT_TRUE(opened.ok()) << opened.error();
  db::DbRef db = *opened;
  const bool encrypted = crypto::check_db_encrypted(path);
  EXPECT_EQ(encrypted, key.has_value());

  for (const fs::path& f : journal_files(env.data_dir())) {
    struct stat st {};
    ASSERT_EQ(::stat(f.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 077, 0u) << f.filename() << " is readable by others";
    if (encrypted && f != path) {
      EXPECT_FALSE(plain_header(f)) << f.filename() << " is plaintext";
    }
  }
  EXPECT_EQ(holding_marker(env.data_dir(), path), std::set<std::string>{});

  auto g = *db->lock();
  auto integrity = g->query_row("PRAGMA integrity_check", [](const sql::Row& r) { return r.text(0); });
  EXPECT_EQ(integrity.ok() ? *integrity : integrity.error(), "ok");
  const auto row = account_lock::read_row(g.conn());
  auto flag = g->query_row("SELECT value FROM settings WHERE key = 'encryption_enabled'",
                           [](const sql::Row& r) { return r.text(0); });
  if (encrypted) {
    ASSERT_TRUE(row && row->is_on()) << "an encrypted journal without its lock row";
    EXPECT_EQ(row->passphrase(), key);
    EXPECT_EQ(flag.ok() ? *flag : flag.error(), "true");
  } else {
    EXPECT_FALSE(row && row->is_on()) << "a plain journal whose row says it is locked";
    EXPECT_NE(flag.ok() ? *flag : "", "true");
  }
  auto pages = g->query_row("SELECT count(*) FROM pages", [](const sql::Row& r) { return r.i64(0); });
  EXPECT_EQ(pages.ok() ? *pages : -1, 2 + kMarkerPages);
  auto marked = g->query_row("SELECT count(*) FROM pages WHERE instr(content_json, ?) > 0",
                             [](const sql::Row& r) { return r.i64(0); }, kMarker);
  EXPECT_EQ(marked.ok() ? *marked : -1, kMarkerPages);
}

TEST_P(ConversionKill, EveryPointLeavesOneGoodJournalAndNothingElse) {
  const Conversion& c = kConversions[GetParam()];
  SCOPED_TRACE(c.name);

  // One journal to start from, copied for every run.
  crypto_test::KeyringEnv origin;
  make_journal(origin.data_dir(), c.before);
  crypto_test::drain_mirror();
  auto fresh = [&](const crypto_test::KeyringEnv& env) {
    for (const fs::path& f : journal_files(origin.data_dir())) fs::copy_file(f, env.data_dir() / f.filename());
  };

  // A run to its end records the points the conversion passes.
  std::string trail;
  {
    SCOPED_TRACE("not killed");
    crypto_test::KeyringEnv env;
    fresh(env);
    ASSERT_TRUE(run_child(c, env, 0, &trail));
    check_after(c, env, true);
  }
  ASSERT_FALSE(trail.empty());

  // Every file step, and in each stretch between two of them (the copy, its
  // rows, the log's removal, the reopen...) database writes spread evenly.
  std::vector<long> targets;
  std::vector<long> stretch;
  const long per_stretch = kIoKillsPerStretch * kill_rounds();
  auto take_stretch = [&] {
    const long size = static_cast<long>(stretch.size());
    if (size <= per_stretch) {
      targets.insert(targets.end(), stretch.begin(), stretch.end());
    } else {
      for (long k = 0; k < per_stretch; ++k)
        targets.push_back(stretch[static_cast<size_t>(k * (size - 1) / (per_stretch - 1))]);
    }
    stretch.clear();
  };
  for (size_t i = 0; i < trail.size(); ++i) {
    const long n = static_cast<long>(i) + 1;
    if (is_io(trail[i])) {
      stretch.push_back(n);
      continue;
    }
    take_stretch();
    targets.push_back(n);
  }
  take_stretch();

  int kills = 0;
  for (long n : targets) {
    SCOPED_TRACE("killed at point " + std::to_string(n) + " ('" + trail[static_cast<size_t>(n - 1)] + "')");
    crypto_test::KeyringEnv env;
    fresh(env);
    const bool finished = run_child(c, env, n, nullptr);
    if (!finished) ++kills;
    check_after(c, env, finished);
  }
  std::cout << c.name << ": killed at " << kills << " of " << trail.size() << " points\n";
}

INSTANTIATE_TEST_SUITE_P(Conversions, ConversionKill, ::testing::Values(0, 1, 2),
                         [](const auto& info) { return std::string(kConversions[info.param].name); });

// What remove_encryption and delete_all_data leave in the file's bytes.
TEST(FreedSpace, NoPassphraseAfterRemovalAndNoWritingAfterDeleteAll) {
  crypto_test::KeyringEnv env;
  env.secrets = {kOld};
  const std::string marker = "marker-text-of-a-page-9f3c";
  {
    auto db = db::init_db(env.data_dir(), std::nullopt);
    ASSERT_TRUE(db.ok());
    {
      auto g = *(*db)->lock();
      crypto_test::seed_journal(g.conn());
      for (int i = 0; i < 50; ++i) {
        const std::string id = "m" + std::to_string(i);
        ASSERT_TRUE(g->execute("INSERT INTO pages (id, date, page_number, created_at, updated_at, content_json) "
                               "VALUES (?, '2024-02-01', ?, 't', 't', ?)",
                               id, i + 1, "{\"text\":\"" + marker + std::string(200, 'z') + "\"}")
                        .ok());
        ASSERT_TRUE(g->execute("INSERT INTO pages_fts (page_id, content) VALUES (?, ?)", id, marker).ok());
      }
    }
    op_log::OpLogEngine engine{op_log::HlcGenerator()};
    ASSERT_TRUE(commands::setup_encryption(*db, engine, kOld).ok());
    ASSERT_TRUE(commands::remove_encryption(*db, engine, kOld).ok());

    auto readable = [&](const std::string& needle) {
      std::string found;
      for (const fs::path& f : journal_files(env.data_dir()))
        if (file_text(f).find(needle) != std::string::npos) found += f.filename().string() + " ";
      return found;
    };
    // Open and after closing: neither the file nor its log holds the passphrase.
    EXPECT_EQ(readable(kOld), "");
    EXPECT_NE(readable(marker), "") << "the plain journal still holds its writing";

    // A stale copy beside the journal holds the writing too.
    fs::copy_file(env.db_path(), env.data_dir() / "vurorov.db.bak-1700000000000");
    auto g = *(*db)->lock();
    ASSERT_TRUE(commands::delete_all_data_inner(g.conn(), std::nullopt).ok());
    EXPECT_EQ(readable(marker), "");
    EXPECT_FALSE(fs::exists(env.data_dir() / "vurorov.db.bak-1700000000000"));
  }
  crypto_test::drain_mirror();
  for (const fs::path& f : journal_files(env.data_dir())) {
    EXPECT_EQ(file_text(f).find(kOld), std::string::npos) << f;
    EXPECT_EQ(file_text(f).find(marker), std::string::npos) << f;
  }
}

}  // namespace
