#include "app/state.hpp"

#include <sodium.h>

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
