// The seam between the user key set and a system keyring. Persisting user
// keys offers the set here first and writes the database rows in every case.
// On desktop no keyring serves it: `store` answers Unavailable and `load`
// nothing, so the sync identity stays in sync_keys (which the journal
// passphrase encrypts). A keyring call could block on an unlock prompt while
// the caller holds the database lock, which is why none is made here.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "sync/secret.hpp"

inline namespace quorvel {
namespace sync::secret_store {

// What a store holds: the phrase (absent for a device that joined by
// pairing) and the four user secrets. Wiped when released.
struct StoredUserKeys {
  StoredUserKeys() = default;
  StoredUserKeys(const StoredUserKeys& other);
  StoredUserKeys& operator=(const StoredUserKeys& other);
  ~StoredUserKeys();

  std::optional<std::string> phrase;
  SecretKey32 user_sign_priv;
  SecretKey32 user_kex_priv;
  SecretKey32 content_master_key;
  SecretKey32 meta_key;

  bool operator==(const StoredUserKeys& other) const;
};

struct SecretStoreError {
  enum class Kind { Unavailable, Io, Corrupted };
  Kind kind;
  std::string detail;

  // "secret store unavailable: {}", "secret store io: {}",
  // "secret store payload corrupted: {}".
  std::string text() const;
};

struct LoadAnswer {
  std::optional<StoredUserKeys> keys;
  std::optional<SecretStoreError> error;
};

// A text buffer whose whole allocation is wiped on growth and release.
using SecretText = std::basic_string<char, std::char_traits<char>, WipingAllocator<char>>;

// The OnDisk form: compact JSON with "v", "phrase" (left out when absent),
// "user_sign_priv", "user_kex_priv", "content_master_key", "meta_key", in
// that order, each key as 44 characters of padded base64. A phrase that is
// not UTF-8 cannot be written and stops the program.
SecretText on_disk_json(const StoredUserKeys& keys);

// One keyring behind the seam.
class SecretStore {
 public:
  virtual ~SecretStore() = default;
  // None when the bundle was stored.
  virtual std::optional<SecretStoreError> store(const StoredUserKeys& keys) = 0;
  virtual LoadAnswer load() = 0;
};

// The desktop store: builds, serialises and wipes the OnDisk text, then
// answers Unavailable ("the sync identity stays in the database on desktop");
// loads nothing.
class DesktopStore final : public SecretStore {
 public:
  std::optional<SecretStoreError> store(const StoredUserKeys& keys) override;
  LoadAnswer load() override;
};

// Through the process's store (the desktop one unless a test put another in
// place). Thread-safe.
std::optional<SecretStoreError> store(const StoredUserKeys& keys);
LoadAnswer load();

// Puts `store` in place of the process's store while alive (tests only).
class ScopedStoreForTests {
 public:
  explicit ScopedStoreForTests(SecretStore& store);
  ~ScopedStoreForTests();
  ScopedStoreForTests(const ScopedStoreForTests&) = delete;
  ScopedStoreForTests& operator=(const ScopedStoreForTests&) = delete;

 private:
  SecretStore* previous_;
};

// Where UTF-8 decoding of `s` fails, described without quoting the bytes;
// none for valid text. Secrets pass through it, so it never echoes them.
std::optional<std::string> utf8_fault(std::string_view s);

}  // namespace sync::secret_store
}  // namespace quorvel
