#include "export/target.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

namespace export_ {
namespace {

namespace fs = std::filesystem;

std::string os_text(int e) { return std::system_category().message(e); }

// The path with every link and ".." resolved as far as it exists.
fs::path resolve(const fs::path& p) {
  std::error_code ec;
  fs::path out = fs::weakly_canonical(p, ec);
  if (ec) out = fs::absolute(p, ec).lexically_normal();
  return out;
}

bool inside(const fs::path& path, const fs::path& dir) {
  const fs::path rel = path.lexically_relative(dir);
  return !rel.empty() && *rel.begin() != "..";
}

// Whether `resolved` (with `st` when it exists) is the journal or one of the
// files beside it that the engine keeps, by name or by inode (a hard link).
bool is_journal_file(const fs::path& resolved, const struct stat* st, const fs::path& journal) {
  if (journal.empty()) return false;
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
    const fs::path own = journal.string() + suffix;
    if (resolve(own) == resolved) return true;
    struct stat other {};
    if (st && ::stat(own.c_str(), &other) == 0 && other.st_dev == st->st_dev && other.st_ino == st->st_ino) return true;
  }
  return false;
}

void fsync_folder(const fs::path& dir) {
  if (int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); fd >= 0) {
    (void)::fsync(fd);
    ::close(fd);
  }
}

// Moves `from` to `to` only when nothing is there yet; errno on failure.
int rename_noreplace(const fs::path& from, const fs::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return errno;
  // A file system without the flag: a new link fails just the same on an existing name.
  if (::link(from.c_str(), to.c_str()) != 0) return errno;
  (void)::unlink(from.c_str());
  return 0;
}

}  // namespace

base::Result<StagedFile> StagedFile::create(const fs::path& target, const fs::path& journal, const TargetRules& rules) {
  const fs::path resolved = resolve(target);
  struct stat st {};
  const bool exists = ::stat(resolved.c_str(), &st) == 0;
  if (is_journal_file(resolved, exists ? &st : nullptr, journal))
    return base::Err{target.string() + " is the journal's own file"};
  if (rules.data_dir && inside(resolved, resolve(*rules.data_dir)))
    return base::Err{target.string() + " is inside the app's data folder"};
  if (exists) {
    if (S_ISDIR(st.st_mode)) return base::Err{os_text(EISDIR)};
    // A pipe or a device would block the write or swallow it.
    if (!S_ISREG(st.st_mode)) return base::Err{target.string() + " is not a regular file"};
    if (rules.existing == Existing::Keep) return base::Err{target.string() + " already exists"};
    if (rules.existing == Existing::KeepUnlessEmpty && st.st_size > 0) return base::Err{"output file already exists"};
  }

  StagedFile out;
  out.target_ = target;
  out.resolved_ = resolved;
  out.existing_ = rules.existing;
  out.target_existed_ = exists;
  std::string staging = (resolved.parent_path() / ".quorvel-part-XXXXXX").string();
  // mkostemp makes the file 0600, the one mode an archive or backup has.
  out.fd_ = ::mkostemp(staging.data(), O_CLOEXEC);
  if (out.fd_ < 0) return base::Err{os_text(errno)};
  out.staging_ = staging;
  return out;
}

StagedFile::StagedFile(StagedFile&& other) noexcept
    : target_(std::move(other.target_)),
      resolved_(std::move(other.resolved_)),
      staging_(std::exchange(other.staging_, {})),
      existing_(other.existing_),
      target_existed_(other.target_existed_),
      fd_(std::exchange(other.fd_, -1)) {}

StagedFile::~StagedFile() {
  if (fd_ >= 0) ::close(fd_);
  if (!staging_.empty()) (void)::unlink(staging_.c_str());
}

base::Status StagedFile::commit() {
  if (::fsync(fd_) != 0) return base::Err{os_text(errno)};
  const int closed = ::close(std::exchange(fd_, -1));
  if (closed != 0) return base::Err{os_text(errno)};
  const bool replace =
      existing_ == Existing::Replace || (existing_ == Existing::KeepUnlessEmpty && target_existed_);
  if (replace) {
    if (::rename(staging_.c_str(), resolved_.c_str()) != 0) return base::Err{os_text(errno)};
  } else if (int e = rename_noreplace(staging_, resolved_)) {
    if (e != EEXIST) return base::Err{os_text(e)};
    if (existing_ == Existing::KeepUnlessEmpty) return base::Err{"output file already exists"};
    return base::Err{target_.string() + " already exists"};
  }
  staging_.clear();
  // The new name lasts once the folder is on disk; the file itself already is.
  fsync_folder(resolved_.parent_path());
  return {};
}

}  // namespace export_
