// Page deletion: the page row with every row tied to it, its pins kept
// without a source, and a tombstone so other devices delete it too.
// Callers: the dispatcher (delete_focus), the sync merge (delete_page_rows).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sync/worker_slot.hpp"
#include "base/result.hpp"
#include "op_log/op_log.hpp"
#include "store/db.hpp"

namespace commands {

// Deletes the page's block items, blocks, session markers, timed sessions,
// lines, search row and the page row; a pin of the page not 'closed'
// becomes 'orphaned', and every pin of it loses its source page. All in one
// savepoint: a failure leaves every row as it was. Answers the number of
// page rows deleted (0 or 1). The caller holds the database lock on conn.
base::Result<int64_t> delete_page_rows(sql::Connection& conn, const std::string& page_id);

// The "delete_page" tombstone of a page.
op_log::Op delete_page_op(const std::string& page_id);

// Deletes the page and, when a row went, records the tombstone and wakes
// sync, all under one hold of the lock. An unknown id answers success.
base::Status delete_focus(db::Db& db, op_log::OpLogEngine& engine, sync::worker::WorkerSlot& slot,
                          const std::string& page_id);

// The two pin statements shared with page collection: pins of the page
// lose their source, and those not 'closed' become 'orphaned'.
base::Status release_page_pins(sql::Connection& conn, const std::string& page_id);

// The pins release_page_pins will orphan, read before it runs.
base::Result<std::vector<std::string>> pins_to_orphan(sql::Connection& conn, const std::string& page_id);

// Once the page's tombstone is recorded, the pins its removal orphaned take
// the tombstone's clock as their status stamp, as they do on the devices
// that merge it; false when a step failed.
bool stamp_orphaned_pins(sql::Connection& conn, const std::string& page_id, const std::vector<std::string>& pins);

}  // namespace commands
