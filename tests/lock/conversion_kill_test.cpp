// The three conversions of the live file, killed at every point they pass,
// then the journal opened again as the next launch would: the journal opens
// with exactly one passphrase, nothing plaintext stays beside an encrypted
// journal, no copy is readable by others, and the account-lock row says what
// the file is. Also what stays readable in the file after remove_encryption
// and delete_all_data.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <iterator>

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

// Dies at the n-th point a conversion passes: each file step (before it is
// done) and each named point.
struct KillAt : crypto::ConversionFiles {
  int target;
  int seen = 0;
  explicit KillAt(int n) : target(n) {}
  void point() {
    if (++seen == target) ::raise(SIGKILL);
  }
  void reached(std::string_view) override { point(); }
  std::error_code rename(const fs::path& from, const fs::path& to) override {
    point();
    return ConversionFiles::rename(from, to);
  }
  std::error_code rename_noreplace(const fs::path& from, const fs::path& to) override {
    point();
    return ConversionFiles::rename_noreplace(from, to);
  }
  void remove(const fs::path& path) override {
    point();
    ConversionFiles::remove(path);
  }
};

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

// A journal that opens with `key`, with some writing and, when encrypted, the
// account lock on with that key.
void make_journal(const fs::path& dir, const Key& key) {
  auto db = db::init_db(dir, std::nullopt);
  ASSERT_TRUE(db.ok()) << db.error();
  {
    auto g = *(*db)->lock();
    crypto_test::seed_journal(g.conn());
  }
  if (key) {
    op_log::OpLogEngine engine{op_log::HlcGenerator()};
    ASSERT_TRUE(commands::setup_encryption(*db, engine, *key).ok());
  }
}

class ConversionKill : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override { account_lock::remember_opened_with(std::nullopt); }
  void TearDown() override {
    account_lock::remember_opened_with(std::nullopt);
    commands::LOCKED_DB_PATH.clear();
    commands::STARTUP_FAILURE.clear();
  }
};

TEST_P(ConversionKill, EveryPointLeavesOneGoodJournalAndNothingElse) {
  const Conversion& c = kConversions[GetParam()];
  SCOPED_TRACE(c.name);
  bool finished = false;
  for (int n = 1; !finished && n < 20; ++n) {
    SCOPED_TRACE("killed at point " + std::to_string(n));
    crypto_test::KeyringEnv env;
    make_journal(env.data_dir(), c.before);
    crypto_test::drain_mirror();

    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // The credential store is not reached from here.
      crypto_test::set_env("FLATPAK_ID", "kill-test");
      auto db = db::init_db(env.data_dir(), c.before);
      if (!db.ok()) ::_exit(3);
      op_log::OpLogEngine engine{op_log::HlcGenerator()};
      KillAt killer(n);
      crypto::set_files_for_tests(&killer);
      auto st = c.run(*db, engine);
      const bool ok = st.ok() || st.error().find("keyring") != std::string::npos ||
                      st.error().find("kept for the next launch") != std::string::npos;
      ::_exit(ok ? 0 : 4);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    if (WIFEXITED(status)) {
      ASSERT_EQ(WEXITSTATUS(status), 0) << "the conversion failed without a kill";
      finished = true;  // no point left to kill at: the whole run completed
    } else {
      ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    }

    // The next launch: the stored key first, then what the user would type.
    const fs::path path = env.db_path();
    db::DbRef db;
    Key opened_with;
    for (const Key& key : {c.before, c.after}) {
      auto opened = db::init_db(env.data_dir(), key);
      if (!opened.ok()) continue;
      db = *opened;
      opened_with = crypto::check_db_encrypted(path) ? key : std::nullopt;
      break;
    }
    ASSERT_TRUE(db) << "the journal no longer opens";
    const bool encrypted = crypto::check_db_encrypted(path);
    EXPECT_NE(opens_with(path, c.before), opens_with(path, c.after)) << "exactly one of the two opens it";
    if (finished) {
      EXPECT_TRUE(opens_with(path, c.after));
    }

    for (const fs::path& f : journal_files(env.data_dir())) {
      struct stat st {};
      ASSERT_EQ(::stat(f.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 077, 0u) << f.filename() << " is readable by others";
      if (encrypted && f != path) {
        EXPECT_FALSE(plain_header(f)) << f.filename() << " is plaintext";
      }
    }

    auto g = *db->lock();
    const auto row = account_lock::read_row(g.conn());
    auto flag = g->query_row("SELECT value FROM settings WHERE key = 'encryption_enabled'",
                             [](const sql::Row& r) { return r.text(0); });
    if (encrypted) {
      ASSERT_TRUE(row && row->is_on()) << "an encrypted journal without its lock row";
      EXPECT_EQ(row->passphrase(), opened_with);
      EXPECT_EQ(flag.ok() ? *flag : flag.error(), "true");
    } else {
      EXPECT_FALSE(row && row->is_on()) << "a plain journal whose row says it is locked";
      EXPECT_NE(flag.ok() ? *flag : "", "true");
    }
    auto pages = g->query_row("SELECT count(*) FROM pages", [](const sql::Row& r) { return r.i64(0); });
    EXPECT_EQ(pages.ok() ? *pages : -1, 2);
  }
  EXPECT_TRUE(finished) << "more points than expected";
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
