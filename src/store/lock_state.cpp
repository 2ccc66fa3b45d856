/*
 * Defines the process-wide lock slots and replaces the remembered passphrase, wiping the old copy
 * after the slot's mutex has already been released.
 */
#include "store/lock_state.hpp"

#include "store/credential_store.hpp"

namespace commands {

lock_state::GuardedSlot<StartupFailure> STARTUP_FAILURE;
lock_state::GuardedSlot<std::filesystem::path> LOCKED_DB_PATH;

}  // namespace commands

namespace account_lock {

lock_state::GuardedSlot<std::string> OPENED_WITH;

void remember_opened_with(const std::optional<std::string>& passphrase) {
  auto previous = OPENED_WITH.exchange(passphrase);
  if (previous) crypto::wipe(*previous);
}

}  // namespace account_lock
