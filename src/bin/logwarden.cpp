// logwarden: reads one journal file and reports on the health of its
// operation log: row counts, the log by kind, the backfill and the clock,
// rows no operation accounts for, and pages whose stored document differs
// from the one their latest page operation carries. Exit 0 healthy, 1 with
// warnings, 2 for a usage, open or query failure. It never changes a row.
// An encrypted journal opens as in quorvel-cli, with one passphrase.
#include <sqlite3.h>

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/heap.hpp"
#include "base/log.hpp"
#include "bin/cli_open.hpp"
#include "bin/json_scan.hpp"

namespace {

constexpr const char* kUsage = "usage: logwarden <path/to/vurorov.db>\n";
constexpr const char* kVersion = "logwarden 0.8.3\n";
constexpr const char* kHelp =
    "usage: logwarden <path/to/vurorov.db>\n"
    "\n"
    "Reports on the health of a quorvel journal's operation log; it never changes a row.\n"
    "An encrypted journal asks for its passphrase on the terminal.\n"
    "\n"
    "Options:\n"
    "  --passphrase-stdin  read the passphrase from the first line of standard input, without a prompt\n"
    "  -h, --help          print this help and exit\n"
    "  --version           print the version and exit\n"
    "  --                  take the next argument as the path, even if it starts with -\n"
    "\n"
    "Exit status: 0 healthy, 1 warnings, 2 usage, open or query failure.\n";

// Prints the problem and the usage line, and returns the exit status for main to pass on.
int usage_error(const std::string& problem) {
  std::fprintf(stderr, "logwarden: %s\n%s", problem.c_str(), kUsage);
  return 2;
}

// A failed query: its message ends the run with "audit failed: {}".
struct Failure {
  std::string message;
};

// Owns one prepared statement and finalizes it when it goes out of scope. SQLite errors leave as a
// thrown Failure, so the queries need no checks of their own; audit catches them in one place.
class Stmt {
 public:
  Stmt(sqlite3* db, const char* sql) : db_(db) {
    // If this throws, the destructor does not run, but nothing leaks: SQLite sets the statement to
    // null when preparing fails.
    if (sqlite3_prepare_v2(db, sql, -1, &s_, nullptr) != SQLITE_OK) fail();
  }
  ~Stmt() { sqlite3_finalize(s_); }
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;

  // True while there is a row to read, false at the end.
  bool step() {
    int rc = sqlite3_step(s_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    fail();
  }
  sqlite3_stmt* raw() const { return s_; }
  // The view points into SQLite's memory and is good until the next step or the end of the
  // statement, so text that must last is copied. NULL gives an empty view; is_null tells the two
  // apart. The text is fetched before its length, so the byte count is that of the text form.
  std::string_view text(int i) const {
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(s_, i));
    return p ? std::string_view(p, static_cast<size_t>(sqlite3_column_bytes(s_, i))) : std::string_view();
  }
  bool is_null(int i) const { return sqlite3_column_type(s_, i) == SQLITE_NULL; }
  int64_t i64(int i) const { return sqlite3_column_int64(s_, i); }

 private:
  // The message is copied into the exception before unwinding finalizes the statement.
  [[noreturn]] void fail() { throw Failure{sqlite3_errmsg(db_)}; }
  sqlite3* db_;
  sqlite3_stmt* s_ = nullptr;
};

int64_t count(sqlite3* db, const char* sql) {
  Stmt st(db, sql);
  if (!st.step()) throw Failure{"Query returned no rows"};
  return st.i64(0);
}

// The two optional readings: any failure counts as absent.
std::optional<std::string> backfill_flag(sqlite3* db) {
  // A missing table fails while the statement is prepared, so it ends in the same empty answer as
  // a missing row or a NULL value.
  try {
    Stmt st(db, "SELECT value FROM op_log_meta WHERE key = 'backfill_complete'");
    if (!st.step() || st.is_null(0)) return std::nullopt;
    return std::string(st.text(0));
  } catch (const Failure&) {
    return std::nullopt;
  }
}

std::optional<std::pair<int64_t, int64_t>> clock_row(sqlite3* db) {
  // Both numbers are needed; if either is NULL the clock is reported as not yet emitted.
  try {
    Stmt st(db, "SELECT physical_ms, logical FROM hlc_state WHERE id = 1");
    if (!st.step() || st.is_null(0) || st.is_null(1)) return std::nullopt;
    return std::make_pair(st.i64(0), st.i64(1));
  } catch (const Failure&) {
    return std::nullopt;
  }
}

// The latest page_blob or page_yjs op naming a page, judged as it is met,
// so no payload is kept.
struct LatestPageOp {
  // Stays false for an id that no page_blob or page_yjs op names; such a page is left out of the
  // comparison.
  bool seen = false;
  int64_t hlc_ts = 0;
  // Also true for a NULL payload; audit stops with a failure when this is false for a page's
  // latest op.
  bool is_blob = true;
  bool carries = false;  // fields.content_json is a string
  bool equal = false;    // ... equal to the stored document
};

// What the journal and its operations say about one id.
struct Named {
  bool by_doc = false;                              // some op's doc_id
  bool page = false, lineage = false, pin = false;  // some payload's page_id, lineage_id, pin_id
  int64_t page_row = -1;                            // index into the page rows
  LatestPageOp latest;
};

// Together with std::equal_to<>, lets the map be searched by string_view, without building a
// string for each lookup.
struct Hash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

using View = std::unordered_map<std::string, Named, Hash, std::equal_to<>>;

// Finds or adds the entry for an id and copies the id only when adding it. The reference stays
// good as the map grows, since std::unordered_map does not move its elements.
Named& at(View& view, std::string_view id) {
  auto it = view.find(id);
  if (it != view.end()) return it->second;
  return view.emplace(std::string(id), Named{}).first->second;
}

// A string member's text: straight from the payload unless it holds an escape.
std::string_view string_value(json_scan::Span v, std::string& scratch) {
  // Leaves out the two quotes, so the span must be a whole string value. The result points into
  // the payload or, after decoding, into `scratch`; it ends when either is overwritten.
  std::string_view raw(v.begin + 1, static_cast<size_t>(v.end - v.begin - 2));
  if (raw.find('\\') == std::string_view::npos) return raw;
  scratch = json_scan::decode_string(v);
  return scratch;
}

struct PageRow {
  std::string id;
  std::string content;  // NULL reads as empty
  int64_t applied_hlc_ts = 0;
};

// Has to run before read_op_log, which compares each op with the stored document through the
// page_row index set here. The rows must then keep their order.
std::vector<PageRow> read_pages(sqlite3* db, View& view) {
  std::vector<PageRow> rows;
  Stmt st(db, "SELECT id, content_json, applied_hlc_ts FROM pages");
  while (st.step()) {
    rows.push_back(PageRow{std::string(st.text(0)), std::string(st.text(1)), st.i64(2)});
    at(view, rows.back().id).page_row = static_cast<int64_t>(rows.size() - 1);
  }
  return rows;
}

// One pass over op_log.
void read_op_log(sqlite3* db, View& view, const std::vector<PageRow>& rows) {
  // The rows come in no promised order; the latest op is found by comparing hlc_ts, not by
  // position.
  Stmt st(db, "SELECT op_kind, doc_id, hlc_ts, payload_blob FROM op_log");
  // One buffer for each id, because all three may hold decoded text at the same time. They live
  // outside the loop to reuse their memory.
  std::string page_buf, lineage_buf, pin_buf;
  while (st.step()) {
    const std::string_view kind = st.text(0);
    const bool page_kind = kind == "page_blob" || kind == "page_yjs";
    std::optional<std::string_view> doc;
    if (!st.is_null(1)) doc = st.text(1);
    const int64_t hlc = st.i64(2);
    // Read before the blob is fetched, since SQLite leaves the reported type undefined once a
    // value has been converted.
    const int type = sqlite3_column_type(st.raw(), 3);
    const auto* bytes = static_cast<const char*>(sqlite3_column_blob(st.raw(), 3));
    // SQLite returns a null pointer for an empty blob as well as for NULL; both become an empty
    // payload, which is not valid JSON and so names no ids.
    const std::string_view payload(bytes ? bytes : "", static_cast<size_t>(sqlite3_column_bytes(st.raw(), 3)));

    std::optional<std::string_view> page_id, lineage_id, pin_id;
    json_scan::Span fields;
    const bool ok = json_scan::members(payload, [&](std::string_view key, json_scan::Span v) {
      // Kept before the string test because `fields` is expected to be an object. If a key is
      // repeated, the last `fields` wins, and so does the last string value of an id.
      if (key == "fields") fields = v;
      if (!v.is_string()) return;
      if (key == "page_id")
        page_id = string_value(v, page_buf);
      else if (key == "lineage_id")
        lineage_id = string_value(v, lineage_buf);
      else if (key == "pin_id")
        pin_id = string_value(v, pin_buf);
    });
    // The callback may have run before the error was met, so whatever it collected is dropped. The
    // op's doc_id comes from its own column and still counts.
    if (!ok) {
      page_id = lineage_id = pin_id = std::nullopt;
      fields = {};
    }
    if (doc) at(view, *doc).by_doc = true;
    if (lineage_id) at(view, *lineage_id).lineage = true;
    if (pin_id) at(view, *pin_id).pin = true;
    if (page_id) at(view, *page_id).page = true;
    // Ops of other kinds show that an id is known to the log, but carry no document to compare.
    if (!page_kind) continue;

    // fields.content_json, found once per op.
    std::optional<json_scan::Span> carried;
    // Set once `fields` has been searched, so an op offered to two pages is scanned once, and one
    // that is never the latest for a stored page is not scanned at all.
    bool looked = false;
    // Makes this op the page's latest unless a newer one was already met, and judges it at once
    // against the stored document.
    auto offer = [&](std::string_view page) {
      Named& n = at(view, page);
      LatestPageOp& best = n.latest;
      // Only a strictly older op is turned away, so on equal times the one met last wins: of 5, 7,
      // 7 and 6, the second 7 stays.
      if (best.seen && hlc < best.hlc_ts) return;
      best.seen = true;
      best.hlc_ts = hlc;
      best.is_blob = type == SQLITE_BLOB || type == SQLITE_NULL;
      if (n.page_row < 0) return;  // no such page: nothing to compare
      if (!looked) {
        looked = true;
        json_scan::Span found;
        if (fields.is_object()) {
          json_scan::members_of_valid(fields, [&](std::string_view key, json_scan::Span v) {
            if (key == "content_json") found = v;
          });
          // A `content_json` that is not a string counts as not carried, so the page is not
          // compared.
          if (found.is_string()) carried = found;
        }
      }
      best.carries = carried.has_value();
      // The comparison is by text after decoding the string: the same JSON with other spacing or
      // key order counts as different. A stored NULL was read as empty text and equals only an
      // empty string.
      best.equal = carried && json_scan::string_equals(*carried, rows[static_cast<size_t>(n.page_row)].content);
    };
    if (doc) offer(*doc);
    // When both columns name the same page, it is offered once.
    if (page_id && (!doc || *doc != *page_id)) offer(*page_id);
  }
}

// Prints the counts, then makes the passes over the rows, and returns the exit status. Warnings
// are gathered in a list and printed last, under the health line.
int audit(sqlite3* db, const std::string& path) {
  std::vector<std::string> warnings;
  std::string report;
  try {
    // All the counts are taken before anything is printed, so a missing table ends the run with no
    // partial report.
    const int64_t pages = count(db, "SELECT COUNT(*) FROM pages");
    const int64_t lineages = count(db, "SELECT COUNT(*) FROM lineages");
    const int64_t pins = count(db, "SELECT COUNT(*) FROM shared_objects");
    const int64_t settings = count(db, "SELECT COUNT(*) FROM settings");
    const int64_t ops = count(db, "SELECT COUNT(*) FROM op_log");
    std::vector<std::pair<std::string, int64_t>> kinds;
    {
      Stmt st(db, "SELECT op_kind, COUNT(*) FROM op_log GROUP BY op_kind ORDER BY op_kind");
      while (st.step()) kinds.emplace_back(std::string(st.text(0)), st.i64(1));
    }
    const auto flag = backfill_flag(db);
    const auto clock = clock_row(db);

    std::printf("=== quorvel logwarden ===\nsource DB: %s\n\nsource rows:\n", path.c_str());
    std::printf("  pages    %lld\n  lineages %lld\n  pins     %lld\n  settings %lld\n\n", static_cast<long long>(pages),
                static_cast<long long>(lineages), static_cast<long long>(pins), static_cast<long long>(settings));
    std::printf("op_log: %lld total rows\n", static_cast<long long>(ops));
    for (const auto& [kind, n] : kinds) std::printf("  %-14s %lld\n", kind.c_str(), static_cast<long long>(n));
    std::printf("\nbackfill_complete: %s\n", flag ? flag->c_str() : "(unset)");
    if (clock)
      std::printf("hlc_state: physical_ms=%lld logical=%lld\n\n", static_cast<long long>(clock->first),
                  static_cast<long long>(clock->second));
    else
      std::printf("hlc_state: (not yet emitted)\n\n");
    // Shows the first part before the long pass over the log begins.
    std::fflush(stdout);

    View view;
    const std::vector<PageRow> rows = read_pages(db, view);
    read_op_log(db, view, rows);
    int64_t page_gap = 0;
    for (const PageRow& row : rows) {
      // Cannot miss: read_pages added an entry for each of these rows.
      const Named& n = view.find(row.id)->second;
      // A page counts as covered when its applied_hlc_ts is above zero, or when some op names it
      // in doc_id or in the payload's page_id.
      if (row.applied_hlc_ts <= 0 && !n.by_doc && !n.page) ++page_gap;
    }
    // The same test for other tables. The member pointer chooses which payload flag counts, so a
    // lineage is not covered by an op that merely has the same id as its pin_id.
    auto uncovered = [&](const char* sql, bool Named::*named_as) {
      Stmt st(db, sql);
      int64_t gap = 0;
      while (st.step()) {
        if (st.i64(1) > 0) continue;
        auto it = view.find(st.text(0));
        // An id absent from the map was named by no op and belongs to no page.
        if (it == view.end() || !(it->second.by_doc || it->second.*named_as)) ++gap;
      }
      return gap;
    };
    const int64_t lineage_gap = uncovered("SELECT id, applied_hlc_ts FROM lineages", &Named::lineage);
    const int64_t pin_gap = uncovered("SELECT id, applied_hlc_ts FROM shared_objects", &Named::pin);
    if (page_gap > 0) warnings.push_back(std::to_string(page_gap) + " pages have no op_log entry — silent-engine gap");
    if (lineage_gap > 0) warnings.push_back(std::to_string(lineage_gap) + " lineages have no op_log entry");
    if (pin_gap > 0) warnings.push_back(std::to_string(pin_gap) + " pins have no op_log entry");

    int64_t compared = 0, divergences = 0;
    for (const PageRow& row : rows) {
      const LatestPageOp& latest = view.find(row.id)->second.latest;
      // Pages without a page op are not compared here; those with no trace in the log were counted
      // above.
      if (!latest.seen) continue;
      // A payload kept as text is not an op this program wrote.
      if (!latest.is_blob) throw Failure{"Invalid column type Text at index: 3, name: payload_blob"};
      // Nothing to compare with, so the page appears in neither total.
      if (!latest.carries) continue;
      ++compared;
      if (!latest.equal) {
        ++divergences;
        // Lists the first three pages and leaves the rest to one closing line: five divergences
        // give three named pages and a count of 2.
        if (divergences <= 3) warnings.push_back("page " + row.id + " content_json diverges from latest page_blob op");
      }
    }
    std::printf("content replay: %lld pages compared, %lld divergences\n\n", static_cast<long long>(compared),
                static_cast<long long>(divergences));
    if (divergences > 3)
      warnings.push_back(std::to_string(divergences - 3) +
                         ": additional content_json divergences (only first 3 listed)");
  } catch (const Failure& f) {
    // Puts the report so far ahead of the error when both streams go to the same place.
    std::fflush(stdout);
    std::fprintf(stderr, "audit failed: %s\n", f.message.c_str());
    return 2;
  }

  if (warnings.empty()) {
    std::printf("health: ok\n");
    return 0;
  }
  std::printf("health: WARN\n");
  for (const auto& w : warnings) std::printf("  ! %s\n", w.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  base::keep_freed_heap();
  // The report is the only output; the opening code's log lines would mix in.
  base::log::set_level(spdlog::level::off);

  auto passphrase = qcli::Passphrase::Prompt;
  std::vector<std::string> paths;
  bool options_end = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // An empty argument or a lone dash is taken as a path, as is everything after `--`.
    if (options_end || arg.size() < 2 || arg[0] != '-') {
      paths.push_back(arg);
    } else if (arg == "--") {
      options_end = true;
    } else if (arg == "-h" || arg == "--help") {
      // Acts as soon as it is met, so arguments after it are not looked at.
      std::fputs(kHelp, stdout);
      return 0;
    } else if (arg == "--version") {
      std::fputs(kVersion, stdout);
      return 0;
    } else if (arg == "--passphrase-stdin") {
      passphrase = qcli::Passphrase::Stdin;
    } else {
      return usage_error("unknown option '" + arg + "'");
    }
  }
  if (paths.empty()) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  // Checked after the loop, so an unknown option is reported before a surplus path.
  if (paths.size() > 1) return usage_error("unexpected argument '" + paths[1] + "': one journal at a time");
  const std::string& path = paths.front();

  // Never CREATE: a mistyped path must not leave an empty journal behind.
  auto plain = sql::Connection::open(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX);
  if (!plain.ok()) {
    std::fprintf(stderr, "failed to open %s: %s\n", path.c_str(), plain.error().c_str());
    return 2;
  }
  // Takes over the connection; from here on `journal` owns the one in use, and `plain` must not be
  // used again.
  auto journal = qcli::unlock_journal(std::move(*plain), path, passphrase);
  base::Status opened;
  if (!journal.ok())
    opened = journal.take_error();
  else
    opened = journal->conn.exec("PRAGMA query_only = ON;");
  if (!opened.ok()) {
    std::fprintf(stderr, "failed to open %s: %s\n", path.c_str(), opened.error().c_str());
    return 2;
  }
  // The raw handle is borrowed, and `journal` keeps it open until main returns.
  const int status = audit(journal->conn.raw(), path);
  std::fflush(stdout);
  return status;
}
