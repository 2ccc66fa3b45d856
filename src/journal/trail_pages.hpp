// Pages on trails: putting a page on a trail (keeping a continuous trail to
// one page), and the read-only page lists and counts of the trail views.
// Each command holds the database lock for its whole run.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "sync/worker_slot.hpp"
#include "base/result.hpp"
#include "op_log/op_log.hpp"
#include "store/db.hpp"
#include "store/models.hpp"

namespace commands {

// Passes unless the trail is continuous and another page is on it. The
// caller holds the lock on conn.
base::Status check_continuous_invariant(sql::Connection& conn, const std::string& page_id,
                                        const std::string& lineage_id);

// Moves the page and the pins it hosts to the trail (none: off every trail)
// and records the page operation, under one hold of the lock.
base::Status set_focus_lineage_inner(db::Db& db, op_log::OpLogEngine& engine, const std::string& page_id,
                                     const std::optional<std::string>& lineage_id);
base::Status set_focus_lineage(db::Db& db, op_log::OpLogEngine& engine, sync::worker::WorkerSlot& slot,
                               const std::string& page_id, const std::optional<std::string>& lineage_id);

// The trail's page bundles by date, then page number.
base::Result<std::vector<models::PageWithLines>> get_trail_pages_inner(db::Db& db, const std::string& lineage_id);
base::Result<std::vector<models::PageWithLines>> get_trail_pages(db::Db& db, const std::string& lineage_id);

// The trail's pages by creation time, as summaries with zero counts.
base::Result<std::vector<models::PageSummary>> get_lineage_path(db::Db& db, const std::string& lineage_id);

using TrailCount = std::pair<std::string, int64_t>;
using ScopeCount = std::pair<std::optional<std::string>, int64_t>;

// Pages per trail; trails without pages have no pair.
base::Result<std::vector<TrailCount>> get_trail_page_counts_inner(sql::Connection& conn);
base::Result<std::vector<TrailCount>> get_trail_page_counts(db::Db& db);
// Pins per trail, every status counted; global pins under none.
base::Result<std::vector<ScopeCount>> get_trail_pin_counts_inner(sql::Connection& conn);
base::Result<std::vector<ScopeCount>> get_trail_pin_counts(db::Db& db);

}  // namespace commands
