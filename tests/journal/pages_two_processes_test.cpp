// Two programs on one journal file (the desktop and the command line, say)
// creating pages for the same date at the same moment.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <vector>

#include "journal/pages.hpp"
#include "store/open.hpp"
#include "testing/support.hpp"

namespace {

// Each child opens the file itself and makes `count` pages, exiting 0 only
// when every call succeeded.
int make_pages(const std::filesystem::path& data_dir, const char* date, int count, int start_fd) {
  // Wait for the go, so the children really run at once.
  char go = 0;
  if (::read(start_fd, &go, 1) != 1) return 3;
  auto db = db::init_db(data_dir, std::nullopt);
  if (!db.ok()) return 4;
  auto clock = [&] {
    auto guard = (*db)->lock();
    return op_log::HlcGenerator::load(guard->conn());
  }();
  if (!clock.ok()) return 5;
  op_log::OpLogEngine engine(std::move(*clock));
  for (int i = 0; i < count; ++i) {
    auto made = commands::create_new_page_inner(**db, engine, date);
    if (!made.ok()) {
      std::fprintf(stderr, "create_new_page: %s\n", made.error().c_str());
      return 1;
    }
  }
  return 0;
}

TEST(PagesAcrossProcesses, CreateNewPageNeverPicksOneNumberTwice) {
  testing_support::TempDir dir;
  ASSERT_TRUE(db::init_db(dir.path(), std::nullopt).ok());
  constexpr int kChildren = 4;
  constexpr int kEach = 15;
  for (const char* date : {"2024-05-01", "2024-05-02"}) {
    int go[2];
    ASSERT_EQ(::pipe(go), 0);
    std::vector<pid_t> children;
    for (int c = 0; c < kChildren; ++c) {
      pid_t pid = ::fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        ::close(go[1]);
        ::_exit(make_pages(dir.path(), date, kEach, go[0]));
      }
      children.push_back(pid);
    }
    ::close(go[0]);
    const std::string bytes(kChildren, 'g');
    ASSERT_EQ(::write(go[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    ::close(go[1]);
    for (pid_t pid : children) {
      int status = 0;
      ASSERT_EQ(::waitpid(pid, &status, 0), pid);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << date << " status " << status;
    }

    auto db = db::init_db(dir.path(), std::nullopt);
    ASSERT_TRUE(db.ok()) << db.error();
    auto guard = (*db)->lock();
    auto numbers = guard->conn().query_all<int64_t>(
        "SELECT page_number FROM pages WHERE date = ? ORDER BY page_number", [](const sql::Row& r) { return r.i64(0); },
        std::string(date));
    ASSERT_TRUE(numbers.ok());
    std::vector<int64_t> want;
    for (int64_t n = 1; n <= kChildren * kEach; ++n) want.push_back(n);
    EXPECT_EQ(*numbers, want) << date;
  }
}

}  // namespace
