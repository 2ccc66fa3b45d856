// Writing a whole buffer to a file descriptor.
#pragma once

#include <cstddef>

namespace base {

// Writes all `size` bytes of `data` to `fd`, again after an interrupted or
// short write: 0, or the errno of the write that failed.
int write_all(int fd, const void* data, std::size_t size);

}  // namespace base
