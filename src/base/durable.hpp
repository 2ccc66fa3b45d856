// Putting files and folders in place so that a power cut keeps them: a file
// is written under a fresh name, flushed, renamed onto its target and its
// folder flushed; a new folder is made and its parent flushed. Every write
// of the programs that puts a file or a folder in place goes through here.
// Nothing here locks; the *_at forms take a folder descriptor (O_PATH is
// fine) they leave open.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace base {

// Flushes a file or a folder named by path to the disk: 0, or errno.
int sync_path(const std::filesystem::path& path);

// Flushes the folder that holds `path` ("." for a bare name): 0, or errno.
int sync_parent(const std::filesystem::path& path);

// Creates `dir` and its missing parents, each with `mode` (before the umask),
// flushing each new folder's parent after it is made, so a folder that was
// answered stays after a power cut. An existing folder is fine; a file in
// the way answers ENOTDIR. 0, or errno.
int make_dirs_durably(const std::filesystem::path& dir, mode_t mode);

// mkdirat of `name` in the folder `dir`, then a flush of `dir` when it made
// one. An existing entry answers 0 (callers check what it is). 0, or errno.
int make_dir_durably_at(int dir, const char* name, mode_t mode);

// What a rename onto a target does to a file already there.
enum class OnExisting { Replace, Refuse };

// Finishes a file written through `fd` under `staging` (in the folder of
// `target`): flushes it, renames it onto `target` and flushes the folder.
// With Refuse, EEXIST when something is at `target`. On failure the staging
// file is left for the caller to remove; `fd` stays open either way.
int put_in_place(int fd, const std::filesystem::path& staging, const std::filesystem::path& target,
                 OnExisting existing = OnExisting::Replace);

// The same within the folder `dir`, names relative to it.
int put_in_place_at(int dir, int fd, const char* staging, const char* target,
                    OnExisting existing = OnExisting::Replace);

// Writes `text` as the whole new content of `path` with `mode`: a fresh
// hidden file beside it, then put_in_place. Creates the folder (durably)
// when missing. The file at `path` is either the old one or the new one,
// whatever moment the process or the power stops.
Status replace_durably(const std::filesystem::path& path, std::string_view text, mode_t mode = 0644);

}  // namespace base
