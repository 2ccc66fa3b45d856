/*
 * Puts a secret into a credential store entry with a read-back check, and chooses which store
 * serves an account. The factory is shared state behind one mutex.
 */
#include "store/credential_store.hpp"

#include <cstring>
#include <mutex>

namespace crypto {

void wipe(std::string& secret) {
  // Zeroing comes first: after clear() the size is 0 and nothing would be overwritten.
  if (!secret.empty()) explicit_bzero(secret.data(), secret.size());
  secret.clear();
}

}  // namespace crypto

namespace key_mirror {

base::Result<MirrorOutcome> mirror_into(SecretSlot& slot, const std::string& value) {
  auto held = slot.get();
  if (!held.ok()) return base::Err{"read: " + held.error()};
  if (*held && **held == value) return MirrorOutcome::InStep;
  const MirrorOutcome outcome = *held ? MirrorOutcome::Rewritten : MirrorOutcome::Copied;
  if (*held) crypto::wipe(**held);

  if (auto st = slot.set(value); !st.ok()) return base::Err{"write: " + st.error()};

  auto back = slot.get();
  if (!back.ok()) return base::Err{"read back: " + back.error()};
  if (!*back) return base::Err{"the write did not persist"};
  // Compared before the wipe, which empties the text.
  const bool same = **back == value;
  crypto::wipe(**back);
  if (!same) return base::Err{"read back a different key"};
  return outcome;
}

}  // namespace key_mirror

namespace crypto::os {
namespace {

std::mutex factory_mu;
SlotFactory& factory() {
  static SlotFactory f;
  return f;
}

}  // namespace

base::Result<std::unique_ptr<key_mirror::SecretSlot>> slot_for(const std::string& account) {
  SlotFactory f;
  {
    // Only the copy is made under the mutex; the factory runs after release, so a blocking one
    // holds up no other caller and may itself call set_slot_factory without deadlock.
    std::lock_guard lock(factory_mu);
    f = factory();
  }
  if (f) return f(account);
  return keyring_slot_for(account);
}

void set_slot_factory(SlotFactory next) {
  std::lock_guard lock(factory_mu);
  factory() = std::move(next);
}

}  // namespace crypto::os
