// The application handle as a command parameter: the whole shared state with
// its platform, for the few app-level commands that need more than a piece.
#pragma once

#include "app/state.hpp"
#include "command/binder.hpp"

namespace app {

struct AppParam {
  using Value = AppState*;
  // Every dispatcher of this program runs over an AppState.
  base::Result<Value> bind(command::Call& c) const { return static_cast<AppState*>(&c.state); }
  static AppState& pass(Value& v) { return *v; }
  const char* byte_key() const { return nullptr; }
};

inline AppParam app_handle() { return {}; }

}  // namespace app
