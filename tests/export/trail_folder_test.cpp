// The trail-folder export's file operations, confined to the chosen folder
// even when links inside it point elsewhere, and its one data read.
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "export/export_fixture.hpp"
#include "export/trail_folder.hpp"

namespace {

using namespace export_testing;
namespace te = trail_export;

// The C library's text for ELOOP, which Linux gives when an open that may not follow links meets
// one. The tests compare the whole message, so a refusal for another reason, such as a missing
// folder, doesn't pass for this one.
constexpr const char* kLoop = "Too many levels of symbolic links";

// Nothing here exists on disk, so the join is judged by its text alone. `a/../b` is refused
// although it would resolve to /x/out/b: any `..` part is enough, wherever it stands. `.` parts,
// doubled slashes and a trailing slash drop out, and an empty path gives the folder itself.
TEST(SafeJoinTest, JoinsOnlyBelowTheFolder) {
  struct Case {
    const char* relative;
    const char* joined;  // null: refused with `error`
    const char* error;
  } cases[] = {
      {"a/b.md", "/x/out/a/b.md", nullptr},
      {"./a.md", "/x/out/a.md", nullptr},
      {"a//b/./c/", "/x/out/a/b/c", nullptr},
      {"", "/x/out", nullptr},
      {"/etc/passwd", nullptr, "relative_path must not be absolute"},
      {"..", nullptr, "parent-dir traversal rejected"},
      {"a/../b", nullptr, "parent-dir traversal rejected"},
      {"a/b/..", nullptr, "parent-dir traversal rejected"},
  };
  for (const Case& c : cases) {
    auto j = te::safe_join("/x/out", c.relative);
    if (c.joined) {
      ASSERT_TRUE(j.ok()) << c.relative << ": " << j.error();
      EXPECT_EQ(j->string(), c.joined);
    } else {
      ASSERT_FALSE(j.ok()) << c.relative;
      EXPECT_EQ(j.error(), c.error) << c.relative;
    }
  }
}

// Two sibling folders in one temporary directory. SetUp makes only `outside`, which stands for
// what lies beyond the export's reach, while `out` stays missing so that a test can see the export
// make it.
class FolderTest : public ::testing::Test {
 protected:
  fs::path out() const { return dir.path() / "out"; }
  fs::path outside() const { return dir.path() / "outside"; }
  void SetUp() override { fs::create_directories(outside()); }
  testing_support::TempDir dir;
};

TEST_F(FolderTest, PrepareCreatesChecksAndNeverEmpties) {
  EXPECT_EQ(te::export_trail_folder_prepare("", false).error(), "empty target path");

  // Neither `out` nor `deep` exists yet, so this covers making the missing parents as well as
  // images/.
  ASSERT_TRUE(te::export_trail_folder_prepare((out() / "deep").string(), false).ok());
  EXPECT_TRUE(fs::is_directory(out() / "deep" / "images"));

  fs::create_directories(out() / "empty");
  ASSERT_TRUE(te::export_trail_folder_prepare((out() / "empty").string(), false).ok());
  EXPECT_TRUE(fs::is_directory(out() / "empty" / "images"));

  // A hidden file is enough to make the folder count as filled. With overwrite set, the same
  // folder is accepted and the file keeps its bytes: overwrite permits a filled folder, it doesn't
  // empty it.
  fs::create_directories(out() / "hidden");
  write_file(out() / "hidden" / ".keep", "k");
  EXPECT_EQ(te::export_trail_folder_prepare((out() / "hidden").string(), false).error(), "folder is not empty");
  ASSERT_TRUE(te::export_trail_folder_prepare((out() / "hidden").string(), true).ok());
  EXPECT_EQ(read_file(out() / "hidden" / ".keep"), "k");

  write_file(out() / "file", "f");
  // Overwrite applies to folders; a plain file at the target is refused with either value.
  for (bool overwrite : {false, true})
    EXPECT_EQ(te::export_trail_folder_prepare((out() / "file").string(), overwrite).error(),
              "target exists and is not a folder");

  // Something named images is left alone, a link included.
  fs::create_directories(out() / "linked");
  fs::create_directory_symlink(outside(), out() / "linked" / "images");
  // Prepare succeeds with the link in place. The refusal comes later, when a copy has to pass
  // through it, as DestinationStaysInsideImages shows.
  ASSERT_TRUE(te::export_trail_folder_prepare((out() / "linked").string(), true).ok());
  EXPECT_TRUE(fs::is_symlink(out() / "linked" / "images"));
}

// What the export makes is private whatever the mask; a folder the user
// already had keeps its mode. A second export into it stays refused.
TEST_F(FolderTest, MadeFoldersAndFilesArePrivate) {
  // With a mask of 0 the modes on disk are those the export asked for. Under a mask of 077 a
  // folder requested as 0777 would also end up as 0700, and the test would pass for the wrong
  // reason.
  Umask open_mask(0);
  const fs::path folder = out() / "deep";
  ASSERT_TRUE(te::export_trail_folder_prepare(folder.string(), false).ok());
  ASSERT_TRUE(te::export_trail_folder_write(folder.string(), "trail/sub/page.md", "x").ok());
  // Each level is checked, those made on the way included: `out` by prepare and `trail` and `sub`
  // by the write.
  for (const fs::path& made : {out(), folder, folder / "images", folder / "trail", folder / "trail" / "sub"})
    EXPECT_EQ(mode_of(made), 0700u) << made;
  EXPECT_EQ(mode_of(folder / "trail" / "sub" / "page.md"), 0600u);
  EXPECT_EQ(te::export_trail_folder_prepare(folder.string(), false).error(), "folder is not empty");

  // Set with chmod because the mode given to mkdir passes through the mask. The folder is still
  // empty, so prepare takes it without overwrite.
  ASSERT_EQ(::chmod(outside().c_str(), 0755), 0);
  ASSERT_TRUE(te::export_trail_folder_prepare(outside().string(), false).ok());
  EXPECT_EQ(mode_of(outside()), 0755u);
  EXPECT_EQ(mode_of(outside() / "images"), 0700u);
}

TEST_F(FolderTest, WriteCreatesFoldersAndReplaces) {
  const std::string f = out().string();
  // No prepare came before, so the write itself has to make `out` and the two folders below it.
  ASSERT_TRUE(te::export_trail_folder_write(f, "trail/sub/page.md", "one").ok());
  // The leading `./` names the same file, so this replaces the first text instead of adding a
  // second file.
  ASSERT_TRUE(te::export_trail_folder_write(f, "./trail/sub/page.md", "two").ok());
  EXPECT_EQ(read_file(out() / "trail" / "sub" / "page.md"), "two");
  struct Case {
    const char* relative;
    const char* error;
  } refused[] = {
      {"../escape.md", "parent-dir traversal rejected"},
      {"a/../../escape.md", "parent-dir traversal rejected"},
      {"/tmp/escape.md", "relative_path must not be absolute"},
      {"", "write file: Is a directory"},
  };
  // The empty path passes the join as the folder itself and fails only at the write. It says "Is a
  // directory" because the writes above already made that folder.
  for (const Case& c : refused) EXPECT_EQ(te::export_trail_folder_write(f, c.relative, "x").error(), c.error);
  // Where `../escape.md` would have landed, and `a/../../escape.md` as well: one level above
  // `out`.
  EXPECT_FALSE(fs::exists(dir.path() / "escape.md"));
  // The explicit length of 6 keeps the NUL byte inside the string. Handed on as a C string the
  // name would end after `a`, and a file of that name would be written; it has to be refused
  // instead.
  EXPECT_EQ(te::export_trail_folder_write(f, std::string("a\0b.md", 6), "x").error(), "write file: Invalid argument");
}

TEST_F(FolderTest, LinksInsideTheFolderAreNotFollowed) {
  const std::string f = out().string();
  fs::create_directories(out());
  fs::create_directory_symlink(outside(), out() / "trail");
  write_file(outside() / "target.md", "keep");
  fs::create_symlink(outside() / "target.md", out() / "page.md");

  // `trail` is a link in the parent part of the path, so the step that makes parents fails.
  // Further down, `page.md` is itself the link and the write step fails. The prefix of the message
  // tells the two apart.
  EXPECT_EQ(te::export_trail_folder_write(f, "trail/page.md", "x").error(), std::string("create parent: ") + kLoop);
  EXPECT_EQ(te::export_trail_folder_write(f, "trail/new/page.md", "x").error(),
            std::string("create parent: ") + kLoop);
  EXPECT_EQ(te::export_trail_folder_write(f, "page.md", "x").error(), std::string("write file: ") + kLoop);
  EXPECT_EQ(read_file(outside() / "target.md"), "keep");
  // Still one entry, target.md: neither page.md nor the folder `new` was made through the link.
  EXPECT_EQ(std::distance(fs::directory_iterator(outside()), fs::directory_iterator()), 1);

  // A pipe in the folder answers at once instead of waiting for a reader.
  ASSERT_EQ(::mkfifo((out() / "pipe.md").c_str(), 0600), 0);
  // ENXIO, which a non-blocking open for writing gives on a pipe that has no reader. A blocking
  // open would hang the test here.
  EXPECT_EQ(te::export_trail_folder_write(f, "pipe.md", "x").error(), "write file: No such device or address");
}

// Adds a data folder with one file under images/ and one under blobs/, the two places copies are
// taken from, and prepares `out` so that its images/ exists before each test.
class CopyImageTest : public FolderTest {
 protected:
  void SetUp() override {
    FolderTest::SetUp();
    fs::create_directories(data() / "images");
    fs::create_directories(data() / "blobs" / "ab");
    write_file(data() / "images" / "a.png", "png bytes");
    write_file(data() / "blobs" / "ab" / "abcd", "blob bytes");
    write_file(outside() / "secret.txt", "secret");
    ASSERT_TRUE(te::export_trail_folder_prepare(out().string(), false).ok());
  }
  fs::path data() const { return dir.path() / "data"; }
  // The result has three outcomes: true when the destination holds the image, false when the image
  // was skipped, and an error when the destination path is refused.
  base::Result<bool> copy(const fs::path& src, const std::string& dest) {
    return te::export_trail_folder_copy_image(out().string(), src.string(), dest, data());
  }
};

TEST_F(CopyImageTest, CopiesOnlyTheAppsOwnFilesAndNeverReplaces) {
  EXPECT_TRUE(*copy(data() / "images" / "a.png", "a.png"));
  EXPECT_TRUE(*copy(data() / "blobs" / "ab" / "abcd", "sub/b.png"));
  EXPECT_EQ(read_file(out() / "images" / "a.png"), "png bytes");
  EXPECT_EQ(read_file(out() / "images" / "sub" / "b.png"), "blob bytes");

  write_file(data() / "images" / "other.png", "other");
  // The name is taken by different bytes, so the copy answers false and the first image stays.
  EXPECT_FALSE(*copy(data() / "images" / "other.png", "a.png"));
  EXPECT_EQ(read_file(out() / "images" / "a.png"), "png bytes");

  fs::create_symlink(outside() / "secret.txt", data() / "images" / "link.png");
  ASSERT_EQ(::mkfifo((data() / "images" / "pipe.png").c_str(), 0600), 0);
  struct Case {
    const char* name;
    fs::path src;
  } refused[] = {
      {"outside the data folder", outside() / "secret.txt"},
      {"a link out of images", data() / "images" / "link.png"},
      {"a path through ..", data() / "images" / ".." / ".." / "outside" / "secret.txt"},
      {"a pipe", data() / "images" / "pipe.png"},
      {"a folder", data() / "images"},
      {"the data folder itself", data() / "vurorov.db"},
      {"missing", data() / "images" / "missing.png"},
  };
  // A refused source is a false value, not an error. Each case has its own unused destination
  // under new/, so a name already taken can't be what refuses it. The path through `..` starts
  // with the images folder as text and yet leads to secret.txt.
  for (const Case& c : refused) {
    auto r = copy(c.src, std::string("new/") + c.name + ".png");
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error();
    EXPECT_FALSE(*r) << c.name;
  }
  EXPECT_FALSE(fs::exists(out() / "images" / "new"));  // nothing made for a refused source
  // Without a data folder there is nothing to check the source against, so even a valid image is
  // skipped.
  EXPECT_FALSE(*te::export_trail_folder_copy_image(out().string(), (data() / "images" / "a.png").string(), "x.png",
                                                   std::nullopt));
}

TEST_F(CopyImageTest, CopiesArePrivate) {
  Umask open_mask(0);
  ASSERT_TRUE(*copy(data() / "images" / "a.png", "sub/a.png"));
  EXPECT_EQ(mode_of(out() / "images" / "sub"), 0700u);
  EXPECT_EQ(mode_of(out() / "images" / "sub" / "a.png"), 0600u);
}

// A rerun over an earlier export: what the folder already holds counts when
// it is the same image, and is never replaced either way.
TEST_F(CopyImageTest, ARerunCountsTheImagesTheFolderAlreadyHolds) {
  const fs::path a = data() / "images" / "a.png";
  ASSERT_TRUE(*copy(a, "a.png"));
  ASSERT_TRUE(*copy(a, "sub/a.png"));
  struct stat before {};
  // Taken before the rerun. A replacement by rename would change the inode and a rewrite in place
  // would change the modification time, so both are compared afterwards.
  ASSERT_EQ(::stat((out() / "images" / "a.png").c_str(), &before), 0);
  EXPECT_TRUE(*copy(a, "a.png"));
  EXPECT_TRUE(*copy(a, "sub/a.png"));
  struct stat after {};
  ASSERT_EQ(::stat((out() / "images" / "a.png").c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(std::pair(after.st_mtim.tv_sec, after.st_mtim.tv_nsec), std::pair(before.st_mtim.tv_sec, before.st_mtim.tv_nsec));

  // "png bytex" has 9 bytes like "png bytes" and differs in the last, so equal size can't decide
  // the match. The longer file begins with the whole image and the shorter one is its beginning,
  // so a comparison that stops at the shorter end would wrongly match both.
  write_file(out() / "images" / "same-size.png", "png bytex");
  write_file(out() / "images" / "longer.png", "png bytes and more");
  write_file(out() / "images" / "shorter.png", "png");
  write_file(outside() / "copy.png", "png bytes");
  // The link leads to the very bytes being copied and still doesn't count, since what stands under
  // the name is a link and not the image.
  fs::create_symlink(outside() / "copy.png", out() / "images" / "link.png");
  fs::create_directories(out() / "images" / "folder.png");
  ASSERT_EQ(::mkfifo((out() / "images" / "pipe.png").c_str(), 0600), 0);
  struct Case {
    const char* dest;
    fs::path src;
    const char* kept;  // the destination's bytes afterwards, when a file
  } cases[] = {
      {"same-size.png", a, "png bytex"},
      {"longer.png", a, "png bytes and more"},
      {"shorter.png", a, "png"},
      {"link.png", a, "png bytes"},
      {"folder.png", a, nullptr},
      {"pipe.png", a, nullptr},
      {"a.png", data() / "images" / "missing.png", "png bytes"},
      {"a.png", outside() / "copy.png", "png bytes"},  // same bytes, but not a source we read
  };
  // In the last two cases a.png already holds the right bytes, but the source is missing or not
  // permitted. The source is therefore judged even when the destination would match.
  for (const Case& c : cases) {
    auto r = copy(c.src, c.dest);
    ASSERT_TRUE(r.ok()) << c.dest << ": " << r.error();
    EXPECT_FALSE(*r) << c.dest << " from " << c.src;
    if (c.kept) {
      EXPECT_EQ(read_file(out() / "images" / c.dest), c.kept) << c.dest;
    }
  }
  // The bytes read through link.png would be the same if a file had taken its place, so the link
  // itself is checked.
  EXPECT_TRUE(fs::is_symlink(out() / "images" / "link.png"));
  EXPECT_TRUE(fs::is_directory(out() / "images" / "folder.png"));
}

TEST_F(CopyImageTest, DestinationStaysInsideImages) {
  // Unlike a refused source, a bad destination is an error. `../a.png` would still be inside the
  // export folder, but outside images/.
  EXPECT_EQ(copy(data() / "images" / "a.png", "..").error(), "parent-dir traversal rejected");
  EXPECT_EQ(copy(data() / "images" / "a.png", "../a.png").error(), "parent-dir traversal rejected");
  // A dangling link in the way counts as something there.
  fs::create_symlink(outside() / "made.png", out() / "images" / "dangling.png");
  // An existence check that follows links reports a dangling link as absent, and creating a file
  // through it would make outside/made.png.
  EXPECT_FALSE(*copy(data() / "images" / "a.png", "dangling.png"));
  EXPECT_FALSE(fs::exists(outside() / "made.png"));
  // An images folder that is a link out is not walked through.
  fs::remove_all(out() / "images");
  fs::create_directory_symlink(outside(), out() / "images");
  EXPECT_EQ(copy(data() / "images" / "a.png", "a.png").error(), std::string("create dest parent: ") + kLoop);
  EXPECT_FALSE(fs::exists(outside() / "a.png"));
}

// File attachments go to their own folder beside images/, made on demand,
// under the same rules; no other folder is taken.
TEST_F(CopyImageTest, FileAttachmentsGoToTheirOwnFolder) {
  const std::string f = out().string();
  const fs::path blob = data() / "blobs" / "ab" / "abcd";
  // Takes the folder as an optional so that the cases below can leave it out, which means images.
  auto into = [&](const std::optional<std::string>& folder, const std::string& dest) {
    return te::export_trail_folder_copy_image(f, blob.string(), dest, data(), folder);
  };
  EXPECT_TRUE(*into("files", "abcd1234-報告 (v2).pdf"));
  EXPECT_EQ(read_file(out() / "files" / "abcd1234-報告 (v2).pdf"), "blob bytes");
  EXPECT_EQ(mode_of(out() / "files"), 0700u);
  EXPECT_TRUE(*into("files", "abcd1234-報告 (v2).pdf"));  // a rerun counts it
  EXPECT_TRUE(*into(std::nullopt, "b.png"));
  EXPECT_EQ(read_file(out() / "images" / "b.png"), "blob bytes");
  // The name has to match exactly. `Files` differs only in case, and `images/..` begins with a
  // permitted name.
  for (const char* other : {"", "Files", "..", "images/..", "elsewhere"})
    EXPECT_EQ(into(std::string(other), "x.pdf").error(), "folder must be images or files") << other;
  EXPECT_EQ(into("files", "../x.pdf").error(), "parent-dir traversal rejected");
  fs::remove_all(out() / "files");
  fs::create_directory_symlink(outside(), out() / "files");
  EXPECT_EQ(into("files", "x.pdf").error(), std::string("create dest parent: ") + kLoop);
  EXPECT_FALSE(fs::exists(outside() / "x.pdf"));
}

// Runs `body` in a child allowed to write only `limit` bytes to any file: a
// longer write ends the child by SIGXFSZ part way, as a kill would.
template <class Body>
void killed_while_writing(size_t limit, Body body) {
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Sets both the soft and the hard limit. The default action for SIGXFSZ is restored because an
    // ignored signal would turn the long write into an ordinary EFBIG error, which the export
    // could clean up after.
    const rlimit cap{limit, limit};
    ::setrlimit(RLIMIT_FSIZE, &cap);
    ::signal(SIGXFSZ, SIG_DFL);
    body();
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // Without this check a body that ended normally would leave nothing behind, and the caller would
  // be testing an ordinary export.
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGXFSZ) << "the child was not stopped part way";
}

// Lists leftovers in the folders below too, by path relative to `dir`, and matches the prefix
// against the last part of each path.
std::vector<std::string> folder_staging_files(const fs::path& dir) {
  std::vector<std::string> out;
  for (const std::string& e : entries(dir))
    if (fs::path(e).filename().string().rfind(".quorvel-part-", 0) == 0) out.push_back(e);
  return out;
}

TEST_F(CopyImageTest, AKilledWriteOrCopyLeavesNoPartUnderTheFinalName) {
  const std::string f = out().string();
  const std::string big(8192, 'x');
  write_file(data() / "images" / "big.png", big);
  ASSERT_TRUE(te::export_trail_folder_write(f, "trail/page.md", "old").ok());

  // 8192 bytes against a limit of 1024, so each child dies with at most an eighth written. The
  // three cover replacing a page, making a new one and copying an image.
  killed_while_writing(1024, [&] { (void)te::export_trail_folder_write(f, "trail/page.md", big); });
  killed_while_writing(1024, [&] { (void)te::export_trail_folder_write(f, "trail/new.md", big); });
  killed_while_writing(1024, [&] { (void)copy(data() / "images" / "big.png", "big.png"); });
  EXPECT_EQ(read_file(out() / "trail" / "page.md"), "old");
  EXPECT_FALSE(fs::exists(out() / "trail" / "new.md"));
  EXPECT_FALSE(fs::exists(out() / "images" / "big.png"));
  // One leftover for each killed child. They add up because neither a write nor a copy clears what
  // an earlier one left; prepare does that.
  EXPECT_EQ(folder_staging_files(out()).size(), 3u);

  // The next export into the folder clears them and copies the image whole.
  ASSERT_TRUE(te::export_trail_folder_prepare(f, true).ok());
  EXPECT_TRUE(folder_staging_files(out()).empty());
  EXPECT_TRUE(*copy(data() / "images" / "big.png", "big.png"));
  EXPECT_EQ(read_file(out() / "images" / "big.png"), big);
}

// A folder holding nothing but what a killed export left is still empty. An
// overwrite sweeps the folders below too, but never a hidden one nor one
// reached through a link.
TEST_F(FolderTest, PrepareSweepsStagingFilesFirst) {
  fs::create_directories(out());
  write_file(out() / ".quorvel-part-abc123", "half");
  // Accepted without overwrite, so the sweep has to come before the check for an empty folder.
  ASSERT_TRUE(te::export_trail_folder_prepare(out().string(), false).ok());
  EXPECT_TRUE(folder_staging_files(out()).empty());

  fs::create_directories(out() / "trail" / "sub");
  fs::create_directories(out() / ".git");
  write_file(out() / "trail" / "sub" / ".quorvel-part-abc123", "half");
  write_file(out() / ".git" / ".quorvel-part-abc123", "not ours to judge");
  write_file(outside() / ".quorvel-part-abc123", "outside");
  fs::create_directory_symlink(outside(), out() / "linked");
  // Overwrite is needed now, since the first prepare left images/ and the test added folders of
  // its own.
  ASSERT_TRUE(te::export_trail_folder_prepare(out().string(), true).ok());
  EXPECT_EQ(folder_staging_files(out()), std::vector<std::string>{".git/.quorvel-part-abc123"});
  EXPECT_TRUE(fs::exists(outside() / ".quorvel-part-abc123"));
}

class ListDataTest : public JournalTest {};

TEST_F(ListDataTest, AnswersTrailsPagesAndSourcedPins) {
  // Rows go in out of order, here t2 before t1 and below p2 before p1 and s2 before s1, so the
  // expected order can't come from insertion.
  exec("INSERT INTO lineages (id, name, mode, parent_id, created_at) VALUES "
       "('t2', 'beta', 'discrete', NULL, 'c'), ('t1', 'alpha', 'continuous', NULL, 'c'), ('t3', 'child', 'discrete', 't2', 'c')");
  page("p2", "2024-03-02", 1, "later");
  page("p1", "2024-03-01", 1);
  exec("UPDATE pages SET lineage_id = 't1', content_json = '{\"type\":\"doc\"}' WHERE id = 'p1'");
  // s2 has no lineage but has a source page, so it is listed. o1 and o2 have no source page and
  // are only counted, which gives the 2 at the end. The 7 in s1's auto_insert has to come out as
  // true.
  exec("INSERT INTO shared_objects (id, lineage_id, source_page_id, object_type, title, content, position, auto_insert, "
       "created_at, updated_at) VALUES "
       "('s2', NULL, 'p1', 'block', NULL, '{}', 2, 0, 'c', 'u'), ('s1', 't1', 'p2', 'task', 'T', '{\"a\":1}', 1, 7, 'c', 'u'), "
       "('o1', NULL, NULL, 'block', NULL, '{}', 0, 0, 'c', 'u'), ('o2', NULL, NULL, 'block', NULL, '{}', 0, 0, 'c', 'u')");
  auto data = te::export_trail_folder_list_data(*db);
  ASSERT_TRUE(data.ok()) << data.error();
  // Compared as text, so the order of the fields counts too. content_json and content stay strings
  // with escaped quotes; they are not unfolded into nested JSON.
  EXPECT_EQ(data->to_json().dump(),
            R"({"lineages":[{"id":"t1","name":"alpha","mode":"continuous","parent_id":null,"created_at":"c"},)"
            R"({"id":"t2","name":"beta","mode":"discrete","parent_id":null,"created_at":"c"},)"
            R"({"id":"t3","name":"child","mode":"discrete","parent_id":"t2","created_at":"c"}],)"
            R"("pages":[{"id":"p1","date":"2024-03-01","page_number":1,"lineage_id":"t1","what_matters_now":null,)"
            R"("content_json":"{\"type\":\"doc\"}","created_at":"2024-03-01T09:00:00.000000+00:00",)"
            R"("updated_at":"2024-03-01T10:00:00.000000+00:00"},)"
            R"({"id":"p2","date":"2024-03-02","page_number":1,"lineage_id":null,"what_matters_now":"later",)"
            R"("content_json":null,"created_at":"2024-03-01T09:00:00.000000+00:00",)"
            R"("updated_at":"2024-03-01T10:00:00.000000+00:00"}],)"
            R"("pins":[{"id":"s1","lineage_id":"t1","source_page_id":"p2","object_type":"task","title":"T",)"
            R"("content":"{\"a\":1}","position":1,"auto_insert":true,"created_at":"c","updated_at":"u"},)"
            R"({"id":"s2","lineage_id":null,"source_page_id":"p1","object_type":"block","title":null,)"
            R"("content":"{}","position":2,"auto_insert":false,"created_at":"c","updated_at":"u"}],)"
            R"("skipped_orphan_pin_count":2})");

  // SQLite keeps the word as text in the column. One such row fails the whole read instead of
  // being dropped, and the message names the step that failed.
  exec("UPDATE shared_objects SET auto_insert = 'yes' WHERE id = 's1'");
  auto bad = te::export_trail_folder_list_data(*db);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().rfind("collect pins: ", 0), 0u) << bad.error();
}

}  // namespace
