// bench_pins_search: on a 20,000-page journal filled like bench_fts (same
// vocabulary and seed), times search_pages for 1-, 2- and 3-term queries
// called by name through the dispatcher against the bare FTS5 query of the
// same match expression (goal: at most 1.3x), and measures
// get_backlinks_for_page and search_pages_for_mention.
//
//   bench_pins_search [--pages N] [--iterations N] [--seed N] [--keep DIR]
//
// --keep DIR leaves the journal in DIR (filled on the first run, reused on
// later ones).
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "app/commands.hpp"
#include "command/dispatch.hpp"
#include "app/platform.hpp"
#include "app/startup.hpp"
#include "base/json.hpp"
#include "common/words.hpp"
#include "journal/page_search.hpp"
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

// A document of roughly `target` words in paragraphs, with up to three
// mentions of earlier pages (one in twenty mentions the first page).
std::string document(Words& words, std::mt19937_64& rng, int target, int index) {
  json blocks = json::array();
  std::uniform_int_distribution<int> para_len(20, 120), refs(0, 3);
  int written = 0;
  while (written < target) {
    int n = para_len(rng);
    blocks.push_back({{"type", "paragraph"}, {"content", json::array({text_node(words.sentence(n))})}});
    written += n;
  }
  json mentions = json::array();
  if (index > 0) {
    std::uniform_int_distribution<int> earlier(0, index - 1);
    for (int r = refs(rng); r > 0; --r) {
      char id[32];
      std::snprintf(id, sizeof id, "page-%06d", earlier(rng));
      mentions.push_back({{"type", "pageRef"}, {"attrs", {{"targetId", id}, {"label", "x"}}}});
    }
    if (index % 20 == 0) mentions.push_back({{"type", "pageRef"}, {"attrs", {{"targetId", "page-000000"}}}});
  }
  if (!mentions.empty()) blocks.push_back({{"type", "paragraph"}, {"content", mentions}});
  return json{{"type", "doc"}, {"content", blocks}}.dump();
}

// Pages with focus lines, one in ten on one of 40 trails, and their
// reference rows as a save would write them.
bool fill(sql::Connection& conn, int pages, uint64_t seed) {
  std::mt19937_64 rng(seed);
  Words words(rng);
  std::uniform_int_distribution<int> length(200, 2000), per_day(1, 3), trail(0, 39);
  std::bernoulli_distribution has_focus(0.6), has_shift(0.3), on_trail(0.1);
  if (!conn.exec("BEGIN").ok()) return false;
  for (int t = 0; t < 40; ++t) {
    auto r = conn.execute("INSERT INTO lineages (id, name, created_at) VALUES (?, ?, '2019-01-01T00:00:00+00:00')",
                          "trail-" + std::to_string(t), "Trail " + std::to_string(t) + " " + words.at_rank(100 + t));
    if (!r.ok()) return false;
  }
  auto st = conn.prepare(
      "INSERT INTO pages (id, date, page_number, what_matters_now, what_shifted, lineage_id, created_at, "
      "updated_at, content_json) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)");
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
    char stamp[48];
    std::snprintf(stamp, sizeof stamp, "%sT08:%02d:%02d.000000+00:00", date.c_str(), number, i % 60);
    std::optional<std::string> focus, shift, lineage;
    if (has_focus(rng)) focus = words.sentence(4);
    if (has_shift(rng)) shift = words.sentence(8);
    if (on_trail(rng)) lineage = "trail-" + std::to_string(trail(rng));
    std::string doc = document(words, rng, length(rng), i);
    (void)st->reset();
    if (!st->bind_all(std::string(id), date, number, focus, shift, lineage, std::string(stamp), std::string(stamp), doc)
             .ok())
      return false;
    if (!st->step().ok()) return false;
    std::set<std::string> targets;
    auto parsed = base::parse_json(doc);
    if (parsed.ok()) {
      for (const auto& block : (*parsed)["content"])
        for (const auto& node : block["content"])
          if (node["type"] == "pageRef") targets.insert(node["attrs"]["targetId"].get<std::string>());
    }
    for (const auto& target : targets)
      if (!conn.execute("INSERT INTO page_refs (source_page_id, target_page_id, created_at) VALUES (?, ?, ?)",
                        std::string(id), target, std::string(stamp))
               .ok())
        return false;
  }
  return conn.exec("COMMIT").ok();
}

struct Stats {
  double p50, p90, max;
};

Stats stats(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  auto pct = [&](double p) { return v[std::min(v.size() - 1, static_cast<size_t>(p * (v.size() - 1) + 0.5))]; };
  return {pct(0.5), pct(0.9), v.back()};
}

template <class F>
Stats time_runs(int iterations, F&& run) {
  std::vector<double> times;
  for (int i = -2; i < iterations; ++i) {  // two warm-up runs
    auto t0 = Clock::now();
    if (!run()) return {-1, -1, -1};
    if (i >= 0) times.push_back(ms_since(t0));
  }
  return stats(times);
}

}  // namespace

int main(int argc, char** argv) {
  int pages = 20000, iterations = 20;
  uint64_t seed = 42;
  std::string keep;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string flag = argv[i];
    if (flag == "--pages")
      pages = std::atoi(argv[i + 1]);
    else if (flag == "--iterations")
      iterations = std::atoi(argv[i + 1]);
    else if (flag == "--seed")
      seed = std::strtoull(argv[i + 1], nullptr, 10);
    else if (flag == "--keep")
      keep = argv[i + 1];
  }
  if (pages < 1 || iterations < 1) {
    std::fprintf(stderr, "usage: bench_pins_search [--pages N] [--iterations N] [--seed N] [--keep DIR]\n");
    return 2;
  }

  char tmpl[] = "/tmp/quorvel-bench-XXXXXX";
  if (keep.empty() && !mkdtemp(tmpl)) return 1;
  struct Cleanup {
    std::filesystem::path p;
    bool remove;
    ~Cleanup() {
      std::error_code ec;
      if (remove) std::filesystem::remove_all(p, ec);
    }
  } cleanup{keep.empty() ? std::filesystem::path(tmpl) : std::filesystem::path(keep), keep.empty()};
  const bool filled = !keep.empty() && std::filesystem::exists(cleanup.p / "vurorov.db");
  if (!keep.empty()) std::filesystem::create_directories(cleanup.p);

  app::AppState state(app::fixed_platform(cleanup.p));
  app::StartupHooks hooks;
  hooks.start_backfill = [](db::DbRef, op_log::EngineRef) {};
  if (auto st = app::run_startup(state, hooks); !st.ok()) {
    std::fprintf(stderr, "start-up failed: %s\n", st.error().c_str());
    return 1;
  }
  app::Dispatcher dispatcher(app::command_table(), state, 1);
  auto db = state.db.get();

  auto start = Clock::now();
  if (!filled) {
    auto guard = db->lock();
    if (!guard.ok() || !fill(guard->conn(), pages, seed)) {
      std::fprintf(stderr, "fill failed\n");
      return 1;
    }
    if (auto r = search::reindex_all(guard->conn()); !r.ok()) {
      std::fprintf(stderr, "reindex_all: %s\n", r.error().c_str());
      return 1;
    }
  }
  if (!filled) std::printf("filled and indexed %d pages in %.0f ms\n\n", pages, ms_since(start));

  std::mt19937_64 vocab_rng(seed);
  Words words(vocab_rng);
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

  // docs: only the matching pages' documents, which the answer carries, read
  // by rowid (a floor for any search answering them); ids: the ordered id
  // query alone; core: the command's function without the dispatcher and
  // its JSON.
  std::printf("%-18s %-26s %7s %10s %10s %10s %10s %10s %10s %7s %7s   (ms, %d runs)\n", "search_pages", "query",
              "hits", "bare p50", "docs p50", "ids p50", "core p50", "cmd p50", "cmd p90", "ratio", "docs/b", iterations);
  for (const auto& q : queries) {
    auto expr = search::fts_match_query(q.text);
    if (!expr) continue;
    long hits = 0;
    Stats bare = time_runs(iterations, [&] {
      auto guard = db->lock();
      if (!guard.ok()) return false;
      auto ids = guard->conn().query_all<std::string>(
          "SELECT page_id FROM pages_fts WHERE pages_fts MATCH ?", [](const sql::Row& r) { return r.text(0); }, *expr);
      if (!ids.ok()) return false;
      hits = static_cast<long>(ids->size());
      return true;
    });
    std::vector<int64_t> rowids;
    {
      auto guard = db->lock();
      if (!guard.ok()) return 1;
      auto r = guard->conn().query_all<int64_t>(
          "SELECT rowid FROM pages WHERE id IN (SELECT page_id FROM pages_fts WHERE pages_fts MATCH ?)",
          [](const sql::Row& row) { return row.i64(0); }, *expr);
      if (!r.ok()) return 1;
      rowids = std::move(*r);
    }
    Stats docs = time_runs(iterations, [&] {
      auto guard = db->lock();
      if (!guard.ok()) return false;
      auto st = guard->conn().prepare("SELECT content_json FROM pages WHERE rowid = ?");
      if (!st.ok()) return false;
      size_t bytes = 0;
      for (int64_t rowid : rowids) {
        if (!st->reset().ok() || !st->bind(1, rowid).ok()) return false;
        auto found = st->step();
        if (!found.ok()) return false;
        if (*found) bytes += sqlite3_column_bytes(st->raw(), 0);
      }
      return bytes > 0;
    });
    Stats ids = time_runs(iterations, [&] {
      auto guard = db->lock();
      return guard.ok() && commands::search_page_ids(guard->conn(), *expr).ok();
    });
    Stats core = time_runs(iterations, [&] { return commands::search_pages(*db, q.text).ok(); });
    const std::string args = json{{"query", q.text}}.dump();
    Stats cmd = time_runs(iterations, [&] {
      auto a = dispatcher.dispatch("search_pages", args);
      if (!a.ok()) std::fprintf(stderr, "search_pages: %s\n", a.error().c_str());
      return a.ok();
    });
    std::printf("%-18s %-26s %7ld %10.3f %10.3f %10.3f %10.3f %10.3f %10.3f %6.2fx %6.2fx\n", q.label, q.text.c_str(),
                hits, bare.p50, docs.p50, ids.p50, core.p50, cmd.p50, cmd.p90, cmd.p50 / bare.p50, docs.p50 / bare.p50);
  }

  struct Call {
    const char* name;
    std::string args;
  };
  const Call calls[] = {
      {"get_backlinks_for_page", R"({"targetPageId":"page-000000"})"},
      {"get_backlinks_for_page", R"({"targetPageId":"page-010000"})"},
      {"search_pages_for_mention", R"({"query":"","limit":50})"},
      {"search_pages_for_mention", R"({"query":"plan","limit":50})"},
      {"search_pages_for_mention", json{{"query", "trail 20 " + words.at_rank(120)}, {"limit", 50}}.dump()},
      {"search_pages_for_mention", R"({"query":"zzqxv","limit":50})"},
  };
  std::printf("\n%-26s %-40s %7s %10s %10s %10s\n", "command", "args", "rows", "p50", "p90", "max");
  for (const auto& c : calls) {
    size_t rows = 0;
    Stats s = time_runs(iterations, [&] {
      auto a = dispatcher.dispatch(c.name, c.args);
      if (!a.ok()) {
        std::fprintf(stderr, "%s: %s\n", c.name, a.error().c_str());
        return false;
      }
      rows = a->size();
      return true;
    });
    std::printf("%-26s %-40s %7zu %10.3f %10.3f %10.3f\n", c.name, c.args.c_str(), rows, s.p50, s.p90, s.max);
  }
  return 0;
}
