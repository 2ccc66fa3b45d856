/*
 * Keeps a failed database open in process-wide slots, from which it is copied out on request and
 * written as JSON.
 */
#include "app/startup_failure.hpp"

#include "base/text.hpp"

namespace commands {

void to_json(base::ordered_json& out, const StartupFailure& failure) {
  out = base::ordered_json::object();
  out["message"] = failure.message;
  out["db_path"] = failure.db_path;
  out["needs_passphrase"] = failure.needs_passphrase;
}

void record_startup_failure(const std::filesystem::path& db_path, std::string message, bool needs_passphrase) {
  if (needs_passphrase) LOCKED_DB_PATH.set(db_path);
  // A native path may hold bytes that are not UTF-8, which JSON text cannot carry, so only this
  // record is converted; LOCKED_DB_PATH gets the path unconverted.
  STARTUP_FAILURE.set(StartupFailure{base::text::lossy_utf8(message), base::text::lossy_utf8(db_path.native()),
                                     needs_passphrase});
}

std::optional<StartupFailure> startup_failure_now() { return STARTUP_FAILURE.get(); }

}  // namespace commands
