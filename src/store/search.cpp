#include "store/search.hpp"

#include <algorithm>
#include <unordered_map>

#include <sqlite3.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "base/text.hpp"
#include "base/log.hpp"
#include "store/document_scan.hpp"
#include "store/word_count.hpp"

namespace search {

namespace {

using base::json;
using base::Status;

std::shared_ptr<spdlog::logger> logger() { return base::log::get("quorvel_lib::search"); }

// Decodes one code point at i and advances i; invalid bytes give a negative
// value, so callers treat them as neither white space nor letters.
UChar32 next_code_point(std::string_view s, int64_t& i) {
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  const auto n = static_cast<int64_t>(s.size());
  UChar32 c;
  U8_NEXT(p, i, n, c);
  return c;
}

// Alphabetic (Unicode property) or numeric (general category Nd, Nl, No).
bool is_alphanumeric(UChar32 c) {
  return base::text::is_alphabetic(c) || (U_MASK(base::text::char_type(c)) & U_GC_N_MASK) != 0;
}

// The columns of a page that make up its row.
struct PageText {
  std::string id;
  std::optional<std::string> content_json;
  std::optional<std::string> what_matters_now;
  std::optional<std::string> what_shifted;
  std::optional<std::string> voice_memo_transcript;
};

base::Result<PageText> read_page_text(const sql::Row& row) {
  PageText t;
  QV_ASSIGN(t.id, row.text("id"));
  QV_ASSIGN(t.content_json, row.opt_text("content_json"));
  QV_ASSIGN(t.what_matters_now, row.opt_text("what_matters_now"));
  QV_ASSIGN(t.what_shifted, row.opt_text("what_shifted"));
  QV_ASSIGN(t.voice_memo_transcript, row.opt_text("voice_memo_transcript"));
  return t;
}

// A document that is absent, not JSON or without text indexes as "".
// With `words`, its words are counted in the same reading.
std::string content_text(const std::optional<std::string>& content_json, int64_t* words = nullptr) {
  if (!content_json) {
    if (words) *words = 0;
    return "";
  }
  return document_search_text(*content_json, words);
}

bool indexable_page(const PageText& page, const std::string& content) {
  return has_indexable_text(content, page.what_matters_now, page.what_shifted, page.voice_memo_transcript);
}

constexpr std::string_view kDeleteRow = kDeletePageRows;
constexpr std::string_view kDeleteRowid = "DELETE FROM pages_fts WHERE rowid = ?";
constexpr std::string_view kInsertRow =
    "INSERT INTO pages_fts (page_id, content, what_matters_now, what_shifted, voice_memo_transcript) "
    "VALUES (?, ?, ?, ?, ?)";
// Rewrites one row in place. A DELETE reads the index through a cursor of
// its own, which makes the index compile its row lookup afresh on every
// delete; a replace of the row by its rowid opens no cursor.
constexpr std::string_view kReplaceRow =
    "INSERT OR REPLACE INTO pages_fts (rowid, page_id, content, what_matters_now, what_shifted, "
    "voice_memo_transcript) VALUES (?, ?, ?, ?, ?, ?)";
constexpr std::string_view kRowsOfPage = "SELECT id FROM pages_fts_content WHERE c0 = ?";
// A count is written only where the page has none: the schema drops it
// whenever its document changes, so one that is there is current. Two
// single-row statements and no trigger, so the full-text rows a transaction
// holds back stay pending (a statement savepoint would write them out).
constexpr std::string_view kHasWords = "SELECT EXISTS (SELECT 1 FROM page_words WHERE page_id = ?)";
constexpr std::string_view kAddWords = "INSERT INTO page_words (page_id, words) VALUES (?, ?)";
constexpr std::string_view kAddToTotal =
    "UPDATE page_words_total SET pages = pages + 1, words = words + ? WHERE id = 1";

bool has_words(sql::Connection& conn, std::string_view page_id) {
  auto has = conn.query_row(kHasWords, [](const sql::Row& r) { return r.flag(0); }, page_id);
  return has.ok() && *has;
}

// The count of a page known to have none.
Status put_words(sql::Connection& conn, std::string_view page_id, int64_t words) {
  QV_TRY(conn.execute(kAddWords, page_id, words));
  QV_TRY(conn.execute(kAddToTotal, words));
  return {};
}

// The page's count unless it has one; the database's message on a failure.
template <class Count>
Status add_words(sql::Connection& conn, std::string_view page_id, Count&& count) {
  if (has_words(conn, page_id)) return {};
  return put_words(conn, page_id, count());
}

int64_t words_of(const std::optional<std::string>& content_json) {
  return content_json ? document_word_count(*content_json) : 0;
}

// The statements that replace a page's row, taken from the connection's
// cache (a pull reindexes a page for every page op it merges).
class RowWriter {
 public:
  explicit RowWriter(sql::Connection& conn) : conn_(conn) {}

  Status clear(std::string_view page_id) { return run(del_, kDeleteRow, page_id); }
  Status clear_rowid(int64_t rowid) { return run(del_rowid_, kDeleteRowid, rowid); }

  Status insert(const PageText& page, const std::string& content) {
    return run(ins_, kInsertRow, page.id, content, page.what_matters_now, page.what_shifted,
               page.voice_memo_transcript);
  }
  Status replace(int64_t rowid, const PageText& page, const std::string& content) {
    return run(rep_, kReplaceRow, rowid, page.id, content, page.what_matters_now, page.what_shifted,
               page.voice_memo_transcript);
  }

 private:
  template <class... A>
  Status run(sql::Statement& st, std::string_view text, const A&... args) {
    if (!st.raw()) {
      QV_ASSIGN(st, conn_.prepare_cached(text));
    } else {
      QV_TRY(st.reset());
    }
    QV_TRY(st.bind_all(args...));
    while (true) {
      QV_ASSIGN(bool more, st.step());
      if (!more) break;
    }
    return {};
  }

  sql::Connection& conn_;
  sql::Statement del_;
  sql::Statement del_rowid_;
  sql::Statement ins_;
  sql::Statement rep_;
};

// The rowids of the index rows of each page id, from one scan of the row
// store: deleting by page id scans every row, and doing that once per page
// made a full rebuild quadratic in the journal's size.
base::Result<std::unordered_map<std::string, std::vector<int64_t>>> rows_by_page(sql::Connection& conn) {
  QV_ASSIGN(sql::Statement st, conn.prepare("SELECT id, c0 FROM pages_fts_content"));
  std::unordered_map<std::string, std::vector<int64_t>> out;
  while (true) {
    QV_ASSIGN(bool more, st.step());
    if (!more) break;
    sql::Row row = st.row();
    if (row.type(1) != sql::Type::Text) continue;  // `page_id = ?` with a text never matches these
    QV_ASSIGN(int64_t rowid, row.i64(0));
    QV_ASSIGN(std::string id, row.text(1));
    out[std::move(id)].push_back(rowid);
  }
  return out;
}

}  // namespace

void collect(const json& value, std::vector<std::string>& pieces) {
  if (value.is_array()) {
    for (const auto& element : value) collect(element, pieces);
    return;
  }
  if (!value.is_object()) return;
  if (auto text = value.find("text"); text != value.end() && text->is_string())
    pieces.push_back(text->get<std::string>());
  if (auto attrs = value.find("attrs"); attrs != value.end() && attrs->is_object()) {
    for (const char* key : {"blockTitle", "filename", "alt"}) {
      auto a = attrs->find(key);
      if (a == attrs->end() || !a->is_string()) continue;
      std::string_view trimmed = base::text::trim_white_space(a->get_ref<const std::string&>());
      if (!trimmed.empty()) pieces.emplace_back(trimmed);
    }
  }
  if (auto content = value.find("content"); content != value.end() && content->is_array())
    for (const auto& child : *content) collect(child, pieces);
}

namespace {

std::optional<std::string> joined(const std::vector<std::string>& pieces) {
  if (pieces.empty()) return std::nullopt;
  std::string out;
  for (size_t i = 0; i < pieces.size(); ++i) {
    if (i) out += '\n';
    out += pieces[i];
  }
  return out;
}

}  // namespace

std::optional<std::string> extract_search_text(const json& doc) {
  std::vector<std::string> pieces;
  collect(doc, pieces);
  return joined(pieces);
}

std::string document_search_text(std::string_view content_json, int64_t* words) {
  DocumentScan scan = scan_document(content_json, nullptr, words);
  if (scan.parsed) return std::move(scan.search_text);
  if (scan.too_deep) return "";
  // What the streaming read refuses is settled by the tree reader.
  auto doc = base::parse_json(content_json);
  if (!doc.ok()) return "";
  return extract_search_text(*doc).value_or("");
}

bool has_indexable_text(std::string_view content, const std::optional<std::string>& what_matters_now,
                        const std::optional<std::string>& what_shifted,
                        const std::optional<std::string>& voice_memo_transcript) {
  auto held = [](const std::optional<std::string>& v) { return v && !v->empty(); };
  return !content.empty() || held(what_matters_now) || held(what_shifted) || held(voice_memo_transcript);
}

void reindex_page(sql::Connection& conn, std::string_view page_id) {
  auto page = conn.query_row(
      "SELECT id, content_json, what_matters_now, what_shifted, voice_memo_transcript FROM pages WHERE id = ?",
      read_page_text, page_id);
  if (!page.ok()) return;  // no page, or unreadable: keep the row as it was
  RowWriter writer(conn);
  // A page without its count is counted in the reading of its search text.
  const bool counted = has_words(conn, page_id);
  int64_t words = 0;
  const std::string content = content_text(page->content_json, counted ? nullptr : &words);
  if (!counted)
    if (auto st = put_words(conn, page_id, words); !st.ok())
      logger()->warn("fts: could not count the words of page {}: {}", page_id, st.error());
  const bool indexable = indexable_page(*page, content);
  auto rows = conn.query_all<int64_t>(kRowsOfPage, [](const sql::Row& r) { return r.i64(0); }, page_id);
  if (indexable && rows.ok() && rows->size() == 1) {
    if (auto st = writer.replace(rows->front(), *page, content); !st.ok())
      logger()->warn("fts: could not reindex page {}: {}", page_id, st.error());
    return;
  }
  // None, or more than one (written by an older build), or nothing to find:
  // all go, and one comes if there is something to find. A page known to
  // have none skips the delete: it opens a statement savepoint, which has
  // the index write out its pending rows, so a pull's upkeep would write
  // them page by page instead of once at its commit.
  if (!rows.ok() || !rows->empty()) {
    if (auto st = writer.clear(page_id); !st.ok()) {
      logger()->warn("fts: could not clear the row for page {}: {}", page_id, st.error());
      return;
    }
  }
  if (!indexable) return;
  if (auto st = writer.insert(*page, content); !st.ok())
    logger()->warn("fts: could not reindex page {}: {}", page_id, st.error());
}

void write_word_count(sql::Connection& conn, std::string_view page_id, std::string_view content_json) {
  if (auto st = add_words(conn, page_id, [&] { return document_word_count(content_json); }); !st.ok())
    logger()->warn("fts: could not count the words of page {}: {}", page_id, st.error());
}

void reindex_pages(sql::Connection& conn, const std::vector<std::string>& page_ids) {
  std::vector<std::pair<int64_t, const std::string*>> held, rest;
  for (const std::string& id : page_ids) {
    auto rows = conn.query_all<int64_t>(kRowsOfPage, [](const sql::Row& r) { return r.i64(0); }, id);
    if (rows.ok() && rows->size() == 1) held.emplace_back(rows->front(), &id);
    else rest.emplace_back(0, &id);
  }
  std::stable_sort(held.begin(), held.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& [rowid, id] : held) reindex_page(conn, *id);
  for (const auto& [rowid, id] : rest) reindex_page(conn, *id);
}

namespace {

// Commits what a batch rewrote before it stopped; a commit that fails never
// leaves the shared connection inside a transaction the batch opened.
Status end_batch(sql::Connection& conn, sql::Savepoint& sp, bool outer) {
  auto st = sp.commit();
  if (!st.ok() && !outer && conn.in_transaction()) (void)conn.exec("ROLLBACK");
  return st;
}

}  // namespace

base::Result<int64_t> reindex_all(sql::Connection& conn) {
  QV_ASSIGN(std::vector<PageText> pages,
            conn.query_all<PageText>(
                "SELECT id, content_json, what_matters_now, what_shifted, voice_memo_transcript FROM pages",
                read_page_text));
  QV_ASSIGN(auto existing, rows_by_page(conn));
  // One transaction instead of two commits per page. On a failure what was
  // rewritten before it is still committed.
  const bool outer = conn.in_transaction();
  QV_ASSIGN(sql::Savepoint sp, sql::Savepoint::begin(conn, "qv_fts_rebuild"));
  RowWriter writer(conn);
  for (const auto& page : pages) {
    Status st;
    if (auto it = existing.find(page.id); it != existing.end())
      for (int64_t rowid : it->second)
        if (st.ok()) st = writer.clear_rowid(rowid);
    const bool counted = has_words(conn, page.id);
    int64_t words = 0;
    const std::string content = content_text(page.content_json, counted ? nullptr : &words);
    if (st.ok() && indexable_page(page, content)) st = writer.insert(page, content);
    if (st.ok() && !counted) st = put_words(conn, page.id, words);
    if (!st.ok()) {
      (void)end_batch(conn, sp, outer);
      return st.take_error();
    }
  }
  QV_TRY(end_batch(conn, sp, outer));
  return static_cast<int64_t>(pages.size());
}

base::Result<int64_t> fill_word_counts(sql::Connection& conn) {
  // The ids come from the primary key's index alone; only the documents of
  // pages without a count are read.
  QV_ASSIGN(std::vector<std::string> ids,
            conn.query_all<std::string>("SELECT id FROM pages WHERE id NOT IN (SELECT page_id FROM page_words)",
                                        [](const sql::Row& r) { return r.text(0); }));
  if (ids.empty()) return int64_t{0};
  const bool outer = conn.in_transaction();
  QV_ASSIGN(sql::Savepoint sp, sql::Savepoint::begin(conn, "qv_word_counts"));
  for (const std::string& id : ids) {
    auto doc = conn.query_row("SELECT content_json FROM pages WHERE id = ?",
                              [](const sql::Row& r) { return r.opt_text(0); }, id);
    Status st = doc.ok() ? add_words(conn, id, [&] { return words_of(*doc); }) : Status(doc.take_error());
    if (!st.ok()) {
      (void)end_batch(conn, sp, outer);
      return st.take_error();
    }
  }
  QV_TRY(end_batch(conn, sp, outer));
  return static_cast<int64_t>(ids.size());
}

namespace {

base::Result<bool> has_marker(sql::Connection& conn, const char* key) {
  auto marker = conn.query_row(
      "SELECT value FROM settings WHERE key = ?", [](const sql::Row& r) { return r.text("value"); }, key);
  if (marker.ok()) return true;
  if (marker.error() == sql::kNoRows) return false;
  return marker.take_error();
}

Status set_marker(sql::Connection& conn, const char* key) {
  QV_TRY(conn.execute("INSERT OR REPLACE INTO settings (key, value) VALUES (?, ?)", key, "done"));
  return {};
}

}  // namespace

base::Result<std::optional<int64_t>> reindex_once(sql::Connection& conn) {
  QV_ASSIGN(bool indexed, has_marker(conn, kReindexMarkerKey));
  if (indexed) {
    // A journal indexed before the word counts were kept gets them once.
    QV_ASSIGN(bool counted, has_marker(conn, kWordCountMarkerKey));
    if (!counted) {
      QV_TRY(fill_word_counts(conn));
      QV_TRY(set_marker(conn, kWordCountMarkerKey));
    }
    return std::optional<int64_t>{};
  }
  QV_ASSIGN(int64_t rewritten, reindex_all(conn));
  QV_TRY(set_marker(conn, kReindexMarkerKey));
  QV_TRY(set_marker(conn, kWordCountMarkerKey));
  return std::optional<int64_t>{rewritten};
}

namespace {

// FTS5's commands are rows written to the table's own column; its settings
// are rows of pages_fts_config, absent while at their defaults.
// The index reads these two only as integers; anything else is refused.
base::Result<std::optional<int64_t>> stored_setting(sql::Connection& conn, const char* key) {
  auto v = conn.query_row("SELECT v FROM pages_fts_config WHERE k = ?", [](const sql::Row& r) { return r.i64(0); },
                          key);
  if (v.ok()) return std::optional<int64_t>(*v);
  if (v.error() == sql::kNoRows) return std::optional<int64_t>();
  return v.take_error();
}

// Puts a setting back: the command always stores the value it sets, and a
// default is no row at all (its value stays in force on this connection,
// the same as the default's).
base::Status restore_setting(sql::Connection& conn, const char* key, const std::optional<int64_t>& stored,
                             int64_t fallback) {
  if (stored) {
    QV_TRY(conn.execute("INSERT INTO pages_fts (pages_fts, rank) VALUES (?, ?)", key, *stored));
    return {};
  }
  QV_TRY(conn.execute("INSERT INTO pages_fts (pages_fts, rank) VALUES (?, ?)", key, fallback));
  QV_TRY(conn.execute("DELETE FROM pages_fts_config WHERE k = ?", key));
  return {};
}

// FTS5's defaults.
constexpr int64_t kDefaultAutomerge = 4;
constexpr int64_t kDefaultCrisismerge = 16;
// Held back, level 0 takes this many segments before they are merged in one.
constexpr int64_t kHeldCrisismerge = 64;

}  // namespace

base::Result<HeldMerges> hold_merges(sql::Connection& conn) {
  HeldMerges held;
  QV_ASSIGN(held.automerge, stored_setting(conn, "automerge"));
  QV_ASSIGN(held.crisismerge, stored_setting(conn, "crisismerge"));
  QV_TRY(conn.execute("INSERT INTO pages_fts (pages_fts, rank) VALUES ('automerge', ?)", int64_t{0}));
  QV_TRY(conn.execute("INSERT INTO pages_fts (pages_fts, rank) VALUES ('crisismerge', ?)", kHeldCrisismerge));
  held.held = true;
  return held;
}

base::Status release_merges(sql::Connection& conn, const HeldMerges& held) {
  if (!held.held) return {};
  // A savepoint has the index write out its pending rows, while merging is
  // still off.
  {
    QV_ASSIGN(sql::Savepoint sp, sql::Savepoint::begin(conn, "qv_fts_write_out"));
    QV_TRY(sp.commit());
  }
  QV_TRY(restore_setting(conn, "automerge", held.automerge, kDefaultAutomerge));
  return restore_setting(conn, "crisismerge", held.crisismerge, kDefaultCrisismerge);
}

base::Result<bool> merge_step(sql::Connection& conn, int pages) {
  // The command changes rows of the index's own tables only when it merged.
  const sqlite3_int64 before = sqlite3_total_changes64(conn.raw());
  QV_TRY(conn.execute("INSERT INTO pages_fts (pages_fts, rank) VALUES ('merge', ?)", int64_t{pages}));
  return sqlite3_total_changes64(conn.raw()) - before >= 2;
}

std::optional<std::string> fts_match_query(std::string_view query) {
  std::vector<std::string_view> terms;
  const auto n = static_cast<int64_t>(query.size());
  int64_t i = 0, start = -1;
  // FTS5's parser is superlinear in the number of terms and runs under the
  // database lock: past kMaxMatchTerms the rest of the text is dropped.
  while (i < n && terms.size() < kMaxMatchTerms) {
    int64_t at = i;
    UChar32 c = next_code_point(query, i);
    if (c >= 0 && is_alphanumeric(c)) {
      if (start < 0) start = at;
    } else if (start >= 0) {
      terms.push_back(query.substr(static_cast<size_t>(start), static_cast<size_t>(at - start)));
      start = -1;
    }
  }
  if (start >= 0) terms.push_back(query.substr(static_cast<size_t>(start)));
  if (terms.empty()) return std::nullopt;

  std::string out;
  for (size_t t = 0; t < terms.size(); ++t) {
    if (t) out += " AND ";
    out += '"';
    for (char ch : terms[t]) {
      if (ch == '"') out += '"';
      out += ch;
    }
    out += '"';
  }
  out += '*';
  return out;
}

}  // namespace search
