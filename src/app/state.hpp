// The shared state every command is bound from. The start-up step publishes
// each piece in its stage; until then a command that needs it is refused.
// Each piece carries its own lock; the slots themselves are thread-safe.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/cli.hpp"
#include "app/platform.hpp"
#include "command/dispatch.hpp"
#include "sync/worker_slot.hpp"
#include "op_log/op_log.hpp"
#include "store/db.hpp"

namespace desktop {

// Launch actions waiting for the front end, oldest first.
struct PendingActions {
  std::mutex mu;
  std::vector<cli::Action> actions;
};

// True when closing the main window hides it.
struct CloseToTray {
  std::atomic<bool> on{false};
};

}  // namespace desktop

namespace commands {

// X25519 secrets of pairings in progress, by pairing id; wiped when dropped.
struct PairingSecrets {
  std::mutex mu;
  std::map<std::string, std::array<uint8_t, 32>> secrets;
  ~PairingSecrets();
};

}  // namespace commands

namespace app {

// One published piece of shared state.
template <class T>
class Published {
 public:
  void publish(std::shared_ptr<T> value) {
    std::lock_guard lock(mu_);
    value_ = std::move(value);
  }
  std::shared_ptr<T> get() const {
    std::lock_guard lock(mu_);
    return value_;
  }

 private:
  mutable std::mutex mu_;
  std::shared_ptr<T> value_;
};

struct AppState final : command::StateSource {
  explicit AppState(std::shared_ptr<Platform> platform) : platform(std::move(platform)) {}

  std::shared_ptr<Platform> platform;
  Published<desktop::PendingActions> pending;
  Published<desktop::CloseToTray> close_to_tray;
  Published<op_log::OpLogEngine> engine;
  Published<sync::worker::WorkerSlot> worker_slot;
  Published<commands::PairingSecrets> sessions;
  Published<db::Db> db;

  // The published piece of type T (null while unpublished).
  template <class T>
  std::shared_ptr<T> find() const {
    if constexpr (std::is_same_v<T, desktop::PendingActions>) return pending.get();
    else if constexpr (std::is_same_v<T, desktop::CloseToTray>) return close_to_tray.get();
    else if constexpr (std::is_same_v<T, op_log::OpLogEngine>) return engine.get();
    else if constexpr (std::is_same_v<T, sync::worker::WorkerSlot>) return worker_slot.get();
    else if constexpr (std::is_same_v<T, commands::PairingSecrets>) return sessions.get();
    else if constexpr (std::is_same_v<T, db::Db>) return db.get();
    else static_assert(sizeof(T) == 0, "not a piece of shared state");
  }

  std::optional<std::string> poisoned() const override;
  std::optional<base::Err> write_refusal() const override;

 protected:
  std::shared_ptr<void> find_piece(std::type_index type) const override;
};

}  // namespace app
