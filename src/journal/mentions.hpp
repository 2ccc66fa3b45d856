// Mention lookups for the @-picker and reference chips: pins and pages by
// id, and their searches by bound LIKE patterns. Read only; the commands
// lock the database once, the _inner functions expect the caller to hold it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "store/db.hpp"
#include "store/models.hpp"

namespace commands {

// The columns a MentionRow is read from, in its field order, for a query
// over `pages p LEFT JOIN lineages l ON l.id = p.lineage_id`.
inline constexpr std::string_view kMentionColumns =
    "p.id, p.date, p.page_number, p.what_matters_now, p.lineage_id, l.mode";
base::Result<models::MentionRow> mention_row_from(const sql::Row& row);

// Any status; null when no pin has the id.
base::Result<std::optional<models::PinRefRow>> get_pin_for_reference(db::Db& db, const std::string& pin_id);

// Pins not orphaned whose title or cached content is LIKE %query% (the
// query trimmed, not lower-cased, wildcards live); with a trail id only
// global pins and those of the trail's chain. Latest updated first, at most
// `limit` (50 when not above 0).
base::Result<std::vector<models::PinRefRow>> search_pins_for_mention(db::Db& db, const std::string& query,
                                                                     int64_t limit,
                                                                     const std::optional<std::string>& lineage_id);

base::Result<std::optional<models::MentionRow>> get_page_for_mention_inner(sql::Connection& conn,
                                                                           const std::string& page_id);
base::Result<std::optional<models::MentionRow>> get_page_for_mention(db::Db& db, const std::string& page_id);

// Pages whose what-matters-now or trail name holds the query, fully
// lower-cased on the query side; an empty query answers the latest pages.
base::Result<std::vector<models::MentionRow>> search_pages_for_mention_inner(sql::Connection& conn,
                                                                             const std::string& query, int64_t limit);
base::Result<std::vector<models::MentionRow>> search_pages_for_mention(db::Db& db, const std::string& query,
                                                                       int64_t limit);

}  // namespace commands
