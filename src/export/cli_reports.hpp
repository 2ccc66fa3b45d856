// The reports of the command-line companion: status figures and full-text
// search. Only quorvel-cli calls them; neither writes to the journal.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "store/sqlite.hpp"

namespace export_ {

struct StatusFigures {
  int64_t page_count = 0;
  // Words of the older line model (split at spaces only) and of every
  // page's document (as the page's editor counts them).
  int64_t word_count = 0;
  std::optional<std::string> last_written;
};

struct SearchResult {
  std::string id;
  std::string date;
  int64_t page_number = 0;
  std::string snippet;  // matches between ">>>" and "<<<", cuts as "..."
};

inline constexpr int kSearchLimit = 50;

// Page count, word count and the greatest page date; a failing count answers
// the database's text, a failing date read only leaves the date out.
base::Result<StatusFigures> get_status(sql::Connection& conn);

// The query in the full-text engine's own syntax, bound unchanged; best
// ranked first, at most kSearchLimit. As the app's search, it reads at most
// search::kMaxMatchTerms terms: of a longer query of bare words only the
// first that many must occur, and a longer one with other syntax answers
// "the query holds more than {n} terms".
base::Result<std::vector<SearchResult>> search_fts(sql::Connection& conn, const std::string& query);

// The refusals search_fts answers for the query alone (its syntax, a column
// the index does not have, its length), without the journal: for a caller
// that refuses a query before it asks for a passphrase.
base::Status check_query(const std::string& query);

}  // namespace export_
