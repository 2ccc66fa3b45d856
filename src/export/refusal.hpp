// Refusals for export commands that would otherwise read the empty stand-in
// database the app runs on while the journal is locked or failed to open,
// and report an empty journal as a success.
#pragma once

#include "base/result.hpp"
#include "store/sqlite.hpp"

namespace export_ {

// "unlock the app first" while the journal is locked, else "the journal is
// not open, so there is nothing to {what}" while the app runs on the
// stand-in. `conn` given: also refuses when that connection is the stand-in.
// Takes only the lock-state slots, never the database lock.
base::Status refuse_without_journal(const char* what, const sql::Connection* conn = nullptr);

}  // namespace export_
