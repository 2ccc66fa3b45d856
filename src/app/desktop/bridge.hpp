// The page bridge's wire, GTK-free: what a request from the page carries,
// the check that it came from the bridge script of the main frame, and the
// reply text the bridge script reads. The shell's webview code uses it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "command/dispatch.hpp"
#include "base/json.hpp"

namespace desktop {

inline constexpr std::string_view kAppVersion = "0.8.3";
inline constexpr std::string_view kBridgeHandler = "quorvel";

// One request: the bridge's per-run token, the operation ("invoke",
// "window.minimize", ...), the command name for invoke, and the JSON text
// of the arguments (empty: none).
struct BridgeRequest {
  std::string token;
  std::string op;
  std::string cmd;
  std::string args;
};

// Byte arguments cross as the bodies of POSTs to the app scheme, each one
// line of JSON then raw bytes. A call starts with
//   {"call": id, "cmd", "args" (JSON text, "" for none), "bin": [{"key", "size"}]}
// and the first bytes of its arguments, one after the other in that order;
// the rest follows in order in requests headed {"call": id, "at": offset}.
// Until the last byte is in, a request is answered {"ok":true,"more":true};
// the last is answered with the command's reply. In pieces, a large file
// is never held whole by the page nor copied whole between the processes.
// The token rides in a header, which no navigation and no form can send.
//
// A call whose byte arguments are all files the user picked or dropped goes
// whole in one request instead: a multipart/form-data body of one part per
// argument, in order, each exactly its declared size, and the start head
// (URI-escaped) in a header. WebKit reads such files from their paths in
// this process, so their bytes never pass through the page.
inline constexpr std::string_view kBinaryInvokePath = "/__bridge/invoke";
inline constexpr std::string_view kTokenHeader = "X-Quorvel-Token";
inline constexpr std::string_view kHeadHeader = "X-Quorvel-Head";
inline constexpr std::string_view kMoreReply = R"({"ok":true,"more":true})";

struct BinaryHead {
  std::string call;
  bool start = false;
  // A start's:
  std::string cmd;
  std::string args;
  std::vector<std::pair<std::string, uint64_t>> bin;
  uint64_t total = 0;  // of the sizes
  // A continuation's:
  uint64_t at = 0;
};

// The head line (without its newline). Refused when it is neither form
// above or a key repeats; the caller weighs the total against its cap.
base::Result<BinaryHead> parse_binary_head(std::string_view line);

// Compares in time independent of where the texts differ.
bool token_matches(std::string_view expected, std::string_view given);

// A fresh random token (32 hex digits).
std::string new_token();

// {"ok":true,"value":...} or {"ok":false,"error":"..."}, with "code"
// beside the error when the failure has one.
std::string reply_text(const command::Answer& answer);
std::string reply_text(const command::TextAnswer& answer);

// The bridge script with the token and version put in place of their
// markers (@TOKEN@, @VERSION@; @ORIGIN@, @INVOKE_PATH@ and @TOKEN_HEADER@
// for the byte request).
std::string bridge_script(std::string_view source, std::string_view token);

}  // namespace desktop
