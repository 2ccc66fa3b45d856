// The live event stream: one long-lived signed GET to the relay's event
// channel, read line by line; an "op" event sets the worker's wake flag.
// The listener thread reconnects with a growing delay and ends when the
// stop flag is set (seen within about a quarter second, also while a read
// waits on a silent stream) or when the relay closes the stream because
// this device was revoked. Takes no lock and touches no database.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "sync/keys.hpp"
#include "sync/outcome.hpp"
#include "sync/wire/http.hpp"
#include "sync/worker_slot.hpp"

inline namespace quorvel {
namespace sync::wire::live {

inline constexpr std::size_t kReadSize = 8192;

// Splits an open stream into lines of at most 65,536 bytes.
class LineReader {
 public:
  explicit LineReader(std::unique_ptr<http::Response> response) : response_(std::move(response)) {}
  enum class Kind { Line, End, Stopped, TooLong };
  // The next line without its line feed; End also for a read error.
  Kind next(std::string& line, const std::atomic<bool>* stop);

 private:
  std::unique_ptr<http::Response> response_;
  std::string buffer_;
  std::size_t pos_ = 0;
  bool ended_ = false;
};

// The stream's path and query: "/v1/users/{}/live?device_id=…&timestamp=…&nonce=…&sig=…".
std::string live_path(const keys::DeviceKeys& device, std::string_view user_id, std::string_view timestamp,
                      std::string_view nonce);

// Errors: "sse client build: {}", "sse connect: {}", "sse handshake returned {}: {}".
Outcome<LineReader, std::string> open_stream(std::string_view relay_url, const keys::DeviceKeys& device,
                                             std::string_view user_id, const std::atomic<bool>* stop = nullptr);

// Success when the stream ends or fails or `stop` is seen; the error only
// for a "closed" event: "relay closed connection: {}".
base::Status listen_loop(LineReader& reader, std::atomic<bool>& wake, const std::atomic<bool>& stop);

// Starts the listener thread with its own copy of the signing key.
std::thread spawn_listener(std::string relay_url, std::string user_id, const SigningKey& sign,
                           const codec::Uuid& device_id, std::shared_ptr<worker::WakeState> state);

}  // namespace sync::wire::live
}  // namespace quorvel
