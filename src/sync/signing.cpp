/*
 * Builds the canonical text of a relay request and signs it with the device key. sign_request
 * supplies the clock time and a random nonce to sign_request_with, which calls canonical_request
 * and returns the same values it signed, ready to send as headers.
 */
#include "sync/signing.hpp"

#include <chrono>

#include "sync/codec.hpp"
#include "sync/primitives.hpp"

inline namespace quorvel {
namespace sync::signing {

std::string canonical_request(std::string_view method, std::string_view device_id,
                              std::string_view path_and_query, std::string_view timestamp, std::string_view nonce,
                              ByteView body) {
  std::string out;
  // 69 is the five newlines plus the 64 hex digits of the SHA-256; an empty body is hashed too, so
  // the last line is never blank.
  out.reserve(method.size() + device_id.size() + path_and_query.size() + timestamp.size() + nonce.size() + 69);
  for (std::string_view part : {method, device_id, path_and_query, timestamp, nonce}) {
    out.append(part);
    out.push_back('\n');
  }
  out += codec::hex_lower(primitives::sha256(body));
  return out;
}

SignedHeaders sign_request_with(const keys::DeviceKeys& device, std::string_view method,
                                std::string_view path_and_query, ByteView body, std::string_view timestamp,
                                std::string_view nonce) {
  SignedHeaders h;
  h.device_id = device.device_id.to_string();
  // Takes the id from h, so the signed text and the header hold the same spelling.
  const std::string canonical = canonical_request(method, h.device_id, path_and_query, timestamp, nonce, body);
  h.timestamp = std::string(timestamp);
  h.nonce = std::string(nonce);
  h.signature = codec::base64_encode(device.sign.sign(primitives::as_bytes(canonical)));
  return h;
}

SignedHeaders sign_request(const keys::DeviceKeys& device, std::string_view method,
                           std::string_view path_and_query, ByteView body) {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  if (since_epoch.count() < 0) fatal("system clock is before 1970");
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
  // 16 random bytes become the 32 hex characters of the nonce.
  std::array<uint8_t, 16> nonce;
  random_fill(nonce);
  return sign_request_with(device, method, path_and_query, body, std::to_string(ms), codec::hex_lower(nonce));
}

}  // namespace sync::signing
}  // namespace quorvel
