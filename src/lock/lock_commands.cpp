/*
 * Binds the lock commands to the shared database, engine and worker slot and adds them to the
 * command table. Most rows name a command function directly; unlock and set_lock_timeout go
 * through small lambdas that turn the worker slot into the callback those functions expect.
 */
#include "lock/lock_commands.hpp"

#include <optional>
#include <utility>

#include "command/binder.hpp"
#include "lock/account_lock.hpp"
#include "sync/sync_wake.hpp"
#include "sync/worker_slot.hpp"
#include "lock/lock.hpp"

namespace commands {
namespace {

using sync::worker::WorkerHandle;
using sync::worker::WorkerSlot;

// Starts this launch's worker when the slot is empty. What the slot held
// when the new worker goes in is stopped only after the slot's lock is freed.
base::Status start_worker_if_idle(const db::DbRef& db, const op_log::EngineRef& engine, WorkerSlot& slot) {
  {
    std::lock_guard guard(slot.mu);
    if (slot.handle) return {};
  }
  // Spawning happens with the slot's mutex free, so another caller may fill the slot meanwhile;
  // the exchange below then takes that worker out.
  QV_ASSIGN(std::optional<WorkerHandle> spawned, sync::worker::spawn_app_worker(db, engine));
  // No worker without an error counts as success and leaves the slot as it is.
  if (!spawned) return {};
  // Declared outside the locked block so that its destructor runs after the mutex is released.
  std::optional<WorkerHandle> previous;
  {
    std::lock_guard guard(slot.mu);
    previous = std::exchange(slot.handle, std::move(spawned));
  }
  return {};
}

}  // namespace

void register_lock(command::CommandTable& t) {
  using command::arg;
  using command::command;
  using command::Mode;
  using command::state;
  const auto db = command::shared_state<db::Db>("db");
  const auto engine = state<op_log::OpLogEngine>("engine");
  const auto worker_slot = state<WorkerSlot>("workerSlot");

  t.add(command("setup_encryption", Mode::Sync, setup_encryption, db, engine, arg<std::string>("passphrase")));
  t.add(command(
      "unlock", Mode::Sync,
      [](const db::DbRef& db, const op_log::EngineRef& engine, WorkerSlot& slot, const std::string& passphrase) {
        // Capturing by reference works because unlock calls the function before it returns, after
        // giving up the database lock. The engine is bound as a shared reference here since
        // spawn_app_worker takes one.
        return unlock(db, *engine, passphrase, [&] { return start_worker_if_idle(db, engine, slot); });
      },
      db, command::shared_state<op_log::OpLogEngine>("engine"), worker_slot, arg<std::string>("passphrase")));
  t.add(command("lock", Mode::Sync, lock, db));
  // Both arguments are strings, so the compiler would not notice a swap; their order must match
  // the parameters of change_passphrase.
  t.add(command("change_passphrase", Mode::Sync, change_passphrase, db, engine, arg<std::string>("current"),
                arg<std::string>("next")));
  t.add(command("remove_encryption", Mode::Sync, remove_encryption, db, engine, arg<std::string>("current")));
  t.add(command("check_encryption_status", Mode::Sync, check_encryption_status, db));
  t.add(command("keyring_outcome", Mode::Sync, keyring_outcome));
  t.add(command("get_lock_timeout", Mode::Sync, get_lock_timeout, db));
  t.add(writing(command(
      "set_lock_timeout", Mode::Sync,
      [](const db::DbRef& db, op_log::OpLogEngine& engine, WorkerSlot& slot, int64_t minutes) {
        // The wake runs inside set_lock_timeout while the database lock is held, so it uses the
        // connection passed to it.
        return set_lock_timeout(db, engine, minutes, [&](sql::Connection& conn) { schedule_sync_wake(slot, conn); });
      },
      db, engine, worker_slot, arg<int64_t>("minutes"))));
}

}  // namespace commands
