/*
 * Lets libzip write an archive into a file the caller already holds open. Starting one loads the
 * table of libzip functions, ties a Sink to the descriptor and opens an empty archive over it.
 * Adding an entry only registers its body in memory; finishing makes libzip compress the bodies
 * and drive the Sink's write and seek commands. libzip reaches the Sink and the bodies through raw
 * pointers, so both must stay in place until the archive is closed or discarded, and entries must
 * be added before finishing.
 */
#include "export/zip_fd.hpp"

#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "base/dynlib.hpp"

namespace export_::zip {
namespace {

// The DOS format keeps years since 1980 from bit 9, the month from bit 5 and the day in the low
// five bits: year 0, month 1, day 1 gives 0 + 32 + 1 = 33.
constexpr zip_uint16_t kDosDate1980Jan1 = (0 << 9) | (1 << 5) | 1;
constexpr zip_uint16_t kDosMidnight = 0;
constexpr zip_uint32_t kRegularFileMode = 0100644u << 16;
constexpr size_t kFlushAt = 1 << 20;

std::string os_text(int e) { return std::system_category().message(e); }

// Writes at an explicit offset without moving the descriptor's own position. A short write resumes
// where it stopped: if 4096 of 10000 bytes go out, the next call sends 5904 bytes from offset +
// 4096. Answers 0 or the errno of the failed call.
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

// libzip is opened when the first archive starts: only the page archive and
// the trail-folder export write one.
struct ZipApi {
  decltype(&::zip_error_init) error_init;
  decltype(&::zip_error_fini) error_fini;
  decltype(&::zip_error_set) error_set;
  decltype(&::zip_source_make_command_bitmap) source_make_command_bitmap;
  decltype(&::zip_stat_init) stat_init;
  decltype(&::zip_error_to_data) error_to_data;
  decltype(&::zip_source_seek_compute_offset) source_seek_compute_offset;
  decltype(&::zip_source_function_create) source_function_create;
  decltype(&::zip_open_from_source) open_from_source;
  decltype(&::zip_error_strerror) error_strerror;
  decltype(&::zip_source_free) source_free;
  decltype(&::zip_discard) discard;
  decltype(&::zip_source_buffer) source_buffer;
  decltype(&::zip_strerror) strerror;
  decltype(&::zip_file_add) file_add;
  decltype(&::zip_set_file_compression) set_file_compression;
  decltype(&::zip_file_set_dostime) file_set_dostime;
  decltype(&::zip_file_set_external_attributes) file_set_external_attributes;
  decltype(&::zip_get_num_entries) get_num_entries;
  decltype(&::zip_close) close;
};

base::Result<const ZipApi*> load_zip() {
  auto lib = base::dynlib::Library::open(QUORVEL_ZIP_SONAME, "zip archives");
  if (!lib.ok()) return lib.take_error();
  // A function-local static, so the table is bound once per process even when threads race; a
  // failed binding is kept as well and answered again on later calls.
  static const base::Result<ZipApi> loaded = [&]() -> base::Result<ZipApi> {
    ZipApi api{};
    lib->bind(api.error_init, "zip_error_init");
    lib->bind(api.error_fini, "zip_error_fini");
    lib->bind(api.error_set, "zip_error_set");
    lib->bind(api.source_make_command_bitmap, "zip_source_make_command_bitmap");
    lib->bind(api.stat_init, "zip_stat_init");
    lib->bind(api.error_to_data, "zip_error_to_data");
    lib->bind(api.source_seek_compute_offset, "zip_source_seek_compute_offset");
    lib->bind(api.source_function_create, "zip_source_function_create");
    lib->bind(api.open_from_source, "zip_open_from_source");
    lib->bind(api.error_strerror, "zip_error_strerror");
    lib->bind(api.source_free, "zip_source_free");
    lib->bind(api.discard, "zip_discard");
    lib->bind(api.source_buffer, "zip_source_buffer");
    lib->bind(api.strerror, "zip_strerror");
    lib->bind(api.file_add, "zip_file_add");
    lib->bind(api.set_file_compression, "zip_set_file_compression");
    lib->bind(api.file_set_dostime, "zip_file_set_dostime");
    lib->bind(api.file_set_external_attributes, "zip_file_set_external_attributes");
    lib->bind(api.get_num_entries, "zip_get_num_entries");
    lib->bind(api.close, "zip_close");
    QV_TRY(lib->status());
    return api;
  }();
  if (!loaded.ok()) return loaded.take_error();
  return &*loaded;
}

}  // namespace

// The write side of a libzip source over a plain descriptor. libzip writes
// headers, data, then seeks back to patch each local header; writes are
// gathered in one buffer window so that costs no extra system calls.
struct FdArchive::Sink {
  explicit Sink(const ZipApi& api) : z(api) { z.error_init(&error); }
  ~Sink() { z.error_fini(&error); }

  const ZipApi& z;
  int fd = -1;
  zip_error_t error{};
  std::string window;       // pending bytes at file offset window_at
  uint64_t window_at = 0;
  uint64_t pos = 0;         // libzip's write position
  uint64_t length = 0;      // bytes of the archive so far

  int flush() {
    if (window.empty()) return 0;
    int e = pwrite_all(fd, window.data(), window.size(), window_at);
    window_at += window.size();
    window.clear();
    return e;
  }

  zip_int64_t fail(int zip_code, int sys) {
    z.error_set(&error, zip_code, sys);
    return -1;
  }

  // Places bytes at pos, overwriting what the window already holds there and appending the rest.
  // With window_at 1000 and 100 bytes pending, 20 bytes at pos 1090 give at = 90 and overlap = 10:
  // ten bytes replace the tail, ten are appended and the window grows to 110.
  zip_int64_t write(const void* data, zip_uint64_t n) {
    // The window must stay one contiguous run. A position just past its end still extends it; one
    // before it or beyond a gap flushes first and starts a new window there.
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
    // A full window is flushed just when the write ended at its tail; a patch in its middle leaves
    // it in memory for the seek that returns to the end.
    if (window.size() >= kFlushAt && pos == window_at + window.size()) {
      if (int e = flush()) return fail(ZIP_ER_WRITE, e);
    }
    return static_cast<zip_int64_t>(n);
  }

  zip_int64_t command(void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
    switch (cmd) {
      case ZIP_SOURCE_SUPPORTS:
        return z.source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT,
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
      // The Sink belongs to FdArchive, so freeing the source releases nothing here.
      case ZIP_SOURCE_FREE:
        return 0;
      case ZIP_SOURCE_STAT: {
        auto* st = static_cast<zip_stat_t*>(data);
        z.stat_init(st);
        st->size = 0;
        st->valid |= ZIP_STAT_SIZE;
        return sizeof(zip_stat_t);
      }
      case ZIP_SOURCE_ERROR:
        return z.error_to_data(&error, data, len);
      case ZIP_SOURCE_BEGIN_WRITE:
        window.clear();
        window_at = pos = length = 0;
        return 0;
      case ZIP_SOURCE_WRITE:
        return write(data, len);
      case ZIP_SOURCE_SEEK_WRITE: {
        zip_int64_t to = z.source_seek_compute_offset(pos, length, data, len, &error);
        if (to < 0) return -1;
        pos = static_cast<uint64_t>(to);
        return 0;
      }
      case ZIP_SOURCE_TELL_WRITE:
        return static_cast<zip_int64_t>(pos);
      case ZIP_SOURCE_COMMIT_WRITE: {
        if (int e = flush()) return fail(ZIP_ER_WRITE, e);
        // Cuts the file to the archive's length, since leftover bytes would otherwise follow the
        // end record, which zip readers look for at the end of the file.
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
  QV_ASSIGN(const ZipApi* api, load_zip());
  const ZipApi& z = *api;
  std::unique_ptr<FdArchive> out(new FdArchive());
  out->sink_ = std::make_unique<Sink>(z);
  out->sink_->fd = fd;
  zip_error_t error;
  z.error_init(&error);
  zip_source_t* src = z.source_function_create(&Sink::callback, out->sink_.get(), &error);
  zip_t* za = src ? z.open_from_source(src, ZIP_CREATE | ZIP_TRUNCATE, &error) : nullptr;
  if (!za) {
    // The text is copied before error_fini because it belongs to the error object. The source is
    // freed by hand since libzip takes it over only when the open succeeds.
    std::string text = z.error_strerror(&error);
    if (src) z.source_free(src);
    z.error_fini(&error);
    return base::Err{text};
  }
  z.error_fini(&error);
  out->za_ = za;
  return out;
}

// Runs before the members are destroyed, so libzip can still reach the Sink while it discards an
// unfinished archive. After a successful finish za_ is null and nothing is left to discard.
FdArchive::~FdArchive() {
  if (za_) sink_->z.discard(static_cast<zip_t*>(za_));
}

base::Status FdArchive::add(const std::string& name, std::string body) {
  const ZipApi& z = sink_->z;
  auto* za = static_cast<zip_t*>(za_);
  // libzip keeps a pointer to the bytes, not a copy, until the archive is closed. A deque does not
  // move its elements on emplace_back; a vector could, and a short string stored inside its own
  // object would then change address.
  const std::string& kept = bodies_.emplace_back(std::move(body));
  zip_source_t* src = z.source_buffer(za, kept.data(), kept.size(), 0);
  if (!src) return base::Err{z.strerror(za)};
  // Without the overwrite flag a name already in the archive is refused. Once this succeeds the
  // archive owns the source, so the later error return must not free it.
  zip_int64_t index = z.file_add(za, name.c_str(), src, ZIP_FL_ENC_GUESS);
  if (index < 0) {
    z.source_free(src);
    return base::Err{z.strerror(za)};
  }
  const auto i = static_cast<zip_uint64_t>(index);
  if (z.set_file_compression(za, i, ZIP_CM_DEFLATE, 6) != 0 ||
      z.file_set_dostime(za, i, kDosMidnight, kDosDate1980Jan1, 0) != 0 ||
      z.file_set_external_attributes(za, i, 0, ZIP_OPSYS_UNIX, kRegularFileMode) != 0)
    return base::Err{z.strerror(za)};
  return {};
}

base::Status FdArchive::finish() {
  const ZipApi& z = sink_->z;
  auto* za = static_cast<zip_t*>(za_);
  if (z.get_num_entries(za, 0) == 0) {
    // libzip removes an archive without entries; write the bare end record.
    static const char kEmpty[22] = {'P', 'K', 5, 6};
    // Discarding ends libzip's hold on the file before the record is written directly; clearing
    // za_ keeps the destructor from discarding twice.
    z.discard(za);
    za_ = nullptr;
    if (::ftruncate(sink_->fd, 0) != 0) return base::Err{os_text(errno)};
    if (int e = pwrite_all(sink_->fd, kEmpty, sizeof kEmpty, 0)) return base::Err{os_text(e)};
    return {};
  }
  // The entry bodies are read and compressed during close, so bodies_ may be cleared only after it
  // succeeds.
  if (z.close(za) != 0) return base::Err{z.strerror(za)};  // za_ still owned: discarded later
  za_ = nullptr;
  bodies_.clear();
  return {};
}

}  // namespace export_::zip
