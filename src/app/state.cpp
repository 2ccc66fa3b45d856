#include "app/state.hpp"

#include <sodium.h>

#include "base/failure_code.hpp"
#include "store/lock_state.hpp"

namespace commands {

PairingSecrets::~PairingSecrets() {
  for (auto& [_, secret] : secrets) sodium_memzero(secret.data(), secret.size());
}

}  // namespace commands

namespace app {

std::optional<std::string> AppState::poisoned() const {
  auto d = db.get();
  if (d && d->poisoned()) return std::string(db::kPoisoned);
  return std::nullopt;
}

// A file waiting for its passphrase comes first: unlocking it makes the
// write possible, while a launch that could not open the file cannot.
std::optional<base::Err> AppState::write_refusal() const {
  if (commands::LOCKED_DB_PATH.get()) return base::Err{"unlock the app first", base::code::kLocked};
  if (commands::STARTUP_FAILURE.get()) return base::Err{"the journal is not open, so nothing was written"};
  return std::nullopt;
}

std::shared_ptr<void> AppState::find_piece(std::type_index type) const {
  if (type == typeid(desktop::PendingActions)) return pending.get();
  if (type == typeid(desktop::CloseToTray)) return close_to_tray.get();
  if (type == typeid(op_log::OpLogEngine)) return engine.get();
  if (type == typeid(sync::worker::WorkerSlot)) return worker_slot.get();
  if (type == typeid(commands::PairingSecrets)) return sessions.get();
  if (type == typeid(db::Db)) return db.get();
  return nullptr;
}

}  // namespace app
