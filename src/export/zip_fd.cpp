#include "export/zip_fd.hpp"

#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

namespace export_::zip {
namespace {

constexpr zip_uint16_t kDosDate1980Jan1 = (0 << 9) | (1 << 5) | 1;
constexpr zip_uint16_t kDosMidnight = 0;
constexpr zip_uint32_t kRegularFileMode = 0100644u << 16;
constexpr size_t kFlushAt = 1 << 20;

std::string os_text(int e) { return std::system_category().message(e); }

int pwrite_all(int fd, const char* data, size_t size, uint64_t offset) {
  while (size > 0) {
    ssize_t n = ::pwrite(fd, data, size, static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    data += n;
    size -= static_cast<size_t>(n);
    offset += static_cast<uint64_t>(n);
  }
  return 0;
}

}  // namespace

// The write side of a libzip source over a plain descriptor. libzip writes
// headers, data, then seeks back to patch each local header; writes are
// gathered in one buffer window so that costs no extra system calls.
struct FdArchive::Sink {
  int fd = -1;
  zip_error_t error{};
  std::string window;       // pending bytes at file offset window_at
  uint64_t window_at = 0;
  uint64_t pos = 0;         // libzip's write position
  uint64_t length = 0;      // bytes of the archive so far

  Sink() { zip_error_init(&error); }
  ~Sink() { zip_error_fini(&error); }

  int flush() {
    if (window.empty()) return 0;
    int e = pwrite_all(fd, window.data(), window.size(), window_at);
    window_at += window.size();
    window.clear();
    return e;
  }

  zip_int64_t fail(int zip_code, int sys) {
    zip_error_set(&error, zip_code, sys);
    return -1;
  }

  zip_int64_t write(const void* data, zip_uint64_t n) {
    if (pos < window_at || pos > window_at + window.size()) {
      if (int e = flush()) return fail(ZIP_ER_WRITE, e);
      window_at = pos;
    }
    const size_t at = static_cast<size_t>(pos - window_at);
    const size_t overlap = std::min<size_t>(window.size() - at, n);
    std::memcpy(window.data() + at, data, overlap);
    window.append(static_cast<const char*>(data) + overlap, n - overlap);
    pos += n;
    length = std::max(length, pos);
    if (window.size() >= kFlushAt && pos == window_at + window.size()) {
      if (int e = flush()) return fail(ZIP_ER_WRITE, e);
    }
    return static_cast<zip_int64_t>(n);
  }

  zip_int64_t command(void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
    switch (cmd) {
      case ZIP_SOURCE_SUPPORTS:
        return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT,
                                              ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, ZIP_SOURCE_SEEK, ZIP_SOURCE_TELL,
                                              ZIP_SOURCE_SUPPORTS, ZIP_SOURCE_BEGIN_WRITE, ZIP_SOURCE_WRITE,
                                              ZIP_SOURCE_COMMIT_WRITE, ZIP_SOURCE_ROLLBACK_WRITE,
                                              ZIP_SOURCE_SEEK_WRITE, ZIP_SOURCE_TELL_WRITE, ZIP_SOURCE_REMOVE, -1);
      // The file was emptied when it was opened: there is nothing to read.
      case ZIP_SOURCE_OPEN:
      case ZIP_SOURCE_CLOSE:
      case ZIP_SOURCE_READ:
      case ZIP_SOURCE_SEEK:
      case ZIP_SOURCE_TELL:
      case ZIP_SOURCE_FREE:
        return 0;
      case ZIP_SOURCE_STAT: {
        auto* st = static_cast<zip_stat_t*>(data);
        zip_stat_init(st);
        st->size = 0;
        st->valid |= ZIP_STAT_SIZE;
        return sizeof(zip_stat_t);
      }
      case ZIP_SOURCE_ERROR:
        return zip_error_to_data(&error, data, len);
      case ZIP_SOURCE_BEGIN_WRITE:
        window.clear();
        window_at = pos = length = 0;
        return 0;
      case ZIP_SOURCE_WRITE:
        return write(data, len);
      case ZIP_SOURCE_SEEK_WRITE: {
        zip_int64_t to = zip_source_seek_compute_offset(pos, length, data, len, &error);
        if (to < 0) return -1;
        pos = static_cast<uint64_t>(to);
        return 0;
      }
      case ZIP_SOURCE_TELL_WRITE:
        return static_cast<zip_int64_t>(pos);
      case ZIP_SOURCE_COMMIT_WRITE: {
        if (int e = flush()) return fail(ZIP_ER_WRITE, e);
        if (::ftruncate(fd, static_cast<off_t>(length)) != 0) return fail(ZIP_ER_WRITE, errno);
        return 0;
      }
      case ZIP_SOURCE_ROLLBACK_WRITE:
        window.clear();
        return 0;
      case ZIP_SOURCE_REMOVE:
        window.clear();
        if (::ftruncate(fd, 0) != 0) return fail(ZIP_ER_REMOVE, errno);
        return 0;
      default:
        return fail(ZIP_ER_OPNOTSUPP, 0);
    }
  }

  static zip_int64_t callback(void* self, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
    return static_cast<Sink*>(self)->command(data, len, cmd);
  }
};

base::Result<std::unique_ptr<FdArchive>> FdArchive::start(int fd) {
  std::unique_ptr<FdArchive> out(new FdArchive());
  out->sink_ = std::make_unique<Sink>();
  out->sink_->fd = fd;
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* src = zip_source_function_create(&Sink::callback, out->sink_.get(), &error);
  zip_t* za = src ? zip_open_from_source(src, ZIP_CREATE | ZIP_TRUNCATE, &error) : nullptr;
  if (!za) {
    std::string text = zip_error_strerror(&error);
    if (src) zip_source_free(src);
    zip_error_fini(&error);
    return base::Err{text};
  }
  zip_error_fini(&error);
  out->za_ = za;
  return out;
}

FdArchive::~FdArchive() {
  if (za_) zip_discard(static_cast<zip_t*>(za_));
}

base::Status FdArchive::add(const std::string& name, std::string body) {
  auto* za = static_cast<zip_t*>(za_);
  const std::string& kept = bodies_.emplace_back(std::move(body));
  zip_source_t* src = zip_source_buffer(za, kept.data(), kept.size(), 0);
  if (!src) return base::Err{zip_strerror(za)};
  zip_int64_t index = zip_file_add(za, name.c_str(), src, ZIP_FL_ENC_GUESS);
  if (index < 0) {
    zip_source_free(src);
    return base::Err{zip_strerror(za)};
  }
  const auto i = static_cast<zip_uint64_t>(index);
  if (zip_set_file_compression(za, i, ZIP_CM_DEFLATE, 6) != 0 ||
      zip_file_set_dostime(za, i, kDosMidnight, kDosDate1980Jan1, 0) != 0 ||
      zip_file_set_external_attributes(za, i, 0, ZIP_OPSYS_UNIX, kRegularFileMode) != 0)
    return base::Err{zip_strerror(za)};
  return {};
}

base::Status FdArchive::finish() {
  auto* za = static_cast<zip_t*>(za_);
  if (zip_get_num_entries(za, 0) == 0) {
    // libzip removes an archive without entries; write the bare end record.
    static const char kEmpty[22] = {'P', 'K', 5, 6};
    zip_discard(za);
    za_ = nullptr;
    if (::ftruncate(sink_->fd, 0) != 0) return base::Err{os_text(errno)};
    if (int e = pwrite_all(sink_->fd, kEmpty, sizeof kEmpty, 0)) return base::Err{os_text(e)};
    return {};
  }
  if (zip_close(za) != 0) return base::Err{zip_strerror(za)};  // za_ still owned: discarded later
  za_ = nullptr;
  bodies_.clear();
  return {};
}

}  // namespace export_::zip
