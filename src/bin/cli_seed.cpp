/*
 * Turns a seed file into journal rows in two stages. The first needs no journal: run_seed reads
 * and parses the file, and plan_pages resolves the dates, checks the trail names and builds each
 * page's document and search text. The second opens the journal and runs seed_rows inside one
 * transaction, where trails go in before pages and pages before pins, because later rows refer to
 * ids made for earlier ones. Report lines are collected on the way and printed after the commit,
 * while the progress line is drawn as the pages go in.
 */
#include "bin/cli_seed.hpp"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <optional>

#include "base/clock.hpp"
#include "base/quote.hpp"
#include "base/regular_file.hpp"
#include "bin/cli_open.hpp"
#include "bin/cli_progress.hpp"
#include "base/text.hpp"
#include "bin/seed_file.hpp"
#include "store/search.hpp"

namespace qcli {
namespace {

using base::days_from_civil;

// The proleptic Gregorian date of a day counted from 1970-01-01.

void civil_from_days(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
  // Moves day zero to 0000-03-01. Counting years from March puts the leap day at the end of a
  // year, so month lengths follow one formula. Day 0 becomes 719468 and comes out below as
  // 1970-01-01.
  z += 719468;
  // An era is 400 years, or 146097 days. The adjustment for negative days makes the division round
  // down, so that the day within the era is never negative. Day 0 falls in era 4, at day 135080.
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  // Takes the leap days out before dividing by 365. For day 135080 this is (135080 - 92 + 3 - 0) /
  // 365 = 369, so the March-based year is 1969.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Months counted from March, 0 to 11. Day 306 of that year gives mp 10 and d 1, which the next
  // lines turn into January 1.
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  // January and February belong to the following civil year: the March-based 1969 becomes 1970
  // here.
  y += m <= 2;
}

// Dates are four-digit years, so that they sort as text.
const int64_t kFirstDay = days_from_civil(0, 1, 1);
const int64_t kLastDay = days_from_civil(9999, 12, 31);

std::string format_date(int64_t days) {
  int64_t y;
  unsigned m, d;
  civil_from_days(days, y, m, d);
  char buf[48];
  std::snprintf(buf, sizeof buf, "%04lld-%02u-%02u", static_cast<long long>(y), m, d);
  return buf;
}

// A signed decimal: an optional sign of its own, then ASCII digits only.
std::optional<int64_t> parse_i64(std::string_view s) {
  if (s.empty()) return std::nullopt;
  bool negative = false;
  if (s[0] == '+' || s[0] == '-') {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  // A sign with no digits after it is not a number.
  if (s.empty()) return std::nullopt;
  // Wider than the result, so that 9223372036854775808 can be held until the sign is applied: it
  // is valid with a minus and too large without one.
  __int128 v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
    // Stopping here keeps a long run of digits from overflowing the wide accumulator too.
    if (v > static_cast<__int128>(INT64_MAX) + 1) return std::nullopt;
  }
  if (negative) v = -v;
  if (v > INT64_MAX || v < INT64_MIN) return std::nullopt;
  return static_cast<int64_t>(v);
}

bool is_leap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// "%Y-%m-%d", also without zero padding: 1-4 digit year, 1-2 digit month and day.
bool parses_as_date(std::string_view s) {
  // Reads at most max_digits digits and leaves pos after them. A fifth digit in the year is
  // therefore met where a dash is expected, and the date is refused.
  auto number = [&](size_t& pos, size_t max_digits, unsigned& out) {
    size_t n = 0;
    out = 0;
    while (pos < s.size() && n < max_digits && s[pos] >= '0' && s[pos] <= '9') {
      out = out * 10 + static_cast<unsigned>(s[pos] - '0');
      ++pos;
      ++n;
    }
    return n > 0;
  };
  size_t pos = 0;
  unsigned y, m, d;
  if (!number(pos, 4, y) || pos >= s.size() || s[pos++] != '-') return false;
  if (!number(pos, 2, m) || pos >= s.size() || s[pos++] != '-') return false;
  if (!number(pos, 2, d) || pos != s.size()) return false;
  static const unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (m < 1 || m > 12 || d < 1) return false;
  // February gains a day in leap years, so 2024-2-29 passes and 2023-2-29 does not.
  const unsigned last = kDays[m - 1] + (m == 2 && is_leap(y) ? 1 : 0);
  return d <= last;
}

// Seed files are hand-written demonstration content; anything larger is not one.
constexpr uint64_t kMaxSeedFileBytes = 64u << 20;

base::Result<std::string> read_file(const std::filesystem::path& path) {
  using Outcome = base::RegularFileRead::Outcome;
  base::RegularFileRead read = base::read_regular_file(path.string(), kMaxSeedFileBytes);
  const std::string failed = "failed to read " + path.string() + ": ";
  switch (read.outcome) {
    case Outcome::Read: return std::string(read.bytes.begin(), read.bytes.end());
    case Outcome::SystemError: return base::Err{failed + std::strerror(read.error)};
    case Outcome::NotRegular: return base::Err{failed + "not a regular file"};
    case Outcome::TooLarge: return base::Err{failed + "the file is larger than 64 MiB"};
  }
  // Reached only when the outcome is none of the cases above.
  return base::Err{failed + "not a regular file"};
}

// Goes down through arrays and through an object's `content` array, and nowhere else. An object's
// own text comes before that of its children, and a `text` that is not a string is skipped. The
// recursion is as deep as the nesting.
void walk_texts(const base::json& v, std::vector<std::string>& out) {
  if (v.is_array()) {
    for (const auto& e : v) walk_texts(e, out);
  } else if (v.is_object()) {
    if (auto t = v.find("text"); t != v.end() && t->is_string()) out.push_back(t->get<std::string>());
    if (auto c = v.find("content"); c != v.end() && c->is_array())
      for (const auto& e : *c) walk_texts(e, out);
  }
}

std::string join_lines(const std::vector<std::string>& parts) {
  std::string out;
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k) out += '\n';
    out += parts[k];
  }
  return out;
}

// Every table that refers to pages or trails, children first; the foreign
// keys are checked at the commit.
constexpr const char* kWipe = R"sql(
PRAGMA defer_foreign_keys = ON;
DELETE FROM block_items;
DELETE FROM blocks;
DELETE FROM session_markers;
DELETE FROM tevalo_sessions;
DELETE FROM lines;
DELETE FROM page_refs;
DELETE FROM pin_refs;
DELETE FROM pages_fts;
DELETE FROM shared_objects;
DELETE FROM pages;
DELETE FROM lineages;
)sql";

// One page as it will be written, everything the file says already checked.
struct PlannedPage {
  // Points into the parsed seed, which must outlive the plan and keep its pages in place.
  const seed::SeedPage* page;
  std::string date;  // resolved
  std::string document, search_text;
};

// Everything about the pages that can fail without the journal: dates,
// trail names, a body. The first failure in file order ends the run.
base::Result<std::vector<PlannedPage>> plan_pages(const seed::Seed& s, int64_t today) {
  // Views of the slugs held by the seed, valid while it is unchanged.
  std::vector<std::string_view> slugs;
  for (const auto& t : s.trails) slugs.push_back(t.slug);
  std::vector<PlannedPage> out;
  out.reserve(s.pages.size());
  for (const auto& p : s.pages) {
    PlannedPage planned{&p, {}, {}, {}};
    QV_ASSIGN(planned.date, resolve_date_token(p.date, today));
    // Because an unknown trail is refused here, seed_rows can look up a page's trail without a
    // missing-key case.
    if (p.trail && std::find(slugs.begin(), slugs.end(), *p.trail) == slugs.end())
      return base::Err{"page references unknown trail " + base::quote_literal(*p.trail)};
    // When a page has both, `doc` wins and `content` is ignored.
    if (p.doc) {
      planned.document = base::canonical_dump(*p.doc);
      planned.search_text = join_lines(extract_text_from_doc(*p.doc));
    } else if (p.content) {
      // The search text is the trimmed original, so its blank lines stay although the document is
      // split at them.
      planned.document = base::canonical_dump(build_editor_doc(*p.content));
      planned.search_text = std::string(base::text::trim_white_space(*p.content));
    } else {
      return base::Err{"page for " + p.date + " has neither `content` nor `doc`"};
    }
    out.push_back(std::move(planned));
  }
  return out;
}

// The lines of the report, written only once the rows are committed.
struct Report {
  // Each line remembers its stream, so warnings go to standard error yet keep their place in the
  // order of the report.
  struct Line {
    FILE* stream;
    std::string text;
  };
  std::vector<Line> lines;
  void out(std::string text) { lines.push_back({stdout, std::move(text)}); }
  void err(std::string text) { lines.push_back({stderr, std::move(text)}); }
  void print() const {
    for (const Line& l : lines) std::fputs(l.text.c_str(), l.stream);
  }
};

// The wipe (when forced) and every insertion, on a connection inside one
// transaction the caller commits or rolls back.
base::Status seed_rows(sql::Connection& conn, const seed::Seed& s, const std::vector<PlannedPage>& planned, bool force,
                       Report& report) {
  auto count = conn.query_row("SELECT COUNT(*) FROM pages", [](const sql::Row& r) { return r.i64(0); });
  if (!count.ok()) return base::Err{"failed to count pages: " + count.error()};
  // Only pages are counted. When there are none, nothing is wiped, even with force, and trails
  // already present stay beside the new ones.
  if (*count > 0) {
    if (!force)
      return base::Err{"database already has " + std::to_string(*count) + " pages — pass --force to wipe and re-seed"};
    if (auto st = conn.exec(kWipe); !st.ok()) return base::Err{"failed to wipe existing pages: " + st.error()};
    report.err("--force: wiped " + std::to_string(*count) + " existing page(s) and related rows\n");
  }

  // One time for the run, shared by every row's created_at and updated_at.
  const std::string now = base::rfc3339_now(6);
  std::map<std::string, std::string> trails;  // slug -> id
  for (const auto& t : s.trails) {
    const std::string id = base::uuid_v4();
    std::optional<std::string> parent;
    // A parent is found only if it stands earlier in the file; otherwise the trail is inserted
    // without one.
    if (t.parent)
      if (auto it = trails.find(*t.parent); it != trails.end()) parent = it->second;
    auto ins = conn.execute("INSERT INTO lineages (id, name, created_at, mode, parent_id) VALUES (?1, ?2, ?3, ?4, ?5)",
                            id, t.name, now, t.mode, parent);
    if (!ins.ok()) return base::Err{"failed to insert trail " + t.slug + ": " + ins.error()};
    trails[t.slug] = id;
  }
  report.out("seeded " + std::to_string(s.trails.size()) + " trail(s)\n");

  // The key is the date's spelling in the file, not the resolved date: a pin for "today" does not
  // find a page written as "-0d". If two pages share a spelling, the pin goes to the later one.
  std::map<std::string, std::string> pages;  // date as written -> id
  Progress progress("seeding pages", planned.size());
  uint64_t done = 0;
  for (const PlannedPage& planned : planned) {
    const seed::SeedPage& p = *planned.page;
    const std::string id = base::uuid_v4();
    std::optional<std::string> lineage;
    if (p.trail) lineage = trails.at(*p.trail);
    auto ins = conn.execute(
        "INSERT INTO pages (id, date, page_number, what_matters_now, content_json, lineage_id, created_at, updated_at) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)",
        id, planned.date, p.page_number, p.what_matters_now, planned.document, lineage, now, now);
    // Returning from inside the loop also destroys the progress object, which ends a half-drawn
    // line before the error is shown.
    if (!ins.ok()) return base::Err{"failed to insert page for " + p.date + ": " + ins.error()};
    // A page without its search row still stands; the app rebuilds the index.
    (void)conn.execute(
        "INSERT INTO pages_fts (page_id, content, what_matters_now, what_shifted, voice_memo_transcript) "
        "VALUES (?1, ?2, ?3, '', '')",
        id, planned.search_text, p.what_matters_now.value_or(""));
    search::write_word_count(conn, id, planned.document);
    pages[p.date] = id;
    progress.update(++done);
  }
  report.out("seeded " + std::to_string(s.pages.size()) + " page(s)\n");

  // Counts the pins written and also gives each its position, so a skipped pin leaves no gap: with
  // the second of three skipped, the others get 0 and 1.
  int64_t inserted = 0;
  for (const auto& pin : s.pins) {
    auto page = pages.find(pin.page_date);
    // A pin without its page is a warning, not a failure, and the run goes on.
    if (page == pages.end()) {
      report.err("warning: pin " + base::quote_literal(pin.label) + " references unseeded page " +
                 base::quote_literal(pin.page_date) + "\n");
      continue;
    }
    const std::string id = pin.id ? *pin.id : base::uuid_v4();
    std::optional<std::string> lineage;
    // Unlike a page, a pin with an unknown trail is still inserted, with no trail.
    if (pin.trail)
      if (auto it = trails.find(*pin.trail); it != trails.end()) lineage = it->second;
    auto ins = conn.execute(
        "INSERT INTO shared_objects (id, lineage_id, source_page_id, object_type, title, content, status, position, "
        "created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, 'open', ?7, ?8, ?9)",
        id, lineage, page->second, pin.kind, pin.label, pin.content.value_or(""), inserted, now, now);
    if (!ins.ok()) return base::Err{"failed to insert pin " + base::quote_literal(pin.label) + ": " + ins.error()};
    ++inserted;
  }
  report.out("seeded " + std::to_string(inserted) + " pin(s)\n");
  report.out("\ndone. Open quorvel to see the seeded content.\n");
  return {};
}

}  // namespace

// localtime_r is not required to read TZ itself, hence the tzset call before it.
int64_t local_today_days() {
  ::tzset();
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&now, &tm);
  // tm_year counts from 1900 and tm_mon from 0: 1 March 2024 arrives as 124, 2 and 1.
  return days_from_civil(tm.tm_year + 1900, static_cast<unsigned>(tm.tm_mon + 1), static_cast<unsigned>(tm.tm_mday));
}

base::Result<std::string> resolve_date_token(std::string_view raw, int64_t today_days) {
  const std::string_view token = base::text::trim_white_space(raw);
  if (token == "today") return format_date(today_days);
  // Three characters at least, so that something stands between the dash and the `d`.
  if (token.size() >= 3 && token.front() == '-' && token.back() == 'd') {
    // The first dash belongs to the token and the rest is the number: "-7d" gives 7, and "--2d"
    // gives -2, which the subtraction turns into two days ahead. Text that is no number falls
    // through and ends as an unrecognized token.
    if (auto n = parse_i64(token.substr(1, token.size() - 2))) {
      // Done in 128 bits because N may be anywhere in the 64-bit range, and the difference could
      // overflow before the range check.
      const __int128 day = static_cast<__int128>(today_days) - *n;
      if (day < kFirstDay || day > kLastDay)
        return base::Err{"date token " + base::quote_literal(token) + " is out of range"};
      return format_date(static_cast<int64_t>(day));
    }
  }
  if (parses_as_date(token)) return std::string(token);
  return base::Err{"unrecognized date token: " + base::quote_literal(token) +
                   " (expected today / -Nd / YYYY-MM-DD)"};
}

base::json build_editor_doc(std::string_view text) {
  base::json content = base::json::array();
  size_t start = 0;
  for (;;) {
    // A single newline does not split, so it stays inside its paragraph. In "a\n\n\n\nb" the cuts
    // are at 1 and 3; the piece between them is empty and is dropped, leaving two paragraphs.
    const size_t cut = text.find("\n\n", start);
    const std::string_view piece =
        base::text::trim_white_space(text.substr(start, cut == std::string_view::npos ? std::string_view::npos : cut - start));
    if (!piece.empty()) {
      content.push_back({{"type", "paragraph"},
                         {"content", base::json::array({{{"type", "text"}, {"text", std::string(piece)}}})}});
    }
    // Tested after the piece is added, so the text behind the last separator is kept.
    if (cut == std::string_view::npos) break;
    start = cut + 2;
  }
  // Blank text gives a document whose content array is empty.
  return {{"type", "doc"}, {"content", std::move(content)}};
}

std::vector<std::string> extract_text_from_doc(const base::json& doc) {
  std::vector<std::string> out;
  walk_texts(doc, out);
  return out;
}

base::Status run_seed(const std::filesystem::path& db_path, const std::filesystem::path& seed_path, bool force,
                      Passphrase passphrase) {
  QV_ASSIGN(std::string text, read_file(seed_path));
  auto parsed = seed::parse_seed(text);
  if (!parsed.ok()) return base::Err{"failed to parse seed JSON: " + parsed.error()};
  // The plan holds pointers into this seed, so `parsed` has to stay alive until seed_rows returns.
  const seed::Seed& s = *parsed;
  QV_ASSIGN(std::vector<PlannedPage> planned, plan_pages(s, local_today_days()));

  // Opened only after the plan succeeded, so a faulty seed file creates no journal. A journal
  // created here remains if a later step fails; the rollback undoes rows, not the file.
  QV_ASSIGN(Journal journal, open_database(db_path, Missing::Create, passphrase));
  sql::Connection& conn = journal.conn;
  // A failure anywhere leaves the journal as it was, the wipe included.
  QV_TRY(conn.exec("BEGIN IMMEDIATE;"));
  Report report;
  base::Status st = seed_rows(conn, s, planned, force, report);
  if (st.ok()) {
    // The commit can fail as well, for instance on a deferred foreign key, and then takes the same
    // rollback path.
    if (auto done = conn.exec("COMMIT;"); !done.ok())
      st = base::Err{"failed to commit the seeded rows: " + done.error()};
  }
  if (!st.ok()) {
    // SQLite ends the transaction by itself on some errors, and a ROLLBACK would then fail for
    // lack of one.
    if (conn.in_transaction()) (void)conn.exec("ROLLBACK;");
    return st;
  }
  report.print();
  return {};
}

}  // namespace qcli
