/*
 * Moves a user's keys to a joining device. The keys become base64 texts in a bundle, the bundle
 * becomes JSON, the JSON is encrypted to the joiner's ephemeral key, and a MAC goes in front. The
 * sending side runs check_joiner_mac before wrap_bundle and seal_wrapped; the receiving side runs
 * open_sealed before unwrap_bundle and into_user_keys. Both sides must feed the same token,
 * ephemeral key and pairing secret into the codes and MACs, or they will not match.
 */
#include "sync/pair.hpp"

#include <array>
#include <cstdio>

#include "base/failure_code.hpp"
#include "sync/age.hpp"
#include "sync/labels.hpp"
#include "sync/primitives.hpp"
#include "sync/strict_json.hpp"

inline namespace quorvel {
namespace sync::pair {
namespace {

// The order is shared: field_value's slots, the kRequired prefix and the JSON output follow it,
// and error texts pick names by index. Change them together.
constexpr std::array<std::string_view, 7> kFields = {"user_sign_priv", "user_kex_priv",    "content_master_key",
                                                     "meta_key",       "user_id",          "device_sign_priv",
                                                     "device_id"};
// The first five names must be present in the JSON; the two device fields after them may be
// missing and then stay empty.
constexpr std::size_t kRequired = 5;

// A template so that to_json can read from a const bundle and from_json can write to a mutable
// one. The index is not checked and must be below kFields.size().
template <class Bundle>
auto& field_value(Bundle& b, std::size_t i) {
  decltype(&b.user_id) slots[] = {&b.user_sign_priv, &b.user_kex_priv, &b.content_master_key, &b.meta_key,
                   &b.user_id,        &b.device_sign_priv, &b.device_id};
  return *slots[i];
}

bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<uint8_t>(s[i]);
    // The lead byte's top bits give the sequence length; 0 marks a byte that cannot start a
    // character, such as a stray continuation byte.
    std::size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    // Also refuses a sequence cut off by the end of the text, and the leads 0xc0 and 0xc1, which
    // could only encode ASCII in two bytes.
    if (n == 0 || i + n > s.size() || (n == 2 && c < 0xc2)) return false;
    // Keeps the lead byte's payload bits. For e2 82 ac, n is 3 and the mask 0x0f, leaving 2; the
    // two continuation bytes then make it 0x82 and 0x20ac.
    uint32_t cp = n == 1 ? c : c & (0x7f >> n);
    for (std::size_t k = 1; k < n; ++k) {
      const auto cc = static_cast<uint8_t>(s[i + k]);
      if ((cc >> 6) != 2) return false;
      cp = (cp << 6) | (cc & 0x3f);
    }
    // Refuses values that fit a shorter form, surrogates, and anything above 0x10ffff: f4 90 80 80
    // comes to 0x110000 and fails.
    if ((n == 3 && (cp < 0x800 || (cp >= 0xd800 && cp <= 0xdfff))) || (n == 4 && (cp < 0x10000 || cp > 0x10ffff))) {
      return false;
    }
    i += n;
  }
  return true;
}

// Writes straight into the secret buffer, so no plain string holds the quoted key. It passes bytes
// from 0x80 up unchanged, so the caller must have checked the UTF-8 first.
void append_json_string(SecretBytes& out, std::string_view s) {
  out.push_back('"');
  for (char ch : s) {
    const auto c = static_cast<uint8_t>(ch);
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(c);
    } else if (c < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out.insert(out.end(), buf, buf + 6);
    } else {
      out.push_back(c);
    }
  }
  out.push_back('"');
}

}  // namespace

// Runs for every copy and every moved-from bundle too. The two ids are not keys and are not wiped.
KeyBundle::~KeyBundle() {
  for (std::string* s : {&user_sign_priv, &user_kex_priv, &content_master_key, &meta_key, &device_sign_priv}) {
    wipe(s->data(), s->size());
  }
}

base::Result<KeyBundle> KeyBundle::from_user_keys(const keys::UserKeys& keys) {
  if (!keys.user_id) return base::err("user_keys.user_id must be set before wrapping bundle");
  KeyBundle b;
  b.user_id = keys.user_id->to_string();
  // The seed travels, and into_user_keys rebuilds the signing key from it.
  b.user_sign_priv = codec::base64_encode(keys.sign.seed().bytes());
  b.user_kex_priv = codec::base64_encode(keys.kex.bytes());
  b.content_master_key = codec::base64_encode(keys.content_master_key.bytes());
  b.meta_key = codec::base64_encode(keys.meta_key.bytes());
  return b;
}

KeyBundle KeyBundle::with_device_identity(std::span<const uint8_t, 32> device_sign_seed,
                                          const codec::Uuid& id) && {
  // Wiped before the assignment, which may release the old buffer without clearing it.
  wipe(device_sign_priv.data(), device_sign_priv.size());
  device_sign_priv = codec::base64_encode(device_sign_seed);
  device_id = id.to_string();
  return std::move(*this);
}

// Stops at the first field that fails to parse, so no partly filled UserKeys is returned.
base::Result<keys::UserKeys> KeyBundle::into_user_keys() && {
  auto uid = codec::Uuid::parse(user_id);
  if (!uid.ok()) return base::err("bundle user_id is not a UUID: " + uid.error());
  QV_ASSIGN(SecretKey32 sign_seed, decode32(user_sign_priv, kFields[0]));
  QV_ASSIGN(SecretKey32 kex, decode32(user_kex_priv, kFields[1]));
  QV_ASSIGN(SecretKey32 content, decode32(content_master_key, kFields[2]));
  QV_ASSIGN(SecretKey32 meta, decode32(meta_key, kFields[3]));
  return keys::UserKeys{SigningKey::from_seed(sign_seed.bytes()), kex, content, meta, *uid};
}

// Writes all seven fields, unset device fields as empty strings. An error names the field and
// never quotes its value, which may be a key.
base::Result<SecretBytes> KeyBundle::to_json() const {
  SecretBytes out;
  out.reserve(320);
  out.push_back('{');
  for (std::size_t i = 0; i < kFields.size(); ++i) {
    const std::string& value = field_value(*this, i);
    if (!valid_utf8(value)) return base::err("field " + std::string(kFields[i]) + " is not valid UTF-8");
    if (i > 0) out.push_back(',');
    append_json_string(out, kFields[i]);
    out.push_back(':');
    append_json_string(out, value);
  }
  out.push_back('}');
  return out;
}

base::Result<KeyBundle> KeyBundle::from_json(std::string_view text) {
  QV_ASSIGN(std::vector<strict_json::Member> members, strict_json::read_object(text, kFields));
  KeyBundle b;
  std::array<bool, kFields.size()> seen{};
  // Holds the first failure instead of returning at once, so the loop still reaches and wipes the
  // remaining members.
  base::Status status;
  for (auto& m : members) {
    if (status.ok()) {
      auto value = strict_json::as_string(m.value, kFields[m.field]);
      if (value.ok()) {
        field_value(b, m.field) = std::move(value).value();
        seen[m.field] = true;
      } else {
        status = value.take_error();
      }
    }
    strict_json::wipe_strings(m.value);
  }
  if (!status.ok()) return status.take_error();
  // This tests presence, not content: a required key given as an empty string passes here and is
  // refused later by decode32.
  for (std::size_t i = 0; i < kRequired; ++i) {
    if (!seen[i]) return base::err(strict_json::missing_field(kFields[i]));
  }
  return b;
}

// The error texts give the field name and the length, not the decoded bytes. 32 bytes take 44
// base64 characters, padding included.
base::Result<SecretKey32> decode32(std::string_view text, std::string_view field) {
  auto bytes = codec::base64_decode_secret(text);
  if (!bytes.ok()) return base::err("bundle field " + std::string(field) + " not base64: " + bytes.error());
  if (bytes->size() != 32) {
    return base::err("bundle field " + std::string(field) + " is " + std::to_string(bytes->size()) +
                     " bytes, expected 32");
  }
  return SecretKey32(std::span<const uint8_t, 32>(bytes->data(), 32));
}

// The output comes from finish, so a failure at any step returns no partial ciphertext. Each step
// has its own error prefix.
base::Result<Bytes> wrap_bundle(const KeyBundle& bundle, const PublicKey32& ephemeral_public) {
  auto json = bundle.to_json();
  if (!json.ok()) return base::err("bundle serialization failed: " + json.error());
  auto enc = age::Encryptor::to_x25519(ephemeral_public);
  if (!enc.ok()) return base::err("age wrap setup: " + enc.error());
  if (auto w = enc->write(*json); !w.ok()) return base::err("age write: " + w.error());
  auto out = enc->finish();
  if (!out.ok()) return base::err("age finish: " + out.error());
  return std::move(out).value();
}

// Does not check the pairing MAC; it expects the bytes open_sealed returned, without the 32 in
// front.
base::Result<KeyBundle> unwrap_bundle(ByteView wrapped, const SecretKey32& ephemeral_secret) {
  auto dec = age::Decryptor::read_header(wrapped);
  if (!dec.ok()) return base::err("age decryptor setup: " + dec.error());
  // Tested before decrypting, because an X25519 secret cannot open a passphrase file and this
  // gives a clearer error.
  if (dec->is_passphrase()) return base::err("bundle is passphrase-encrypted, not x25519-recipient");
  auto reader = dec->decrypt(ephemeral_secret);
  if (!reader.ok()) return base::err("age decrypt: " + reader.error());
  auto plaintext = reader->read_all();
  if (!plaintext.ok()) return base::err("age read: " + plaintext.error());
  auto bundle =
      KeyBundle::from_json(std::string_view(reinterpret_cast<const char*>(plaintext->data()), plaintext->size()));
  if (!bundle.ok()) return base::err("bundle JSON parse: " + bundle.error());
  return std::move(bundle).value();
}

// The code without a pairing secret. The token is written in its text form, so both devices hash
// identical bytes.
std::string compute_sas(const codec::Uuid& pair_token, const PublicKey32& ephemeral_public) {
  std::string input(labels::kPairing);
  input += pair_token.to_string();
  input += '\n';
  input += codec::base64_encode(ephemeral_public);
  const auto digest = primitives::blake3(primitives::as_bytes(input));
  // Reads the first four digest bytes as a little-endian number, whatever the host's byte order:
  // 47 42 0f 00 is 1000007, which modulo a million is shown as 000007.
  const uint32_t v = static_cast<uint32_t>(digest[0]) | static_cast<uint32_t>(digest[1]) << 8 |
                     static_cast<uint32_t>(digest[2]) << 16 | static_cast<uint32_t>(digest[3]) << 24;
  char out[8];
  std::snprintf(out, sizeof out, "%06u", v % 1000000u);
  return out;
}

namespace {

uint32_t low32(const primitives::Digest32& digest) {
  return static_cast<uint32_t>(digest[0]) | static_cast<uint32_t>(digest[1]) << 8 |
         static_cast<uint32_t>(digest[2]) << 16 | static_cast<uint32_t>(digest[3]) << 24;
}

// Zero-padded so the code keeps six digits: 42 gives 000042.
std::string six_digits(uint32_t v) {
  char out[8];
  std::snprintf(out, sizeof out, "%06u", v % 1000000u);
  return out;
}

}  // namespace

std::string compute_sas(const codec::Uuid& pair_token, const PublicKey32& ephemeral_public,
                        const PairSecret& secret) {
  // Held in a SecretBytes, unlike the other overload's plain string, because the pairing secret is
  // appended to it.
  SecretBytes input(labels::kPairing.begin(), labels::kPairing.end());
  const std::string token = pair_token.to_string();
  input.insert(input.end(), token.begin(), token.end());
  input.push_back('\n');
  const std::string key = codec::base64_encode(ephemeral_public);
  input.insert(input.end(), key.begin(), key.end());
  // The secret goes in as raw bytes, last and of fixed length, so it needs no separator after the
  // key.
  input.insert(input.end(), secret.bytes().begin(), secret.bytes().end());
  return six_digits(low32(primitives::blake3(input)));
}

std::array<uint8_t, 32> bundle_mac(const PairSecret& secret, const codec::Uuid& pair_token,
                                   const PublicKey32& ephemeral_public, ByteView wrapped) {
  // A label of its own gives this MAC a different key from joiner_mac's, so neither value can
  // stand in for the other.
  const SecretKey32 mac_key = primitives::hkdf({}, secret.bytes(), primitives::as_bytes(labels::kPairMac));
  Bytes input;
  const std::string token = pair_token.to_string();
  const std::string key = codec::base64_encode(ephemeral_public);
  input.reserve(token.size() + key.size() + 2 + wrapped.size());
  input.insert(input.end(), token.begin(), token.end());
  // Neither the token nor base64 contains a newline, so the separators mark where each part ends
  // and the wrapped bytes, of any length, come last.
  input.push_back('\n');
  input.insert(input.end(), key.begin(), key.end());
  input.push_back('\n');
  input.insert(input.end(), wrapped.begin(), wrapped.end());
  return primitives::hmac_sha256(mac_key.bytes(), input);
}

Bytes seal_wrapped(const PairSecret& secret, const codec::Uuid& pair_token, const PublicKey32& ephemeral_public,
                   ByteView wrapped) {
  const auto mac = bundle_mac(secret, pair_token, ephemeral_public, wrapped);
  // Sized first and copied into: GCC 12 at -O3 misreads an insert after the
  // 32 bytes as writing past them (-Warray-bounds).
  Bytes out(mac.size() + wrapped.size());
  std::copy(mac.begin(), mac.end(), out.begin());
  // An empty view may hold a null pointer, which memcpy must not be given even for zero bytes. 200
  // wrapped bytes give 232 in all.
  if (!wrapped.empty()) std::memcpy(out.data() + mac.size(), wrapped.data(), wrapped.size());
  return out;
}

base::Result<Bytes> open_sealed(const PairSecret& secret, const codec::Uuid& pair_token,
                                const PublicKey32& ephemeral_public, ByteView sealed) {
  constexpr std::size_t kMac = 32;
  // One text for every failure: which part failed tells a forger nothing useful.
  if (sealed.size() < kMac) return base::Err{"wrapped bundle failed the pairing check", base::code::kPairingCheckFailed};
  // The length check above must come first, since subspan past the end is undefined. Exactly 32
  // bytes leaves an empty remainder, which still has to match its MAC.
  const ByteView wrapped = sealed.subspan(kMac);
  // Computed from this device's own token and key, so a bundle sealed for another pairing or
  // another key does not match.
  const auto want = bundle_mac(secret, pair_token, ephemeral_public, wrapped);
  if (!secret_equal(want.data(), sealed.data(), kMac)) return base::Err{"wrapped bundle failed the pairing check", base::code::kPairingCheckFailed};
  return Bytes(wrapped.begin(), wrapped.end());
}

namespace {

// The token, "\n" and base64 of the key: the part both MACs start with.
Bytes token_and_key(const codec::Uuid& pair_token, const PublicKey32& ephemeral_public) {
  // Must stay the same on both devices. Unlike bundle_mac's input, no newline follows the key.
  const std::string text = pair_token.to_string() + "\n" + codec::base64_encode(ephemeral_public);
  return Bytes(text.begin(), text.end());
}

}  // namespace

std::array<uint8_t, 32> joiner_mac(const PairSecret& secret, const codec::Uuid& pair_token,
                                   const PublicKey32& ephemeral_public) {
  const SecretKey32 mac_key = primitives::hkdf({}, secret.bytes(), primitives::as_bytes(labels::kPairJoiner));
  return primitives::hmac_sha256(mac_key.bytes(), token_and_key(pair_token, ephemeral_public));
}

// Call it before wrap_bundle, so that no keys are encrypted to an ephemeral key that has not
// passed.
base::Status check_joiner_mac(const PairSecret& secret, const codec::Uuid& pair_token,
                              const PublicKey32& ephemeral_public, const std::optional<Bytes>& mac) {
  // An older joining build sends no MAC; it cannot be told from a relay
  // that dropped one, so both are refused.
  if (!mac) return base::Err{"the joining device's key came without its pairing check; nothing was sent", base::code::kPairingCheckFailed};
  const auto want = joiner_mac(secret, pair_token, ephemeral_public);
  // The size is compared first because secret_equal reads 32 bytes from the received MAC, which
  // may be shorter.
  if (mac->size() != want.size() || !secret_equal(want.data(), mac->data(), want.size()))
    return base::Err{"the joining device's key failed the pairing check; nothing was sent", base::code::kPairingCheckFailed};
  return {};
}

}  // namespace sync::pair
}  // namespace quorvel
