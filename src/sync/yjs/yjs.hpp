// CRDT update folding for collaboratively edited page documents. The merge
// of received "page_yjs" operations calls `apply_update` to fold an update
// from another device into a page's stored state; both are Yjs updates in
// the version-2 encoding, the state one that holds the whole document.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "base/result.hpp"

inline namespace quorvel {
namespace sync::yjs {

// Folds `update` into `state` (absent: no state yet) and answers the new
// state: the whole document as one version-2 update against the empty state
// vector, with structures and deletions whose dependencies have not arrived
// kept in it, so a later update can complete them. The answer reads, in the
// reference library, as the document that library gets by applying the
// state and then the update to a fresh document.
//
// Fails with "prior state decode: {}" when the state does not decode (the
// update is then not looked at) and "update decode: {}" when the update does
// not. Pure: no shared state, no logging, safe on any thread.
base::Result<std::vector<uint8_t>> apply_update(std::optional<std::span<const uint8_t>> state,
                                                std::span<const uint8_t> update);

}  // namespace sync::yjs
}  // namespace quorvel
