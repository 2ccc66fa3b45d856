// What the webview may load: the page's own assets from the compiled-in
// brotli table under the app scheme, and files of the data directory's
// images/ and blobs/ under the asset scheme (never anything else, never
// through `..` or a symlink out). Also which navigations stay in the view.
// Pure and GTK-free; the shell's scheme handlers call it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace desktop {

inline constexpr std::string_view kAppScheme = "quorvel-app";
inline constexpr std::string_view kAssetScheme = "quorvel-asset";
inline constexpr std::string_view kAppOrigin = "quorvel-app://localhost";
inline constexpr std::string_view kAppEntry = "quorvel-app://localhost/index.html";

// The page's content security policy, sent with every app-scheme answer.
inline constexpr std::string_view kPagePolicy =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; "
    "img-src 'self' quorvel-asset:; font-src 'self'; connect-src 'self' quorvel-asset:; media-src 'self' quorvel-asset:; "
    "object-src 'none'; frame-src 'none'; base-uri 'none'; form-action 'none'";
// Asset-scheme answers may never run as a document.
inline constexpr std::string_view kAssetPolicy = "default-src 'none'; sandbox";

// One compiled-in file: its path under the folder ("index.html",
// "assets/app.js"), MIME type, brotli bytes and original size.
struct AssetEntry {
  const char* path;
  const char* mime;
  const unsigned char* data;
  size_t size;
  size_t raw_size;
};

struct AssetTable {
  const AssetEntry* entries;  // sorted by path
  size_t count;
};

// The entry for a request path ("/", "/index.html", "/assets/x.js"); a
// missing path without an extension in its last segment falls back to
// index.html (the page's own routes). Null when nothing fits.
const AssetEntry* find_app_asset(const AssetTable& table, std::string_view url_path);

// The original bytes of an entry.
base::Result<std::string> decompress(const AssetEntry& entry);

// The MIME type for a file name by its extension; octet-stream otherwise.
std::string_view mime_for(std::string_view file_name);

// A data-directory file as the asset scheme serves it.
struct DataAsset {
  enum class Status { Ok, Forbidden, NotFound };
  Status status = Status::NotFound;
  std::filesystem::path path;  // canonical, when Ok
};

// Resolves the request path of an asset URL ("/" and the percent-encoded
// absolute file path) against the data directory: only regular files inside its
// images/ or blobs/ folders, with no `..` part and no symlink leading out.
DataAsset resolve_data_asset(const std::filesystem::path& data_dir, std::string_view url_path);

// An open resolved file: the descriptor (the caller closes it) and size.
struct OpenedAsset {
  int fd = -1;
  uint64_t size = 0;
};
// Opens without following a symlink at the last step; regular files only.
base::Result<OpenedAsset> open_data_asset(const std::filesystem::path& path);

// The URL the page loads a data-directory file by (what the page bridge's
// convertFileSrc answers too).
std::string asset_url(std::string_view file_path);

enum class Navigation {
  Allow,   // the app scheme and blank documents
  Opener,  // http, https, mailto: handed to the system opener
  Link,    // quorvel: links, performed as opened links
  Refuse,  // file, the asset scheme, anything else
};
Navigation classify_navigation(std::string_view uri);

// True when the URI is a document of the app's own origin.
bool is_app_uri(std::string_view uri);

}  // namespace desktop
