// The pull side's error: a local failure (database, poisoned lock, keys) as
// text, or a relay failure passed on unchanged. The snapshot bootstrap
// answers it and the pull pass passes it on.
#pragma once

#include <string>
#include <utility>

#include "sync/wire/wire.hpp"

inline namespace quorvel {
namespace sync {

struct PullError {
  enum class Kind { Db, Wire };
  Kind kind = Kind::Db;
  std::string text;      // Db
  wire::WireError wire;  // Wire

  static PullError db(std::string text) { return {Kind::Db, std::move(text), {}}; }
  static PullError from_wire(wire::WireError e) { return {Kind::Wire, {}, std::move(e)}; }

  // "db: {}" for a local failure, the relay error's own text otherwise.
  std::string display() const { return kind == Kind::Db ? "db: " + text : wire.display(); }
};

}  // namespace sync
}  // namespace quorvel
