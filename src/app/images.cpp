// The two image-saving commands: files land in <data dir>/images named by a
// fresh UUID and a checked extension, so no caller-supplied text reaches the
// path beyond [a-z0-9]{1,10}.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <system_error>

#include "app/settings.hpp"
#include "base/text.hpp"
#include "base/clock.hpp"
#include "base/durable.hpp"
#include "base/write_all.hpp"

namespace commands {
namespace {

std::string os_error(int e) { return std::system_category().message(e); }

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// The largest source file save_image_file copies.
constexpr off_t kMaxImageFileBytes = 100 * 1024 * 1024;

// A copy still being written carries this prefix; the finished file is
// renamed into its final name, so a cut-short copy never looks like an image.
constexpr const char* kPartialPrefix = ".partial-";

// Removes partial copies left by a process that died while copying; one
// younger than an hour may still be in the making.
void sweep_partials(const std::filesystem::path& dir) {
  std::error_code ec;
  const auto cutoff = std::filesystem::file_time_type::clock::now() - std::chrono::hours(1);
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    if (!entry.path().filename().string().starts_with(kPartialPrefix)) continue;
    std::error_code entry_ec;
    if (!entry.is_regular_file(entry_ec) || entry.last_write_time(entry_ec) > cutoff || entry_ec) continue;
    std::filesystem::remove(entry.path(), entry_ec);
  }
}

base::Result<std::filesystem::path> images_dir(app::AppState& app) {
  QV_ASSIGN(std::filesystem::path data_dir, app.platform->app_data_dir());
  std::filesystem::path dir = data_dir / "images";
  // Saved images are the user's own: the folder is private from creation.
  if (int e = base::make_dirs_durably(dir, 0700)) return base::Err{os_error(e)};
  sweep_partials(dir);
  return dir;
}

using base::write_all;

// Creates the new file under a partial name, fills it through
// `fill(fd) -> errno` and puts it in place durably: a page saved after the
// answer names the file, so the file must outlast a power cut before it. A
// failure removes what was written.
template <class Fill>
base::Result<std::string> write_new_image(app::AppState& app, const std::string& ext, Fill fill) {
  QV_ASSIGN(std::filesystem::path dir, images_dir(app));
  const std::string name = base::uuid_v4() + "." + ext;
  const std::filesystem::path path = dir / name;
  const std::filesystem::path partial = dir / (kPartialPrefix + name);
  Fd out(::open(partial.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (out.get() < 0) return base::Err{os_error(errno)};
  int e = fill(out.get());
  if (e == 0) e = base::put_in_place(out.get(), partial, path);
  if (e != 0) {
    std::error_code ignored;
    std::filesystem::remove(partial, ignored);
    return base::Err{os_error(e)};
  }
  return path.string();
}

}  // namespace

std::string image_extension(const std::string& candidate) {
  std::string ext = base::text::to_lower(base::text::lossy_utf8(candidate));
  if (ext.empty() || ext.size() > 10) return "png";
  for (char c : ext)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return "png";
  return ext;
}

base::Result<std::string> save_image_file(app::AppState& app, const std::string& src_path) {
  const std::string name = std::filesystem::path(src_path).filename().string();
  const size_t dot = name.rfind('.');
  const std::string ext = image_extension(dot == std::string::npos || dot == 0 ? "" : name.substr(dot + 1));

  // A NUL would cut the path short and open what precedes it.
  if (src_path.find('\0') != std::string::npos) return base::Err{"the source path contains a NUL character"};
  // The source is opened and checked before anything is created. O_NONBLOCK:
  // opening a FIFO must not wait for a writer; it is refused below.
  Fd in(::open(src_path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (in.get() < 0) return base::Err{os_error(errno)};
  struct stat st {};
  if (::fstat(in.get(), &st) != 0) return base::Err{os_error(errno)};
  if (!S_ISREG(st.st_mode)) return base::Err{"the source path is not a regular file"};
  if (st.st_size > kMaxImageFileBytes) return base::Err{"the image is larger than 100 MiB"};
  off_t left = kMaxImageFileBytes + 1;  // the file may grow while it is copied

  return write_new_image(app, ext, [&](int out) {
    uint8_t buf[1 << 16];
    for (;;) {
      ssize_t n = ::read(in.get(), buf, sizeof buf);
      if (n < 0) {
        if (errno == EINTR) continue;
        return errno;
      }
      if (n == 0) return 0;
      left -= n;
      if (left <= 0) return EFBIG;
      if (int e = write_all(out, buf, static_cast<size_t>(n))) return e;
    }
  });
}

base::Result<std::string> save_image_bytes(app::AppState& app, const command::Bytes& bytes, const std::string& ext) {
  const size_t first = ext.find_first_not_of('.');
  const std::string chosen = image_extension(first == std::string::npos ? "" : ext.substr(first));
  return write_new_image(app, chosen, [&](int out) { return write_all(out, bytes.data(), bytes.size()); });
}

}  // namespace commands
