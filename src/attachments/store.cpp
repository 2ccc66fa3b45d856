#include "attachments/store.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <set>

#include <fmt/format.h>

#include "base/clock.hpp"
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

std::string hex_of(const sync::primitives::Digest32& digest) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(64);
  for (uint8_t b : digest) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return out;
}

// Creates `dir` and its parents with 0777 before the umask.
base::Status make_dirs(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return base::Err{ec.message()};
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

// "{64 hex}.{32 hex}.part", the names write_blob gives its temporary files,
// and "{32 hex}.part", those of incoming blobs.
bool is_part_name(std::string_view name) {
  static constexpr std::string_view kSuffix = ".part";
  if (name.size() == 32 + kSuffix.size()) return name.ends_with(kSuffix) && lower_hex(name.substr(0, 32));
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

std::string hash_hex(std::span<const uint8_t> bytes) { return hex_of(sync::primitives::sha256(bytes)); }

base::Result<fs::path> path_for(const fs::path& root, std::string_view hash) {
  if (hash.size() < 2) return base::Err{"blob hash too short"};
  if (!is_blob_hash(hash)) return base::Err{"blob hash must be 64 lower-case hex characters"};
  const fs::path shard = root / "blobs" / std::string(hash.substr(0, 2));
  QV_TRY(make_dirs(shard));
  return shard / std::string(hash);
}

namespace {

// A rename is durable only once its folder is flushed.
base::Status sync_folder(const fs::path& dir_path) {
  const int dir = ::open(dir_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    const int rc = ::fsync(dir);
    const int e = errno;
    ::close(dir);
    if (rc != 0) return base::Err{os_error(e)};
  }
  return {};
}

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
  if (::fsync(fd) != 0) {
    const int e = errno;
    ::close(fd);
    return fail(os_error(e));
  }
  if (::rename(part.c_str(), final_path.c_str()) != 0) {
    const int e = errno;
    ::close(fd);
    return fail(os_error(e));
  }
  ::close(fd);
  QV_TRY(sync_folder(final_path.parent_path()));
  return final_path;
}

}  // namespace

base::Result<fs::path> write_blob(const fs::path& root, std::string_view expected_hash,
                                  std::span<const uint8_t> bytes) {
  const std::string actual = hash_hex(bytes);
  if (actual != expected_hash) return base::Err{fmt::format("hash mismatch: expected {}, got {}", expected_hash, actual)};
  return write_hashed(root, expected_hash, bytes);
}

struct IncomingBlob::State {
  fs::path root;
  fs::path part;
  int fd = -1;
  uint64_t size = 0;
  sync::primitives::Sha256Stream hasher;
  std::string hash;  // once finished
  bool failed = false;
  bool taken = false;  // renamed into place, under g_incoming_mu
  std::shared_ptr<void> live;  // a LivePart, entered before the file is made

  State(fs::path r, fs::path p)
      : root(std::move(r)), part(std::move(p)), live(std::make_shared<LivePart>(part.string())) {}
};

namespace {

// The finished incoming blobs by hash, for store_blob to take.
std::mutex g_incoming_mu;
std::multimap<std::string, IncomingBlob::State*> g_incoming;  // under g_incoming_mu

// Renames a finished incoming blob of `hash` and `size` under `root` into
// place. Answers whether one was there; a failed rename leaves the write to
// the caller.
base::Result<bool> take_incoming(const fs::path& root, const std::string& hash, uint64_t size) {
  std::lock_guard lk(g_incoming_mu);
  auto [from, to] = g_incoming.equal_range(hash);
  for (auto it = from; it != to; ++it) {
    IncomingBlob::State& s = *it->second;
    if (s.size != size || s.root != root) continue;
    QV_ASSIGN(fs::path final_path, path_for(root, hash));
    if (::rename(s.part.c_str(), final_path.c_str()) != 0) return false;
    s.taken = true;
    g_incoming.erase(it);
    QV_TRY(sync_folder(final_path.parent_path()));
    return true;
  }
  return false;
}

}  // namespace

base::Result<std::unique_ptr<IncomingBlob>> IncomingBlob::open(const fs::path& root) {
  const fs::path folder = root / "blobs" / "incoming";
  QV_TRY(make_dirs(folder));
  auto state = std::make_unique<State>(root, folder / fmt::format("{}.part", random_part_id()));
  // Private from its creation and locked, as write_blob's parts are.
  state->fd = ::open(state->part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (state->fd < 0) return base::Err{os_error(errno)};
  (void)::flock(state->fd, LOCK_EX | LOCK_NB);
  return std::unique_ptr<IncomingBlob>(new IncomingBlob(std::move(state)));
}

IncomingBlob::IncomingBlob(std::unique_ptr<State> state) : s_(std::move(state)) {}

IncomingBlob::~IncomingBlob() {
  bool taken = false;
  {
    std::lock_guard lk(g_incoming_mu);
    for (auto it = g_incoming.begin(); it != g_incoming.end(); ++it) {
      if (it->second == s_.get()) {
        g_incoming.erase(it);
        break;
      }
    }
    taken = s_->taken;
  }
  if (!taken) ::unlink(s_->part.c_str());
  ::close(s_->fd);
}

const fs::path& IncomingBlob::part_path() const { return s_->part; }

base::Status IncomingBlob::append(std::span<const uint8_t> bytes) {
  if (s_->failed || !s_->hash.empty()) return base::Err{"the incoming blob is closed"};
  if (const int e = base::write_all(s_->fd, bytes.data(), bytes.size())) {
    s_->failed = true;
    return base::Err{os_error(e)};
  }
  // Starts the disk on these pages now rather than all of them at the flush.
  (void)::sync_file_range(s_->fd, static_cast<off_t>(s_->size), static_cast<off_t>(bytes.size()),
                          SYNC_FILE_RANGE_WRITE);
  s_->hasher.update(bytes);
  s_->size += bytes.size();
  return {};
}

base::Result<std::string> IncomingBlob::finish() {
  if (s_->failed || !s_->hash.empty()) return base::Err{"the incoming blob is closed"};
  if (::fsync(s_->fd) != 0) {
    s_->failed = true;
    return base::Err{os_error(errno)};
  }
  s_->hash = hex_of(s_->hasher.final());
  std::lock_guard lk(g_incoming_mu);
  g_incoming.emplace(s_->hash, s_.get());
  return s_->hash;
}

base::Result<std::string> store_blob(const fs::path& root, std::span<const uint8_t> bytes) {
  std::string hash = hash_hex(bytes);
  QV_ASSIGN(bool taken, take_incoming(root, hash, bytes.size()));
  if (!taken) QV_TRY(write_hashed(root, hash, bytes));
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
