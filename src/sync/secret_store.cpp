/*
 * Routes the user key set to whichever store g_store points at, and turns that set into JSON text
 * for a store to hold. The free functions store and load read the pointer on each call, so a
 * ScopedStoreForTests takes effect at once and its destructor puts the earlier store back. Secrets
 * are built in wiping buffers, and the phrase, a plain string, is wiped by hand in StoredUserKeys.
 */
#include "sync/secret_store.hpp"

#include <sodium.h>

#include <atomic>

inline namespace quorvel {
namespace sync::secret_store {
namespace {

DesktopStore g_desktop;
// Does not own its target: a store put here must outlive every call made through it.
std::atomic<SecretStore*> g_store{&g_desktop};

constexpr std::string_view kDesktopUnavailable = "the sync identity stays in the database on desktop";


void append_json_string(SecretText& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  for (char ch : s) {
    // Unsigned, so that UTF-8 bytes from 0x80 up are copied as they are; as negative chars they
    // would pass the control test below.
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 15];
        } else {
          out += ch;
        }
    }
  }
  out += '"';
}

// Starts with a comma, so the object must already hold a member. The name is written unescaped.
void append_key(SecretText& out, std::string_view name, const SecretKey32& key) {
  out += ",\"";
  out += name;
  out += "\":\"";
  // 45 bytes: 44 base64 characters and the terminating NUL at which the string_view below stops.
  char b64[sodium_base64_ENCODED_LEN(32, sodium_base64_VARIANT_ORIGINAL)];
  sodium_bin2base64(b64, sizeof b64, key.data(), key.size(), sodium_base64_VARIANT_ORIGINAL);
  out += std::string_view(b64);
  wipe(b64, sizeof b64);
  out += '"';
}

}  // namespace

// Where UTF-8 decoding of `s` fails, described without quoting the bytes:
// none for valid text.
std::optional<std::string> utf8_fault(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    size_t n;
    // Bounds for the second byte only; later bytes take 0x80 to 0xBF. The narrowed cases refuse
    // overlong forms (E0, F0), surrogates (ED) and code points above U+10FFFF (F4). For ED A0 80
    // at index 0, A0 exceeds 0x9F at k = 1, so the fault is a sequence of 1 bytes.
    unsigned char lo = 0x80, hi = 0xBF;
    if (b < 0x80) {
      ++i;
      continue;
    } else if (b >= 0xC2 && b <= 0xDF) {
      n = 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
      n = 3;
      if (b == 0xE0) lo = 0xA0;
      if (b == 0xED) hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      n = 4;
      if (b == 0xF0) lo = 0x90;
      if (b == 0xF4) hi = 0x8F;
    } else {
      // Stray continuation bytes, the always overlong C0 and C1, and F5 upwards cannot start a
      // sequence.
      return "invalid utf-8 sequence of 1 bytes from index " + std::to_string(i);
    }
    size_t k = 1;
    for (; k < n && i + k < s.size(); ++k) {
      const auto c = static_cast<unsigned char>(s[i + k]);
      if (c < (k == 1 ? lo : 0x80) || c > (k == 1 ? hi : 0xBF)) {
        return "invalid utf-8 sequence of " + std::to_string(k) + " bytes from index " + std::to_string(i);
      }
    }
    // The text ended inside a sequence whose bytes were good so far: a lone E2 82 stops with k = 2
    // and n = 3.
    if (k < n) return "incomplete utf-8 byte sequence from index " + std::to_string(i);
    i += n;
  }
  return std::nullopt;
}

StoredUserKeys::StoredUserKeys(const StoredUserKeys& other) = default;
StoredUserKeys& StoredUserKeys::operator=(const StoredUserKeys& other) {
  // Without this check, self-assignment would zero the phrase and then copy the zeros.
  if (this != &other) {
    // Wiped before the assignment, which may free the old buffer or leave its tail behind a
    // shorter phrase.
    if (phrase) wipe(phrase->data(), phrase->size());
    phrase = other.phrase;
    user_sign_priv = other.user_sign_priv;
    user_kex_priv = other.user_kex_priv;
    content_master_key = other.content_master_key;
    meta_key = other.meta_key;
  }
  return *this;
}
StoredUserKeys::~StoredUserKeys() {
  if (phrase) wipe(phrase->data(), phrase->size());
}

bool StoredUserKeys::operator==(const StoredUserKeys& other) const {
  return phrase == other.phrase && user_sign_priv == other.user_sign_priv && user_kex_priv == other.user_kex_priv &&
         content_master_key == other.content_master_key && meta_key == other.meta_key;
}

std::string SecretStoreError::text() const {
  switch (kind) {
    case Kind::Unavailable: return "secret store unavailable: " + detail;
    case Kind::Io: return "secret store io: " + detail;
    case Kind::Corrupted: return "secret store payload corrupted: " + detail;
  }
  return detail;
}

SecretText on_disk_json(const StoredUserKeys& keys) {
  if (keys.phrase && utf8_fault(*keys.phrase)) fatal("serialize secret bundle");
  SecretText out;
  out.reserve(320 + (keys.phrase ? keys.phrase->size() * 6 : 0));
  out += "{\"v\":1";
  if (keys.phrase) {
    out += ",\"phrase\":";
    append_json_string(out, *keys.phrase);
  }
  append_key(out, "user_sign_priv", keys.user_sign_priv);
  append_key(out, "user_kex_priv", keys.user_kex_priv);
  append_key(out, "content_master_key", keys.content_master_key);
  append_key(out, "meta_key", keys.meta_key);
  out += '}';
  return out;
}

std::optional<SecretStoreError> DesktopStore::store(const StoredUserKeys& keys) {
  SecretText text = on_disk_json(keys);
  wipe(text.data(), text.size());
  return SecretStoreError{SecretStoreError::Kind::Unavailable, std::string(kDesktopUnavailable)};
}

LoadAnswer DesktopStore::load() { return {}; }

std::optional<SecretStoreError> store(const StoredUserKeys& keys) { return g_store.load()->store(keys); }

LoadAnswer load() { return g_store.load()->load(); }

// Swaps in one atomic step and keeps the earlier pointer, so nested scopes must end in reverse
// order to restore it correctly.
ScopedStoreForTests::ScopedStoreForTests(SecretStore& store) : previous_(g_store.exchange(&store)) {}
ScopedStoreForTests::~ScopedStoreForTests() { g_store.store(previous_); }

}  // namespace sync::secret_store
}  // namespace quorvel
