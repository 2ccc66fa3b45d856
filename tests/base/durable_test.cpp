// What the put-in-place helpers leave on disk: names, contents, modes, and
// nothing beside the target. That the flushes happen is the power-loss
// test's to see (tests/power_cut).
#include "base/durable.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "testing/support.hpp"

namespace {

namespace fs = std::filesystem;

// A file that cannot be opened reads as an empty string, so a missing file and an empty one look
// alike here.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Directory iteration has no fixed order, so the names are sorted before anyone compares them.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// Keeps the setuid, setgid and sticky bits along with the permissions, so a stray special bit
// fails a comparison. A failed stat gives 0, which matches none of the modes expected below.
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

TEST(MakeDirsDurably, CreatesWhatIsMissingAndRefusesAFileInTheWay) {
  // The mask belongs to the whole process, so it is set to a known value for the modes checked
  // below and put back at the end.
  const mode_t old_umask = ::umask(022);
  struct Case {
    const char* name;
    const char* existing_dirs;  // made first
    const char* existing_file;  // made first, "" for none
    const char* ask;
    // 0 for success, otherwise an errno value such as ENOTDIR.
    int answer;
  };
  const Case cases[] = {
      {"new, three deep", "", "", "a/b/c", 0},
      {"already there", "a/b", "", "a/b", 0},
      {"the last one missing", "a/b", "", "a/b/c", 0},
      {"a trailing slash", "", "", "a/b/", 0},
      {"a file in the way", "a", "a/f", "a/f/g", ENOTDIR},
      {"a file at the name", "a", "a/f", "a/f", ENOTDIR},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing_support::TempDir tmp;
    if (*c.existing_dirs) fs::create_directories(tmp.path() / c.existing_dirs);
    if (*c.existing_file) std::ofstream(tmp.path() / c.existing_file) << "x";
    EXPECT_EQ(base::make_dirs_durably(tmp.path() / c.ask, 0700), c.answer);
    if (c.answer == 0) {
      EXPECT_TRUE(fs::is_directory(tmp.path() / c.ask));
      // Only when nothing was made beforehand is "a" the work of the call under test. In the other
      // rows create_directories made it, with its own mode.
      if (!*c.existing_dirs) {
        EXPECT_EQ(mode_of(tmp.path() / "a"), 0700u);
      }
    }
  }
  ::umask(old_umask);
}

TEST(ReplaceDurably, PutsTheWholeTextInPlaceAndLeavesNothingBeside) {
  const mode_t old_umask = ::umask(022);
  struct Case {
    const char* name;
    const char* before;  // nullptr: no file there
    const char* text;
    mode_t mode;
  };
  const Case cases[] = {
      {"a new file", nullptr, "first\n", 0600},
      {"over an old one", "old and longer text\n", "new\n", 0644},
      {"an empty text", "old\n", "", 0600},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing_support::TempDir tmp;
    // Two folder levels above the file: in the row without an old file neither exists, so
    // replace_durably has to make both.
    const fs::path target = tmp.path() / "deep" / "er" / "state.json";
    if (c.before) {
      fs::create_directories(target.parent_path());
      std::ofstream(target) << c.before;
    }
    ASSERT_TRUE(base::replace_durably(target, c.text, c.mode).ok());
    EXPECT_EQ(slurp(target), c.text);
    // The mode comes from the argument and not from the old file: in the empty-text row the old
    // file is made 0644 (0666 less the mask 022) and must end up 0600.
    EXPECT_EQ(mode_of(target), c.mode);
    // The target must be alone in its folder, so no staging file may remain after the call.
    EXPECT_EQ(names_in(target.parent_path()), std::vector<std::string>{"state.json"});
  }
  ::umask(old_umask);
}

TEST(ReplaceDurably, AnswersAFolderThatCannotBeMade) {
  testing_support::TempDir tmp;
  // A regular file stands where the parent folder should be, so the folder cannot be made whoever
  // runs the test, root included.
  std::ofstream(tmp.path() / "file") << "x";
  auto st = base::replace_durably(tmp.path() / "file" / "state.json", "text");
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.error().find("cannot create"), std::string::npos) << st.error();
}

// Every run gets a fresh folder holding a staging file with "new" and, in some rows, a target with
// "old". The answer is 0 or an errno value, and the target's text afterwards tells whether the
// replacement took place.
TEST(PutInPlace, ReplacesOrRefusesAnExistingTarget) {
  struct Case {
    const char* name;
    bool target_exists;
    base::OnExisting existing;
    int answer;
    const char* target_after;
  };
  const Case cases[] = {
      {"replace over a file", true, base::OnExisting::Replace, 0, "new"},
      {"replace onto nothing", false, base::OnExisting::Replace, 0, "new"},
      {"refuse over a file", true, base::OnExisting::Refuse, EEXIST, "old"},
      {"refuse onto nothing", false, base::OnExisting::Refuse, 0, "new"},
  };
  for (const Case& c : cases) {
    // By path, and in a folder opened for reading or only as a path (which fsync refuses).
    for (int how : {0, O_RDONLY, O_PATH}) {
      const bool at = how != 0;
      SCOPED_TRACE(std::string(c.name) + (how == 0 ? ", by path" : how == O_PATH ? ", O_PATH folder" : ", folder"));
      testing_support::TempDir tmp;
      const fs::path staging = tmp.path() / ".staging", target = tmp.path() / "target";
      if (c.target_exists) std::ofstream(target) << "old";
      // The descriptor stays open until after the call, because the helpers take it together with
      // the staging name.
      const int fd = ::open(staging.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(::write(fd, "new", 3), 3);
      const int dir = ::open(tmp.path().c_str(), how | O_DIRECTORY | O_CLOEXEC);
      const int answer = at ? base::put_in_place_at(dir, fd, ".staging", "target", c.existing)
                            : base::put_in_place(fd, staging, target, c.existing);
      ::close(dir);
      ::close(fd);
      EXPECT_EQ(answer, c.answer);
      // In the row that refuses over a file the target must still read "old": a refusal changes
      // nothing.
      EXPECT_EQ(slurp(target), c.target_after);
      // On a refusal the staging file is the caller's to remove.
      EXPECT_EQ(fs::exists(staging), c.answer != 0);
    }
  }
}

}  // namespace
