// The canonical page of a continuous trail: its earliest-created page,
// whose document gathers the trail's days between day markers. Both
// commands hold the database lock throughout; neither records an operation
// nor wakes the sync worker.
#pragma once

#include <optional>
#include <string>

#include "base/json.hpp"
#include "base/result.hpp"
#include "store/db.hpp"
#include "store/models.hpp"

namespace commands {

// None for a missing or discrete trail and for a continuous trail without
// pages.
base::Result<std::optional<models::PageWithLines>> get_canonical_trail_page(db::Db& db,
                                                                            const std::string& lineage_id);

// The canonical document with `source`'s nodes appended after today's day
// marker (added when missing); an empty source adds nothing. Fails only on
// a document too deeply nested to rewrite safely.
base::Result<base::json> merged_canonical_document(const std::optional<std::string>& canonical_json,
                                                   const models::Page& source, const std::string& today);

// Merges the source page into the trail's canonical page and deletes it,
// moving its pins, in one transaction; answers the canonical bundle.
base::Result<models::PageWithLines> append_page_to_canonical(db::Db& db, const std::string& source_page_id,
                                                             const std::string& lineage_id);

// The document as compact JSON with sorted keys; the writer's message on
// failure (invalid UTF-8).
base::Result<std::string> dump_document(const base::json& doc);

}  // namespace commands
