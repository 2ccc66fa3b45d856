// Work a command hands to a thread of its own and answers before it ends
// (the on-demand upload pass). The desktop lets such work run on; a caller
// that exits after one command (quorvel-call) waits for it first, so that
// the process does not end it halfway. Every function is thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace command::detached {

struct Outcome {
  std::string name;  // the command that started the work
  bool ok = true;
  std::string text;  // what it did, or why it failed
};

// Records that work for command `name` has begun; its id goes to finish().
uint64_t begin(std::string name);

// Records the end of the work `id` names, once.
void finish(uint64_t id, bool ok, std::string text);

inline constexpr std::size_t kKeptOutcomes = 64;

// Blocks until no work that has begun is still running, then answers the
// outcomes recorded since the last call, in the order the work ended (at
// most the last kKeptOutcomes). It has no bound of its own: the work ends
// within its command's own time-outs.
std::vector<Outcome> wait_idle();

}  // namespace command::detached
