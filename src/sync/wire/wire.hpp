// The relay client's shared core: the error every relay call fails with,
// the base-URL rule, the retry-after reading, the one percent-encoder of
// path segments and query values, and the time-outs, caps and clocks the
// calls use (injectable for tests, the protocol's values by default).
// Pure functions, any thread; no curl type appears here.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/text.hpp"
#include "sync/outcome.hpp"

inline namespace quorvel {
namespace sync::wire {

struct WireError {
  enum class Kind { Transport, Relay, RelayUnparseable, Malformed, Throttled };
  Kind kind = Kind::Transport;
  uint16_t status = 0;
  std::string code;     // Relay
  std::string message;  // Relay
  std::string text;     // Transport / Malformed text, RelayUnparseable body
  std::optional<uint64_t> retry_after;  // Throttled
  std::string answer = "response";      // Malformed: the answer that did not read

  static WireError transport(std::string text) { return {Kind::Transport, 0, {}, {}, std::move(text), {}}; }
  static WireError malformed(std::string text) { return {Kind::Malformed, 0, {}, {}, std::move(text), {}}; }
  static WireError relay(uint16_t status, std::string code, std::string message) {
    return {Kind::Relay, status, std::move(code), std::move(message), {}, {}};
  }
  static WireError unparseable(uint16_t status, std::string body) {
    return {Kind::RelayUnparseable, status, {}, {}, std::move(body), {}};
  }
  static WireError throttled(std::optional<uint64_t> delay) { return {Kind::Throttled, 0, {}, {}, {}, delay}; }

  std::string display() const;
  bool operator==(const WireError&) const = default;
};

template <class T>
using WireResult = Outcome<T, WireError>;

struct Unit {
  bool operator==(const Unit&) const = default;
};

struct Header {
  std::string name;
  std::string value;
  bool operator==(const Header&) const = default;
};

// Removes every trailing "/"; nothing else changes.
std::string normalize_base_url(std::string_view relay_url);

// The first "retry-after" header as whole seconds ("+7" and surrounding
// white space allowed); none for anything else.
std::optional<uint64_t> parse_retry_after(const std::vector<Header>& headers);

// One URL component: ASCII letters, digits and "-._~" kept, every other
// byte as "%XX" with upper-case hex.
std::string percent_encode(std::string_view value);

// 36 characters, hyphens at 8, 13, 18, 23, hex digits of either case elsewhere.
bool is_hyphenated_uuid(std::string_view text);

// The host of an absolute URL is loopback by the relay URL rule of the sync
// configuration (localhost, 127.0.0.1, ::1).
bool is_loopback_url(std::string_view url);

// Invalid UTF-8 sequences replaced with U+FFFD (the project's one repair).
using base::text::lossy_utf8;

// Reads a relay error envelope {"error":{"code","message"}}.
std::optional<std::pair<std::string, std::string>> read_error_envelope(std::string_view body);

// Caps on what a relay may make the client read.
inline constexpr uint64_t kMaxJsonReply = 16u << 20;
inline constexpr uint64_t kMaxBlob = 256u << 20;
inline constexpr uint64_t kMaxSmallBody = 65536;  // error bodies, control answers, SSE lines and block data
inline constexpr uint64_t kMaxObject = 109051904;
inline constexpr uint64_t kFloorRate = 25000;  // bytes per second

using Millis = std::chrono::milliseconds;
using Seconds = std::chrono::seconds;

// Every time-out, budget and clock of the relay calls. Defaults are the
// protocol's; tests shrink them through set_tuning_for_tests.
struct Tuning {
  Millis upload{Seconds(60)};
  Millis pull{Seconds(60)};
  Millis enroll{Seconds(30)};
  Millis devices{Seconds(15)};
  Millis pair{Seconds(30)};
  Millis epochs{Seconds(30)};
  Millis recovery_key{Seconds(15)};
  Millis quota{Seconds(15)};
  Millis account{Seconds(15)};
  Millis delete_account{Seconds(60)};
  Millis live_connect{Seconds(15)};
  Millis object_get_put{Seconds(4362)};  // request time-out of GET and PUT
  Millis object_other{Seconds(60)};      // of DELETE
  Millis object_connect{Seconds(15)};
  Seconds object_keepalive{60};
  uint64_t object_budget_s = 4362;   // object body of a fetch
  uint64_t control_budget_s = 60;    // control and error answers
  // Monotonic clock of the body budgets.
  std::function<std::chrono::nanoseconds()> monotonic;
  // One second of the listener's reconnect delay, and an observer told of
  // each delay (in those seconds) before it is waited.
  Millis listener_wait_unit{Seconds(1)};
  std::function<void(uint64_t)> listener_wait_observer;
  // How often a blocked read looks at a stop flag.
  Millis stop_poll{100};
  // Test option: trust this CA file instead of the system's.
  std::string ca_file;
};

// A copy of the tuning in force.
Tuning tuning();
// Replaces it (tests); a default-constructed Tuning restores the defaults.
void set_tuning_for_tests(Tuning t);

// Seconds with only the fraction digits needed: "4362s", "3.25s".
std::string format_seconds(std::chrono::nanoseconds d);

}  // namespace sync::wire
}  // namespace quorvel
