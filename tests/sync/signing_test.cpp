// Request signing: the canonical request, deterministic signatures, and
// python3-nacl checking what we sign.
#include <gtest/gtest.h>

#include "base/json.hpp"
#include "sync/codec.hpp"
#include "sync/signing.hpp"
#include "sync_test_util.hpp"

namespace {

namespace signing = sync::signing;
using sync_test::Bytes;

// SHA-256 of zero bytes in lower-case hex, which is how a request without a body ends its
// canonical text.
const char* kEmptySha = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// Fixed arguments pin the exact text that gets signed: method, device id, path with its query,
// timestamp, nonce and body digest, in that order. A change to the order or the separators would
// invalidate signatures made over the old form.
TEST(SyncSigning, CanonicalRequest) {
  const std::string c = signing::canonical_request("GET", "67e55044-10b1-426f-9247-bb680e5fe0c8",
                                                   "/v1/devices?since=5", "1700000000123",
                                                   "00112233445566778899aabbccddeeff", {});
  EXPECT_EQ(c, std::string("GET\n67e55044-10b1-426f-9247-bb680e5fe0c8\n/v1/devices?since=5\n1700000000123\n"
                           "00112233445566778899aabbccddeeff\n") +
                   kEmptySha);
  // Six fields need five separators. The digest is the last byte run, with no newline after it;
  // one extra byte there would already be a different signed message.
  EXPECT_EQ(std::count(c.begin(), c.end(), '\n'), 5);
  EXPECT_NE(c.back(), '\n');
  // The body enters the text as its digest, not as raw bytes, so the part after the last newline
  // has a fixed length whatever the body holds. The three bytes "abc" give the digest below.
  const std::string with_body =
      signing::canonical_request("POST", "d", "/v1/ops", "1", "n", sync_test::bytes_of("abc"));
  EXPECT_EQ(with_body.substr(with_body.rfind('\n') + 1),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

// Signs one baseline request, then changes one input at a time and expects another signature each
// time. The end checks the baseline against the public key and a canonical text built here.
TEST(SyncSigning, SignaturesCoverEveryLine) {
  const auto device = sync::keys::generate_device_keys();
  const std::string ts = "1700000000123", nonce = "00112233445566778899aabbccddeeff";
  const auto h = signing::sign_request_with(device, "GET", "/v1/devices", {}, ts, nonce);
  EXPECT_EQ(h.device_id, device.device_id.to_string());
  EXPECT_EQ(h.timestamp, ts);
  EXPECT_EQ(h.nonce, nonce);
  // Base64 writes 64 signature bytes as 22 groups of four characters, the last one padded, which
  // makes 88.
  EXPECT_EQ(h.signature.size(), 88u);
  // Deterministic for the same inputs.
  EXPECT_EQ(signing::sign_request_with(device, "GET", "/v1/devices", {}, ts, nonce), h);
  // In turn the method, the query, the body and the timestamp differ from the baseline; the
  // timestamp differs in its last digit alone.
  const std::string sigs[] = {
      signing::sign_request_with(device, "DELETE", "/v1/devices", {}, ts, nonce).signature,
      signing::sign_request_with(device, "GET", "/v1/devices?x=1", {}, ts, nonce).signature,
      signing::sign_request_with(device, "GET", "/v1/devices", sync_test::bytes_of("b"), ts, nonce).signature,
      signing::sign_request_with(device, "GET", "/v1/devices", {}, "1700000000124", nonce).signature,
  };
  for (const auto& s : sigs) EXPECT_NE(s, h.signature);

  const auto sig = *sync::codec::base64_decode(h.signature);
  sync::Signature64 raw;
  std::copy(sig.begin(), sig.end(), raw.begin());
  // The argument order differs between the two functions: here the device id comes second and the
  // body last, while sign_request_with takes the body before the timestamp.
  const std::string canonical =
      signing::canonical_request("GET", h.device_id, "/v1/devices", ts, nonce, {});
  EXPECT_TRUE(sync::ed25519_verify(device.sign.public_key(), sync_test::bytes_of(canonical), raw));
}

TEST(SyncSigning, FreshNonceAndClock) {
  const auto device = sync::keys::generate_device_keys();
  // The clock is read before signing, so it is a lower bound for the timestamp the signer takes
  // itself. Both are in milliseconds.
  const auto before = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  const auto a = signing::sign_request(device, "GET", "/v1/devices", {});
  const auto b = signing::sign_request(device, "GET", "/v1/devices", {});
  EXPECT_NE(a.nonce, b.nonce);
  // 32 lower-case hex digits carry 16 bytes.
  EXPECT_EQ(a.nonce.size(), 32u);
  EXPECT_EQ(a.nonce.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(a.timestamp.find_first_not_of("0123456789"), std::string::npos);
  EXPECT_NE(a.timestamp[0], '0');
  EXPECT_GE(std::stoll(a.timestamp), before);
}

TEST(SyncSigningOracle, PythonNaclVerifiesRequests) {
  ASSERT_TRUE(sync_test::have_program(sync_test::kPython));
  const auto device = sync::keys::generate_device_keys();
  base::json cases = base::json::array();
  // Covers no body, a short JSON body and a body of 70000 bytes. The path below holds an escaped
  // slash and a query, and is handed to the script exactly as it was signed.
  const std::pair<const char*, std::string> requests[] = {
      {"GET", ""}, {"POST", "{\"a\":1}"}, {"PUT", std::string(70000, 'z')}, {"DELETE", ""}};
  for (const auto& [method, body] : requests) {
    const std::string path = std::string("/v1/users/u%2F1/ops?since=") + std::to_string(body.size());
    const auto h = signing::sign_request(device, method, path, sync_test::bytes_of(body));
    cases.push_back({{"kind", "request"},
                     {"device_pk", sync::codec::hex_lower(device.sign.public_key())},
                     {"method", method},
                     {"path", path},
                     {"body", sync::codec::hex_lower(sync_test::bytes_of(body))},
                     {"headers",
                      {{"device_id", h.device_id},
                       {"timestamp", h.timestamp},
                       {"nonce", h.nonce},
                       {"signature", h.signature}}}});
  }
  // The script gets the cases as one JSON array on standard input and must answer one "ok" for
  // each of the four requests.
  auto r = sync_test::run(std::string(sync_test::kPython) + " " + sync_test::oracle_script("nacl_oracle.py"),
                          cases.dump());
  ASSERT_EQ(r.rc, 0) << r.err;
  EXPECT_EQ(r.out, "ok\nok\nok\nok\n");
}

}  // namespace
