// A zip archive written by libzip straight into a file the caller already
// opened, instead of libzip's own temporary file renamed over the target.
// Every entry is a regular file: Deflate level 6, DOS time 1980-01-01
// 00:00:00, Unix mode 0100644, no comment, no encryption. Used by the page
// archive.
#pragma once

#include <deque>
#include <memory>
#include <string>

#include "base/result.hpp"

namespace export_::zip {

class FdArchive {
 public:
  // An empty archive over `fd` (not owned, open for writing); libzip's
  // error text when it cannot start.
  static base::Result<std::unique_ptr<FdArchive>> start(int fd);
  ~FdArchive();
  FdArchive(const FdArchive&) = delete;
  FdArchive& operator=(const FdArchive&) = delete;

  // Adds an entry; the body is kept until finish(). Errors are libzip's text.
  base::Status add(const std::string& name, std::string body);

  // Writes the entries and the central directory from offset 0 of the file.
  // An archive without entries is the bare end record.
  base::Status finish();

  struct Sink;

 private:
  FdArchive() = default;
  std::unique_ptr<Sink> sink_;
  void* za_ = nullptr;  // zip_t*
  std::deque<std::string> bodies_;
};

}  // namespace export_::zip
