// bench_fts: fills a throwaway journal with synthetic editor documents,
// rebuilds the full-text index through search::reindex_all, then times bare
// FTS5 MATCH queries built by search::fts_match_query, and the rewrite of
// one page's row.
//
//   bench_fts [--pages N] [--iterations N] [--seed N]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "common/words.hpp"
#include "store/open.hpp"
#include "store/search.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using base::json;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

using bench_words::Words;
using bench_words::text_node;
using bench_words::date_text;

// A paragraph of n words, now and then split by a bold run.
json paragraph(Words& words, std::mt19937_64& rng, int n) {
  json content = json::array();
  std::bernoulli_distribution bold(0.3);
  if (n > 12 && bold(rng)) {
    content.push_back(text_node(words.sentence(n / 3) + " "));
    json strong = text_node(words.sentence(3));
    strong["marks"] = json::array({{{"type", "bold"}}});
    content.push_back(strong);
    content.push_back(text_node(" " + words.sentence(n - n / 3 - 3)));
  } else {
    content.push_back(text_node(words.sentence(n)));
  }
  return {{"type", "paragraph"}, {"content", content}};
}

// An editor document of roughly `target` words: headings, paragraphs,
// lists (some titled, some tasks) and the odd quote.
std::string document(Words& words, std::mt19937_64& rng, int target) {
  json blocks = json::array();
  std::uniform_int_distribution<int> kind(0, 9), para_len(20, 120), item_len(3, 14), items(2, 7), level(1, 3);
  std::bernoulli_distribution titled(0.4), task(0.3);
  int written = 0;
  while (written < target) {
    int k = kind(rng);
    if (k <= 1) {
      int n = 2 + item_len(rng) % 5;
      blocks.push_back({{"type", "heading"},
                        {"attrs", {{"level", level(rng)}}},
                        {"content", json::array({text_node(words.sentence(n))})}});
      written += n;
    } else if (k <= 6) {
      int n = para_len(rng);
      blocks.push_back(paragraph(words, rng, n));
      written += n;
    } else if (k <= 8) {
      json list_items = json::array();
      bool tasks = task(rng);
      for (int i = items(rng); i > 0; --i) {
        int n = item_len(rng);
        json attrs = {{"marker", tasks ? "task" : "bullet"}, {"checked", tasks && i % 2 == 0}};
        list_items.push_back(
            {{"type", "listItem"}, {"attrs", attrs}, {"content", json::array({paragraph(words, rng, n)})}});
        written += n;
      }
      json list = {{"type", "list"}, {"content", list_items}};
      if (titled(rng)) {
        list["attrs"] = {{"blockTitle", words.sentence(2)}};
        written += 2;
      }
      blocks.push_back(list);
    } else {
      int n = para_len(rng) / 2;
      blocks.push_back({{"type", "blockquote"}, {"content", json::array({paragraph(words, rng, n)})}});
      written += n;
    }
  }
  return json{{"type", "doc"}, {"content", blocks}}.dump();
}

bool fill(sql::Connection& conn, int pages, uint64_t seed) {
  std::mt19937_64 rng(seed);
  Words words(rng);
  std::uniform_int_distribution<int> length(200, 2000), per_day(1, 3);
  std::bernoulli_distribution has_focus(0.6), has_shift(0.3);
  if (!conn.exec("BEGIN").ok()) return false;
  auto st = conn.prepare(
      "INSERT INTO pages (id, date, page_number, what_matters_now, what_shifted, created_at, updated_at, "
      "content_json) VALUES (?, ?, ?, ?, ?, ?, ?, ?)");
  if (!st.ok()) return false;
  int day = 0, number = 0, today = per_day(rng);
  for (int i = 0; i < pages; ++i) {
    if (++number > today) {
      ++day;
      number = 1;
      today = per_day(rng);
    }
    char id[32];
    std::snprintf(id, sizeof id, "page-%06d", i);
    std::string date = date_text(day);
    std::string stamp = date + "T08:00:00+00:00";
    std::optional<std::string> focus, shift;
    if (has_focus(rng)) focus = words.sentence(4);
    if (has_shift(rng)) shift = words.sentence(8);
    (void)st->reset();
    if (!st->bind_all(std::string(id), date, number, focus, shift, stamp, stamp, document(words, rng, length(rng)))
             .ok())
      return false;
    auto r = st->step();
    if (!r.ok()) {
      std::fprintf(stderr, "insert: %s\n", r.error().c_str());
      return false;
    }
  }
  return conn.exec("COMMIT").ok();
}

struct Stats {
  double min, p50, p90, p99, max;
};

Stats stats(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  auto pct = [&](double p) { return v[std::min(v.size() - 1, static_cast<size_t>(p * (v.size() - 1) + 0.5))]; };
  return {v.front(), pct(0.5), pct(0.9), pct(0.99), v.back()};
}

}  // namespace

int main(int argc, char** argv) {
  int pages = 20000, iterations = 50;
  uint64_t seed = 42;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string flag = argv[i];
    if (flag == "--pages") pages = std::atoi(argv[i + 1]);
    else if (flag == "--iterations") iterations = std::atoi(argv[i + 1]);
    else if (flag == "--seed") seed = std::strtoull(argv[i + 1], nullptr, 10);
  }
  if (pages < 1 || iterations < 1) {
    std::fprintf(stderr, "usage: bench_fts [--pages N] [--iterations N] [--seed N]\n");
    return 2;
  }

  std::random_device rd;
  auto dir = std::filesystem::temp_directory_path() / ("quorvel-bench-" + std::to_string(rd()));
  struct Cleanup {
    std::filesystem::path p;
    ~Cleanup() {
      std::error_code ec;
      std::filesystem::remove_all(p, ec);
    }
  } cleanup{dir};

  auto db = db::init_db(dir, std::nullopt);
  if (!db.ok()) {
    std::fprintf(stderr, "open: %s\n", db.error().c_str());
    return 1;
  }
  auto guard = (*db)->lock();
  sql::Connection& conn = guard->conn();

  auto start = Clock::now();
  if (!fill(conn, pages, seed)) {
    std::fprintf(stderr, "fill failed: %s\n", conn.errmsg().c_str());
    return 1;
  }
  std::printf("filled %d pages in %.0f ms\n", pages, ms_since(start));

  start = Clock::now();
  auto rewritten = search::reindex_all(conn);
  if (!rewritten.ok()) {
    std::fprintf(stderr, "reindex_all: %s\n", rewritten.error().c_str());
    return 1;
  }
  std::printf("reindex_all rewrote %lld rows in %.0f ms\n", static_cast<long long>(*rewritten), ms_since(start));

  // The same vocabulary as the fill, to name words of known frequency.
  std::mt19937_64 vocab_rng(seed);
  Words words(vocab_rng);
  std::vector<std::string> queries = {
      "the",                                       // in nearly every page
      "morning",                                   // common
      words.at_rank(300),                          // middling
      words.at_rank(5000),                         // rare
      "ka",                                        // short prefix, many tokens
      "coffee wal",                                // two terms, last a prefix
      "project meeting tomorrow",                  // three terms
      "cafe",                                      // diacritics folded
      "zzqxv",                                     // no match
  };

  auto st = conn.prepare("SELECT page_id FROM pages_fts WHERE pages_fts MATCH ?");
  if (!st.ok()) {
    std::fprintf(stderr, "prepare: %s\n", st.error().c_str());
    return 1;
  }
  std::printf("\n%-28s %8s %9s %9s %9s %9s %9s   (ms, %d runs)\n", "query", "hits", "min", "p50", "p90", "p99",
              "max", iterations);
  for (const auto& q : queries) {
    auto expr = search::fts_match_query(q);
    if (!expr) continue;
    std::vector<double> times;
    long hits = 0;
    for (int i = -3; i < iterations; ++i) {  // three warm-up runs
      (void)st->reset();
      (void)st->bind(1, *expr);
      auto t0 = Clock::now();
      long n = 0;
      while (true) {
        auto more = st->step();
        if (!more.ok()) {
          std::fprintf(stderr, "%s: %s\n", expr->c_str(), more.error().c_str());
          return 1;
        }
        if (!*more) break;
        ++n;
      }
      double t = ms_since(t0);
      if (i >= 0) times.push_back(t);
      hits = n;
    }
    Stats s = stats(times);
    std::printf("%-28s %8ld %9.3f %9.3f %9.3f %9.3f %9.3f\n", q.c_str(), hits, s.min, s.p50, s.p90, s.p99, s.max);
  }

  // One page's rewrite, as after a what-matters-now edit: its delete by the
  // unindexed page_id scans the whole table.
  std::vector<double> times;
  for (int i = 0; i < std::min(iterations, 20); ++i) {
    char id[32];
    std::snprintf(id, sizeof id, "page-%06d", (i * 7919) % pages);
    auto t0 = Clock::now();
    search::reindex_page(conn, id);
    times.push_back(ms_since(t0));
  }
  Stats s = stats(times);
  std::printf("%-28s %8s %9.3f %9.3f %9.3f %9.3f %9.3f\n", "reindex_page", "-", s.min, s.p50, s.p90, s.p99, s.max);
  return 0;
}
