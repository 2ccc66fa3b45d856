// The native side of the trail-folder export: the page lays out and renders
// every file; this answers the journal's data and performs the file
// operations it asks for, each confined to the chosen folder. Paths are
// joined lexically, then every write and copy walks below the folder one
// component at a time without following a symbolic link, so nothing lands
// outside it. What they make is private: folders 0700, files 0600. Each file
// is filled under a staging name beside it and renamed into place, so a
// killed export leaves no part under a final name; preparing a folder sweeps
// the staging files such an export left. Only the data read locks `Db`; the
// file operations lock nothing.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"
#include "store/db.hpp"

namespace trail_export {

struct ExportLineage {
  std::string id, name, mode;
  std::optional<std::string> parent_id;
  std::string created_at;
};

struct ExportPage {
  std::string id, date;
  int64_t page_number = 0;
  std::optional<std::string> lineage_id, what_matters_now, content_json;
  std::string created_at, updated_at;
};

struct ExportPin {
  std::string id;
  std::optional<std::string> lineage_id;
  std::string source_page_id, object_type;
  std::optional<std::string> title;
  std::string content;
  int64_t position = 0;
  bool auto_insert = false;
  std::string created_at, updated_at;
};

struct ExportData {
  std::vector<ExportLineage> lineages;
  std::vector<ExportPage> pages;
  std::vector<ExportPin> pins;  // those with a source page
  int64_t skipped_orphan_pin_count = 0;

  base::ordered_json to_json() const;
};

// Arguments of the archive share: both keys required, a repeated key refused.
struct ZipTextFile {
  std::string path, content;
};
struct ZipImage {
  std::string src_path, dest_filename;
};

// F joined with R: refuses an absolute R, a ".." anywhere and anything that
// would leave F. Lexical only; an empty R answers F.
base::Result<std::filesystem::path> safe_join(const std::filesystem::path& folder, const std::string& relative);

// Every trail, page and sourced pin in one lock, with the orphan count.
// Refused while the journal is locked or not open.
base::Result<ExportData> export_trail_folder_list_data(db::Db& db);
// The reads themselves, on a connection the caller holds.
base::Result<ExportData> list_data(sql::Connection& conn);

// Checks or creates the folder and its `images` folder; "folder is not
// empty" unless `overwrite`. Deletes nothing but unheld staging files.
base::Status export_trail_folder_prepare(const std::string& target_dir, bool overwrite);

// Writes one file at a relative path, creating its folders.
base::Status export_trail_folder_write(const std::string& target_dir, const std::string& relative_path,
                                       const std::string& content);

// Copies one image to images/{dest_filename}, or a file attachment to
// files/{dest_filename} when `subfolder` is "files" (no other folder is taken);
// true when the folder now holds it. An existing destination is never
// replaced: true only when it is a regular file with the source's bytes.
// False too when the source is not a regular file of at most 100 MiB inside
// `data_dir`'s images/ or blobs/ (none: no source qualifies).
base::Result<bool> export_trail_folder_copy_image(const std::string& target_dir, const std::string& src_path,
                                                  const std::string& dest_filename,
                                                  const std::optional<std::filesystem::path>& data_dir,
                                                  const std::optional<std::string>& subfolder = std::nullopt);

// The single-archive share does not exist on the desktop: always fails.
base::Result<base::ordered_json> export_trail_zip_share(const std::vector<ZipTextFile>& files,
                                                        const std::vector<ZipImage>& images,
                                                        const std::optional<ZipTextFile>& readme);

}  // namespace trail_export
