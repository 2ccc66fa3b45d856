// Text codecs of the sync formats: strict standard base64 (the form of every
// binary value in envelopes, bundles and relay bodies), lower-case hex and
// UUIDs. Pure functions; error texts never repeat the input.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "sync/secret.hpp"

inline namespace quorvel {
namespace sync::codec {

// Standard alphabet ("+", "/") with "=" padding.
std::string base64_encode(ByteView bytes);

// Strict standard base64: padding required and canonical, no white space,
// no stray bits in the last character. The error is the decoder's reason.
// Read by table, not in constant time: for what is not secret.
base::Result<Bytes> base64_decode(std::string_view text);
// The same into a buffer that is wiped on release (for key material).
base::Result<SecretBytes> base64_decode_secret(std::string_view text);

std::string hex_lower(ByteView bytes);

// A UUID as its 16 bytes in standard order.
struct Uuid {
  std::array<uint8_t, 16> bytes{};

  static Uuid random_v4();
  // Hyphenated, simple (32 hex digits), braced or "urn:uuid:" text, either case.
  static base::Result<Uuid> parse(std::string_view text);
  // 36-character lower-case hyphenated text.
  std::string to_string() const;
  bool operator==(const Uuid&) const = default;
};

}  // namespace sync::codec
}  // namespace quorvel
