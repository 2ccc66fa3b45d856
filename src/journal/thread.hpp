// The thread: every page that carries anything, newest first, with line
// previews and open-pin and backlink counts. Read only; one lock section.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "store/db.hpp"
#include "store/models.hpp"

namespace commands {

// Most ids bound in one statement of the per-page reads; larger windows are
// read in chunks.
inline constexpr size_t kThreadIdChunk = 10000;

// `order_by` "updated_at" orders by update time, anything else by date.
// At most four statements while the window fits one chunk.
base::Result<std::vector<models::PageSummary>> get_thread(db::Db& db, int64_t limit, int64_t offset,
                                                          const std::optional<std::string>& order_by);

// The display text of a database error, as commands answer it.
std::string db_error_to_string(base::Err err);

}  // namespace commands
