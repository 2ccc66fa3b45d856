// Read-only page lookups of the page view: the neighbouring non-blank page
// in journal order, and one page's stored document text. Each holds the
// database lock for its whole run; neither writes or records anything.
#pragma once

#include <optional>
#include <string>

#include "base/result.hpp"
#include "store/db.hpp"
#include "store/models.hpp"

namespace commands {

// Forward only when `direction` is exactly "next"; anything else walks
// back. Looks at no more than 100 candidates; none when all are blank.
// An unknown page id fails with "Query returned no rows".
base::Result<std::optional<models::PageWithLines>> get_adjacent_page(db::Db& db, const std::string& page_id,
                                                                     const std::string& direction);

// The document as stored; "" for a page without one.
base::Result<std::string> load_page_content_for_modal(db::Db& db, const std::string& page_id);

}  // namespace commands
