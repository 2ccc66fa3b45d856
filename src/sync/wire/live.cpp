/*
 * Keeps a signed event stream open to the relay and turns its "op" events into a wake flag. The
 * listener thread calls open_stream(), which signs a fresh path and returns a LineReader over the
 * response; listen_loop() then takes lines from it and assembles events until the stream ends. The
 * thread waits and connects again, unless it was stopped or the relay closed the stream for a
 * revoked device. The stop flag is passed down to the connect, the reads and the waits.
 */
#include "sync/wire/live.hpp"

#include <array>
#include <chrono>

#include "base/clock.hpp"
#include "base/log.hpp"
#include "sync/codec.hpp"
#include "sync/signing.hpp"
#include "sync/wire/call.hpp"

inline namespace quorvel {
namespace sync::wire::live {
namespace {

constexpr const char* kTarget = "quorvel_lib::sync::wire::live";

std::string_view trim_start(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  return s;
}

std::string_view trim(std::string_view s) {
  s = trim_start(s);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Waits `delay` units in slices of at most 250 ms; false when stopped.
bool wait_delay(uint64_t delay, const std::atomic<bool>& stop) {
  const Tuning t = tuning();
  // The observer is given the delay in units, before it is scaled to real time and before the stop
  // flag is looked at.
  if (t.listener_wait_observer) t.listener_wait_observer(delay);
  const auto total = t.listener_wait_unit * static_cast<int64_t>(delay);
  const auto end = std::chrono::steady_clock::now() + total;
  for (;;) {
    if (stop.load()) return false;
    const auto now = std::chrono::steady_clock::now();
    if (now >= end) return true;
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(end - now, Millis(250)));
  }
}

}  // namespace

LineReader::Kind LineReader::next(std::string& line, const std::atomic<bool>* stop) {
  for (;;) {
    // The unread part starts at pos_. Lines already buffered are returned without looking at
    // `stop`, so a caller must check it between lines. TooLong consumes nothing, and a further
    // call gives it again.
    const auto nl = buffer_.find('\n', pos_);
    if (nl != std::string::npos) {
      if (nl - pos_ > kMaxSmallBody) return Kind::TooLong;
      line.assign(buffer_, pos_, nl - pos_);
      pos_ = nl + 1;
      if (pos_ == buffer_.size()) {
        buffer_.clear();
        pos_ = 0;
      }
      return Kind::Line;
    }
    if (buffer_.size() - pos_ > kMaxSmallBody) return Kind::TooLong;
    if (ended_) {
      if (pos_ < buffer_.size()) {  // a last line without its line feed
        line.assign(buffer_, pos_);
        buffer_.clear();
        pos_ = 0;
        return Kind::Line;
      }
      return Kind::End;
    }
    // Dropping the consumed part before each read keeps the buffer small: at most 65,536 unread
    // bytes plus one chunk of 8,192.
    if (pos_ > 0) {
      buffer_.erase(0, pos_);
      pos_ = 0;
    }
    uint8_t chunk[kReadSize];
    // There is no deadline, as a quiet stream is normal; silence ends only with data, the stream's
    // end or a stop.
    const auto r = response_->read(chunk, sizeof chunk, http::Clock::time_point::max(), stop);
    switch (r.kind) {
      case http::ReadResult::Kind::Data:
        buffer_.append(reinterpret_cast<const char*>(chunk), r.n);
        break;
      case http::ReadResult::Kind::Stopped:
        return Kind::Stopped;
      default:
        // An error counts as the end, so the text left in the buffer is still delivered as a last
        // line before End.
        ended_ = true;
        break;
    }
  }
}

std::string live_path(const keys::DeviceKeys& device, std::string_view user_id, std::string_view timestamp,
                      std::string_view nonce) {
  // The signature is not part of this string: open_stream() signs exactly this text and appends
  // the result as `sig`, so the two must not differ by a byte.
  return "/v1/users/" + percent_encode(user_id) + "/live?device_id=" + percent_encode(device.device_id.to_string()) +
         "&timestamp=" + percent_encode(timestamp) + "&nonce=" + percent_encode(nonce);
}

Outcome<LineReader, std::string> open_stream(std::string_view relay_url, const keys::DeviceKeys& device,
                                             std::string_view user_id, const std::atomic<bool>* stop) {
  const int64_t now = base::now_ms();
  if (now <= 0) fatal("system clock predates 1970");
  const std::string timestamp = std::to_string(now);
  std::array<uint8_t, 16> raw{};
  random_fill(raw);
  const std::string nonce = codec::hex_lower(raw);
  const std::string path = live_path(device, user_id, timestamp, nonce);
  const auto signed_headers = signing::sign_request_with(device, "GET", path, {}, timestamp, nonce);
  http::Request req;
  req.method = "GET";
  req.url = normalize_base_url(relay_url) + path + "&sig=" + percent_encode(signed_headers.signature);
  req.headers.push_back({"Accept", "text/event-stream"});
  http::Options opt;
  // head_timeout stays zero, so after connecting only the stop flag or a failure ends the wait for
  // the head.
  opt.connect_timeout = tuning().live_connect;
  opt.stop = stop;
  auto sent = http::send(req, opt);
  if (!sent.ok()) return "sse connect: " + sent.error();
  std::unique_ptr<http::Response> r = std::move(sent).value();
  if (r->status() < 200 || r->status() > 299) {
    auto body = http::read_all(*r, kMaxSmallBody, http::Clock::now() + tuning().live_connect);
    return "sse handshake returned " + std::to_string(r->status()) + ": " + (body.ok() ? lossy_utf8(*body) : "");
  }
  return LineReader(std::move(r));
}

base::Status listen_loop(LineReader& reader, std::atomic<bool>& wake, const std::atomic<bool>& stop) {
  std::string event, data, line;
  for (;;) {
    if (stop.load()) return {};
    const auto kind = reader.next(line, &stop);
    if (kind != LineReader::Kind::Line) return {};
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
    // A blank line completes an event. "event: op" followed by a blank line sets `wake`, whatever
    // its data; several such events before the flag is cleared count as one. An event cut off by
    // the end of the stream is dropped, and lines with other field names are ignored.
    if (line.empty()) {
      if (event == "op") {
        wake.exchange(true);
      } else if (event == "closed") {
        return base::err("relay closed connection: " + data);
      }
      event.clear();
      data.clear();
    } else if (line.size() >= 6 && line.compare(0, 6, "event:") == 0) {
      event = std::string(trim(std::string_view(line).substr(6)));
    } else if (line.size() >= 5 && line.compare(0, 5, "data:") == 0) {
      const std::string_view rest = trim_start(std::string_view(line).substr(5));
      if (data.size() + rest.size() + 1 > kMaxSmallBody) return {};  // an endless block ends the connection
      if (!data.empty()) data.push_back('\n');
      data.append(rest);
    }
    if (stop.load()) return {};
  }
}

std::thread spawn_listener(std::string relay_url, std::string user_id, const SigningKey& sign,
                           const codec::Uuid& device_id, std::shared_ptr<worker::WakeState> state) {
  auto keys = std::make_shared<keys::DeviceKeys>(keys::DeviceKeys{sign, SecretKey32(), device_id});
  try {
    return std::thread([relay_url = std::move(relay_url), user_id = std::move(user_id), keys = std::move(keys),
                        state = std::move(state)]() mutable {
      const auto log = base::log::get(kTarget);
      uint64_t delay = 1;
      for (;;) {
        if (state->stop.load()) break;
        auto opened = open_stream(relay_url, *keys, user_id, &state->stop);
        if (!opened.ok()) {
          if (state->stop.load()) break;
          log->warn("sse: connect failed: {}", opened.error());
        } else {
          log->info("sse: connected to {}", relay_url);
          const base::Status s = listen_loop(opened.value(), state->wake, state->stop);
          if (s.ok()) {
            log->info("sse: connection closed, reconnecting");
          } else {
            log->warn("sse: {}", s.error());
            // Only a "closed" event can end the thread this way; a failed connect is retried
            // whatever its text says.
            if (s.error().find("device_revoked") != std::string::npos) break;
          }
          delay = 1;
        }
        if (!wait_delay(delay, state->stop)) break;
        // Failed connects in a row wait 1, 2, 4, 8, 16, 32 and then 60 units each time. A stream
        // that did open puts the delay back to 1.
        delay = 2 * std::min<uint64_t>(delay, 30);
      }
      keys.reset();  // the key copy wipes itself
    });
  } catch (const std::system_error&) {
    fatal("failed to spawn thread");
  }
}

}  // namespace sync::wire::live
}  // namespace quorvel
