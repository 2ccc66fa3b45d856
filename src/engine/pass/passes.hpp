// The two relay passes of a sync tick and the step between pull and merge:
// the upload pass seals and posts this device's operations, the pull pass
// lists, fetches, opens, checks and stores the other devices' operations,
// and ingest/replay record one received operation and merge it. Every
// function takes the Db lock per step (the pull pass: per run of received
// operations already in hand) and never across a relay call; the relay
// calls watch the thread's wire::http::ScopedStop.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "base/result.hpp"
#include "op_log/op_log.hpp"
#include "store/db.hpp"
#include "sync_config/config.hpp"
#include "sync/keys.hpp"
#include "engine/merge/merge.hpp"
#include "sync/outcome.hpp"
#include "engine/snapshot/pull_error.hpp"
#include "sync/pulled.hpp"
#include "sync/wire/pull.hpp"

inline namespace quorvel {
namespace sync::upload {

inline constexpr int64_t kBatchSize = 50;

struct UploadReport {
  uint64_t batches = 0;
  uint64_t posted = 0;
  uint64_t uploaded = 0;
  uint64_t acked = 0;
  bool operator==(const UploadReport&) const = default;
};

// Same variants and display as the pull side's error.
using UploadError = PullError;
using UploadResult = Outcome<UploadReport, UploadError>;

// Seals the oldest unsent operations (local_only, and pending_upload rows a
// failed blob send or a crash left behind) in batches of 50, announces each
// batch and commits what the relay acknowledges. An operation is sealed
// once, under the lock that selects it.
// Before it does, compacts the saves the relay already holds (see
// compact_sent_saves) through the stored pull cursor.
UploadResult run_pass(db::Db& db, const config::SyncConfig& cfg, const keys::UserKeys& user,
                      const keys::DeviceKeys& device);

// The page and trail saves the relay holds (this device's, acknowledged;
// other devices', received and merged), once a newer save of the same page,
// kind, sub-operation and origin is held too and `cursor` (the pull's) has
// passed both: the older rows keep their ids, sequence numbers, clocks and
// sub-operations but not their document (payload {"superseded": true,
// "fields": {}}), a CRDT save's update folded into the newer row first (in
// log order); the saves the cursor passed keep no sealed copy. Left whole:
// saves above the lowest failed received op (a snapshot stands below it),
// and the saves before one that empties the page. The caller holds the
// lock on conn.
base::Status compact_sent_saves(sql::Connection& conn, int64_t cursor);

}  // namespace sync::upload

namespace sync::pull {

inline constexpr int64_t kPageSize = 100;
inline constexpr std::size_t kMaxPrefetchThreads = 6;
inline constexpr int64_t kClockSlackMs = 86'400'000;

struct PullReport {
  uint64_t batches = 0;
  uint64_t fetched = 0;
  uint64_t received = 0;
  uint64_t dup_skip = 0;
  uint64_t decrypt_skip = 0;
  bool bootstrapped = false;
  bool operator==(const PullReport&) const = default;
};

using PullResult = Outcome<PullReport, PullError>;

enum class IngestOutcome { Received, Duplicate, Rejected, MergeFailed };

// The snapshot bootstrap the pass asks first: the applied snapshot's
// user_seq, none to replay from the stored cursor, or a failure.
using Bootstrap = std::function<Outcome<std::optional<int64_t>, PullError>(
    db::Db&, const config::SyncConfig&, const keys::UserKeys&, const keys::DeviceKeys&)>;

// Rank of an op kind among operations of equal user_seq.
int kind_order(std::string_view op_kind);

// How many operations each thread of a prefetch of n takes, over at most 6
// threads.
std::size_t prefetch_chunk(std::size_t n);

// The stored clock of a received payload: its integer "hlc_ts", 0 when
// absent or not an integer; below 0 or more than a day ahead of `now_ms`
// demoted to 0 with a warn line.
int64_t sane_hlc(std::string_view payload, int64_t now_ms, int64_t user_seq);
// The same from a payload already read.
int64_t sane_hlc_of(const base::json& payload, int64_t now_ms, int64_t user_seq);

// Records one opened operation as a received row and merges it, under the
// kind its payload names when it names one (see kind_told_by), else the
// listing's. The caller
// holds the lock and an open transaction (or savepoint) around the call;
// a failed merge's statements are rolled back before the mark is written.
// A sane clock raises the persisted hlc_state (`raised_clock`, when given,
// tells whether it did). Answers whether the merge answered anything but
// Malformed or a failure; then `touched`, when given, notes the op.
// With `deferred`, the merge holds its page upkeep back there (see
// merge::DeferredUpkeep); the caller flushes it before the transaction
// commits and restores its checkpoint should it roll this op back.
base::Result<bool> apply_remote_op(sql::Connection& conn, const wire::pull::RemoteOp& op, const std::string& op_id,
                                   const Bytes& sealed, const Bytes& payload, bool* raised_clock = nullptr,
                                   merge::DeferredUpkeep* deferred = nullptr, PulledChanges* touched = nullptr);

// Merges a stored received op again under `kind` (a later listing's), for
// a row whose merge failed or whose kind the merge does not know. When the
// merge takes it up (applied, or older than what stands), the row takes the
// kind and loses its mark; otherwise nothing changes. Answers which.
base::Result<bool> remerge_as(sql::Connection& conn, const std::string& op_id, const std::string& kind);

// Merges every marked row again, each in a transaction of its own, and
// clears the mark of each that now succeeds; answers how many.
base::Result<uint64_t> replay_failed_merges(sql::Connection& conn);

// ---- Operations held back ----
//
// A listed operation this device cannot take in yet is held with the
// relay's listing (table held_ops) instead of being passed over for good:
// one whose epoch key it lacks, one that does not open, one whose author
// check fails. The cursor moves past it; later passes try it again once
// this device holds more epoch keys, and a fresh listing of it is taken up
// as any other. Forged ones stay held and are never applied.
inline constexpr std::string_view kHeldNoKey = "no_key";
inline constexpr std::string_view kHeldUnopened = "unopened";
inline constexpr std::string_view kHeldUnauthored = "unauthored";

struct HeldCounts {
  int64_t no_key = 0;
  int64_t unopened = 0;
  int64_t unauthored = 0;
  bool operator==(const HeldCounts&) const = default;
};

// How many operations are held, by reason. The caller holds the lock.
base::Result<HeldCounts> held_counts(sql::Connection& conn);

// Whether this device has seen an epoch above its current one, in the
// relay's epoch answer or on a listed operation, without holding its key:
// it then seals nothing new until it has the newest keys. The caller holds
// the lock.
base::Result<bool> missing_newest_keys(sql::Connection& conn);

// The lowest relay sequence number this device has not settled: a marked
// (failed) merge or a held operation; none when there is neither. What a
// snapshot stands for, and the compaction, stay below it.
base::Result<std::optional<int64_t>> lowest_unsettled_seq(sql::Connection& conn);

// The op kind a payload names by its sub-operation ("op"), when it names
// one this system writes; the listing's kind is not signed, the payload is.
std::optional<std::string_view> kind_told_by(const base::json& payload);

// The pass. `bootstrap` may be empty (no snapshot start); `engine`, when
// given, takes up the clock that received operations raised; `touched`,
// when given, notes what the merged operations changed, a failed pass's
// too (what it committed before the failure stands). The full-text and
// reference rows of the pages its runs merged are brought up to date once
// per page: at its end, and whenever some have waited kOwedUpkeepWait
// since their run committed, so that a search during a long pull finds
// text at most about that old. What an earlier pass cut short left owed is
// worked off at its start.
inline constexpr auto kOwedUpkeepWait = std::chrono::seconds(1);
PullResult run_pass(db::Db& db, const config::SyncConfig& cfg, const keys::UserKeys& user,
                    const keys::DeviceKeys& device, const Bootstrap& bootstrap = {},
                    op_log::OpLogEngine* engine = nullptr, PulledChanges* touched = nullptr);

// Works off the page rows a pull left owed (merge::work_off_owed), step by
// step, each under its own hold of the lock, then merges the index's
// segments as a pass does; failures are logged and leave the marks for the
// next time. Run by every pull pass and once after the journal opens.
void work_off_owed_upkeep(db::Db& db);

// Called, when set, after each run of a pull commits, before anything else;
// a test's stand-in for a process killed there.
void set_after_run_commit_for_tests(std::function<void()> hook);

}  // namespace sync::pull
}  // namespace quorvel
