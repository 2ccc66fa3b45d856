// Timed writing sessions: stored per device, never recorded in the op log.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "store/db.hpp"
#include "store/models.hpp"

namespace commands {

// Stores the values unchecked; the foreign key refuses an unknown page.
base::Result<models::TevaloSession> save_tevalo_session(db::Db& db, const std::string& page_id, int64_t intended_min,
                                                        int64_t actual_sec, bool completed,
                                                        const std::string& started_at, const std::string& ended_at);

// Sessions of the pages dated `date`, by start time.
base::Result<std::vector<models::TevaloSession>> get_tevalo_sessions_for_date(db::Db& db, const std::string& date);

}  // namespace commands
