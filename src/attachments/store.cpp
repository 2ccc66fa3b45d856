#include "attachments/store.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <set>

#include <fmt/format.h>

#include "base/clock.hpp"
#include "base/durable.hpp"
#include "base/write_all.hpp"
#include "sync/primitives.hpp"

namespace attachments::store {
namespace {

std::string os_error(int e) { return fmt::format("{} (os error {})", std::strerror(e), e); }

// 32 lower-case hex digits of a fresh version-4 UUID.
std::string random_part_id() {
  std::string id = base::uuid_v4();
  std::erase(id, '-');
  return id;
}

// Creates `dir` and its parents with 0777 before the umask, each flushed
// into its parent: a row names a blob only in a shard that outlasts a power cut.
base::Status make_dirs(const fs::path& dir) {
  if (const int e = base::make_dirs_durably(dir, 0777)) return base::Err{os_error(e)};
  return {};
}

// The ".part" files this process is writing. A sweep holds the lock from
// its look to its unlink, and a writer enters its name before creating the
// file: a part found on disk and not entered here belongs to no writer of
// this process.
std::mutex g_parts_mu;
std::set<std::string> g_live_parts;  // full paths, under g_parts_mu

struct LivePart {
  explicit LivePart(std::string path) : path_(std::move(path)) {
    std::lock_guard lk(g_parts_mu);
    g_live_parts.insert(path_);
  }
  ~LivePart() {
    std::lock_guard lk(g_parts_mu);
    g_live_parts.erase(path_);
  }
  LivePart(const LivePart&) = delete;
  LivePart& operator=(const LivePart&) = delete;

 private:
  std::string path_;
};

bool lower_hex(std::string_view s) {
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// "{64 hex}.{32 hex}.part", the names write_blob gives its temporary files.
bool is_part_name(std::string_view name) {
  static constexpr std::string_view kSuffix = ".part";
  return name.size() == 64 + 1 + 32 + kSuffix.size() && name.ends_with(kSuffix) && name[64] == '.' &&
         lower_hex(name.substr(0, 64)) && lower_hex(name.substr(65, 32));
}

// Removes one part unless a writer holds it. Answers whether it went.
base::Result<bool> remove_part_if_stale(const fs::path& path) {
  if (g_live_parts.count(path.string())) return false;
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return false;
    return base::Err{os_error(errno)};
  }
  if (!S_ISREG(st.st_mode)) return false;
  // A writer of another process holds its part locked.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd >= 0) {
    const bool held = ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    ::close(fd);
    if (held) return false;
  }
  if (::unlink(path.c_str()) != 0) {
    if (errno == ENOENT) return false;
    return base::Err{os_error(errno)};
  }
  return true;
}

}  // namespace

bool is_blob_hash(std::string_view hash) { return hash.size() == 64 && lower_hex(hash); }

std::string hash_hex(std::span<const uint8_t> bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  const auto digest = sync::primitives::sha256(bytes);
  std::string out;
  out.reserve(64);
  for (uint8_t b : digest) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return out;
}

base::Result<fs::path> path_for(const fs::path& root, std::string_view hash) {
  if (hash.size() < 2) return base::Err{"blob hash too short"};
  if (!is_blob_hash(hash)) return base::Err{"blob hash must be 64 lower-case hex characters"};
  const fs::path shard = root / "blobs" / std::string(hash.substr(0, 2));
  QV_TRY(make_dirs(shard));
  return shard / std::string(hash);
}

namespace {

// The write itself, for bytes known to hash to `hash`.
base::Result<fs::path> write_hashed(const fs::path& root, std::string_view expected_hash,
                                    std::span<const uint8_t> bytes) {
  QV_ASSIGN(fs::path final_path, path_for(root, expected_hash));
  const fs::path part = final_path.parent_path() / fmt::format("{}.{}.part", expected_hash, random_part_id());
  const LivePart live(part.string());

  auto fail = [&](std::string text) -> base::Err {
    ::unlink(part.c_str());
    return base::Err{std::move(text)};
  };
  // The part is a whole plaintext copy: private from its creation. The
  // lock tells another process's sweep that a writer still holds it.
  const int fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return fail(os_error(errno));
  (void)::flock(fd, LOCK_EX | LOCK_NB);
  if (const int e = base::write_all(fd, bytes.data(), bytes.size())) {
    ::close(fd);
    return fail(os_error(e));
  }
  // Closed after the rename: the lock keeps a sweep away until the name is final.
  const int e = base::put_in_place(fd, part, final_path);
  ::close(fd);
  if (e != 0) return fail(os_error(e));
  return final_path;
}

}  // namespace

base::Result<fs::path> write_blob(const fs::path& root, std::string_view expected_hash,
                                  std::span<const uint8_t> bytes) {
  const std::string actual = hash_hex(bytes);
  if (actual != expected_hash) return base::Err{fmt::format("hash mismatch: expected {}, got {}", expected_hash, actual)};
  return write_hashed(root, expected_hash, bytes);
}

base::Result<std::string> store_blob(const fs::path& root, std::span<const uint8_t> bytes) {
  std::string hash = hash_hex(bytes);
  QV_TRY(write_hashed(root, hash, bytes));
  return hash;
}

base::Result<std::optional<Bytes>> read_blob(const fs::path& root, std::string_view hash) {
  QV_ASSIGN(fs::path path, path_for(root, hash));
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<Bytes>();
    return base::Err{os_error(errno)};
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int e = errno;
    ::close(fd);
    return base::Err{os_error(e)};
  }
  Bytes out;
  out.reserve(static_cast<size_t>(st.st_size));
  uint8_t buf[1 << 16];
  while (true) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int e = errno;
      ::close(fd);
      return base::Err{os_error(e)};
    }
    if (n == 0) break;
    out.insert(out.end(), buf, buf + n);
  }
  ::close(fd);
  return std::optional<Bytes>(std::move(out));
}

bool has_local(const fs::path& root, std::string_view hash) {
  if (!is_blob_hash(hash)) return false;
  auto path = path_for(root, hash);
  if (!path.ok()) return false;
  struct stat st {};
  return ::lstat(path->c_str(), &st) == 0;
}

base::Status delete_blob(const fs::path& root, std::string_view hash) {
  QV_ASSIGN(fs::path path, path_for(root, hash));
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return base::Err{os_error(errno)};
  return {};
}

base::Result<std::vector<std::string>> list_all(const fs::path& root) {
  std::vector<std::string> out;
  const fs::path blobs = root / "blobs";
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(blobs, ec))) return out;
  fs::directory_iterator shards(blobs, ec);
  if (ec) return base::Err{ec.message()};
  for (const auto& shard : shards) {
    const bool dir = shard.is_directory(ec);
    if (ec) return base::Err{ec.message()};
    if (!dir) continue;
    fs::directory_iterator files(shard.path(), ec);
    if (ec) return base::Err{ec.message()};
    for (const auto& f : files) {
      const std::string name = f.path().filename().string();
      if (is_blob_hash(name)) out.push_back(name);
    }
  }
  return out;
}

base::Result<uint64_t> remove_stale_parts(const fs::path& root) {
  const fs::path blobs = root / "blobs";
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(blobs, ec))) return uint64_t{0};
  fs::directory_iterator shards(blobs, ec);
  if (ec) return base::Err{ec.message()};
  uint64_t removed = 0;
  for (const auto& shard : shards) {
    if (!shard.is_directory(ec) || shard.is_symlink(ec)) continue;
    fs::directory_iterator files(shard.path(), ec);
    if (ec) return base::Err{ec.message()};
    for (const auto& f : files) {
      if (!is_part_name(f.path().filename().string())) continue;
      std::lock_guard lk(g_parts_mu);
      QV_ASSIGN(bool gone, remove_part_if_stale(f.path()));
      if (gone) ++removed;
    }
  }
  return removed;
}

}  // namespace attachments::store
