#include "export/target.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "base/durable.hpp"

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

std::string random_suffix() {
  static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  unsigned char bytes[6] = {};
  if (::getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) {
    // Only uniqueness matters here; O_EXCL catches a repeat.
    static unsigned counter = 0;
    const unsigned long seed = static_cast<unsigned long>(::getpid()) * 2654435761u + ++counter;
    for (size_t i = 0; i < sizeof bytes; ++i) bytes[i] = static_cast<unsigned char>(seed >> (i * 5));
  }
  std::string out;
  for (unsigned char b : bytes) out += kAlphabet[b % (sizeof kAlphabet - 1)];
  return out;
}

// Whether `name` in `dir` is still the file open as `fd`.
bool still_named(int dir, const std::string& name, int fd) {
  struct stat mine {}, there {};
  return ::fstat(fd, &mine) == 0 && ::fstatat(dir, name.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0 &&
         mine.st_dev == there.st_dev && mine.st_ino == there.st_ino;
}

int open_folder_of(const fs::path& file) {
  const fs::path parent = file.parent_path().empty() ? fs::path(".") : file.parent_path();
  return ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

}  // namespace

int create_staging_at(int dir, std::string& name) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string candidate = std::string(kStagingPrefix) + random_suffix();
    const int fd = ::openat(dir, candidate.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return -1;
    }
    // A sweep may take the file between its creation and the lock; then the
    // name is gone (or no longer this file) and a fresh one is made.
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0 && still_named(dir, candidate, fd)) {
      name = std::move(candidate);
      return fd;
    }
    ::close(fd);
  }
  errno = EEXIST;
  return -1;
}

std::vector<std::string> names_at(int dir, const std::function<bool(std::string_view, unsigned char)>& keep) {
  std::vector<std::string> out;
  const int listing = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listing < 0) return out;
  DIR* d = ::fdopendir(listing);
  if (!d) {
    ::close(listing);
    return out;
  }
  while (const dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    if (keep(name, e->d_type)) out.emplace_back(name);
  }
  ::closedir(d);
  return out;
}

void sweep_staging_at(int dir) {
  const std::vector<std::string> found = names_at(dir, [](std::string_view name, unsigned char) {
    return name.size() > kStagingPrefix.size() && name.substr(0, kStagingPrefix.size()) == kStagingPrefix;
  });
  for (const std::string& name : found) {
    const int fd = ::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat st {};
    // Held by nobody: its writer is gone. The lock is kept while removing,
    // so a writer that just made a file of this name sees it vanish and retries.
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && ::flock(fd, LOCK_EX | LOCK_NB) == 0 &&
        still_named(dir, name, fd))
      (void)::unlinkat(dir, name.c_str(), 0);
    ::close(fd);
  }
}

base::Status check_target(const fs::path& target, const fs::path& journal, const TargetRules& rules) {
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
  return {};
}

base::Result<StagedFile> StagedFile::create(const fs::path& target, const fs::path& journal, const TargetRules& rules) {
  QV_TRY(check_target(target, journal, rules));
  const fs::path resolved = resolve(target);
  struct stat st {};
  const bool exists = ::stat(resolved.c_str(), &st) == 0;

  StagedFile out;
  out.target_ = target;
  out.resolved_ = resolved;
  out.existing_ = rules.existing;
  out.target_existed_ = exists;
  const int folder = open_folder_of(resolved);
  if (folder < 0) return base::Err{os_text(errno)};
  sweep_staging_at(folder);
  std::string name;
  // 0600, the one mode an archive or backup has.
  out.fd_ = create_staging_at(folder, name);
  const int error = errno;
  ::close(folder);
  if (out.fd_ < 0) return base::Err{os_text(error)};
  out.staging_ = resolved.parent_path() / name;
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
  // A second descriptor keeps the lock until the rename, so no sweep takes
  // the finished file in between.
  const int held = ::dup(fd_);
  if (held < 0) return base::Err{os_text(errno)};
  const int closed = ::close(std::exchange(fd_, -1));
  if (closed != 0) {
    const int e = errno;
    ::close(held);
    return base::Err{os_text(e)};
  }
  struct Release {
    int fd;
    ~Release() {
      if (fd >= 0) ::close(fd);
    }
  } release{held};
  const bool replace =
      existing_ == Existing::Replace || (existing_ == Existing::KeepUnlessEmpty && target_existed_);
  if (int e = base::put_in_place(held, staging_, resolved_,
                                 replace ? base::OnExisting::Replace : base::OnExisting::Refuse)) {
    if (e != EEXIST || replace) return base::Err{os_text(e)};
    if (existing_ == Existing::KeepUnlessEmpty) return base::Err{"output file already exists"};
    return base::Err{target_.string() + " already exists"};
  }
  staging_.clear();
  return {};
}

}  // namespace export_
