// The one HTTP interface of the relay client, implemented on libcurl in
// http.cpp (no other file sees a curl header). A call sends one request and
// returns once the final answer's head has arrived, within the head
// time-out; the body is then read piece by piece, each piece bounded by a
// deadline the caller gives and interruptible by a stop flag. No state is
// shared between calls: every call has its own handle and connection.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "sync/outcome.hpp"
#include "sync/wire/wire.hpp"

inline namespace quorvel {
namespace sync::wire::http {

using Clock = std::chrono::steady_clock;

struct Options {
  // Bounds connecting, sending and the wait for the answer's head; zero
  // means no bound.
  Millis head_timeout{0};
  std::optional<Millis> connect_timeout;
  std::optional<Seconds> keepalive;
  long max_redirects = 10;
  // Stop flag seen while waiting for the head (the live stream).
  const std::atomic<bool>* stop = nullptr;
};

struct Request {
  std::string method;  // "GET", "POST", "PUT", "DELETE"
  std::string url;
  std::vector<Header> headers;  // in the order they are sent
  std::span<const uint8_t> body;  // not copied; must outlive the call
  bool has_body = false;
};

struct ReadResult {
  enum class Kind { Data, End, Error, TimedOut, Stopped };
  Kind kind = Kind::End;
  std::size_t n = 0;
  std::string error;  // Error and TimedOut
};

class Response {
 public:
  virtual ~Response() = default;
  virtual uint16_t status() const = 0;
  virtual const std::vector<Header>& headers() const = 0;
  // The declared Content-Length, if any.
  virtual std::optional<uint64_t> content_length() const = 0;
  // Up to `cap` bytes into `out`; End at the end of the body. Waits until
  // data arrives, the body ends or fails, `deadline` passes or `stop` is set.
  virtual ReadResult read(uint8_t* out, std::size_t cap, Clock::time_point deadline,
                          const std::atomic<bool>* stop = nullptr) = 0;
};

// A stop flag for every call made on this thread while the scope lives
// (the sync worker's): a call without a flag of its own watches it while it
// waits for the head and while it reads the body, and ends "stopped".
class ScopedStop {
 public:
  explicit ScopedStop(const std::atomic<bool>* stop);
  ~ScopedStop();
  ScopedStop(const ScopedStop&) = delete;
  ScopedStop& operator=(const ScopedStop&) = delete;
  // The flag in force on this thread, or null.
  static const std::atomic<bool>* current();

 private:
  const std::atomic<bool>* previous_;
};

// Sends the request. Protocols are https only, plus http (also for
// redirects) when the URL is http on a loopback host. TLS is always
// verified. Fails with the client's error text (query never included).
Outcome<std::unique_ptr<Response>, std::string> send(const Request& request, const Options& options);

// Benchmarks and tests only: answers every later send in this process from
// `transport` instead of the network (an in-process relay); an empty one
// restores the network. Set it before any call is in flight.
using Transport = std::function<Outcome<std::unique_ptr<Response>, std::string>(const Request&, const Options&)>;
void set_transport_for_tests(Transport transport);

// Whole body up to `cap` bytes within `deadline`. Errors: "reply
// content-length {} exceeds max {} bytes" before reading, "reply body
// exceeded max {} bytes", the read error or time-out text.
base::Result<std::string> read_all(Response& response, uint64_t cap, Clock::time_point deadline);
// The same, as bytes (a sealed blob), without a copy through text.
base::Result<std::vector<uint8_t>> read_all_bytes(Response& response, uint64_t cap, Clock::time_point deadline);

}  // namespace sync::wire::http
}  // namespace quorvel
