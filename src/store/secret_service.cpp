// The credential-store entry over the Secret Service (libsecret). The only
// file of the core that includes a libsecret header.
#include <libsecret/secret.h>

#include <cstring>

#include "store/credential_store.hpp"

namespace crypto::os {
namespace {

const SecretSchema* schema() {
  static const SecretSchema s = [] {
    SecretSchema v{};
    v.name = kCredentialService;
    v.flags = SECRET_SCHEMA_NONE;
    v.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
    v.attributes[1] = {"account", SECRET_SCHEMA_ATTRIBUTE_STRING};
    return v;
  }();
  return &s;
}

std::string take_message(GError* error, const char* fallback) {
  std::string text = error && error->message ? error->message : fallback;
  if (error) g_error_free(error);
  return text;
}

class KeyringSlot : public key_mirror::SecretSlot {
 public:
  explicit KeyringSlot(std::string account) : account_(std::move(account)) {}

  base::Result<std::optional<std::string>> get() override {
    GError* error = nullptr;
    gchar* found = secret_password_lookup_sync(schema(), nullptr, &error, "service", kCredentialService, "account",
                                               account_.c_str(), nullptr);
    if (error) {
      if (found) secret_password_free(found);
      return base::Err{take_message(error, "lookup failed")};
    }
    if (!found) return std::optional<std::string>{};
    std::optional<std::string> value{std::string(found)};
    secret_password_free(found);  // wipes before freeing
    return value;
  }

  base::Status set(const std::string& value) override {
    // The service stores C strings; a NUL would cut the passphrase short.
    if (value.find('\0') != std::string::npos) return base::Err{"the passphrase contains U+0000"};
    GError* error = nullptr;
    gboolean ok = secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, "Quorvel journal key", value.c_str(),
                                             nullptr, &error, "service", kCredentialService, "account",
                                             account_.c_str(), nullptr);
    if (!ok || error) return base::Err{take_message(error, "store failed")};
    return {};
  }

  base::Status remove() override {
    GError* error = nullptr;
    // FALSE without an error means nothing matched: already gone.
    (void)secret_password_clear_sync(schema(), nullptr, &error, "service", kCredentialService, "account",
                                     account_.c_str(), nullptr);
    if (error) return base::Err{take_message(error, "clear failed")};
    return {};
  }

 private:
  std::string account_;
};

}  // namespace

base::Result<std::unique_ptr<key_mirror::SecretSlot>> keyring_slot_for(const std::string& account) {
  // Connecting first turns "no session bus" and "no Secret Service" into a
  // failure to make the entry, before anything is written.
  GError* error = nullptr;
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &error);
  if (!service || error) {
    if (service) g_object_unref(service);
    return base::Err{take_message(error, "the Secret Service is not available")};
  }
  g_object_unref(service);
  return std::unique_ptr<key_mirror::SecretSlot>(new KeyringSlot(account));
}

}  // namespace crypto::os
