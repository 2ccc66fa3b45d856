// A page's two short texts: what matters now (its focus line) and what
// shifted (its closing note). Each command stores the text, keeps the
// page's search row current, records a page operation and wakes sync.
#pragma once

#include <optional>
#include <string>

#include "sync/worker_slot.hpp"
#include "base/result.hpp"
#include "op_log/op_log.hpp"
#include "store/db.hpp"

namespace commands {

// Stores the text as received (not trimmed), rebuilds the search row and
// records the operation, under one hold of the lock. An unknown page id is
// not an error: nothing is stored, the operation is still recorded.
base::Status update_what_matters_now_inner(db::Db& db, op_log::OpLogEngine& engine, const std::string& page_id,
                                           const std::string& text);
base::Status update_what_matters_now(db::Db& db, op_log::OpLogEngine& engine, sync::worker::WorkerSlot& slot,
                                     const std::string& page_id, const std::string& text);

// Stores the trimmed text and marks the reflection complete; none or a
// blank text clears both. Writes, records and wakes in one lock section.
base::Status update_what_shifted(db::Db& db, op_log::OpLogEngine& engine, sync::worker::WorkerSlot& slot,
                                 const std::string& page_id, const std::optional<std::string>& text);

}  // namespace commands
