// What the webview may load: the compiled-in page table, data-directory
// assets (S2) and the navigation rules (S1).
#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <fstream>

#include "app/desktop/assets.hpp"
#include "base/dynlib.hpp"
#include "testing/support.hpp"

namespace {

namespace fs = std::filesystem;
using desktop::DataAsset;

// Checks which content the webview gets and where it may navigate. This helper compresses text so
// that tests can build an asset table in memory, look paths up in it and decompress the result.
// The DataAssets fixture lays out a data directory with images, blobs, a database and symlinks,
// then passes encoded paths through resolve_data_asset and opens one resolved file. The remaining
// tests check asset URL encoding and the decision made for each kind of URI.
std::string brotli(const std::string& raw) {
  // n goes in as the buffer's capacity and comes back as the number of bytes written.
  size_t n = BrotliEncoderMaxCompressedSize(raw.size()) + 16;
  std::string out(n, '\0');
  EXPECT_TRUE(BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, raw.size(),
                                    reinterpret_cast<const uint8_t*>(raw.data()), &n,
                                    reinterpret_cast<uint8_t*>(out.data())));
  // Drops the unused tail; otherwise the entry's size would count padding after the compressed
  // stream.
  out.resize(n);
  return out;
}

TEST(AppAssets, PathsFindTheirEntryAndRoutesFallBackToTheEntryPage) {
  const std::string index = brotli("<html>"), js = brotli("x()");
  // The entries point into js and index without owning the bytes, so both strings must outlive the
  // table. The last number is the size before compression: 3 for x() and 6 for <html>.
  const desktop::AssetEntry entries[] = {
      {"assets/app.js", "text/javascript", reinterpret_cast<const unsigned char*>(js.data()), js.size(), 3},
      {"index.html", "text/html", reinterpret_cast<const unsigned char*>(index.data()), index.size(), 6},
  };
  const desktop::AssetTable table{entries, 2};
  struct Case {
    const char* path;
    const char* found;  // null: nothing
  };
  // A path is percent-decoded and loses its query before the lookup, so /assets/app%2Ejs and
  // /assets/app.js?v=2 both find assets/app.js. An unknown path without an extension, such as
  // /memory, is taken as a page route and gets index.html; an unknown one with an extension gets
  // nothing, so a missing script is not answered with HTML.
  const std::vector<Case> cases = {
      {"/", "index.html"},           {"", "index.html"},
      {"/index.html", "index.html"}, {"/assets/app.js", "assets/app.js"},
      {"/assets/app%2Ejs", "assets/app.js"}, {"/assets/app.js?v=2", "assets/app.js"},
      {"/memory", "index.html"},     {"/missing.css", nullptr},
      {"/assets/missing.js", nullptr},
  };
  for (const auto& c : cases) {
    const desktop::AssetEntry* e = desktop::find_app_asset(table, c.path);
    if (!c.found) {
      EXPECT_EQ(e, nullptr) << c.path;
      continue;
    }
    ASSERT_NE(e, nullptr) << c.path;
    EXPECT_STREQ(e->path, c.found);
  }
  auto raw = desktop::decompress(entries[1]);
  ASSERT_TRUE(raw.ok());
  EXPECT_EQ(*raw, "<html>");
  desktop::AssetEntry broken = entries[1];
  // The stream still decodes to 6 bytes, so a declared size of 7 must make decompress fail rather
  // than return a short or padded result.
  broken.raw_size = 7;
  EXPECT_FALSE(desktop::decompress(broken).ok());
}

// The decoder is opened by the first asset served: without it the asset
// says which library it needed, and once it can be opened it decodes.
TEST(AppAssets, WithoutTheBrotliDecoderAnAssetSaysSo) {
  const std::string js = brotli("x()");
  const desktop::AssetEntry entry{"assets/app.js", "text/javascript",
                                  reinterpret_cast<const unsigned char*>(js.data()), js.size(), 3};
  base::dynlib::refuse_for_tests("libbrotlidec");
  auto refused = desktop::decompress(entry);
  // Lifted before the first assertion, because a failing ASSERT leaves the test at once and the
  // refusal would then reach later tests.
  base::dynlib::refuse_for_tests("");
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(refused.error().starts_with("could not load libbrotlidec.so")) << refused.error();
  EXPECT_NE(refused.error().find("(needed for the page's assets)"), std::string::npos) << refused.error();
  EXPECT_EQ(*desktop::decompress(entry), "x()");
}

TEST(AppAssets, MimeTypesByExtension) {
  EXPECT_EQ(desktop::mime_for("index.html"), "text/html");
  // The extension is compared without regard to case, and folders in front of it do not matter. A
  // name with no extension, like the blob name below, gets the generic binary type.
  EXPECT_EQ(desktop::mime_for("a/b/App.JS"), "text/javascript");
  EXPECT_EQ(desktop::mime_for("fonts/Lora-Regular.woff2"), "font/woff2");
  EXPECT_EQ(desktop::mime_for("x.png"), "image/png");
  EXPECT_EQ(desktop::mime_for("0123abcd"), "application/octet-stream");
}

class DataAssets : public ::testing::Test {
 protected:
  // Builds one example of each situation: files at two depths under images, a blob, a database
  // beside the allowed folders, and one symlink leading out and one staying in.
  void SetUp() override {
    fs::create_directories(data / "images" / "sub");
    fs::create_directories(data / "blobs");
    fs::create_directories(outside);
    std::ofstream(data / "images" / "a.png") << "png";
    std::ofstream(data / "images" / "sub" / "b.png") << "png";
    std::ofstream(data / "blobs" / "0123") << "blob";
    std::ofstream(data / "vurorov.db") << "db";
    std::ofstream(outside / "secret") << "secret";
    fs::create_symlink(outside / "secret", data / "images" / "link-out.png");
    fs::create_symlink(data / "images" / "a.png", data / "blobs" / "link-in");
  }
  DataAsset resolve(const fs::path& p) { return desktop::resolve_data_asset(data, desktop::asset_url(p.string()).substr(25)); }

  // Must stay declared before data and outside, whose initialisers call dir.path(); members are
  // initialised in declaration order.
  testing_support::TempDir dir;
  fs::path data = dir.path() / "app.quorvel.Quorvel";
  fs::path outside = dir.path() / "outside";
};

TEST_F(DataAssets, OnlyFilesInsideImagesAndBlobsAreServed) {
  using S = DataAsset::Status;
  struct Case {
    fs::path path;
    S status;
  };
  // NotFound is for paths inside the allowed folders that name no regular file; everything else is
  // Forbidden, including the images folder itself. A path with .. is refused even when it would
  // end inside, as images/sub/../a.png does. Symlinks are judged by their target: link-in passes
  // and link-out.png does not.
  const std::vector<Case> cases = {
      {data / "images" / "a.png", S::Ok},
      {data / "images" / "sub" / "b.png", S::Ok},
      {data / "blobs" / "0123", S::Ok},
      {data / "blobs" / "link-in", S::Ok},  // a symlink that stays inside
      {data / "images" / "missing.png", S::NotFound},
      {data / "images" / "sub", S::NotFound},  // a folder is no file
      {data / "vurorov.db", S::Forbidden},
      {data / "images", S::Forbidden},
      {data / "images" / ".." / "vurorov.db", S::Forbidden},
      {data / "images" / "sub" / ".." / "a.png", S::Forbidden},
      {data / "images" / "link-out.png", S::Forbidden},
      {outside / "secret", S::Forbidden},
      {"/etc/passwd", S::Forbidden},
  };
  for (const auto& c : cases) EXPECT_EQ(resolve(c.path).status, c.status) << c.path;
  // A path that is not absolute is refused, and so is one that decodes to a NUL byte.
  EXPECT_EQ(desktop::resolve_data_asset(data, "relative/images/a.png").status, S::Forbidden);
  EXPECT_EQ(desktop::resolve_data_asset(data, "/%00").status, S::Forbidden);

  // open_data_asset takes the path that resolving returned, not the requested one. The descriptor
  // it hands back belongs to the caller, who closes it below.
  auto opened = desktop::open_data_asset(resolve(data / "blobs" / "0123").path);
  ASSERT_TRUE(opened.ok());
  EXPECT_EQ(opened->size, 4u);
  ::close(opened->fd);
}

TEST_F(DataAssets, AnImagesFolderThatIsASymlinkOutIsRefused) {
  // SetUp has already made a real images folder, which has to go before a link can take its name.
  // The check must follow the folder itself, not just the last part of the path.
  fs::remove_all(data / "images");
  fs::create_symlink(outside, data / "images");
  EXPECT_EQ(resolve(data / "images" / "secret").status, DataAsset::Status::Forbidden);
}

TEST(AssetUrl, EncodesLikeEncodeUriComponent) {
  // Slashes and spaces are escaped while parentheses and dots stay. Non-ASCII text is escaped per
  // UTF-8 byte, so é becomes %C3%A9.
  EXPECT_EQ(desktop::asset_url("/home/a b/images/x(1).png"),
            "quorvel-asset://localhost/%2Fhome%2Fa%20b%2Fimages%2Fx(1).png");
  EXPECT_EQ(desktop::asset_url("/é"), "quorvel-asset://localhost/%2F%C3%A9");
}

TEST(Navigation, StaysOnTheAppScheme) {
  using N = desktop::Navigation;
  struct Case {
    const char* uri;
    N decision;
  };
  // The host must be exactly localhost, ended by a slash, a fragment or the end of the text;
  // localhost.evil shares the prefix and is refused. Web and mail links go to the opener, with the
  // scheme compared without case, and the app's own quorvel: links are a separate decision. The
  // asset scheme may supply content but is no place to navigate to.
  const std::vector<Case> cases = {
      {"quorvel-app://localhost/index.html", N::Allow},
      {"quorvel-app://localhost", N::Allow},
      {"quorvel-app://localhost#x", N::Allow},
      {"quorvel-app://localhost.evil/index.html", N::Refuse},
      {"quorvel-app://other/index.html", N::Refuse},
      {"about:blank", N::Allow},
      {"https://example.org/", N::Opener},
      {"HTTP://example.org/", N::Opener},
      {"mailto:a@b.c", N::Opener},
      {"quorvel://page/abc", N::Link},
      {"file:///etc/passwd", N::Refuse},
      {"quorvel-asset://localhost/%2Fx", N::Refuse},
      {"data:text/html,hi", N::Refuse},
      {"javascript:alert(1)", N::Refuse},
  };
  for (const auto& c : cases) EXPECT_EQ(desktop::classify_navigation(c.uri), c.decision) << c.uri;
}

}  // namespace
