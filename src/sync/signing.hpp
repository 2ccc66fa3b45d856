// Request signing: the four header values with which an enrolled device
// signs every relay request (device id, timestamp, nonce, Ed25519 signature
// over the canonical request). Reads only the system clock and the OS
// random source; any thread.
#pragma once

#include <string>
#include <string_view>

#include "sync/keys.hpp"
#include "sync/secret.hpp"

inline namespace quorvel {
namespace sync::signing {

inline constexpr std::string_view kDeviceIdHeader = "X-Device-Id";
inline constexpr std::string_view kTimestampHeader = "X-Timestamp";
inline constexpr std::string_view kNonceHeader = "X-Nonce";
inline constexpr std::string_view kSignatureHeader = "X-Sig";

struct SignedHeaders {
  std::string device_id;  // lower-case hyphenated UUID
  std::string timestamp;  // decimal milliseconds since 1970
  std::string nonce;      // 32 lower-case hex characters
  std::string signature;  // padded base64 of 64 bytes
  bool operator==(const SignedHeaders&) const = default;
};

// Six lines joined by "\n": method, device id, path with query, timestamp,
// nonce, lower-case hex SHA-256 of the body.
std::string canonical_request(std::string_view method, std::string_view device_id,
                              std::string_view path_and_query, std::string_view timestamp, std::string_view nonce,
                              ByteView body);

// Signs with the given timestamp and nonce (deterministic).
SignedHeaders sign_request_with(const keys::DeviceKeys& device, std::string_view method,
                                std::string_view path_and_query, ByteView body, std::string_view timestamp,
                                std::string_view nonce);

// Signs with the current time and a fresh random nonce.
SignedHeaders sign_request(const keys::DeviceKeys& device, std::string_view method,
                           std::string_view path_and_query, ByteView body);

}  // namespace sync::signing
}  // namespace quorvel
