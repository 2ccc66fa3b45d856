// Focus lists and page parents: the pages of a date with their line
// previews, the what-matters-now picker, a page's chain of parent pages and
// the command that sets a page's parent. Each command locks the database
// for its whole run; set_focus_parent records a page operation and wakes
// the sync worker under that lock.
#pragma once

#include <string>
#include <vector>

#include "sync/worker_slot.hpp"
#include "base/result.hpp"
#include "op_log/op_log.hpp"
#include "store/db.hpp"
#include "store/models.hpp"

namespace commands {

// Summaries in the pages' order, with empty previews and zero counts.
// Reads nothing; cannot fail.
std::vector<models::PageSummary> pages_to_summaries(std::vector<models::Page> pages);

base::Result<std::vector<models::PageSummary>> get_focuses_for_date(db::Db& db, const std::string& date);

// Up to 100 pages with a non-empty what matters now, newest update first.
base::Result<std::vector<models::PageSummary>> get_focus_picker_list(db::Db& db);

// The page and its parent chain, by date then page number. Ends on a loop
// of parent links: each page appears once.
base::Result<std::vector<models::PageSummary>> get_focus_lineage(db::Db& db, const std::string& page_id);

base::Status set_focus_parent(db::Db& db, op_log::OpLogEngine& engine, sync::worker::WorkerSlot& slot,
                              const std::string& page_id, const std::string& parent_id);

// Ids of the pages above `page_id` in its parent chain, nearest first,
// each once; the page itself is never among them, even on a loop. The
// caller holds the database lock on conn.
base::Result<std::vector<std::string>> ancestor_page_ids(sql::Connection& conn, const std::string& page_id);

}  // namespace commands
