// The staged write of archives and backups: what a killed export left beside
// its target is swept at the next export into that folder, while a staging
// file another export still holds is spared.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include "export/export_fixture.hpp"
#include "export/target.hpp"

namespace {

using namespace export_testing;

std::vector<std::string> staging_files(const fs::path& dir) {
  std::vector<std::string> out;
  for (const std::string& e : entries(dir))
    if (fs::path(e).filename().string().rfind(".quorvel-part-", 0) == 0) out.push_back(e);
  return out;
}

// Runs `body` in a child that ends without unwinding, as a killed export does.
template <class Body>
void in_ended_child(Body body) {
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    body();
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
}

TEST(StagedFileTest, SweepsWhatAKilledExportLeftAndSparesALiveOne) {
  testing_support::TempDir dir;
  const fs::path out = dir.path() / "out";
  fs::create_directories(out / ".quorvel-part-folder");
  write_file(dir.path() / "outside.txt", "keep");
  fs::create_symlink(dir.path() / "outside.txt", out / ".quorvel-part-link");
  write_file(out / ".quorvel-partial", "not ours");

  in_ended_child([&] {
    auto staged = export_::StagedFile::create(out / "archive.zip", {}, {});
    if (staged.ok()) (void)!::write(staged->fd(), "half", 4);
    ::_exit(0);  // before the staged file's destructor
  });
  ASSERT_EQ(staging_files(out).size(), 3u) << "the killed export's file, the folder and the link";

  // Another export's staging file, still held by its writer.
  write_file(out / ".quorvel-part-live00", "busy");
  const int live = ::open((out / ".quorvel-part-live00").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(live, 0);
  ASSERT_EQ(::flock(live, LOCK_EX | LOCK_NB), 0);

  auto staged = export_::StagedFile::create(out / "backup.db", {}, {});
  ASSERT_TRUE(staged.ok()) << staged.error();
  ASSERT_EQ(::write(staged->fd(), "db", 2), 2);
  ASSERT_TRUE(staged->commit().ok());
  ::close(live);

  EXPECT_EQ(staging_files(out),
            (std::vector<std::string>{".quorvel-part-folder", ".quorvel-part-link", ".quorvel-part-live00"}));
  EXPECT_EQ(read_file(out / "backup.db"), "db");
  EXPECT_EQ(read_file(dir.path() / "outside.txt"), "keep");
  EXPECT_EQ(read_file(out / ".quorvel-partial"), "not ours");
  EXPECT_FALSE(fs::exists(out / "archive.zip"));
}

// A sweep in another process between a writer's rename and its close finds
// the file gone; before the rename the writer's lock keeps it.
TEST(StagedFileTest, AHeldStagingFileSurvivesASweep) {
  testing_support::TempDir dir;
  auto staged = export_::StagedFile::create(dir.path() / "a.zip", {}, {});
  ASSERT_TRUE(staged.ok()) << staged.error();
  ASSERT_EQ(::write(staged->fd(), "zip", 3), 3);
  in_ended_child([&] {
    // A fresh open file description, as another program's sweep would have.
    const int d = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    export_::sweep_staging_at(d);
  });
  ASSERT_TRUE(fs::exists(staged->staging_path()));
  ASSERT_TRUE(staged->commit().ok());
  EXPECT_EQ(read_file(dir.path() / "a.zip"), "zip");
  EXPECT_TRUE(staging_files(dir.path()).empty());
}

}  // namespace
