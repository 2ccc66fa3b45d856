/*
 * Draws a progress line on standard error, returning to its start and rewriting it when the whole
 * percentage changes or the work ends.
 */
#include "bin/cli_progress.hpp"

#include <unistd.h>

#include <cstdio>

namespace qcli {

Progress::Progress(std::string label, uint64_t total)
    : label_(std::move(label)), total_(total), shown_(::isatty(STDERR_FILENO) == 1) {}

Progress::~Progress() {
  if (open_) {
    std::fputc('\n', stderr);
    std::fflush(stderr);
  }
}

void Progress::update(uint64_t done) {
  if (!shown_) return;
  const bool last = done >= total_;
  // A total of zero counts as finished, which also avoids dividing by zero; otherwise 9000 of
  // 20000 gives 45.
  const int percent = total_ == 0 ? 100 : static_cast<int>(done * 100 / total_);
  if (percent == percent_ && !last) return;
  percent_ = percent;
  draw(done, last);
}

void Progress::draw(uint64_t done, bool last) {
  std::fprintf(stderr, "\r%s: %3d%% (%llu/%llu)%s", label_.c_str(), percent_, static_cast<unsigned long long>(done),
               static_cast<unsigned long long>(total_), last ? ", done.\n" : "");
  std::fflush(stderr);
  open_ = !last;
}

}  // namespace qcli
