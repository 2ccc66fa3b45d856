// Full-text page search: what the user typed, as an FTS5 match over
// pages_fts, answered as page summaries newest date first. Read only.
#pragma once

#include <string>
#include <vector>

#include "base/result.hpp"
#include "store/db.hpp"
#include "store/models.hpp"

namespace commands {

// Ids of the pages matching the bound expression, by date then page number,
// both descending; each page once. The caller holds the lock on conn.
base::Result<std::vector<std::string>> search_page_ids(sql::Connection& conn, const std::string& match_expression);

// Every matching page (no ranking, no limit) with its first three line
// texts and line count; pin and backlink counts 0. A query without letters
// or digits answers an empty list.
base::Result<std::vector<models::PageSummary>> search_pages(db::Db& db, const std::string& query);

// The summaries' JSON text written straight, the bytes their tree prints
// (a common word's answer carries thousands of whole documents).
void put_page_summaries(std::string& out, const std::vector<models::PageSummary>& pages);

}  // namespace commands
