// Progress of long work on standard error, for a person watching: shown only
// when standard error is a terminal, so scripts and logs never see it. One
// line, redrawn in place as the percentage moves:
//   "{label}: 45% (9000/20000)" ... "{label}: 100% (20000/20000), done."
#pragma once

#include <cstdint>
#include <string>

namespace qcli {

class Progress {
 public:
  Progress(std::string label, uint64_t total);
  ~Progress();  // ends a line left open by work that stopped early
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

  // `done` of the total are finished; the last one closes the line.
  void update(uint64_t done);

 private:
  void draw(uint64_t done, bool last);
  std::string label_;
  uint64_t total_;
  bool shown_;       // standard error is a terminal
  bool open_ = false;  // a line is drawn and not yet ended
  int percent_ = -1;
};

}  // namespace qcli
