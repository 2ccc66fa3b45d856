/*
 * Signs an operation's payload, packs it with its signatures into a small JSON object and encrypts
 * that, and undoes the packing on receipt. Opening decrypts into a private buffer, looks for the
 * JSON object there and decodes its fields; plaintext of another shape is handed back whole with
 * no author. Signatures come back unchecked, so a caller has to see that an author is present and
 * run the two checks before relying on who wrote the payload.
 */
#include "sync/op_auth.hpp"
#include "base/quote.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <memory>
#include <string_view>

#include "sync/codec.hpp"
#include "sync/primitives.hpp"
#include "sync/strict_json.hpp"

inline namespace quorvel {
namespace sync::op_auth {
namespace {

constexpr std::array<std::string_view, 6> kFields = {"av", "p", "aid", "apk", "osig", "asig"};

struct Envelope {
  uint8_t av = 0;
  std::string aid, apk, osig, asig;
  // Borrowed from the plaintext buffer, which must outlive this envelope.
  std::optional<std::string_view> p_in_place;  // the payload's text inside the plaintext
  std::string p_read;                           // or read out of it

  std::string_view p() const { return p_in_place ? *p_in_place : std::string_view(p_read); }
};

// The authored envelope in `plaintext`, or none when it is not one. The
// payload's text is left in `plaintext` when it needs no reading.
std::optional<Envelope> read_envelope(ByteView plaintext) {
  Envelope env;
  auto members = strict_json::read_object(
      std::string_view(reinterpret_cast<const char*>(plaintext.data()), plaintext.size()), kFields, 1,
      env.p_in_place);
  if (!members.ok()) return std::nullopt;
  // All six fields must turn up; with one missing the plaintext counts as unauthored, not as an
  // error.
  std::array<bool, kFields.size()> seen{};
  for (const auto& m : *members) {
    seen[m.field] = true;
    if (m.field == 0) {
      auto av = strict_json::as_u8(m.value, kFields[0]);
      if (!av.ok()) return std::nullopt;
      env.av = *av;
      continue;
    }
    if (m.field == 1 && env.p_in_place) continue;
    auto text = strict_json::as_string(m.value, kFields[m.field]);
    if (!text.ok()) return std::nullopt;
    // Same order as kFields. Slot 0 is null because av is a number and was handled above.
    std::string* slots[] = {nullptr, &env.p_read, &env.aid, &env.apk, &env.osig, &env.asig};
    *slots[m.field] = std::move(text).value();
  }
  for (bool s : seen) {
    if (!s) return std::nullopt;
  }
  return env;
}

template <std::size_t N>
std::optional<std::array<uint8_t, N>> decode_fixed(const std::string& text) {
  auto bytes = codec::base64_decode(text);
  if (!bytes.ok() || bytes->size() != N) return std::nullopt;
  std::array<uint8_t, N> out;
  std::copy(bytes->begin(), bytes->end(), out.begin());
  return out;
}

}  // namespace

std::string OpenError::debug() const {
  if (kind_ == Kind::Decrypt) return "Decrypt(" + std::string(envelope::debug_name(decrypt_)) + ")";
  return "Malformed(" + base::quote_literal(text_) + ")";
}

Bytes seal_authored(const SecretKey32& content_key, const envelope::OpId& op_id, ByteView payload,
                    const keys::DeviceKeys& device, const SigningKey& user_sign) {
  // Signing the op id together with the payload ties the signature to this one operation.
  // author_signed must rebuild the same bytes in the same order.
  Bytes message(op_id.begin(), op_id.end());
  message.insert(message.end(), payload.begin(), payload.end());
  const Signature64 osig = device.sign.sign(message);
  const PublicKey32 apk = device.sign.public_key();
  const Signature64 asig = user_sign.sign(apk);

  std::string json;
  // Base64 turns 3 bytes into 4 characters, so a 3000-byte payload reserves 4300. This is an
  // estimate; the string can still grow.
  json.reserve(payload.size() / 3 * 4 + 300);
  // Nothing needs escaping: base64 and UUID text contain no quotes or backslashes.
  json += "{\"av\":1,\"p\":\"";
  json += codec::base64_encode(payload);
  json += "\",\"aid\":\"";
  json += device.device_id.to_string();
  json += "\",\"apk\":\"";
  json += codec::base64_encode(apk);
  json += "\",\"osig\":\"";
  json += codec::base64_encode(osig);
  json += "\",\"asig\":\"";
  json += codec::base64_encode(asig);
  json += "\"}";
  return envelope::encrypt_op(content_key, op_id, primitives::as_bytes(json));
}

Outcome<OpenedOp, OpenError> open_authored(const SecretKey32& content_key, ByteView sealed) {
  // The plaintext stays in a buffer of its own, never zero-filled: of an
  // authored envelope only the payload's decoded bytes leave it.
  const std::size_t size = envelope::plaintext_size(sealed);
  const auto buffer = std::make_unique_for_overwrite<uint8_t[]>(std::max<std::size_t>(size, 1));
  const std::span<uint8_t> plaintext(buffer.get(), size);
  // The buffer is uninitialised until this succeeds, so on failure it is dropped unread.
  auto op_id = envelope::decrypt_op_into(content_key, sealed, plaintext);
  if (!op_id.ok()) return OpenError::decrypt(op_id.error());

  std::optional<Envelope> env = read_envelope(plaintext);
  // Not an error: the caller gets the raw plaintext and must notice the absent author.
  if (!env || env->av != 1) return OpenedOp{op_id.value(), Bytes(plaintext.begin(), plaintext.end()), std::nullopt};

  // From here the plaintext has claimed to be a version-1 envelope, so a bad field is Malformed
  // and no longer falls back to unauthored.
  auto payload = codec::base64_decode(env->p());
  if (!payload.ok()) return OpenError::malformed("payload b64: " + payload.error());
  auto apk = decode_fixed<32>(env->apk);
  if (!apk) return OpenError::malformed("author_sign_pub not 32 bytes");
  auto osig = decode_fixed<64>(env->osig);
  if (!osig) return OpenError::malformed("op_sig not 64 bytes");
  auto asig = decode_fixed<64>(env->asig);
  if (!asig) return OpenError::malformed("authorized_sig not 64 bytes");
  return OpenedOp{op_id.value(), std::move(payload).value(), OpAuthor{std::move(env->aid), *apk, *osig, *asig}};
}

bool user_vouches(const OpAuthor& author, const PublicKey32& user_public_key) {
  // libsodium refuses keys that are not canonical points of the main group.
  return ed25519_verify(user_public_key, author.apk, author.asig);
}

// Takes the decoded payload, not its base64 text. The key comes from the envelope itself, so a
// true result names an accepted device only together with user_vouches.
bool author_signed(const envelope::OpId& op_id, const OpAuthor& author, ByteView payload) {
  Bytes message(op_id.begin(), op_id.end());
  message.insert(message.end(), payload.begin(), payload.end());
  return ed25519_verify(author.apk, message, author.osig);
}

bool verify_authored(const envelope::OpId& op_id, const OpAuthor& author, ByteView payload,
                     const PublicKey32& user_public_key) {
  return user_vouches(author, user_public_key) && author_signed(op_id, author, payload);
}

}  // namespace sync::op_auth
}  // namespace quorvel
