// All-or-nothing groups of statements for the page commands: a failure
// anywhere inside leaves the database as it was before the group.
#pragma once

#include <type_traits>

#include "base/log.hpp"
#include "base/result.hpp"
#include "store/sqlite.hpp"

namespace commands {

// Runs fn() (answering a Result) inside a savepoint, released when fn
// succeeds and rolled back when it fails. When the release itself fails and
// the savepoint opened the transaction, the transaction is rolled back too,
// so no transaction is left open on the shared connection.
template <class F>
auto in_savepoint(sql::Connection& conn, const char* name, F&& fn) -> std::invoke_result_t<F&> {
  const bool outermost = !conn.in_transaction();
  QV_ASSIGN(auto sp, sql::Savepoint::begin(conn, name));
  auto r = fn();
  if (!r.ok()) return r;  // sp rolls back
  if (auto st = sp.commit(); !st.ok()) {
    if (outermost && conn.in_transaction()) (void)conn.exec("ROLLBACK");
    return st.take_error();
  }
  return r;
}

// One operation record inside a caller's transaction, in a savepoint of its
// own: a record that fails (record() answers false; the engine has logged
// why) takes back only its own partial writes, never the caller's.
template <class F>
void record_alone(sql::Connection& conn, F&& record) {
  auto sp = sql::Savepoint::begin(conn, "op_record");
  if (!sp.ok()) {
    base::log::get("quorvel_lib::op_log")->warn("op_log record skipped: {}", sp.error());
    return;
  }
  if (record()) (void)sp->commit();  // a failed release leaves the outer commit to report it
}

}  // namespace commands
