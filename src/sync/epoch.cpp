/*
 * Derives keys with HKDF and moves an epoch secret in and out of an age file. Wrapping goes
 * through to_x25519, write and finish; unwrapping goes through read_header, decrypt and read_all.
 * The first step that fails ends the call, and its error is prefixed with the stage.
 */
#include "sync/epoch.hpp"

#include "sync/age.hpp"
#include "sync/labels.hpp"
#include "sync/primitives.hpp"

inline namespace quorvel {
namespace sync::epoch {

using primitives::as_bytes;

// One extract feeds all three expands, so the labels alone keep the keys apart. They must stay
// distinct, and changing one changes that key for every existing epoch.
EpochKeys epoch_keys_from_secret(const SecretKey32& secret) {
  const SecretKey32 prk = primitives::hkdf_extract({}, secret.bytes());
  SecretKey32 content;
  SecretKey32 meta;
  SecretKey32 sign_seed;
  primitives::hkdf_expand(prk, as_bytes(labels::kEpochContent), content.mutable_bytes());
  primitives::hkdf_expand(prk, as_bytes(labels::kEpochMeta), meta.mutable_bytes());
  primitives::hkdf_expand(prk, as_bytes(labels::kEpochUserSign), sign_seed.mutable_bytes());
  return EpochKeys{content, meta, SigningKey::from_seed(sign_seed.bytes())};
}

base::Result<Bytes> wrap_epoch_secret(const SecretKey32& secret, const PublicKey32& recipient) {
  auto enc = age::Encryptor::to_x25519(recipient);
  if (!enc.ok()) return base::err("age wrap setup: " + enc.error());
  if (auto w = enc->write(secret.bytes()); !w.ok()) return base::err("age write: " + w.error());
  auto out = enc->finish();
  if (!out.ok()) return base::err("age finish: " + out.error());
  return std::move(out).value();
}

// The decryptor and the reader hold views into `wrapped`, so its bytes must stay valid until
// read_all returns.
base::Result<SecretKey32> unwrap_epoch_secret(ByteView wrapped, const SecretKey32& kex_secret) {
  auto dec = age::Decryptor::read_header(wrapped);
  if (!dec.ok()) return base::err("age decryptor setup: " + dec.error());
  // Tested before decrypt so that a passphrase file gets its own message.
  if (dec->is_passphrase()) return base::err("epoch secret is passphrase-encrypted, not x25519");
  auto reader = dec->decrypt(kex_secret);
  if (!reader.ok()) return base::err("age decrypt: " + reader.error());
  auto payload = reader->read_all();
  if (!payload.ok()) return base::err("age read: " + payload.error());
  // The fixed-size span below takes 32 bytes unchecked, so other lengths have to stop here.
  if (payload->size() != 32) return base::err("epoch secret is " + std::to_string(payload->size()) + " bytes, expected 32");
  return SecretKey32(std::span<const uint8_t, 32>(payload->data(), 32));
}

SecretKey32 recovery_kex_from_seed(const keys::Seed& seed) {
  return primitives::hkdf({}, seed.bytes(), as_bytes(labels::kRecovery));
}

}  // namespace sync::epoch
}  // namespace quorvel
