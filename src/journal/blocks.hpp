// Blocks: the older typed groups of items on a page, and the shared blocks
// a page inherits from the pages above it in its parent chain. Local to the
// device: no command here records an operation or wakes the sync worker.
// Each locks the database for its whole run.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "store/db.hpp"
#include "store/models.hpp"

namespace commands {

base::Result<std::vector<models::BlockWithItems>> get_blocks_for_page(db::Db& db, const std::string& page_id);

// Shared blocks of the parent, then of the grandparent, and so on; never the
// page's own, and each page once when the parent links form a loop.
base::Result<std::vector<models::BlockWithItems>> get_inherited_shared_blocks(db::Db& db,
                                                                              const std::string& page_id);

// The updates answer null whether or not a row changed.
base::Status update_block_item_text(db::Db& db, const std::string& item_id, const std::string& text);
base::Status update_block_item_state(db::Db& db, const std::string& item_id, const std::string& state);
base::Status promote_block_to_shared(db::Db& db, const std::string& block_id);

// Appends a block (after the page's highest position) with no items.
base::Result<models::BlockWithItems> create_block(db::Db& db, const std::string& page_id,
                                                  const std::string& block_type,
                                                  const std::optional<std::string>& name);

// Appends an item in state "open".
base::Result<models::BlockItem> add_block_item(db::Db& db, const std::string& block_id, const std::string& text);

}  // namespace commands
