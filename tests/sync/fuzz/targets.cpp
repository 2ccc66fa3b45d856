/*
 * Feeds arbitrary bytes to the readers of authored ops, age files, attachment payloads and
 * snapshots, and aborts when a result breaks a rule such as surviving a round trip. Rejected input
 * is normally no finding and just returns. The list at the end ties each entry function to a name
 * and a seed generator. Generators and entry functions share the same fixed keys, so the encrypted
 * seeds open and mutation starts from input that gets past authentication.
 */
#include "fuzz/targets.hpp"

#include <cstdlib>
#include <string>

#include "sync/age.hpp"
#include "sync/envelope.hpp"
#include "sync/epoch.hpp"
#include "sync/op_auth.hpp"
#include "sync/pair.hpp"
#include "engine/snapshot/record.hpp"
#include "sync/wire/attachment_blob.hpp"

namespace sync_fuzz {
namespace {

namespace ab = sync::wire::attachment_blob;

// Only two keys exist: 0x11 gives one filled with that byte, and any other argument gives the 0x42
// key. Both are static, so the returned reference stays valid and each key is built once.
const sync::SecretKey32& fixed_key(uint8_t fill) {
  static const auto make = [](uint8_t f) {
    std::array<uint8_t, 32> b;
    b.fill(f);
    return sync::SecretKey32(b);
  };
  static const sync::SecretKey32 a = make(0x11), b = make(0x42);
  return fill == 0x11 ? a : b;
}

const sync::envelope::OpId kOpId = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

// Aborts instead of using assert, so the check also holds in builds with NDEBUG, and libFuzzer
// records the input as a crash.
void require(bool ok) {
  if (!ok) std::abort();
}

// Puts the mode byte in front, in the layout authored_open reads: bit 0 of the first byte selects
// the path and the rest is the input.
Bytes with_mode(uint8_t mode, const Bytes& rest) {
  Bytes out(rest.size() + 1);
  out[0] = mode;
  std::copy(rest.begin(), rest.end(), out.begin() + 1);
  return out;
}

Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// One seed per route through authored_open: a finished sealed op for mode 0, then for mode 1 the
// decrypted content of that op and the bare payload. The signing keys are generated anew, so the
// seed bytes differ between runs.
std::vector<Bytes> authored_seeds() {
  const auto device = sync::keys::generate_device_keys();
  const auto user = sync::SigningKey::generate();
  const Bytes payload = text(R"({"hlc_ts":1,"op":"page_blob"})");
  const Bytes sealed = sync::op_auth::seal_authored(fixed_key(0x11), kOpId, payload, device, user);
  auto opened = sync::envelope::decrypt_op(fixed_key(0x11), sealed);
  return {with_mode(0, sealed), with_mode(1, opened.value().plaintext), with_mode(1, payload)};
}

std::vector<Bytes> age_seeds() {
  const auto to = sync::x25519_public_key(fixed_key(0x42));
  std::vector<Bytes> out;
  out.push_back(*sync::epoch::wrap_epoch_secret(fixed_key(0x11), to));
  sync::pair::KeyBundle bundle;
  bundle.user_id = "67e55044-10b1-426f-9247-bb680e5fe0c8";
  bundle.user_sign_priv = bundle.user_kex_priv = bundle.content_master_key = bundle.meta_key =
      "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=";
  out.push_back(*sync::pair::wrap_bundle(bundle, to));
  // Finishing without a write gives a well-formed age file with an empty payload, which decrypts
  // but holds neither a secret nor a bundle.
  auto empty = sync::age::Encryptor::to_x25519(to);
  out.push_back(*empty->finish());
  return out;
}

std::vector<Bytes> attachment_seeds() {
  auto ref = ab::build_reference_payload(std::string(64, 'a'), "image/png", 3, std::string(64, 'b'), 2, 7);
  ref.filename = "x.png";
  auto inline_form = ab::build_reference_payload(std::string(64, 'c'), std::nullopt, 3, "", 0, 1);
  // Turns a reference into the inline form: both object fields are cleared and the data travels as
  // base64 chunks in the payload.
  inline_form.object_key.reset();
  inline_form.object_epoch.reset();
  inline_form.chunks_b64 = {"YWI=", "Yw=="};
  return {text(base::canonical_dump(ref.to_value())),
          text(base::canonical_dump(ab::build_revocation_payload(std::string(64, 'a'), "text/plain", 1,
                                                                 std::string(64, 'b'), 5)
                                        .to_value())),
          text(base::canonical_dump(inline_form.to_value()))};
}

}  // namespace

// With bit 0 set, the input is taken as plaintext and sealed under the right key, so mutated bytes
// reach the parser behind the authentication. With it clear, the input is the sealed op itself,
// and nearly all mutations stop at the tag.
void authored_open(const uint8_t* data, std::size_t size) {
  // Without a first byte there is no mode to read, and size - 1 would wrap around.
  if (size == 0) return;
  const sync::ByteView rest(data + 1, size - 1);
  Bytes sealed = (data[0] & 1) ? sync::envelope::encrypt_op(fixed_key(0x11), kOpId, rest) : Bytes(rest.begin(), rest.end());
  auto opened = sync::op_auth::open_authored(fixed_key(0x11), sealed);
  if (!opened.ok()) {
    // An op sealed here with the right key must authenticate, so the only error allowed in that
    // mode is malformed content.
    require(!(data[0] & 1) || opened.error().kind() == sync::op_auth::OpenError::Kind::Malformed);
    (void)opened.error().debug();
    return;
  }
  const auto& op = opened.value();
  // Verification may well fail on fuzzed authors, so its result is dropped and only a crash
  // counts. Without an author, the payload must be exactly the plaintext that was sealed.
  if (op.author) {
    (void)sync::op_auth::verify_authored(op.op_id, *op.author, op.payload, sync::x25519_public_key(fixed_key(0x42)));
  } else if (data[0] & 1) {
    require(op.payload == Bytes(rest.begin(), rest.end()));
  }
}

void age_read(const uint8_t* data, std::size_t size) {
  const sync::ByteView file(data, size);
  auto dec = sync::age::Decryptor::read_header(file);
  if (dec.ok() && !dec->is_passphrase()) {
    auto reader = dec->decrypt(fixed_key(0x42));
    if (reader.ok()) (void)reader->read_all();
  }
  (void)sync::epoch::unwrap_epoch_secret(file, fixed_key(0x42));
  (void)sync::pair::unwrap_bundle(file, fixed_key(0x42));
}

void attachment_payload(const uint8_t* data, std::size_t size) {
  auto p = ab::AttachmentBlobPayload::from_slice(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!p.ok()) return;
  auto again = ab::AttachmentBlobPayload::from_value(p->to_value());
  // Compares parsed values, not text, because accepted JSON may differ from our output in spacing
  // or key order.
  require(again.ok() && *again == *p);
  (void)p->form();
  // Larger in-range sizes only cost a big reservation.
  if (p->size_bytes < 0 || p->size_bytes > ab::kMaxInlineSize || p->size_bytes <= (1 << 20)) {
    (void)ab::reassemble(*p);
  }
}

void snapshot_decode(const uint8_t* data, std::size_t size) {
  auto r = sync::snapshot::decode(sync::ByteView(data, size));
  if (!r.ok()) return;
  const std::string text = sync::snapshot::to_json_text(*r);
  auto bytes = sync::snapshot::encode(*r);
  if (!bytes.ok()) std::abort();
  auto again = sync::snapshot::decode(*bytes);
  // Compares the JSON text of both decodes, since the compressed bytes needn't match the input
  // even when the content is the same.
  if (!again.ok() || sync::snapshot::to_json_text(*again) != text) std::abort();
}

std::vector<Bytes> snapshot_seeds() {
  std::vector<Bytes> out;
  for (const char* text : {
           R"({"v":1,"user_seq":3,"taken_at_ms":9,"tables":{"lineages":[],"pages":[{"id":"p","yjs_state":{"$b64":"AAE="}}],"settings":[],"shared_objects":[]}})",
           R"({"v":1,"user_seq":1,"taken_at_ms":1,"tables":{"settings":[{"key":"k","value":"v","applied_hlc_ts":1}]}})",
           R"({"v":2,"user_seq":1,"taken_at_ms":1,"tables":{}})",
           R"({"v":1,"user_seq":1,"taken_at_ms":1,"tables":{"pages":[{"b":{"$b64":"QQ"}}]}})",
       }) {
    // The texts are compressed first because decode expects gzip; uncompressed JSON wouldn't get
    // as far as the record parser.
    auto gz = sync::snapshot::gzip(text);
    if (gz.ok()) out.push_back(*gz);
  }
  out.push_back(Bytes{0x1F, 0x8B, 0x08, 0x00});
  return out;
}

const std::vector<Target>& targets() {
  static const std::vector<Target> list = {
      {"authored_open", authored_open, authored_seeds},
      {"age_read", age_read, age_seeds},
      {"attachment_payload", attachment_payload, attachment_seeds},
      {"snapshot_decode", snapshot_decode, snapshot_seeds},
  };
  return list;
}

}  // namespace sync_fuzz
