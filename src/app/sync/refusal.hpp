// A relay call's failure as a command's error: the text it always had, and
// beside it a code, so the page can tell failures apart without reading
// their wording: the relay's refusal code when it answered one, else what
// kind of failure it was (base/failure_code.hpp).
#pragma once

#include <string>

#include "base/failure_code.hpp"
#include "base/result.hpp"

namespace commands::sync_cmd {

template <class E>
std::string relay_failure_code(const E& e) {
  switch (e.kind) {
    case E::Kind::Relay:
      return e.code;
    case E::Kind::Throttled:
      return "rate_limited";
    case E::Kind::RelayUnparseable:
      if (e.status == 429) return "rate_limited";
      if (e.status == 413) return "body_too_large";
      return base::code::kRelayUnreadable;
    case E::Kind::Transport:
      // curl's and the client's own words for a deadline that passed
      return e.text.find("timed out") != std::string::npos || e.text.find("Timeout") != std::string::npos
                 ? base::code::kRelayTimedOut
                 : base::code::kRelayUnreachable;
    case E::Kind::Malformed:
      break;
  }
  return {};
}

// `prefix` names the call in front of the text ("quota failed: ").
template <class E>
base::Err relay_refusal(const E& e, std::string prefix = {}) {
  return base::Err{std::move(prefix) + e.display(), relay_failure_code(e)};
}

}  // namespace commands::sync_cmd
