// The system credential store behind one narrow interface. The key store
// (keystore.hpp) talks to an entry through SecretSlot only; the one real
// implementation is the Secret Service, and tests install a fake factory.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/result.hpp"

namespace crypto {

// Overwrites the text's bytes with zeros (not optimised away) and empties it.
void wipe(std::string& secret);

}  // namespace crypto

namespace key_mirror {

// One entry of the credential store. Implementations may be called from any
// thread and may block.
class SecretSlot {
 public:
  virtual ~SecretSlot() = default;
  // The stored text, or none when the entry does not exist.
  virtual base::Result<std::optional<std::string>> get() = 0;
  virtual base::Status set(const std::string& value) = 0;
  // Removes the entry; a missing entry counts as success.
  virtual base::Status remove() = 0;
};

enum class MirrorOutcome { InStep, Copied, Rewritten };

// Makes the entry hold `value` and proves it by reading it back. Errors:
// "read: {}", "write: {}", "read back: {}", "the write did not persist",
// "read back a different key".
base::Result<MirrorOutcome> mirror_into(SecretSlot& slot, const std::string& value);

}  // namespace key_mirror

namespace crypto::os {

inline constexpr const char* kCredentialService = "app.quorvel.Quorvel";

using SlotFactory = std::function<base::Result<std::unique_ptr<key_mirror::SecretSlot>>(const std::string& account)>;

// The entry of the service for `account`. Fails with the store's own text
// when there is no session bus or no Secret Service. Thread-safe.
base::Result<std::unique_ptr<key_mirror::SecretSlot>> slot_for(const std::string& account);

// Replaces the system store for every later slot_for (tests); an empty
// function restores it.
void set_slot_factory(SlotFactory factory);

// The Secret Service entry itself (what slot_for uses by default).
base::Result<std::unique_ptr<key_mirror::SecretSlot>> keyring_slot_for(const std::string& account);

}  // namespace crypto::os
