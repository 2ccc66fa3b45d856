// The page bridge's wire, GTK-free: what a request from the page carries,
// the check that it came from the bridge script of the main frame, and the
// reply text the bridge script reads. The shell's webview code uses it.
#pragma once

#include <string>
#include <string_view>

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

// Compares in time independent of where the texts differ.
bool token_matches(std::string_view expected, std::string_view given);

// A fresh random token (32 hex digits).
std::string new_token();

// {"ok":true,"value":...} or {"ok":false,"error":"..."}, with "code"
// beside the error when the failure has one.
std::string reply_text(const app::Answer& answer);
std::string reply_text(const app::TextAnswer& answer);

// The bridge script with the token and version put in place of their
// markers (@TOKEN@, @VERSION@).
std::string bridge_script(std::string_view source, std::string_view token);

}  // namespace desktop
