// What a sync pull changed, as the page hears it with `sync-pulled`: the
// pages and trails its merged operations named and whether pins or
// settings changed. The pull pass notes each operation it merged; the
// worker hands the sum to its `pulled` callback. `all` stands for "anything
// may have changed" (a snapshot start, a replayed merge, a kind this list
// does not know, too many ids to name) and travels as the payload-less
// event older listeners already read that way.
#pragma once

#include <cstddef>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "base/json.hpp"

inline namespace quorvel {
namespace sync {

struct PulledChanges {
  // Past this many ids the event names nothing and says "all".
  static constexpr std::size_t kMaxIds = 256;

  std::set<std::string> pages;
  std::set<std::string> trails;
  bool pins = false;
  bool settings = false;
  bool all = false;

  // Notes one merged operation of `kind` with its payload.
  void note(std::string_view kind, const base::json& payload);
  void add(const PulledChanges& other);
  bool empty() const { return !all && !pins && !settings && pages.empty() && trails.empty(); }

  // The event's payload as JSON text, {"pages":[..],"trails":[..],"pins":b,
  // "settings":b}; none when `all` (or the ids passed kMaxIds).
  std::optional<std::string> payload() const;

  bool operator==(const PulledChanges&) const = default;
};

}  // namespace sync
}  // namespace quorvel
