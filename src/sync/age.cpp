/*
 * Encrypts a byte stream to one X25519 recipient in the age format, and reads such a file back. A
 * random file key is wrapped for the recipient in a text header, and the payload follows as
 * numbered ChaCha20-Poly1305 chunks. For writing, to_x25519 emits the header, write buffers and
 * seals chunks, and finish seals the last one and hands over the bytes. For reading, read_header
 * parses without any key, decrypt recovers the file key and checks the header MAC, and read_all
 * opens the chunks. Both directions share the key, MAC and nonce helpers, so a change to one of
 * those alters the format on both sides.
 */
#include "sync/age.hpp"

#include <sodium.h>

#include <cstring>

#include "sync/bech32.hpp"
#include "sync/primitives.hpp"

inline namespace quorvel {
namespace sync::age {
namespace {

using primitives::as_bytes;

constexpr std::string_view kVersionLine = "age-encryption.org/v1";
constexpr std::string_view kX25519Label = "age-encryption.org/v1/X25519";
constexpr std::size_t kTag = crypto_aead_chacha20poly1305_ietf_ABYTES;
constexpr std::size_t kFileKeySize = 16;
// Width of a stanza body line. A shorter line, possibly empty, marks the end of the body.
constexpr std::size_t kColumns = 64;

std::string b64_raw(ByteView bytes) {
  ensure_sodium();
  // ENCODED_LEN counts the terminating NUL that sodium writes, so the string is sized with it and
  // loses one character at the end.
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL_NO_PADDING), '\0');
  sodium_bin2base64(out.data(), out.size(), bytes.data(), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL_NO_PADDING);
  out.resize(out.size() - 1);
  return out;
}

// Unpadded canonical base64, as every base64 field of the header is.
bool b64_raw_decode(std::string_view text, Bytes& out) {
  ensure_sodium();
  // An upper bound, cut to the real length after decoding: 43 characters give 33 bytes of room for
  // 32. The extra byte also keeps the buffer non-empty for an empty text, which decodes to nothing
  // and succeeds.
  out.assign(text.size() * 3 / 4 + 1, 0);
  std::size_t len = 0;
  const char* end = nullptr;
  // When given an end pointer, sodium stops at the first foreign character without failing, so the
  // comparison of end is what rejects trailing characters.
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &len, &end,
                        sodium_base64_VARIANT_ORIGINAL_NO_PADDING) != 0 ||
      end != text.data() + text.size()) {
    return false;
  }
  out.resize(len);
  return true;
}

// Copied by hand: vector::insert from a char range trips a false
// -Wstringop-overflow in GCC 12 at -O3.
void append(Bytes& out, std::string_view text) {
  const size_t at = out.size();
  out.resize(at + text.size());
  if (!text.empty()) std::memcpy(out.data() + at, text.data(), text.size());
}

// STREAM nonce: 11-byte big-endian counter, then the last-chunk flag.
std::array<uint8_t, 12> chunk_nonce(uint64_t counter, bool last) {
  std::array<uint8_t, 12> n{};
  // The counter fills bytes 3 to 10 and the first three stay zero. Counter 258 gives n[9] = 1 and
  // n[10] = 2.
  for (int i = 0; i < 8; ++i) n[10 - i] = static_cast<uint8_t>(counter >> (8 * i));
  n[11] = last ? 1 : 0;
  return n;
}

// The salt is the ephemeral share followed by the recipient key. Writer and reader must agree on
// this order, or the unwrap fails; the reader passes its own public key as the recipient.
SecretKey32 x25519_wrap_key(const SecretKey32& shared, const PublicKey32& share, const PublicKey32& recipient) {
  std::array<uint8_t, 64> salt;
  std::copy(share.begin(), share.end(), salt.begin());
  std::copy(recipient.begin(), recipient.end(), salt.begin() + 32);
  return primitives::hkdf(salt, shared.bytes(), as_bytes(kX25519Label));
}

// The MAC key comes from the file key, so the header can be checked only after a stanza has been
// unwrapped. The header passed in ends right after "---", without the space that follows.
std::array<uint8_t, 32> header_mac(ByteView file_key, ByteView header) {
  SecretKey32 mac_key = primitives::hkdf({}, file_key, as_bytes("header"));
  return primitives::hmac_sha256(mac_key.bytes(), header);
}

// Header lines end in a line feed; the text of the line is returned without it.
class LineReader {
 public:
  explicit LineReader(ByteView data) : data_(data) {}
  // Without a further line feed this returns false and leaves both the line and the position as
  // they were; an unterminated tail is not a line.
  bool next(std::string_view& line) {
    for (std::size_t i = pos_; i < data_.size(); ++i) {
      if (data_[i] == '\n') {
        line = std::string_view(reinterpret_cast<const char*>(data_.data()) + pos_, i - pos_);
        pos_ = i + 1;
        return true;
      }
    }
    return false;
  }
  // Offset of the first byte after the last line returned. read_header uses it to bound the MAC
  // input and to find where the binary payload starts.
  std::size_t pos() const { return pos_; }

 private:
  ByteView data_;
  std::size_t pos_ = 0;
};

// Accepts visible ASCII without the space. Bytes from 0x80 up fail whether char is signed
// (negative, below 0x21) or unsigned (above 0x7e).
bool valid_arg(std::string_view arg) {
  if (arg.empty()) return false;
  for (char c : arg) {
    if (c < 0x21 || c > 0x7e) return false;
  }
  return true;
}

// Arguments are separated by exactly one space: a leading, trailing or doubled space yields an
// empty argument and fails. Success leaves at least one argument, which is why callers may read
// args[0] unchecked.
bool split_args(std::string_view rest, std::vector<std::string>& args) {
  args.clear();
  std::size_t start = 0;
  for (;;) {
    const std::size_t sp = rest.find(' ', start);
    std::string_view arg = rest.substr(start, sp == std::string_view::npos ? std::string_view::npos : sp - start);
    if (!valid_arg(arg)) return false;
    args.emplace_back(arg);
    if (sp == std::string_view::npos) return true;
    start = sp + 1;
  }
}

}  // namespace

// ---- Writing ----

base::Result<Encryptor> Encryptor::to_x25519(const PublicKey32& recipient) {
  SecretArray<kFileKeySize> file_key = SecretArray<kFileKeySize>::random();
  SecretKey32 ephemeral = SecretKey32::random();
  const PublicKey32 share = x25519_public_key(ephemeral);
  std::optional<SecretKey32> shared = x25519_shared(ephemeral, recipient);
  if (!shared) return base::err("recipient key is a low-order point");
  SecretKey32 wrap_key = x25519_wrap_key(*shared, share, recipient);

  std::array<uint8_t, kFileKeySize + kTag> body;
  // A zero nonce is used because each wrap key encrypts a single message: the ephemeral key is
  // drawn anew on every call.
  const std::array<uint8_t, 12> zero_nonce{};
  crypto_aead_chacha20poly1305_ietf_encrypt(body.data(), nullptr, file_key.data(), file_key.size(), nullptr, 0,
                                            nullptr, zero_nonce.data(), wrap_key.data());

  Encryptor enc;
  append(enc.out_, kVersionLine);
  append(enc.out_, "\n-> X25519 ");
  append(enc.out_, b64_raw(share));
  append(enc.out_, "\n");
  // The 32-byte body encodes to 43 characters, so it takes one line, already short enough to end
  // the stanza.
  const std::string body_text = b64_raw(body);
  for (std::size_t i = 0; i < body_text.size(); i += kColumns) {
    append(enc.out_, std::string_view(body_text).substr(i, kColumns));
    append(enc.out_, "\n");
  }
  // A body whose last line is full ends with an empty line.
  if (body_text.size() % kColumns == 0) append(enc.out_, "\n");
  append(enc.out_, "---");
  // Computed while the output ends in "---"; appending the space first would change the MAC input
  // and no longer match what read_header records.
  const auto mac = header_mac(file_key.bytes(), enc.out_);
  append(enc.out_, " ");
  append(enc.out_, b64_raw(mac));
  append(enc.out_, "\n");

  std::array<uint8_t, 16> nonce;
  random_fill(nonce);
  enc.out_.insert(enc.out_.end(), nonce.begin(), nonce.end());
  // The nonce is written in clear after the header and salts the payload key, so the reader can
  // derive the same key from the file key.
  enc.payload_key_ = primitives::hkdf(nonce, file_key.bytes(), as_bytes("payload"));
  enc.pending_.reserve(kChunkSize);
  return enc;
}

// Appends the pending plaintext as ciphertext plus tag and moves the counter on, so no two chunks
// share a nonce. With nothing pending it writes a bare tag.
void Encryptor::seal_chunk(bool last) {
  const auto nonce = chunk_nonce(counter_++, last);
  const std::size_t at = out_.size();
  out_.resize(at + pending_.size() + kTag);
  crypto_aead_chacha20poly1305_ietf_encrypt(out_.data() + at, nullptr, pending_.data(), pending_.size(), nullptr, 0,
                                            nullptr, nonce.data(), payload_key_.data());
  pending_.clear();
}

// Any non-empty write leaves at least one byte pending, so finish has an empty chunk to seal only
// if no data was ever written.
base::Status Encryptor::write(ByteView data) {
  if (finished_) return base::err("write after finish");
  while (!data.empty()) {
    // A full chunk is sealed only once more data follows: the final chunk may be full.
    if (pending_.size() == kChunkSize) seal_chunk(false);
    const std::size_t take = std::min(data.size(), kChunkSize - pending_.size());
    pending_.insert(pending_.end(), data.begin(), data.begin() + static_cast<std::ptrdiff_t>(take));
    data = data.subspan(take);
  }
  return {};
}

base::Result<Bytes> Encryptor::finish() {
  if (finished_) return base::err("stream already finished");
  // Set before the buffer is moved out, so later calls get an error instead of working on an
  // emptied buffer.
  finished_ = true;
  seal_chunk(true);
  return std::move(out_);
}

// ---- Reading ----

base::Result<Decryptor> Decryptor::read_header(ByteView file) {
  // Checks form only. The MAC is stored here and verified in decrypt, since its key depends on the
  // file key.
  LineReader lines(file);
  std::string_view line;
  if (!lines.next(line)) return base::err("not an age file: no header");
  if (line != kVersionLine) {
    if (line.substr(0, 19) == "age-encryption.org/") return base::err("unsupported age format version");
    return base::err("not an age file: bad version line");
  }
  Decryptor d;
  for (;;) {
    // Taken before the line is read, so that the MAC input can end three bytes into the closing
    // line.
    const std::size_t line_start = lines.pos();
    if (!lines.next(line)) return base::err("invalid header: unexpected end of header");
    if (line.substr(0, 3) == "---") {
      std::vector<std::string> args;
      if (line.size() < 4 || line[3] != ' ' || !split_args(line.substr(4), args) || args.size() != 1) {
        return base::err("invalid header: malformed closing line");
      }
      Bytes mac;
      if (!b64_raw_decode(args[0], mac) || mac.size() != 32) return base::err("invalid header: malformed MAC");
      std::copy(mac.begin(), mac.end(), d.mac_.begin());
      d.mac_input_ = file.subspan(0, line_start + 3);
      break;
    }
    if (line.substr(0, 3) != "-> ") return base::err("invalid header: malformed stanza opening line");
    Stanza stanza;
    if (!split_args(line.substr(3), stanza.args)) return base::err("invalid header: malformed stanza arguments");
    for (;;) {
      if (!lines.next(line)) return base::err("invalid header: unexpected end of stanza");
      Bytes chunk;
      // Lines are decoded one by one: a full line of 64 characters is 48 whole bytes, so the
      // pieces join without leftover bits.
      if (line.size() > kColumns || !b64_raw_decode(line, chunk)) {
        return base::err("invalid header: malformed stanza body");
      }
      stanza.body.insert(stanza.body.end(), chunk.begin(), chunk.end());
      // A full line is always followed by another, so a body that fills its last line needs an
      // empty one to end it.
      if (line.size() < kColumns) break;
    }
    d.stanzas_.push_back(std::move(stanza));
  }
  if (d.stanzas_.empty()) return base::err("invalid header: no recipients");
  bool has_scrypt = false;
  for (const Stanza& s : d.stanzas_) has_scrypt |= s.args[0] == "scrypt";
  if (has_scrypt && d.stanzas_.size() != 1) return base::err("invalid header: an scrypt stanza must be the only one");

  ByteView payload = file.subspan(lines.pos());
  // A payload of just the nonce passes here and is refused by read_all for lacking a final chunk.
  if (payload.size() < d.nonce_.size()) return base::err("truncated payload nonce");
  std::copy(payload.begin(), payload.begin() + 16, d.nonce_.begin());
  d.ciphertext_ = payload.subspan(16);
  return d;
}

bool Decryptor::is_passphrase() const { return stanzas_.size() == 1 && stanzas_[0].args[0] == "scrypt"; }

base::Result<PayloadReader> Decryptor::decrypt(const SecretKey32& identity) const {
  if (is_passphrase()) return base::err("file is encrypted to a passphrase");
  const PublicKey32 own = x25519_public_key(identity);
  std::optional<SecretArray<kFileKeySize>> file_key;
  for (const Stanza& s : stanzas_) {
    // Stanzas of other types are skipped, but a malformed X25519 stanza fails the whole file, even
    // if another one would match.
    if (s.args[0] != "X25519") continue;
    Bytes share_bytes;
    if (s.args.size() != 2 || !b64_raw_decode(s.args[1], share_bytes) || share_bytes.size() != 32 ||
        s.body.size() != kFileKeySize + kTag) {
      return base::err("invalid X25519 stanza");
    }
    PublicKey32 share;
    std::copy(share_bytes.begin(), share_bytes.end(), share.begin());
    std::optional<SecretKey32> shared = x25519_shared(identity, share);
    if (!shared) return base::err("invalid X25519 stanza");
    SecretKey32 wrap_key = x25519_wrap_key(*shared, share, own);
    SecretArray<kFileKeySize> key;
    const std::array<uint8_t, 12> zero_nonce{};
    // A failed tag means the stanza was not wrapped for this identity, so the search goes on with
    // the next one.
    if (crypto_aead_chacha20poly1305_ietf_decrypt(key.data(), nullptr, nullptr, s.body.data(), s.body.size(),
                                                  nullptr, 0, zero_nonce.data(), wrap_key.data()) == 0) {
      file_key = key;
      break;
    }
  }
  if (!file_key) return base::err("no identity matched any of the recipients");
  const auto mac = header_mac(file_key->bytes(), mac_input_);
  // Checked before the payload key is derived, so a header altered after writing yields no reader.
  if (!secret_equal(mac.data(), mac_.data(), mac.size())) return base::err("bad header MAC");
  return PayloadReader(primitives::hkdf(nonce_, file_key->bytes(), as_bytes("payload")), ciphertext_);
}

// Returns plaintext only once the final chunk has authenticated; on any error the chunks opened so
// far are dropped, never returned in part.
base::Result<SecretBytes> PayloadReader::read_all() const {
  constexpr std::size_t kSealedChunk = kChunkSize + kTag;
  SecretBytes out;
  if (ciphertext_.empty()) return base::err("payload has no final chunk");
  std::size_t pos = 0;
  for (uint64_t counter = 0;; ++counter) {
    const std::size_t len = std::min(kSealedChunk, ciphertext_.size() - pos);
    if (len < kTag) return base::err("truncated payload chunk");
    const uint8_t* in = ciphertext_.data() + pos;
    const std::size_t at = out.size();
    out.resize(at + len - kTag);
    auto open = [&](bool last) {
      const auto nonce = chunk_nonce(counter, last);
      return crypto_aead_chacha20poly1305_ietf_decrypt(out.data() + at, nullptr, nullptr, in, len, nullptr, 0,
                                                       nonce.data(), key_.data()) == 0;
    };
    // A short chunk can only be the last; a full one is last only when it
    // authenticates as such.
    bool last = len < kSealedChunk;
    bool ok = open(last);
    // The second try writes over the same output range. Assigning last in the call also steers the
    // branch below, which then treats this chunk as the end.
    if (!ok && !last) ok = open(last = true);
    if (!ok) return base::err("payload chunk failed authentication");
    pos += len;
    if (last) {
      // Reached only after a full final chunk, as a short one always runs to the end of the
      // ciphertext.
      if (pos != ciphertext_.size()) return base::err("trailing data after the final chunk");
      // A bare tag stands for empty plaintext and is accepted only as the first chunk, matching
      // what finish writes for an empty stream.
      if (len == kTag && counter != 0) return base::err("empty final chunk");
      return out;
    }
    // The chunk opened as not last, yet nothing follows: this catches a file cut exactly at a
    // chunk boundary.
    if (pos == ciphertext_.size()) return base::err("payload ends without its final chunk");
  }
}

// ---- Text forms ----

std::string recipient_to_string(const PublicKey32& recipient) {
  auto text = bech32::encode("age", recipient);
  if (!text.ok()) fatal("bech32 of a 32-byte key cannot fail");
  return std::move(text).value();
}

base::Result<PublicKey32> parse_recipient(std::string_view text) {
  QV_ASSIGN(bech32::Decoded d, bech32::decode(text));
  if (d.hrp != "age") return base::err("not an age X25519 recipient");
  if (d.data.size() != 32) return base::err("recipient is not 32 bytes");
  PublicKey32 pk;
  std::copy(d.data.begin(), d.data.end(), pk.begin());
  return pk;
}

std::string identity_to_string(const SecretKey32& identity) {
  auto text = bech32::encode("age-secret-key-", identity.bytes());
  if (!text.ok()) fatal("bech32 of a 32-byte key cannot fail");
  std::string out = std::move(text).value();
  for (char& c : out) {
    // Bech32 allows all capitals but not mixed case, and its checksum is defined over the
    // lowercase form, so the entire string is raised after encoding, prefix included.
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  }
  return out;
}

base::Result<SecretKey32> parse_identity(std::string_view text) {
  QV_ASSIGN(bech32::Decoded d, bech32::decode(text));
  if (d.hrp != "age-secret-key-") return base::err("not an age X25519 identity");
  if (d.data.size() != 32) return base::err("identity is not 32 bytes");
  // The fixed-size span requires 32 readable bytes, which the size check above guarantees.
  return SecretKey32(std::span<const uint8_t, 32>(d.data.data(), 32));
}

}  // namespace sync::age
}  // namespace quorvel
