// A relay call's failure as a command's error: the text it always had, and
// beside it the relay's refusal code when the relay answered one, so the
// page can tell refusals apart without reading their wording.
#pragma once

#include <string>

#include "base/result.hpp"

namespace commands::sync_cmd {

// `prefix` names the call in front of the text ("quota failed: ").
template <class E>
base::Err relay_refusal(const E& e, std::string prefix = {}) {
  return base::Err{std::move(prefix) + e.display(), e.kind == E::Kind::Relay ? e.code : std::string()};
}

}  // namespace commands::sync_cmd
