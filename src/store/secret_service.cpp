// The credential-store entry over the Secret Service (libsecret). The only
// file of the core that includes a libsecret header.
#include <libsecret/secret.h>

#include <cstring>

#include "base/dynlib.hpp"
#include "store/credential_store.hpp"

namespace crypto::os {
namespace {

// libsecret (with GLib, GIO and libgcrypt) is opened when a journal key is
// first looked up or stored: the commands that never touch it skip loading it.
struct SecretApi {
  decltype(&::secret_password_lookup_sync) secret_password_lookup_sync;
  decltype(&::secret_password_free) secret_password_free;
  decltype(&::secret_password_store_sync) secret_password_store_sync;
  decltype(&::secret_password_clear_sync) secret_password_clear_sync;
  decltype(&::secret_service_get_sync) secret_service_get_sync;
  decltype(&::g_object_unref) g_object_unref;
  decltype(&::g_error_free) g_error_free;
};

base::Result<const SecretApi*> load_secret() {
  auto lib = base::dynlib::Library::open(QUORVEL_SECRET_SONAME, "the credential store");
  if (!lib.ok()) return lib.take_error();
  // GLib's own names are found among libsecret's dependencies.
  static const base::Result<SecretApi> loaded = [&]() -> base::Result<SecretApi> {
    SecretApi api{};
    lib->bind(api.secret_password_lookup_sync, "secret_password_lookup_sync");
    lib->bind(api.secret_password_free, "secret_password_free");
    lib->bind(api.secret_password_store_sync, "secret_password_store_sync");
    lib->bind(api.secret_password_clear_sync, "secret_password_clear_sync");
    lib->bind(api.secret_service_get_sync, "secret_service_get_sync");
    lib->bind(api.g_object_unref, "g_object_unref");
    lib->bind(api.g_error_free, "g_error_free");
    QV_TRY(lib->status());
    return api;
  }();
  if (!loaded.ok()) return loaded.take_error();
  return &*loaded;
}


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

std::string take_message(const SecretApi& api, GError* error, const char* fallback) {
  std::string text = error && error->message ? error->message : fallback;
  if (error) api.g_error_free(error);
  return text;
}

class KeyringSlot : public key_mirror::SecretSlot {
 public:
  KeyringSlot(const SecretApi& api, std::string account) : api_(api), account_(std::move(account)) {}

  base::Result<std::optional<std::string>> get() override {
    GError* error = nullptr;
    gchar* found = api_.secret_password_lookup_sync(schema(), nullptr, &error, "service", kCredentialService,
                                                    "account", account_.c_str(), nullptr);
    if (error) {
      if (found) api_.secret_password_free(found);
      return base::Err{take_message(api_, error, "lookup failed")};
    }
    if (!found) return std::optional<std::string>{};
    std::optional<std::string> value{std::string(found)};
    api_.secret_password_free(found);  // wipes before freeing
    return value;
  }

  base::Status set(const std::string& value) override {
    // The service stores C strings; a NUL would cut the passphrase short.
    if (value.find('\0') != std::string::npos) return base::Err{"the passphrase contains U+0000"};
    GError* error = nullptr;
    gboolean ok = api_.secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, "Quorvel journal key",
                                                  value.c_str(), nullptr, &error, "service", kCredentialService,
                                                  "account", account_.c_str(), nullptr);
    if (!ok || error) return base::Err{take_message(api_, error, "store failed")};
    return {};
  }

  base::Status remove() override {
    GError* error = nullptr;
    // FALSE without an error means nothing matched: already gone.
    (void)api_.secret_password_clear_sync(schema(), nullptr, &error, "service", kCredentialService, "account",
                                          account_.c_str(), nullptr);
    if (error) return base::Err{take_message(api_, error, "clear failed")};
    return {};
  }

 private:
  const SecretApi& api_;
  std::string account_;
};

}  // namespace

base::Result<std::unique_ptr<key_mirror::SecretSlot>> keyring_slot_for(const std::string& account) {
  // Connecting first turns "no session bus" and "no Secret Service" into a
  // failure to make the entry, before anything is written.
  QV_ASSIGN(const SecretApi* api, load_secret());
  GError* error = nullptr;
  SecretService* service = api->secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &error);
  if (!service || error) {
    if (service) api->g_object_unref(service);
    return base::Err{take_message(*api, error, "the Secret Service is not available")};
  }
  api->g_object_unref(service);
  return std::unique_ptr<key_mirror::SecretSlot>(new KeyringSlot(*api, account));
}

}  // namespace crypto::os
