// Day-marker cleanup: removes, from the documents of continuous trails'
// pages, the day markers (other than today's) with no real text under
// them. Called once at start-up; records no operation.
#pragma once

#include <cstdint>
#include <string>

#include "base/json.hpp"
#include "base/result.hpp"
#include "store/db.hpp"

namespace commands {

// A non-blank `text`, here or in any node of `content`, at any depth.
bool node_has_real_text(const base::json& node);

// Removes the top-level markers whose section holds no real text, except
// those dated `today`; answers how many it removed. Nested markers stay.
int64_t clean_empty_markers_in_doc(base::json& doc, const std::string& today);

// Every continuous trail's page, each written on its own; answers the total
// removed.
base::Result<int64_t> cleanup_empty_day_markers(db::Db& db);

}  // namespace commands
