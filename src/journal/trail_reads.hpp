// Small reads shared by the trail commands. The caller holds the lock.
#pragma once

#include <optional>
#include <string>

#include "base/result.hpp"
#include "store/sqlite.hpp"

namespace commands {

// Whether a trail row has this id.
base::Result<bool> lineage_exists(sql::Connection& conn, const std::string& id);

// The trail's mode; none when no trail has this id.
base::Result<std::optional<std::string>> lineage_mode(sql::Connection& conn, const std::string& id);

}  // namespace commands
