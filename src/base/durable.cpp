/*
 * Makes file and folder changes outlast a power cut by flushing contents before the rename and the
 * folder entry after it. Most helpers answer 0 or an errno value, so failures pass up unchanged
 * until replace_durably, which chains folder creation, staging file, write and rename, turns them
 * into text.
 */
#include "base/durable.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "base/write_all.hpp"

namespace base {
namespace {

namespace fs = std::filesystem;

int sync_fd(int fd) {
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

// The folder `dir` names, flushed; `dir` may be an O_PATH descriptor, which
// fsync refuses.
int sync_dir_fd(int dir) {
  // Opening "." relative to the descriptor gives a readable one for the same folder, without
  // needing its path.
  const int fd = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno;
  const int e = sync_fd(fd);
  ::close(fd);
  return e;
}

fs::path folder_of(const fs::path& path) {
  const fs::path parent = path.parent_path();
  return parent.empty() ? fs::path(".") : parent;
}

// renameat2(RENAME_NOREPLACE), or a new link and an unlink on a file system
// without the flag: a link fails just the same on an existing name.
int rename_refusing(int from_dir, const char* from, int to_dir, const char* to) {
  if (::renameat2(from_dir, from, to_dir, to, RENAME_NOREPLACE) == 0) return 0;
  // EINVAL and ENOSYS mean the flag or the call is unsupported; other errors, EEXIST among them,
  // are the real answer and skip the fallback.
  if (errno != EINVAL && errno != ENOSYS) return errno;
  if (::linkat(from_dir, from, to_dir, to, 0) != 0) return errno;
  (void)::unlinkat(from_dir, from, 0);
  return 0;
}

int rename_onto(int from_dir, const char* from, int to_dir, const char* to, OnExisting existing) {
  if (existing == OnExisting::Refuse) return rename_refusing(from_dir, from, to_dir, to);
  return ::renameat(from_dir, from, to_dir, to) == 0 ? 0 : errno;
}

std::string random_hex() {
  unsigned char bytes[4] = {};
  if (::getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) {
    // Only uniqueness matters; O_EXCL catches a repeat.
    static unsigned counter = 0;
    const unsigned v = static_cast<unsigned>(::getpid()) * 2654435761u + ++counter;
    std::memcpy(bytes, &v, sizeof bytes);
  }
  return fmt::format("{:02x}{:02x}{:02x}{:02x}", bytes[0], bytes[1], bytes[2], bytes[3]);
}

}  // namespace

int sync_path(const fs::path& path) {
  // O_NONBLOCK keeps the open from waiting on a FIFO, and O_NOCTTY keeps a terminal from becoming
  // the controlling one.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return errno;
  const int e = sync_fd(fd);
  ::close(fd);
  return e;
}

int sync_parent(const fs::path& path) { return sync_path(folder_of(path)); }

int make_dirs_durably(const fs::path& dir, mode_t mode) {
  std::vector<fs::path> missing;
  // Walks up to the nearest existing ancestor. For "a/b/c" with only "a" present, missing holds
  // "a/b/c", then "a/b".
  for (fs::path p = dir.lexically_normal(); !p.empty(); p = p.parent_path()) {
    // Normalizing keeps a trailing slash, so "a/b/" steps to "a/b" here instead of listing the
    // same folder twice.
    if (p.filename().empty() && p.has_parent_path() && p != p.root_path()) continue;  // a trailing "/"
    struct stat st {};
    if (::stat(p.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) return ENOTDIR;
      break;
    }
    if (errno != ENOENT) return errno;
    missing.push_back(p);
    if (p == p.parent_path()) break;
  }
  // Goes outermost first, since mkdir needs the parent to exist, and flushes each new entry before
  // building beneath it.
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), mode) != 0) {
      if (errno != EEXIST) return errno;
      continue;  // made meanwhile by someone else, who flushes it
    }
    if (const int e = sync_parent(*it)) return e;
  }
  return 0;
}

int make_dir_durably_at(int dir, const char* name, mode_t mode) {
  if (::mkdirat(dir, name, mode) != 0) return errno == EEXIST ? 0 : errno;
  return sync_dir_fd(dir);
}

int put_in_place(int fd, const fs::path& staging, const fs::path& target, OnExisting existing) {
  // The flush must precede the rename, or a power cut could leave the target name on a file whose
  // contents never reached the disk.
  if (const int e = sync_fd(fd)) return e;
  if (const int e = rename_onto(AT_FDCWD, staging.c_str(), AT_FDCWD, target.c_str(), existing)) return e;
  // An error from here on comes after the rename, so the target may already be the new file.
  const int e = sync_parent(target);
  return e == 0 && folder_of(staging) != folder_of(target) ? sync_parent(staging) : e;
}

int put_in_place_at(int dir, int fd, const char* staging, const char* target, OnExisting existing) {
  if (const int e = sync_fd(fd)) return e;
  if (const int e = rename_onto(dir, staging, dir, target, existing)) return e;
  return sync_dir_fd(dir);
}

Status replace_durably(const fs::path& path, std::string_view text, mode_t mode) {
  const fs::path folder = folder_of(path);
  if (const int e = make_dirs_durably(folder, 0777))
    return Err{fmt::format("cannot create {}: {}", folder.string(), std::strerror(e))};
  // Staging in the target's own folder keeps the rename within one file system.
  const fs::path tmp = folder / fmt::format(".{}.{}.tmp", path.filename().string(), random_hex());
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
  if (fd < 0) return Err{fmt::format("cannot write {}: {}", tmp.string(), std::strerror(errno))};
  int e = write_all(fd, text.data(), text.size());
  // Skipped when the write failed, so partial text never reaches path.
  if (e == 0) e = put_in_place(fd, tmp, path);
  ::close(fd);  // what it held is flushed already
  if (e != 0) {
    ::unlink(tmp.c_str());
    return Err{fmt::format("cannot write {}: {}", path.string(), std::strerror(e))};
  }
  return {};
}

}  // namespace base
