/*
 * Reads the head line of a byte request into a BinaryHead, wraps command answers as JSON reply
 * text and fills the markers of the bridge script. A token from new_token goes into the script
 * through bridge_script, and token_matches compares it with the one a request carries. Nothing is
 * stored here, so the caller keeps the token between those steps.
 */
#include "app/desktop/bridge.hpp"

#include "app/desktop/assets.hpp"

#include <fcntl.h>
#include <sys/random.h>

#include <fmt/format.h>

namespace desktop {

bool token_matches(std::string_view expected, std::string_view given) {
  // An empty expected token matches nothing, not even an empty given one. Past this line the loop
  // has no early exit: diff gathers the differences of all bytes.
  if (expected.empty() || expected.size() != given.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < expected.size(); ++i) diff |= static_cast<unsigned char>(expected[i] ^ given[i]);
  return diff == 0;
}

std::string new_token() {
  unsigned char bytes[16];
  size_t got = 0;
  // getrandom may deliver fewer bytes than asked, so got moves only by what arrived.
  while (got < sizeof bytes) {
    const ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n > 0) got += static_cast<size_t>(n);
  }
  std::string out;
  for (unsigned char b : bytes) out += fmt::format("{:02x}", b);
  return out;
}

base::Result<BinaryHead> parse_binary_head(std::string_view line) {
  const base::Err malformed{R"(a byte request starts with {"call", "cmd", "args", "bin"} or {"call", "at"})"};
  auto parsed = base::parse_json(line);
  if (!parsed.ok() || !parsed->is_object()) return malformed;
  const base::json& head = *parsed;
  auto call = head.find("call");
  if (call == head.end() || !call->is_string() || call->get<std::string>().empty()) return malformed;
  BinaryHead out;
  out.call = call->get<std::string>();
  // The presence of "at" alone picks the continuation form, which then holds exactly "call" and
  // "at"; a "cmd" beside them makes it malformed.
  if (auto at = head.find("at"); at != head.end()) {
    if (!at->is_number_unsigned() || head.size() != 2) return malformed;
    out.at = at->get<uint64_t>();
    return out;
  }
  auto cmd = head.find("cmd");
  auto args = head.find("args");
  auto bin = head.find("bin");
  if (cmd == head.end() || !cmd->is_string() || args == head.end() || !args->is_string() || bin == head.end() ||
      !bin->is_array())
    return malformed;
  out.start = true;
  out.cmd = cmd->get<std::string>();
  out.args = args->get<std::string>();
  for (const auto& b : *bin) {
    // An element that is no object gets b.end() for both, so the test below refuses it too.
    auto key = b.is_object() ? b.find("key") : b.end();
    auto size = b.is_object() ? b.find("size") : b.end();
    if (key == b.end() || !key->is_string() || size == b.end() || !size->is_number_unsigned())
      return base::Err{R"(a byte argument is named by {"key", "size"})"};
    const std::string name = key->get<std::string>();
    for (const auto& [seen, n] : out.bin)
      if (seen == name) return base::Err{fmt::format("the byte argument `{}` comes twice", name)};
    const uint64_t n = size->get<uint64_t>();
    // Any sum past 2^62 is far above every cap; it must not wrap below one.
    out.total = n > (uint64_t{1} << 62) || out.total > (uint64_t{1} << 62) ? UINT64_MAX : out.total + n;
    out.bin.emplace_back(name, n);
  }
  return out;
}

std::string reply_text(const command::Answer& answer) { return reply_text(command::answer_text(answer)); }

std::string reply_text(const command::TextAnswer& answer) {
  if (answer.ok()) {
    std::string out;
    // The wrapper takes 19 characters before the value and 1 after, so 22 spare is enough. The
    // value goes in unparsed and must already be JSON text.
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
  // Invalid UTF-8 in an error text becomes replacement characters; the strict handler would throw.
  return j.dump(-1, ' ', false, base::ordered_json::error_handler_t::replace);
}

std::string bridge_script(std::string_view source, std::string_view token) {
  std::string out(source);
  auto put = [&](std::string_view marker, std::string_view value) {
    // The search resumes behind the inserted value, so a value holding its own marker cannot loop.
    for (size_t at = out.find(marker); at != std::string::npos; at = out.find(marker, at + value.size()))
      out.replace(at, marker.size(), value);
  };
  put("@TOKEN@", token);
  put("@VERSION@", kAppVersion);
  put("@ORIGIN@", kAppOrigin);
  put("@INVOKE_PATH@", kBinaryInvokePath);
  put("@TOKEN_HEADER@", kTokenHeader);
  put("@HEAD_HEADER@", kHeadHeader);
  return out;
}

}  // namespace desktop
