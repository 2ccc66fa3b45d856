/*
 * Loops over write(2), advancing through the buffer until it is used up or a call fails.
 */
#include "base/write_all.hpp"

#include <unistd.h>

#include <cerrno>

namespace base {

int write_all(int fd, const void* data, std::size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = ::write(fd, p, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    // If 3 of 10 bytes went out, the next pass offers the remaining 7.
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return 0;
}

}  // namespace base
