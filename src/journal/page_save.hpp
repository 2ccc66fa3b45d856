// The page document save: the editor's whole document (and its CRDT state)
// stored exactly as received, with its search row, the caches of the pins
// it hosts and its reference rows rebuilt. Callers: the dispatcher, the
// attachment sweep and trail saves (save_page_content_inner).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "sync/worker_slot.hpp"
#include "base/result.hpp"
#include "journal/pin_cache.hpp"
#include "op_log/op_log.hpp"
#include "store/db.hpp"

namespace commands {

using Bytes = std::vector<uint8_t>;

// Locks the database and writes the page row, its search row, pin caches
// and reference rows in one savepoint: any failure leaves all of them as
// they were. Records no operation; answers the pin caches it changed. An
// empty `yjs_state` is stored as an empty blob; none keeps the stored one.
base::Result<std::vector<PinCacheChange>> save_page_content_inner(db::Db& db, const std::string& page_id,
                                                                  const std::string& content_json,
                                                                  const std::optional<Bytes>& yjs_state);

// save_page_content_inner for a writer that read the document earlier and
// rewrote it outside the lock (the image sweep): under the same hold of the
// lock, a stored document that no longer equals `read_content` is left as
// it is and the save fails with "page changed while converting".
base::Result<std::vector<PinCacheChange>> save_page_content_inner_if_unchanged(db::Db& db, const std::string& page_id,
                                                                               const std::string& read_content,
                                                                               const std::string& content_json);

// Records the page's save: a page_yjs operation when CRDT bytes came (an
// empty update too), else a page_blob "save_page_content". The caller holds
// the database lock on conn. Never fails; answers whether it recorded.
// `empty`: is_page_empty of the document, when the caller read it already.
bool emit_page_op(op_log::OpLogEngine& engine, sql::Connection& conn, const std::string& page_id,
                  const std::string& content_json, const std::optional<Bytes>& yjs_state,
                  std::optional<bool> empty = std::nullopt);

// The core's writes, the page operation and one pin operation per changed
// cache in one transaction under one hold of the lock, then the sync wake.
// A failed operation record is logged and undone alone; the save stands.
base::Status save_page_content(db::Db& db, op_log::OpLogEngine& engine, sync::worker::WorkerSlot& slot,
                               const std::string& page_id, const std::string& content_json,
                               const std::optional<Bytes>& yjs_state);

// The same save without the sync wake; the command keeps its older name,
// save_page_content_with_pin_refresh, which the page calls.
base::Status save_page_content_without_sync_wake(db::Db& db, op_log::OpLogEngine& engine, const std::string& page_id,
                                                 const std::string& content_json,
                                                 const std::optional<Bytes>& yjs_state);

}  // namespace commands
