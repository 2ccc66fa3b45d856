// The one way an archive or a backup reaches its file. The target is checked
// first (never the journal's own files, never inside the app's data folder,
// only a regular file when something is there); the bytes then go to a fresh
// 0600 file beside it, flushed and renamed into place, so a failed or killed
// write leaves nothing under the target's name. Used by the page archive and
// the backups of both programs; nothing here locks.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "base/result.hpp"

namespace export_ {

// What becomes of a file already at the target.
enum class Existing {
  Replace,          // the user chose it: replaced whole
  Keep,             // never replaced: "{target} already exists"
  KeepUnlessEmpty,  // an empty file is replaced, any other refused as the engine refuses it
};

// Where, besides the target itself, an archive or a backup may not land.
struct TargetRules {
  std::optional<std::filesystem::path> data_dir;  // nothing is written inside it
  Existing existing = Existing::Replace;
};

class StagedFile {
 public:
  // Checks `target` against the journal at `journal` (its -wal, -shm and
  // -journal too; empty: none) and the rules, then makes the staging file.
  // Links are resolved before the checks, so a link to the journal is the
  // journal; a refusal touches nothing. Errors carry no prefix.
  static base::Result<StagedFile> create(const std::filesystem::path& target, const std::filesystem::path& journal,
                                         const TargetRules& rules);
  StagedFile(StagedFile&& other) noexcept;
  StagedFile& operator=(StagedFile&&) = delete;
  ~StagedFile();  // removes the staging file unless committed

  int fd() const { return fd_; }
  const std::filesystem::path& staging_path() const { return staging_; }

  // Flushes the file, renames it onto the target and flushes the folder.
  // On failure the staging file is removed and the target left as it was.
  base::Status commit();

 private:
  StagedFile() = default;
  std::filesystem::path target_, resolved_, staging_;
  Existing existing_ = Existing::Replace;
  bool target_existed_ = false;
  int fd_ = -1;
};

}  // namespace export_
