// Process-wide state of the journal lock: the path of an encrypted file that
// is closed and waits for its passphrase, the launch's failed open, and the
// passphrase that opened the live file in this run. Each value has its own
// mutex, taken only for one read or write; callers that also hold the
// database lock take it first.
#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace lock_state {

template <class T>
class GuardedSlot {
 public:
  std::optional<T> get() const {
    std::lock_guard lock(mu_);
    return value_;
  }
  // Puts `next` in place and answers what was there.
  std::optional<T> exchange(std::optional<T> next) {
    std::lock_guard lock(mu_);
    std::swap(value_, next);
    return next;
  }
  void set(T next) { (void)exchange(std::move(next)); }
  void clear() { (void)exchange(std::nullopt); }

 private:
  mutable std::mutex mu_;
  std::optional<T> value_;
};

}  // namespace lock_state

namespace commands {

// The database open that failed at launch.
struct StartupFailure {
  std::string message;
  std::string db_path;  // valid UTF-8
  bool needs_passphrase = false;
  bool operator==(const StartupFailure&) const = default;
};

// Set by the launch when its open failed; cleared by a successful unlock.
extern lock_state::GuardedSlot<StartupFailure> STARTUP_FAILURE;
// The encrypted file that is closed and waits for its passphrase. Set by
// `lock` and by a launch whose file needs a passphrase; cleared by a
// successful unlock.
extern lock_state::GuardedSlot<std::filesystem::path> LOCKED_DB_PATH;

}  // namespace commands

namespace account_lock {

// The passphrase that opened, encrypted or last re-keyed the live file in
// this run. Never stored.
extern lock_state::GuardedSlot<std::string> OPENED_WITH;

// Sets OPENED_WITH to a copy of the passphrase, or clears it; the previous
// value is wiped.
void remember_opened_with(const std::optional<std::string>& passphrase);

}  // namespace account_lock
