#include "base/regular_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace base {
namespace {

RegularFileRead failed(RegularFileRead::Outcome outcome, int error = 0, uint64_t size = 0) {
  RegularFileRead out;
  out.outcome = outcome;
  out.error = error;
  out.size = size;
  return out;
}

// A descriptor closed on every path out.
struct Closer {
  int fd;
  ~Closer() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

RegularFileRead read_regular_file(const std::string& path, uint64_t max_bytes) {
  using Outcome = RegularFileRead::Outcome;
  // O_NONBLOCK: opening a FIFO must not wait for a writer; it is refused below.
  Closer file{::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC)};
  if (file.fd < 0) return failed(Outcome::SystemError, errno);
  struct stat st {};
  if (::fstat(file.fd, &st) != 0) return failed(Outcome::SystemError, errno);
  if (!S_ISREG(st.st_mode)) return failed(Outcome::NotRegular);
  if (static_cast<uint64_t>(st.st_size) > max_bytes) return failed(Outcome::TooLarge, 0, st.st_size);
  RegularFileRead out;
  out.bytes.resize(static_cast<size_t>(st.st_size));
  size_t done = 0;
  // What the file holds beyond its fstat size (it grew meanwhile) comes
  // through a small buffer: growing the vector itself to probe for more
  // would double its capacity, three times the file at the peak.
  uint8_t more[65536];
  while (true) {
    const bool in_place = done < out.bytes.size();
    const ssize_t n = in_place ? ::read(file.fd, out.bytes.data() + done, out.bytes.size() - done)
                               : ::read(file.fd, more, sizeof more);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return failed(Outcome::SystemError, errno);
    }
    if (n == 0) break;
    if (in_place) {
      done += static_cast<size_t>(n);
      continue;
    }
    out.bytes.insert(out.bytes.end(), more, more + n);
    done = out.bytes.size();
    if (done > max_bytes) return failed(Outcome::TooLarge, 0, done);
  }
  out.bytes.resize(done);
  return out;
}

}  // namespace base
