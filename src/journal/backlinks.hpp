// Backlinks: the pages whose documents mention a page or a pin, read from
// the reference tables. Read only.
#pragma once

#include <string>
#include <vector>

#include "base/result.hpp"
#include "store/db.hpp"
#include "store/models.hpp"

namespace commands {

// Mentioning pages that still exist, latest updated first, no limit. The
// caller holds the lock on conn.
base::Result<std::vector<models::MentionRow>> get_backlinks_for_page_inner(sql::Connection& conn,
                                                                           const std::string& target_page_id);
base::Result<std::vector<models::MentionRow>> get_backlinks_for_page(db::Db& db, const std::string& target_page_id);
base::Result<std::vector<models::MentionRow>> get_backlinks_for_pin(db::Db& db, const std::string& pin_id);

}  // namespace commands
