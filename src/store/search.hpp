// The full-text index over pages (FTS5 table pages_fts, one row per page):
// the searchable text of a page document, rebuilding one row or all of them,
// the once-per-database rebuild at launch, and turning what the user types
// into an FTS5 match expression. Every function that takes a connection
// expects the caller to hold the database lock; none locks anything itself.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"
#include "store/sqlite.hpp"

namespace search {

// FTS5 keeps each index row's columns in pages_fts_content (id = rowid,
// c0 = page_id). page_id is not indexed, so finding a page's rows means a
// scan; scanning the row store reads only each row's first column, while
// asking pages_fts loads every row's whole text. Comparisons are the same:
// neither column has an affinity. Deletes the index rows of page ?1:
inline constexpr const char* kDeletePageRows =
    "DELETE FROM pages_fts WHERE rowid IN (SELECT id FROM pages_fts_content WHERE c0 = ?1)";

// Setting written once the full rebuild has run on this database.
inline constexpr const char* kReindexMarkerKey = "fts_reindex_v2_block_titles";

// Appends the text pieces of a document node, in document order: its "text"
// string unchanged, then the trimmed, non-blank "blockTitle", "filename" and
// "alt" strings of its "attrs", then the pieces of its "content" array.
// Arrays contribute their elements' pieces; other values nothing.
void collect(const base::json& value, std::vector<std::string>& pieces);

// The pieces joined with "\n", or none when there are none.
std::optional<std::string> extract_search_text(const base::json& doc);

// Rewrites the page's row from its current columns. Never fails its caller:
// a missing page or a failed read writes nothing; a failed delete or insert
// is logged as a warning (target quorvel_lib::search).
void reindex_page(sql::Connection& conn, std::string_view page_id);

// Rewrites the row of every page; answers the number of pages read, or the
// database's message at the first failing statement (rows rewritten before
// it stay rewritten).
base::Result<int64_t> reindex_all(sql::Connection& conn);

// Runs reindex_all unless the marker setting says it has run before (then
// none), and writes the marker after a successful rebuild.
base::Result<std::optional<int64_t>> reindex_once(sql::Connection& conn);

// Each run of Unicode alphanumeric characters becomes a quoted term; the
// last one a prefix term; all joined with " AND ". None when no term.
std::optional<std::string> fts_match_query(std::string_view query);

}  // namespace search
