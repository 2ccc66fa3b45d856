// bench_pins_search: search_pages for 1-, 2- and 3-term queries on the
// shared benchmark journals (200 and 20,000 pages), interleaved in one run:
//  - the command's function against its floor: the bare MATCH (rowids
//    only) with the page columns the answer carries read by rowid, in the
//    answer's order (goal: at most 1.2x); the page ids both sides answer
//    are compared before timing;
//  - the call by name through the dispatcher (argument parse and the
//    answer's value tree; the bridge's text is not written here) against
//    the function alone;
//  - get_backlinks_for_page at 20,000 pages against the same call at 200.
//
//   bench_pins_search [--keep DIR] [--rounds N] [--calls N] [--encrypted]
#include <sqlite3.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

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

}  // namespace

int main(int argc, char** argv) {
  std::string keep;
  int rounds = 9, calls = 5;
  bool encrypted = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--keep") == 0 && i + 1 < argc) keep = argv[++i];
    else if (std::strcmp(argv[i], "--rounds") == 0 && i + 1 < argc) rounds = std::max(1, std::atoi(argv[++i]));
    else if (std::strcmp(argv[i], "--calls") == 0 && i + 1 < argc) calls = std::max(1, std::atoi(argv[++i]));
    else if (std::strcmp(argv[i], "--encrypted") == 0) encrypted = true;
  }
  char tmpl[] = "/tmp/quorvel-bench-XXXXXX";
  if (keep.empty() && !mkdtemp(tmpl)) return 1;
  const std::filesystem::path root = keep.empty() ? std::filesystem::path(tmpl) : std::filesystem::path(keep);
  auto small_dir = bench_journal::prepare(root, 200, encrypted);
  auto large_dir = bench_journal::prepare(root, 20000, encrypted);
  if (!small_dir || !large_dir) return 1;
  auto small = bench_journal::start(*small_dir, encrypted);
  auto large = bench_journal::start(*large_dir, encrypted);
  if (!small || !large) return 1;

  // The fill's vocabulary: the same seed gives the same ranks.
  std::mt19937_64 vocab_rng(42);
  bench_words::Words words(vocab_rng);
  struct Query {
    const char* label;
    std::string text;
  };
  const Query queries[] = {
      {"1 term, middling", words.at_rank(300)},
      {"1 term, rare", words.at_rank(5000)},
      {"2 terms", "coffee wal"},
      {"3 terms", "project meeting tomorrow"},
  };

  int rc = 0;
  bench_compare::print_header();
  for (bench_journal::App* app : {&*small, &*large}) {
    const std::string journal = bench_journal::label(app == &*small ? 200 : 20000, encrypted);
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
      std::printf("    \"%s\": %zu pages, %zu answer rows\n", q.text.c_str(), hits, rows);
    }
  }
  for (const char* target : {"page-000000", "page-000150"}) {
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
  if (keep.empty()) std::filesystem::remove_all(root);
  return rc;
}
