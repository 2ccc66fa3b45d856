// Attachment work that runs in the background: the launch threads (re-arm
// of swept rows that are referenced again, the relay context, the legacy
// image sweep), the inline-delivery check and the once-set slot of the
// fetched callback. Nothing here reports to the user; outcomes are log lines.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "attachments/commands.hpp"
#include "base/json.hpp"
#include "sync/keys.hpp"

namespace attachments::backfill {

// Milliseconds since the Unix epoch from the injectable clock; 0 before it.
int64_t now_ms();

// Relay URL, user id and both key sets; the keys wipe themselves when the
// context is dropped.
struct RelayContext {
  std::string relay_url;
  std::string user_id;
  sync::keys::DeviceKeys device;
  sync::keys::UserKeys user;
};

// Present only when sync is enabled and configured and both key sets are
// stored. Holds the database lock for the whole call; failures are logged.
std::optional<RelayContext> relay_context(db::Db& db);

base::Result<fs::path> app_data_dir_of(const AppHandle& app);

// Clears gc_swept on swept rows that a document references again.
base::Result<uint64_t> rearm_referenced_attachments(db::Db& db);
base::Result<bool> any_swept_rows(sql::Connection& conn);

// True when a committed attachment_blob operation for the hash carried its
// bytes inline. The caller holds the database lock.
base::Result<bool> delivered_inline(sql::Connection& conn, const std::string& blob_hash);

using FetchedCallback = std::function<void(uint64_t)>;
// Stores the callback once per process; a second call drops its callback.
void set_fetched_callback(FetchedCallback callback);
// Calls the stored callback with `count` when one is installed.
void notify_fetched(uint64_t count);

// ---- The legacy image sweep ----

struct SweepCounts {
  uint64_t pages_converted = 0;
  uint64_t images_converted = 0;
  uint64_t pages_deferred = 0;
  bool operator==(const SweepCounts&) const = default;
};

base::Result<SweepCounts> run_sweep(const AppHandle& app, db::Db& db, op_log::OpLogEngine& engine);
base::Result<std::vector<std::pair<std::string, std::string>>> pages_with_local_images(db::Db& db);
// Walks the document in place; `convert` turns one node's attrs into the
// new attrs. Answers the number of nodes converted.
base::Result<uint64_t> convert_doc(base::json& doc,
                                   const std::function<base::Result<base::json>(const base::json&)>& convert);
bool is_convertible(const base::json& attrs);
std::string local_image_filename(const base::json& attrs);
base::json converted_attrs(const base::json& old_attrs, const AttachmentDto& added);

// ---- Launch ----

// The relay object passes of thread 1. They belong to the sync engine,
// which sits above this area and installs them before the launch; an unset
// pass is skipped.
struct LaunchPasses {
  std::function<base::Result<uint64_t>(db::Db&, const fs::path& root, const RelayContext&, op_log::OpLogEngine&)>
      upload;
  std::function<base::Result<uint64_t>(db::Db&, const fs::path& root, const RelayContext&)> fetch;
};
void set_launch_passes(LaunchPasses passes);

// Thread 1: the re-arm, then, with a relay context, one object upload pass
// and one object fetch pass. Thread 2: removes the opener's copies and the
// unfinished blob writes, then the sweep.
void run_thread1(const AppHandle& app, const db::DbRef& db, const op_log::EngineRef& engine);
void run_thread2(const AppHandle& app, const db::DbRef& db, const op_log::EngineRef& engine);

// Starts both threads detached and returns; a thread that cannot start
// throws std::system_error (the start-up reports "failed to spawn thread").
void run_background(AppHandle app, db::DbRef db, op_log::EngineRef engine);

}  // namespace attachments::backfill
