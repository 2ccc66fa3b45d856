// The blob store on a real folder: hash checks before any path, durable
// writes, and what listing skips.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <string>

#include "attachments/store.hpp"
#include "testing/support.hpp"
#include "attachments/attachment_values.hpp"

namespace {

namespace fs = std::filesystem;
namespace st = attachments::store;

std::vector<uint8_t> bytes_of(const std::string& s) { return {s.begin(), s.end()}; }

// sha256("hello")
using attachments_testing::kHello;

// Each malformed hash goes through four entry points: path_for must give the exact error,
// has_local answers a plain false, and read_blob and delete_blob fail rather than treat the blob
// as merely absent. A hash becomes part of a path, so "../x" must be stopped by its shape.
TEST(BlobStore, RefusesMalformedHashesBeforeMakingAFolder) {
  testing_support::TempDir dir;
  // 63 good characters and one "A" make the right length of 64, so only the letter's case can be
  // what is refused.
  const std::string upper = std::string(kHello).substr(0, 63) + "A";
  struct Case {
    std::string hash;
    std::string error;
  } cases[] = {
      {"", "blob hash too short"},
      {"a", "blob hash too short"},
      {"../x", "blob hash must be 64 lower-case hex characters"},
      {upper, "blob hash must be 64 lower-case hex characters"},
      {std::string(kHello) + "0", "blob hash must be 64 lower-case hex characters"},
      {"../../../../../../../../../../../../../../../../../../../../../etc/x",
       "blob hash must be 64 lower-case hex characters"},
  };
  for (const auto& c : cases) {
    auto p = st::path_for(dir.path(), c.hash);
    ASSERT_FALSE(p.ok()) << c.hash;
    EXPECT_EQ(p.error(), c.error) << c.hash;
    EXPECT_FALSE(st::has_local(dir.path(), c.hash));
    EXPECT_FALSE(st::read_blob(dir.path(), c.hash).ok());
    EXPECT_FALSE(st::delete_blob(dir.path(), c.hash).ok());
  }
  // Checked after the whole loop: a refused hash must leave no trace on disk, not even the parent
  // folder.
  EXPECT_FALSE(fs::exists(dir.path() / "blobs"));
}

TEST(BlobStore, WritesReadsListsAndDeletes) {
  testing_support::TempDir dir;
  EXPECT_EQ(st::hash_hex(bytes_of("hello")), kHello);
  auto none = st::list_all(dir.path());
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());

  // 64 times "a" is a well-formed hash, so this write gets past the shape check and is refused
  // only because the bytes hash to something else.
  auto wrong = st::write_blob(dir.path(), std::string(64, 'a'), bytes_of("hello"));
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error(), std::string("hash mismatch: expected ") + std::string(64, 'a') + ", got " + kHello);
  EXPECT_FALSE(fs::exists(dir.path() / "blobs"));

  auto path = st::write_blob(dir.path(), kHello, bytes_of("hello"));
  ASSERT_TRUE(path.ok()) << path.error();
  // The shard folder is the first two characters of the hash, here "2c", and the file inside keeps
  // the full hash as its name.
  EXPECT_EQ(*path, dir.path() / "blobs" / "2c" / kHello);
  EXPECT_TRUE(st::has_local(dir.path(), kHello));
  // The first star opens the result, the second the optional inside it.
  EXPECT_EQ(**st::read_blob(dir.path(), kHello), bytes_of("hello"));

  // Left-overs beside the blob are never listed.
  std::ofstream(dir.path() / "blobs" / "2c" / (std::string(kHello) + ".0123.part")) << "x";
  std::ofstream(dir.path() / "blobs" / "2c" / ".DS_Store") << "x";
  std::ofstream(dir.path() / "blobs" / "stray") << "x";
  auto listed = st::list_all(dir.path());
  ASSERT_TRUE(listed.ok());
  EXPECT_EQ(listed.value(), std::vector<std::string>{kHello});
  // Every file in the shard folder is the blob or a stray we made.
  int parts = 0;
  // The only .part file allowed is the one planted above; a second would be a staging file that
  // write_blob left behind.
  for (auto& e : fs::directory_iterator(dir.path() / "blobs" / "2c"))
    if (e.path().extension() == ".part") ++parts;
  EXPECT_EQ(parts, 1);

  const std::string other = std::string(64, 'b');
  // An absent blob is a successful read holding an empty optional, and deleting it succeeds too,
  // unlike the malformed hashes, which fail.
  EXPECT_FALSE(st::read_blob(dir.path(), other)->has_value());
  EXPECT_TRUE(st::delete_blob(dir.path(), other).ok());
  EXPECT_TRUE(st::delete_blob(dir.path(), kHello).ok());
  EXPECT_FALSE(st::has_local(dir.path(), kHello));
}

TEST(BlobStore, EachBlobHashesToItsName) {
  testing_support::TempDir dir;
  for (const char* s : {"a", "hello", "a longer body with\nnew lines\n"}) {
    auto b = bytes_of(s);
    ASSERT_TRUE(st::write_blob(dir.path(), st::hash_hex(b), b).ok());
  }
  // Hashed and written in one call, answering the name it wrote.
  for (const char* s : {"b", "stored in one pass"}) {
    auto b = bytes_of(s);
    auto stored = st::store_blob(dir.path(), b);
    ASSERT_TRUE(stored.ok()) << stored.error();
    EXPECT_EQ(*stored, st::hash_hex(b));
    EXPECT_EQ(**st::read_blob(dir.path(), *stored), b);
  }
  auto all = st::list_all(dir.path());
  ASSERT_TRUE(all.ok());
  for (const auto& h : all.value()) {
    const fs::path p = *st::path_for(dir.path(), h);
    // An outside program recomputes the hash from the file on disk, so a mistake shared by
    // hash_hex and the writer would still show.
    FILE* f = ::popen(("sha256sum '" + p.string() + "'").c_str(), "r");
    ASSERT_TRUE(f);
    // sha256sum prints the 64 hex digits first. Only those are read, and the zeroed 65th byte ends
    // the string.
    char buf[65] = {0};
    ASSERT_EQ(std::fread(buf, 1, 64, f), 64u);
    ::pclose(f);
    EXPECT_EQ(std::string(buf), h);
  }
}

}  // namespace
