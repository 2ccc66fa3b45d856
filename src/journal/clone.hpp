// Carrying a page over to a new day: a new page on the target date with the
// source's trail, what matters now and a copy of its document stripped of
// pin host marks and block ids. One lock section covers the reads, the
// insert, the operation and the sync wake.
#pragma once

#include <string>

#include "sync/worker_slot.hpp"
#include "base/result.hpp"
#include "op_log/op_log.hpp"
#include "store/db.hpp"
#include "store/models.hpp"

namespace commands {

// The source page is left unchanged; the new page gets its search row and
// reference rows (as a receiver of the clone does), no pin caches.
base::Result<models::PageWithLines> clone_page_for_new_day(db::Db& db, op_log::OpLogEngine& engine,
                                                           sync::worker::WorkerSlot& slot,
                                                           const std::string& source_page_id,
                                                           const std::string& target_date);

}  // namespace commands
