/*
 * Picks between two refusals, testing the lock first because a locked journal needs unlocking
 * whatever else holds.
 */
#include "export/refusal.hpp"

#include <string>

#include "store/lock_state.hpp"
#include "base/failure_code.hpp"

namespace export_ {

base::Status refuse_without_journal(const char* what, const sql::Connection* conn) {
  if (commands::LOCKED_DB_PATH.get()) return base::Err{"unlock the app first", base::code::kLocked};
  // Empty path means an in-memory or temporary database; null `conn` skips that test.
  const bool stand_in = commands::STARTUP_FAILURE.get().has_value() || (conn && conn->main_path().empty());
  if (stand_in) return base::Err{std::string("the journal is not open, so there is nothing to ") + what};
  return {};
}

}  // namespace export_
