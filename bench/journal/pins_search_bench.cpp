// bench_pins_search: search_pages for 1-, 2- and 3-term queries on the
// shared benchmark journals (200 and 20,000 pages), interleaved in one run:
//  - the command's function against its floor: the bare MATCH (rowids
//    only) with the page columns the answer carries read by rowid, in the
//    answer's order (goal: at most 1.2x); the page ids both sides answer
//    are compared before timing;
//  - the call by name through the dispatcher (argument parse and the
//    answer's value tree; the bridge's text is not written here) against
//    the function alone;
//  - the call by name answering its JSON text (what the bridge sends)
//    against the floor writing the same text straight from SQLite's
//    buffers (goal: at most 1.3x); and, for scale, the tree printed as the
//    other rows' answers are against the same floor; the texts are
//    compared byte for byte before timing;
//  - get_backlinks_for_page at 20,000 pages against the same call at 200,
//    for a page whose backlinks grow with the journal and for one with the
//    same ten at both sizes.
//
//   bench_pins_search [--keep DIR] [--rounds N] [--calls N] [--encrypted]
#include <sqlite3.h>
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "command/json_text.hpp"
#include "common/compare.hpp"
#include "common/journal.hpp"
#include "journal/page_search.hpp"

namespace {

using base::json;

// The ids, in answer order, that the floor reads the answer's columns of.
bool floor_ids(bench_journal::App& app, const std::string& expr, std::vector<std::string>* ids) {
  auto guard = app.db().lock();
  if (!guard.ok()) return false;
  sql::Connection& conn = guard->conn();
  auto rowids = conn.query_all<int64_t>("SELECT rowid FROM pages_fts WHERE pages_fts MATCH ?",
                                        [](const sql::Row& r) { return r.i64(0); }, expr);
  if (!rowids.ok()) return false;
  auto page_st = conn.prepare(
      "SELECT p.id, p.date, p.page_number, p.what_matters_now, p.what_shifted, p.what_shifted_complete, p.is_open, "
      "p.parent_id, p.lineage_id, p.created_at, p.content_json, p.updated_at FROM pages p "
      "WHERE p.id = (SELECT c0 FROM pages_fts_content WHERE id = ?)");
  if (!page_st.ok()) return false;
  struct Found {
    std::string date;
    int64_t number;
    std::string id;
  };
  std::vector<Found> found;
  size_t bytes = 0;
  for (int64_t rowid : *rowids) {
    if (!page_st->reset().ok() || !page_st->bind(1, rowid).ok()) return false;
    auto has = page_st->step();
    if (!has.ok()) return false;
    if (!*has) continue;
    sqlite3_stmt* raw = page_st->raw();
    for (int c = 0; c < 12; ++c) bytes += static_cast<size_t>(sqlite3_column_bytes(raw, c));
    found.push_back({reinterpret_cast<const char*>(sqlite3_column_text(raw, 1)), sqlite3_column_int64(raw, 2),
                     reinterpret_cast<const char*>(sqlite3_column_text(raw, 0))});
  }
  std::sort(found.begin(), found.end(), [](const Found& a, const Found& b) {
    return a.date != b.date ? a.date > b.date : a.number > b.number;
  });
  if (ids) {
    ids->clear();
    for (auto& f : found) ids->push_back(std::move(f.id));
  }
  return bytes > 0 || rowids->empty();
}

// The floor's text: the bare MATCH, the pages put in the answer's order by
// their date and number, then each page's columns, first three lines and
// line count written straight from SQLite's buffers. `reserve` is the size
// to reserve, the text's own once it is known.
bool floor_text(bench_journal::App& app, const std::string& expr, size_t reserve, std::string* out) {
  namespace jt = command::json_text;
  auto guard = app.db().lock();
  if (!guard.ok()) return false;
  sql::Connection& conn = guard->conn();
  auto rowids = conn.query_all<int64_t>("SELECT rowid FROM pages_fts WHERE pages_fts MATCH ?",
                                        [](const sql::Row& r) { return r.i64(0); }, expr);
  if (!rowids.ok()) return false;
  auto order_st = conn.prepare(
      "SELECT p.rowid, p.date, p.page_number FROM pages p WHERE p.id = (SELECT c0 FROM pages_fts_content WHERE id = "
      "?)");
  auto page_st = conn.prepare(
      "SELECT id, date, page_number, what_matters_now, what_shifted, what_shifted_complete, is_open, parent_id, "
      "lineage_id, created_at, content_json, updated_at FROM pages WHERE rowid = ?");
  auto lines_st = conn.prepare("SELECT text FROM lines WHERE page_id = ? ORDER BY position ASC LIMIT 3");
  auto count_st = conn.prepare("SELECT COUNT(*) FROM lines WHERE page_id = ?");
  if (!order_st.ok() || !page_st.ok() || !lines_st.ok() || !count_st.ok()) return false;
  struct Found {
    std::string date;
    int64_t number;
    int64_t rowid;
  };
  std::vector<Found> found;
  found.reserve(rowids->size());
  sqlite3_stmt* order = order_st->raw();
  for (int64_t rowid : *rowids) {
    sqlite3_reset(order);
    sqlite3_bind_int64(order, 1, rowid);
    if (sqlite3_step(order) != SQLITE_ROW) continue;
    found.push_back({reinterpret_cast<const char*>(sqlite3_column_text(order, 1)), sqlite3_column_int64(order, 2),
                     sqlite3_column_int64(order, 0)});
  }
  std::sort(found.begin(), found.end(), [](const Found& a, const Found& b) {
    return a.date != b.date ? a.date > b.date : a.number > b.number;
  });
  sqlite3_stmt* page = page_st->raw();
  sqlite3_stmt* lines = lines_st->raw();
  sqlite3_stmt* count = count_st->raw();
  auto text = [](sqlite3_stmt* st, int c) {
    return std::string_view(reinterpret_cast<const char*>(sqlite3_column_text(st, c)),
                            static_cast<size_t>(sqlite3_column_bytes(st, c)));
  };
  auto opt_text = [&](std::string& o, int c) {
    if (sqlite3_column_type(page, c) == SQLITE_NULL) {
      o += "null";
    } else {
      jt::put_string(o, text(page, c));
    }
  };
  std::string& o = *out;
  o.clear();
  o.reserve(reserve);
  o += '[';
  bool first = true;
  for (const Found& f : found) {
    sqlite3_reset(page);
    sqlite3_bind_int64(page, 1, f.rowid);
    if (sqlite3_step(page) != SQLITE_ROW) return false;
    if (!first) o += ',';
    first = false;
    const std::string_view id = text(page, 0);
    o += "{\"id\":";
    jt::put_string(o, id);
    o += ",\"date\":";
    jt::put_string(o, text(page, 1));
    o += ",\"page_number\":";
    jt::put_int(o, sqlite3_column_int64(page, 2));
    o += ",\"preview_lines\":[";
    sqlite3_reset(lines);
    sqlite3_bind_text(lines, 1, id.data(), static_cast<int>(id.size()), SQLITE_STATIC);
    for (bool first_line = true; sqlite3_step(lines) == SQLITE_ROW; first_line = false) {
      if (!first_line) o += ',';
      jt::put_string(o, text(lines, 0));
    }
    o += "],\"what_matters_now\":";
    opt_text(o, 3);
    o += ",\"what_shifted\":";
    opt_text(o, 4);
    o += ",\"what_shifted_complete\":";
    jt::put_bool(o, sqlite3_column_int64(page, 5) != 0);
    o += ",\"is_open\":";
    jt::put_bool(o, sqlite3_column_int64(page, 6) != 0);
    o += ",\"parent_id\":";
    opt_text(o, 7);
    o += ",\"lineage_id\":";
    opt_text(o, 8);
    o += ",\"line_count\":";
    sqlite3_reset(count);
    sqlite3_bind_text(count, 1, id.data(), static_cast<int>(id.size()), SQLITE_STATIC);
    jt::put_int(o, sqlite3_step(count) == SQLITE_ROW ? sqlite3_column_int64(count, 0) : 0);
    o += ",\"created_at\":";
    jt::put_string(o, text(page, 9));
    o += ",\"content_json\":";
    opt_text(o, 10);
    o += ",\"pin_count\":0,\"backlink_count\":0,\"updated_at\":";
    opt_text(o, 11);
    o += '}';
  }
  o += ']';
  sqlite3_reset(lines);
  sqlite3_reset(count);
  sqlite3_clear_bindings(lines);
  sqlite3_clear_bindings(count);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const auto o = bench_journal::parse_options(argc, argv, 9, 5);
  auto journals = bench_journal::prepare_pair(o);
  if (!journals) return 1;
  bench_journal::App* small = &*journals->small;
  bench_journal::App* large = &*journals->large;
  const bool encrypted = o.encrypted;
  const int rounds = o.rounds, calls = o.calls;

  // The fill's vocabulary: the same seed gives the same ranks.
  std::mt19937_64 vocab_rng(42);
  bench_words::Words words(vocab_rng);
  struct Query {
    const char* label;
    std::string text;
  };
  const Query queries[] = {
      {"1 term, common", words.at_rank(12)},
      {"1 term, middling", words.at_rank(300)},
      {"1 term, rare", words.at_rank(5000)},
      {"2 terms", "coffee wal"},
      {"3 terms", "project meeting tomorrow"},
  };

  int rc = 0;
  bench_compare::print_header();
  for (bench_journal::App* app : {small, large}) {
    const std::string journal = bench_journal::label(app == small ? 200 : 20000, encrypted);
    for (const auto& q : queries) {
      auto expr = search::fts_match_query(q.text);
      if (!expr) continue;
      std::vector<std::string> want;
      auto got = commands::search_pages(app->db(), q.text);
      bool equal = got.ok() && floor_ids(*app, *expr, &want) && got->size() == want.size();
      for (size_t i = 0; equal && i < want.size(); ++i) equal = (*got)[i].id == want[i];
      if (!equal) rc = 1;
      const size_t hits = got.ok() ? got->size() : 0;
      auto core = bench_compare::compare(
          rounds, calls, 1, [&] { return commands::search_pages(app->db(), q.text).ok(); },
          [&] { return floor_ids(*app, *expr, nullptr); });
      bench_compare::print_row("search_pages, " + std::string(q.label), "bare MATCH + answer columns", journal, core,
                               equal);
      const std::string args = json{{"query", q.text}}.dump();
      size_t rows = 0;
      auto text = bench_compare::compare(
          rounds, calls, 1,
          [&] {
            auto a = app->call("search_pages", args);
            if (!a.ok()) std::fprintf(stderr, "search_pages: %s\n", a.error().c_str());
            if (a.ok()) rows = a->size();
            return a.ok();
          },
          [&] { return commands::search_pages(app->db(), q.text).ok(); });
      bench_compare::print_row("  the same through the dispatcher", "the function alone", journal, text, false);

      // The answer as the text the bridge sends, against the floor writing
      // the same text; the tree printed, for scale, against the same floor.
      std::string floor_out;
      const bool floor_ok = floor_text(*app, *expr, 0, &floor_out);
      const size_t text_size = floor_out.size();
      auto straight = app->dispatcher->dispatch_text("search_pages", args);
      auto tree = app->call("search_pages", args);
      const bool same_text = floor_ok && straight.ok() && tree.ok() && *straight == floor_out &&
                             command::answer_text(*tree) == floor_out;
      if (!same_text) rc = 1;
      tree = base::Err{""};
      straight = base::Err{""};
      floor_out = std::string();
      const int text_calls = std::max(1, calls / 2);
      auto floor_side = [&] {
        std::string o;
        return floor_text(*app, *expr, text_size, &o) && o.size() == text_size;
      };
      auto with_text = bench_compare::compare(
          rounds, text_calls, 1,
          [&] {
            auto a = app->dispatcher->dispatch_text("search_pages", args);
            return a.ok() && a->size() == text_size;
          },
          floor_side);
      bench_compare::print_row("search_pages + answer text", "floor + the same text", journal, with_text, same_text);
      auto printed = bench_compare::compare(
          rounds, text_calls, 1,
          [&] {
            auto a = app->call("search_pages", args);
            return a.ok() && command::answer_text(*a).size() == text_size;
          },
          floor_side);
      bench_compare::print_row("  its tree printed instead", "floor + the same text", journal, printed, same_text);
      std::printf("    \"%s\": %zu pages, %zu answer rows, %.1f MB of text\n", q.text.c_str(), hits, rows,
                  static_cast<double>(text_size) / 1e6);
    }
  }
  // page-000000: one page in twenty mentions it, so its answer grows with
  // the journal; the fixed target has the same ten backlinks at both sizes.
  for (const char* target : {"page-000000", bench_journal::kFixedTargetId}) {
    const std::string args = json{{"targetPageId", target}}.dump();
    auto call = [&](bench_journal::App& app) {
      auto a = app.call("get_backlinks_for_page", args);
      if (!a.ok()) std::fprintf(stderr, "get_backlinks_for_page: %s\n", a.error().c_str());
      return a.ok();
    };
    auto f = bench_compare::compare(rounds, calls * 4, 2, [&] { return call(*large); }, [&] { return call(*small); });
    bench_compare::print_row(std::string("get_backlinks_for_page ") + target, "the same call at 200 pages",
                             bench_journal::label(20000, encrypted) + " vs 200", f, false);
  }
  return rc;
}
