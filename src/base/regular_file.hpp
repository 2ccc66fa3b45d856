// Reading a whole file named by someone outside the program (an attachment's
// source, a seed file). The file is opened without waiting and checked on the
// open descriptor before a byte is read, so a FIFO, a device or a folder is
// refused at once instead of blocking or never ending.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace base {

struct RegularFileRead {
  enum class Outcome { Read, SystemError, NotRegular, TooLarge };
  Outcome outcome = Outcome::Read;
  std::vector<uint8_t> bytes;  // Read: the whole file
  int error = 0;               // SystemError: the errno of the failing call
  uint64_t size = 0;           // TooLarge: the size found, more than the cap
  bool ok() const { return outcome == Outcome::Read; }
};

// The bytes of the regular file at `path` when it holds at most `max_bytes`.
// A file that grows past the cap while it is read is TooLarge too. Never
// throws; thread-safe.
RegularFileRead read_regular_file(const std::string& path, uint64_t max_bytes);

}  // namespace base
