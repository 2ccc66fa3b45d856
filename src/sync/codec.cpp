/*
 * Converts bytes to and from base64, hex and UUID text. Base64 that is not secret is tried with
 * the table reader first and goes to libsodium only when that refuses it; secret base64 goes to
 * libsodium directly. After a refusal by libsodium, base64_fault scans the text again to find a
 * reason.
 */
#include "sync/codec.hpp"

#include <array>

#include <sodium.h>

inline namespace quorvel {
namespace sync::codec {
namespace {

bool is_b64_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '/';
}

// libsodium only says "no"; this names the first fault for the error text.
std::string base64_fault(std::string_view text) {
  // The order of the checks matters, because the last message is reached by elimination. '='
  // passes here wherever it stands, and a misplaced one is reported further down as a padding
  // fault.
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (!is_b64_char(text[i]) && text[i] != '=') return "invalid byte at offset " + std::to_string(i);
  }
  if (text.size() % 4 != 0) return "invalid length " + std::to_string(text.size());
  std::size_t pad = 0;
  while (pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
  // What remains after the trailing '=' are cut off must hold none: "A=BC" fails here, and "A==="
  // fails on the count.
  if (pad > 2 || text.substr(0, text.size() - pad).find('=') != std::string_view::npos) {
    return "invalid padding";
  }
  return "non-zero trailing bits in the last symbol";
}

// A table reading of the same strict form, a group of four at a time.
// Ciphertexts and CRDT states run to megabytes, and libsodium's
// constant-time decoder reads them at a fraction of this speed; only what is
// not secret is read so. Anything refused here is left to libsodium, whose
// answer (and error text) then stands.
bool decode_public(std::string_view text, Bytes& out) {
  // Built once, on first use. '=' keeps the value -1 like any other foreign byte, so padding
  // inside a full group is refused without a test of its own.
  static const auto table = [] {
    std::array<int8_t, 256> t;
    t.fill(-1);
    const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (int i = 0; i < 64; ++i) t[static_cast<uint8_t>(alphabet[i])] = static_cast<int8_t>(i);
    return t;
  }();
  const std::size_t n = text.size();
  // A length of at least four is what makes the look back at the last two bytes valid. Empty text
  // is dealt with by base64_decode.
  if (n == 0 || n % 4 != 0) return false;
  const auto* in = reinterpret_cast<const uint8_t*>(text.data());
  const std::size_t pad = in[n - 1] != '=' ? 0 : (in[n - 2] != '=' ? 1 : 2);
  // Eight characters with one '=' give 8 / 4 * 3 - 1 = 5 bytes. After a refusal `out` may be
  // partly filled, and the caller must drop it.
  out.resize(n / 4 * 3 - pad);
  uint8_t* to = out.data();
  const std::size_t whole = pad ? n - 4 : n;
  for (std::size_t i = 0; i < whole; i += 4) {
    const int a = table[in[i]], b = table[in[i + 1]], c = table[in[i + 2]], d = table[in[i + 3]];
    // -1 has the sign bit set, so one bad character makes the combined value negative and a single
    // test covers the group.
    if ((a | b | c | d) < 0) return false;
    const uint32_t v = (static_cast<uint32_t>(a) << 18) | (static_cast<uint32_t>(b) << 12) |
                       (static_cast<uint32_t>(c) << 6) | static_cast<uint32_t>(d);
    *to++ = static_cast<uint8_t>(v >> 16);
    *to++ = static_cast<uint8_t>(v >> 8);
    *to++ = static_cast<uint8_t>(v);
  }
  if (pad == 0) return true;
  // The last group: its padding, and no bits set past the bytes it holds.
  const int a = table[in[n - 4]], b = table[in[n - 3]];
  // Also catches a third '=', which the padding count above does not look for.
  if ((a | b) < 0) return false;
  if (pad == 2) {
    // The second symbol has four bits beyond the byte, and they must be zero. "QQ==" is 16, 16 and
    // gives 65; "QR==" has 17 in second place and is refused, so each byte string has one accepted
    // spelling.
    if (b & 15) return false;
    *to = static_cast<uint8_t>((a << 2) | (b >> 4));
    return true;
  }
  const int c = table[in[n - 2]];
  // Three symbols hold 18 bits for two bytes, which leaves two that must be zero.
  if (c < 0 || (c & 3)) return false;
  *to++ = static_cast<uint8_t>((a << 2) | (b >> 4));
  *to = static_cast<uint8_t>(((b & 15) << 4) | (c >> 2));
  return true;
}

template <class Buffer>
base::Result<Buffer> decode_into(std::string_view text) {
  ensure_sodium();
  // The division rounds down; the extra three bytes leave room for an incomplete last group, so
  // that bad text is refused for its form and not for lack of space.
  Buffer out(text.size() / 4 * 3 + 3);
  std::size_t len = 0;
  const char* end = nullptr;
  // With an end pointer given, libsodium may stop at a foreign character and still report success.
  // Comparing `end` with the end of the text is what rejects trailing bytes.
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &len, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size()) {
    return base::err(base64_fault(text));
  }
  out.resize(len);
  return out;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string base64_encode(ByteView bytes) {
  ensure_sodium();
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), bytes.data(), bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

base::Result<Bytes> base64_decode(std::string_view text) {
  Bytes out;
  // Empty text is a valid encoding of no bytes, not an error.
  if (text.empty() || decode_public(text, out)) return out;
  return decode_into<Bytes>(text);
}

base::Result<SecretBytes> base64_decode_secret(std::string_view text) {
  return decode_into<SecretBytes>(text);
}

std::string hex_lower(ByteView bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (uint8_t b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

Uuid Uuid::random_v4() {
  Uuid u;
  random_fill(u.bytes);
  // Puts version 4 in the high half of byte 6 and the variant bits 10 at the top of byte 8. Two
  // random 0xff bytes become 0x4f and 0xbf.
  u.bytes[6] = static_cast<uint8_t>((u.bytes[6] & 0x0f) | 0x40);
  u.bytes[8] = static_cast<uint8_t>((u.bytes[8] & 0x3f) | 0x80);
  return u;
}

base::Result<Uuid> Uuid::parse(std::string_view text) {
  std::string_view body = text;
  // The lengths are 9 + 36 and 36 + 2, so the URN and braced forms are accepted only around
  // hyphenated text. The prefix is matched in lower case only.
  if (body.size() == 45 && body.substr(0, 9) == "urn:uuid:") {
    body.remove_prefix(9);
  } else if (body.size() == 38 && body.front() == '{' && body.back() == '}') {
    body = body.substr(1, 36);
  }
  // Error positions count from the start of the caller's text: 9 is added for a URN, 1 for braces.
  const std::size_t offset = static_cast<std::size_t>(body.data() - text.data());
  if (body.size() != 32 && body.size() != 36) {
    return base::err("invalid length " + std::to_string(text.size()) +
                     ", expected 32 hex digits with or without hyphens");
  }
  const bool hyphenated = body.size() == 36;
  Uuid u;
  std::size_t nibble = 0;
  for (std::size_t i = 0; i < body.size(); ++i) {
    // Skipping exactly four places of 36 leaves 32 digits, which keeps nibble / 2 within the 16
    // bytes. A hyphen elsewhere fails as a digit.
    if (hyphenated && (i == 8 || i == 13 || i == 18 || i == 23)) {
      if (body[i] != '-') return base::err("invalid group layout at position " + std::to_string(offset + i));
      continue;
    }
    int v = hex_value(body[i]);
    if (v < 0) return base::err("invalid character at position " + std::to_string(offset + i));
    // The high half comes first and is merged into a zeroed byte: "a7" gives 0xa0, then 0xa7.
    u.bytes[nibble / 2] = static_cast<uint8_t>(u.bytes[nibble / 2] | (nibble % 2 == 0 ? v << 4 : v));
    ++nibble;
  }
  return u;
}

std::string Uuid::to_string() const {
  std::string hex = hex_lower(bytes);
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) +
         "-" + hex.substr(20);
}

}  // namespace sync::codec
}  // namespace quorvel
