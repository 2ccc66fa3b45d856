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
// c0 = page_id), and idx_pages_fts_page indexes c0 there, so a page's rows
// are found without a scan (without the index, as in a file not yet
// migrated, the same statement scans the row store's first column). Asking
// pages_fts for page_id instead would scan it and load every row's whole
// text. Comparisons are the same: neither column has an affinity. Deletes
// the index rows of page ?1:
inline constexpr const char* kDeletePageRows =
    "DELETE FROM pages_fts WHERE rowid IN (SELECT id FROM pages_fts_content WHERE c0 = ?1)";

// A page with nothing to find has no row. Every writer of a page's row keeps
// to this, so the index is a function of the page's columns alone: two
// devices holding one page hold the same row, or none, whichever way the
// page reached them (a new blank page is written without one).
bool has_indexable_text(std::string_view content, const std::optional<std::string>& what_matters_now,
                        const std::optional<std::string>& what_shifted,
                        const std::optional<std::string>& voice_memo_transcript);

// The same test in SQL over a pages row, with ?2 the document's text: for
// writers that build the row with INSERT ... SELECT FROM pages.
inline constexpr const char* kPageRowIndexable =
    "(?2 <> '' OR COALESCE(what_matters_now, '') <> '' OR COALESCE(what_shifted, '') <> '' OR "
    "COALESCE(voice_memo_transcript, '') <> '')";

// Setting written once the full rebuild has run on this database.
inline constexpr const char* kReindexMarkerKey = "fts_reindex_v2_block_titles";
// Setting written once every page has its word count (table page_words).
inline constexpr const char* kWordCountMarkerKey = "page_words_v1";


// Appends the text pieces of a document node, in document order: its "text"
// string unchanged, then the trimmed, non-blank "blockTitle", "filename" and
// "alt" strings of its "attrs", then the pieces of its "content" array.
// Arrays contribute their elements' pieces; other values nothing.
void collect(const base::json& value, std::vector<std::string>& pieces);

// The pieces joined with "\n", or none when there are none.
std::optional<std::string> extract_search_text(const base::json& doc);

// The text a stored document indexes as: extract_search_text of the text
// read as JSON, or "" when it is not JSON, nests deeper than parse_json
// reads or holds no text. Read as it streams past, without building the
// tree (a pull indexes every page document it merged). With `words`, the
// same reading counts the document's words (document_word_count).
std::string document_search_text(std::string_view content_json, int64_t* words = nullptr);

// Rewrites the page's row and its word count from its current columns
// (removes the row when they hold nothing to find). Never fails its caller:
// a missing page or a failed read writes nothing; a failed delete or insert
// is logged as a warning (target quorvel_lib::search).
void reindex_page(sql::Connection& conn, std::string_view page_id);

// reindex_page of each page, those holding a row first in the order of
// their rows and then the rest as given: the index keeps what a
// transaction writes pending until its commit only while each write comes
// after the row written before it (and no statement savepoint comes
// between), so the rows of a pull's pages are written out at once.
void reindex_pages(sql::Connection& conn, const std::vector<std::string>& page_ids);

// Rewrites the row of every page; answers the number of pages read, or the
// database's message at the first failing statement (rows rewritten before
// it stay rewritten).
base::Result<int64_t> reindex_all(sql::Connection& conn);

// Runs reindex_all unless the marker setting says it has run before (then
// none), and writes the marker after a successful rebuild. A journal rebuilt
// before the word counts were kept gets fill_word_counts once instead.
base::Result<std::optional<int64_t>> reindex_once(sql::Connection& conn);

// Each page's word count (search::document_word_count of its document, 0
// for none) sits in page_words beside its full-text row; every writer of the
// row writes it, and the schema's triggers remove it when the document
// changes or the page goes, so a count present is the document's. Writes
// the count of `content_json` (the page's current document) unless the page
// has one; never fails its caller (a failure is logged as the row's upkeep
// is).
void write_word_count(sql::Connection& conn, std::string_view page_id, std::string_view content_json);

// Counts the pages that have no count yet, reading only their documents;
// answers how many it wrote, or the database's message.
base::Result<int64_t> fill_word_counts(sql::Connection& conn);

// The index merges its segments each time it writes out what a transaction
// wrote, with more work the larger it grows: a pull that commits every
// 100 ms pays that at every commit. hold_merges stops it for the rest of the
// open transaction (automerge off, and crisismerge raised so that level 0
// takes many segments before they are merged, all in one); release_merges,
// before that transaction commits, writes out the pending rows unmerged and
// puts both settings back as they were. They change only inside the
// transaction, so a rollback or a crash leaves them as they were; what was
// left unmerged is merged by merge_step (or by the next writes, as the index
// always does), and search answers the same meanwhile.
struct HeldMerges {
  bool held = false;
  // The stored settings, none for a default.
  std::optional<int64_t> automerge;
  std::optional<int64_t> crisismerge;
};
base::Result<HeldMerges> hold_merges(sql::Connection& conn);
base::Status release_merges(sql::Connection& conn, const HeldMerges& held);

// One bounded step of the merging the index would do of its own accord:
// writes about `pages` pages at most. Answers whether it did any work (then
// there may be more).
base::Result<bool> merge_step(sql::Connection& conn, int pages);

// Terms a match expression keeps; the rest of a longer query is ignored.
inline constexpr size_t kMaxMatchTerms = 64;

// Each run of Unicode alphanumeric characters becomes a quoted term; the
// last one a prefix term; all joined with " AND ". None when no term. Only
// the first kMaxMatchTerms terms are kept.
std::optional<std::string> fts_match_query(std::string_view query);

}  // namespace search
