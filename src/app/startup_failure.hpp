// The failed database open of this launch: recorded by the start-up step,
// read by `startup_failure`, emptied by a successful unlock. The values
// themselves (STARTUP_FAILURE, LOCKED_DB_PATH) live with the lock state.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "base/json.hpp"
#include "base/ts_type.hpp"
#include "store/lock_state.hpp"

namespace commands {

// {"message", "db_path", "needs_passphrase"} in that order.
void to_json(base::ordered_json& out, const StartupFailure& failure);

// Records the failure; a failure that needs a passphrase also sets
// LOCKED_DB_PATH. Both replace earlier values.
void record_startup_failure(const std::filesystem::path& db_path, std::string message, bool needs_passphrase);

// A copy of the recorded failure, or none.
std::optional<StartupFailure> startup_failure_now();

}  // namespace commands

// The same shape for the page.
template <>
struct base::ts::Type<commands::StartupFailure> {
  static std::string name(Decls& d) {
    using F = commands::StartupFailure;
    return record(d, "StartupFailure",
                  std::make_tuple(field("message", &F::message), field("db_path", &F::db_path),
                                  field("needs_passphrase", &F::needs_passphrase)));
  }
};
