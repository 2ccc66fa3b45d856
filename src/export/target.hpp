// The one way an archive or a backup reaches its file. The target is checked
// first (never the journal's own files, never inside the app's data folder,
// only a regular file when something is there); the bytes then go to a fresh
// 0600 file beside it, flushed and renamed into place, so a failed or killed
// write leaves nothing under the target's name. Used by the page archive and
// the backups of both programs; nothing here locks.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace export_ {

// Every staging file is named ".quorvel-part-" plus six random characters and
// is flock()ed by its writer from creation to rename, so a file of that name
// no process holds was left by a killed export.
inline constexpr std::string_view kStagingPrefix = ".quorvel-part-";

// A new staging file in the folder `dir` (a folder descriptor), 0600, open
// for writing and locked; its name is put in `name`. Answers the descriptor,
// or -1 with errno set.
int create_staging_at(int dir, std::string& name);

// The names in the folder `dir` (a folder descriptor, left open) that `keep`
// takes, given the name and its dirent type; "." and ".." never. Empty when
// the folder cannot be read.
std::vector<std::string> names_at(int dir, const std::function<bool(std::string_view, unsigned char)>& keep);

// Removes the staging files in the folder `dir` that no live writer holds
// (regular files only, links never followed). Best effort: errors are skipped.
void sweep_staging_at(int dir);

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

// The checks StagedFile::create makes of `target`, alone and touching
// nothing: for a caller that refuses a target before other work (the
// command line, before it asks for a passphrase). Errors carry no prefix.
base::Status check_target(const std::filesystem::path& target, const std::filesystem::path& journal,
                          const TargetRules& rules);

class StagedFile {
 public:
  // Checks `target` against the journal at `journal` (its -wal, -shm and
  // -journal too; empty: none) and the rules, then makes the staging file.
  // Links are resolved before the checks, so a link to the journal is the
  // journal; a refusal touches nothing. Errors carry no prefix. Staging files
  // a killed export left in the target's folder are removed first.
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
