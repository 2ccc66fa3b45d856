// The database's migrations, in the order every open runs them.
#pragma once

#include <array>
#include <string_view>

namespace db {

inline constexpr size_t kMigrationCount = 41;
extern const std::array<std::string_view, kMigrationCount> kMigrations;

// Rebuilds shared_objects with a nullable source_page_id (the step that
// stands for migration 013); runs after the list when still needed.
extern const std::string_view kShared013Recreate;

// Renumbers the moved pages of the date bound to ?1 as the deletion trigger
// of migration 035 does; run in order after a page lands off its claim.
extern const std::array<std::string_view, 3> kRenumberMovedPages;

}  // namespace db
