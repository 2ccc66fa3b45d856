#include "app/desktop/bridge.hpp"

#include <fcntl.h>
#include <sys/random.h>

#include <fmt/format.h>

namespace desktop {

bool token_matches(std::string_view expected, std::string_view given) {
  if (expected.empty() || expected.size() != given.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < expected.size(); ++i) diff |= static_cast<unsigned char>(expected[i] ^ given[i]);
  return diff == 0;
}

std::string new_token() {
  unsigned char bytes[16];
  size_t got = 0;
  while (got < sizeof bytes) {
    const ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n > 0) got += static_cast<size_t>(n);
  }
  std::string out;
  for (unsigned char b : bytes) out += fmt::format("{:02x}", b);
  return out;
}

std::string reply_text(const app::Answer& answer) { return reply_text(app::answer_text(answer)); }

std::string reply_text(const app::TextAnswer& answer) {
  if (answer.ok()) {
    std::string out;
    out.reserve(answer->size() + 22);
    out += "{\"ok\":true,\"value\":";
    out += *answer;
    out += '}';
    return out;
  }
  base::ordered_json j;
  j["ok"] = false;
  j["error"] = answer.error();
  if (!answer.code().empty()) j["code"] = answer.code();
  return j.dump(-1, ' ', false, base::ordered_json::error_handler_t::replace);
}

std::string bridge_script(std::string_view source, std::string_view token) {
  std::string out(source);
  auto put = [&](std::string_view marker, std::string_view value) {
    for (size_t at = out.find(marker); at != std::string::npos; at = out.find(marker, at + value.size()))
      out.replace(at, marker.size(), value);
  };
  put("@TOKEN@", token);
  put("@VERSION@", kAppVersion);
  return out;
}

}  // namespace desktop
