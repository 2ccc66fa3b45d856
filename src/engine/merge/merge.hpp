// The merge of one operation another device recorded into this device's
// tables: last-writer-wins by clock stamp per row (per field for pages),
// Yjs documents folded without a gate. The caller holds the database lock
// and has already stored the op as a received row of op_log.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "store/sqlite.hpp"
#include "sync/outcome.hpp"

inline namespace quorvel {
namespace sync::merge {

enum class MergeOutcome { Applied, UnknownKind, UnknownSubOp, Malformed, NotApplied };

// A database failure during the merge; its statements are rolled back.
struct MergeError {
  std::string message;
  std::string display() const { return "merge db error: " + message; }
};

using MergeResult = Outcome<MergeOutcome, MergeError>;

// The upkeep a page's merged write leaves, held back over operations that
// commit together (the pull pass's run): its full-text row, its reference
// rows and its pins' divergence flags are functions of the rows alone, so a
// page saved ten times in a run has them worked out once, from the rows its
// last save left. The full-text and reference rows are read by no merge
// and worked out from the page's own columns, which only page writes (each
// holding its upkeep back again) and removals change: they wait for the
// end. The flags wait until an operation that may read them or write what
// they are worked out from without working them out itself (a removal, a
// trail, a pin, a page's trail write); that operation has them worked out
// first. The part of the upkeep that depends on the operation's own
// document (re-opening the orphaned pins it hosts, re-arming the swept
// attachments it names) runs with the operation. Whoever holds it runs
// flush() before the transaction commits, and takes a checkpoint before
// each operation to restore should that operation's statements be rolled
// back. A pull holds the full-text and reference rows longer, across its
// runs: owe_rows() leaves a mark per page in the run's transaction instead
// (owed_page_upkeep), and work_off_owed() brings the rows up to date once
// per page and clears the marks, in transactions of its own; marks a pass
// cut short left are worked off by the next.
class DeferredUpkeep {
 public:
  struct Page {
    std::string id;
    bool flags = false;  // the pins' divergence flags
    bool rows = false;   // the full-text and reference rows
  };
  using Checkpoint = std::vector<Page>;

  // Runs the held-back upkeep, in the order the pages were first held;
  // failures are logged as the upkeep logs them.
  void flush(sql::Connection& conn);
  // Runs the held-back flags only.
  void flush_flags(sql::Connection& conn);
  // Runs the held-back flags, and marks the pages whose rows are held back
  // as owed (a mark may have been worked off by another since the caller's
  // last: each is written again), answering whether it marked any. Should a
  // mark not be written, that page's rows are worked out at once instead.
  // Leaves nothing held back.
  bool owe_rows(sql::Connection& conn);
  bool empty() const { return pages_.empty(); }
  const std::vector<Page>& pages() const { return pages_; }
  Checkpoint checkpoint() const { return pages_; }
  void restore(Checkpoint cp) { pages_ = std::move(cp); }

  // Used by the merge while it applies an operation with this upkeep.
  void hold(const std::string& page_id, bool flags, bool rows);

 private:
  std::vector<Page> pages_;
};

// Brings the full-text and reference rows of owed pages up to date, from
// the pages' columns as they are, and clears their marks, in one
// transaction of at most `pages` pages; a page gone meanwhile only loses
// its mark, and so does one whose document does not parse, once its rows
// are worked out as it allows. Answers whether marks remain, or the
// database's message (then nothing of the step stands). The caller holds
// the lock and no transaction.
base::Result<bool> work_off_owed(sql::Connection& conn, int pages);
// Whether any page's rows are owed.
base::Result<bool> any_owed(sql::Connection& conn);

MergeResult apply(sql::Connection& conn, std::string_view kind, std::span<const uint8_t> payload);

// The same, for a caller that has already read `payload` as `parsed`.
MergeResult apply(sql::Connection& conn, std::string_view kind, std::span<const uint8_t> payload,
                  const base::json& parsed);

// The same, holding the page upkeep back in `deferred` (none: run at once).
MergeResult apply(sql::Connection& conn, std::string_view kind, std::span<const uint8_t> payload,
                  const base::json& parsed, DeferredUpkeep* deferred);

}  // namespace sync::merge
}  // namespace quorvel
