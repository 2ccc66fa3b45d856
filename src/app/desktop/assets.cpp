/*
 * Finds what the web view asks for and decides where a navigation may go. Built-in page assets
 * come from a sorted table and are decompressed with Brotli, while files of the data directory are
 * resolved to a canonical path and then opened. asset_url builds the address form that
 * resolve_data_asset takes apart again, so the two must change together. Both lookups drop the
 * query and fragment before they decode the path.
 */
#include "app/desktop/assets.hpp"

#include <brotli/decode.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <utility>

#include <fmt/format.h>

#include "app/cli.hpp"
#include "base/dynlib.hpp"
#include "base/text.hpp"

namespace desktop {
namespace fs = std::filesystem;
namespace {

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// A binary search, so the table must be sorted by path in string_view order; otherwise existing
// entries can be missed.
const AssetEntry* lookup(const AssetTable& table, std::string_view path) {
  const AssetEntry* end = table.entries + table.count;
  const AssetEntry* it = std::lower_bound(table.entries, end, path,
                                          [](const AssetEntry& e, std::string_view p) { return e.path < p; });
  return it != end && it->path == path ? it : nullptr;
}

// Whether `path` lies inside `root` (both canonical), root itself excluded.
bool inside(const fs::path& root, const fs::path& path) {
  auto r = root.begin(), p = path.begin();
  for (; r != root.end(); ++r, ++p)
    if (p == path.end() || *p != *r) return false;
  return p != path.end();
}

// The decoder is opened by the first asset served: the command-line
// programs link this table's code but never serve a page.
base::Result<decltype(&::BrotliDecoderDecompress)> load_decoder() {
  auto lib = base::dynlib::Library::open(QUORVEL_BROTLIDEC_SONAME, "the page's assets");
  if (!lib.ok()) return lib.take_error();
  using Decompress = decltype(&::BrotliDecoderDecompress);
  static const base::Result<Decompress> loaded = [&]() -> base::Result<Decompress> {
    Decompress fn = nullptr;
    lib->bind(fn, "BrotliDecoderDecompress");
    QV_TRY(lib->status());
    return fn;
  }();
  return loaded;
}

}  // namespace

const AssetEntry* find_app_asset(const AssetTable& table, std::string_view url_path) {
  // Cut before decoding, so an escaped "%3F" stays part of the name.
  if (const size_t q = url_path.find_first_of("?#"); q != std::string_view::npos) url_path = url_path.substr(0, q);
  std::string path = cli::percent_decode(url_path);
  while (!path.empty() && path.front() == '/') path.erase(0, 1);
  if (path.empty()) path = "index.html";
  if (const AssetEntry* e = lookup(table, path)) return e;
  const size_t slash = path.rfind('/');
  const std::string_view last = std::string_view(path).substr(slash == std::string::npos ? 0 : slash + 1);
  // A last segment without a dot is treated as a page route and gets index.html: "/page/abc" loads
  // the page, while a missing "/x.js" returns null. Dots in earlier segments do not count.
  if (last.find('.') == std::string_view::npos) return lookup(table, "index.html");
  return nullptr;
}

base::Result<std::string> decompress(const AssetEntry& entry) {
  QV_ASSIGN(auto brotli_decompress, load_decoder());
  std::string out(entry.raw_size, '\0');
  // Holds the buffer's capacity on entry and the number of bytes written on return. A result
  // shorter than raw_size is an error too, so the table's size must be exact.
  size_t decoded = entry.raw_size;
  if (brotli_decompress(entry.size, entry.data, &decoded, reinterpret_cast<uint8_t*>(out.data())) !=
          BROTLI_DECODER_RESULT_SUCCESS ||
      decoded != entry.raw_size)
    return base::Err{fmt::format("asset {} does not decompress", entry.path)};
  return out;
}

std::string_view mime_for(std::string_view file_name) {
  static const std::array<std::pair<std::string_view, std::string_view>, 24> types = {{
      {"html", "text/html"},       {"htm", "text/html"},          {"js", "text/javascript"},
      {"mjs", "text/javascript"},  {"css", "text/css"},           {"json", "application/json"},
      {"map", "application/json"}, {"svg", "image/svg+xml"},      {"png", "image/png"},
      {"jpg", "image/jpeg"},       {"jpeg", "image/jpeg"},        {"gif", "image/gif"},
      {"webp", "image/webp"},      {"avif", "image/avif"},        {"ico", "image/x-icon"},
      {"bmp", "image/bmp"},        {"woff2", "font/woff2"},       {"woff", "font/woff"},
      {"ttf", "font/ttf"},         {"otf", "font/otf"},           {"txt", "text/plain"},
      {"wasm", "application/wasm"}, {"mp4", "video/mp4"},         {"webm", "video/webm"},
  }};
  const size_t slash = file_name.rfind('/');
  // Drops the folders first, so a dot in a folder name is not taken for an extension. Only the
  // part after the last dot counts, in either case: "a.JPG" is image/jpeg, and "a.tar.gz" is
  // looked up as "gz".
  if (slash != std::string_view::npos) file_name.remove_prefix(slash + 1);
  const size_t dot = file_name.rfind('.');
  if (dot == std::string_view::npos) return "application/octet-stream";
  const std::string ext = base::text::ascii_lower(file_name.substr(dot + 1));
  for (const auto& [e, type] : types)
    if (ext == e) return type;
  return "application/octet-stream";
}

DataAsset resolve_data_asset(const fs::path& data_dir, std::string_view url_path) {
  using S = DataAsset::Status;
  if (const size_t q = url_path.find_first_of("?#"); q != std::string_view::npos) url_path = url_path.substr(0, q);
  // The URL path is "/" followed by the encoded absolute file path.
  if (!url_path.empty() && url_path.front() == '/') url_path.remove_prefix(1);
  const std::string decoded = cli::percent_decode(url_path);
  // Checked on the decoded text, so escaped forms are covered. A zero byte is refused because
  // system calls would end the path there.
  if (decoded.empty() || decoded.front() != '/' || decoded.find('\0') != std::string::npos) return {S::Forbidden, {}};
  const fs::path requested(decoded);
  // Looks at whole components, so "%2E%2E" is refused once decoded while a file named "a..b" is
  // accepted.
  for (const auto& part : requested)
    if (part == "..") return {S::Forbidden, {}};

  std::error_code ec;
  const fs::path root = fs::canonical(data_dir, ec);
  if (ec) return {S::NotFound, {}};
  // Lexically the request must name something under images/ or blobs/ of
  // the data directory, as written or as canonical.
  const fs::path lexical = requested.lexically_normal();
  // Both spellings of the data directory are accepted because it may be reached through a symlink.
  // If "/home/u/d" links to "/mnt/d", a request for "/home/u/d/images/a.png" passes here by its
  // written name and below by its real one.
  const fs::path data_lexical = data_dir.lexically_normal();
  bool named = false;
  for (const fs::path& base : {data_lexical, root})
    for (const char* folder : {"images", "blobs"})
      named = named || inside(base / folder, lexical);
  // Decided before the requested file is looked up, so a path outside the two folders is Forbidden
  // whether or not it exists.
  if (!named) return {S::Forbidden, {}};

  const fs::path real = fs::canonical(requested, ec);
  if (ec) return {S::NotFound, {}};
  // The canonical file must still be inside the real folders: a symlink
  // out of them (or a folder that is itself a symlink) is refused.
  if (!inside(root / "images", real) && !inside(root / "blobs", real)) return {S::Forbidden, {}};
  if (!fs::is_regular_file(real, ec)) return {S::NotFound, {}};
  // Hands back the resolved path, not the requested one, which may still contain symlinks.
  return {S::Ok, real};
}

base::Result<OpenedAsset> open_data_asset(const fs::path& path) {
  // O_NOFOLLOW makes the open fail if the last component is a symlink; it does not apply to the
  // folders before it.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return base::Err{std::strerror(errno)};
  struct stat st {};
  // Type and size are read from the descriptor, so they describe the very file that was opened. On
  // failure the descriptor is closed here; on success it goes out in the result.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return base::Err{"not a regular file"};
  }
  return OpenedAsset{fd, static_cast<uint64_t>(st.st_size)};
}

std::string asset_url(std::string_view file_path) {
  // encodeURIComponent's set: letters, digits and - _ . ! ~ * ' ( ) stay.
  std::string out = fmt::format("{}://localhost/", kAssetScheme);
  // The bytes must be unsigned so that non-ASCII ones format as two hex digits. Slashes are
  // escaped as well: "/a b" becomes "%2Fa%20b", which resolve_data_asset reads back after removing
  // the one leading slash.
  for (unsigned char c : file_path) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
        std::string_view("-_.!~*'()").find(static_cast<char>(c)) != std::string_view::npos)
      out += static_cast<char>(c);
    else
      out += fmt::format("%{:02X}", c);
  }
  return out;
}

bool is_app_uri(std::string_view uri) {
  if (!starts_with(uri, kAppOrigin)) return false;
  const std::string_view rest = uri.substr(kAppOrigin.size());
  // Requires the origin to end where the match ends; otherwise a longer host or port that merely
  // begins with the same text would count as the app.
  return rest.empty() || rest.front() == '/' || rest.front() == '?' || rest.front() == '#';
}

Navigation classify_navigation(std::string_view uri) {
  // Lowers only the first 32 characters, ample for the prefixes tested below, the longest of which
  // has 8. Long addresses are not copied in full.
  const std::string lower = base::text::ascii_lower(uri.substr(0, std::min<size_t>(uri.size(), 32)));
  if (is_app_uri(uri)) return Navigation::Allow;
  if (uri == "about:blank" || uri == "about:srcdoc") return Navigation::Allow;
  if (starts_with(lower, "https://") || starts_with(lower, "http://") || starts_with(lower, "mailto:"))
    return Navigation::Opener;
  if (starts_with(uri, "quorvel:")) return Navigation::Link;
  return Navigation::Refuse;
}

}  // namespace desktop
