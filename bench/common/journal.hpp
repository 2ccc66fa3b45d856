// Benchmark journals: pages of 200-2,000 words with focus lines, trails and
// page references, filled once per size and kind and kept under a root
// folder (plain-N/, encrypted-N/), so later runs reuse them; and the real
// start-up over one of them with the dispatcher of the command table; the
// command line the journal benchmarks share.
#pragma once

#include <stdlib.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>

#include "app/commands.hpp"
#include "app/platform.hpp"
#include "app/startup.hpp"
#include "base/heap.hpp"
#include "base/json.hpp"
#include "command/dispatch.hpp"
#include "common/words.hpp"
#include "store/encryption.hpp"
#include "store/open.hpp"
#include "store/search.hpp"

namespace bench_journal {

using base::json;
using bench_words::date_text;
using bench_words::text_node;
using bench_words::Words;

inline constexpr const char* kPassphrase = "bench passphrase";

// One page that the same number of pages mention in every journal size, so
// a backlinks lookup compares like with like across sizes.
inline constexpr int kFixedTarget = 1;
inline constexpr const char* kFixedTargetId = "page-000001";
inline constexpr int kFixedBacklinks = 10;

// A paragraph of n words, now and then split by a bold run.
inline json paragraph(Words& words, std::mt19937_64& rng, int n) {
  json content = json::array();
  std::bernoulli_distribution bold(0.3);
  if (n > 12 && bold(rng)) {
    content.push_back(text_node(words.sentence(n / 3).append(" ")));
    json strong = text_node(words.sentence(3));
    strong["marks"] = json::array({{{"type", "bold"}}});
    content.push_back(strong);
    content.push_back(text_node(std::string(" ").append(words.sentence(n - n / 3 - 3))));
  } else {
    content.push_back(text_node(words.sentence(n)));
  }
  return {{"type", "paragraph"}, {"content", content}};
}

// A document of roughly `target` words: headings, paragraphs, lists (some
// titled, some tasks) and the odd quote, then up to three mentions of
// earlier pages (one in twenty mentions the first page; pages 2-11 mention
// the fixed target, which nothing else does).
inline std::string document(Words& words, std::mt19937_64& rng, int target, int index) {
  json blocks = json::array();
  std::uniform_int_distribution<int> kind(0, 9), para_len(20, 120), item_len(3, 14), items(2, 7), level(1, 3),
      refs(0, 3);
  std::bernoulli_distribution titled(0.4), task(0.3);
  int written = 0;
  while (written < target) {
    const int k = kind(rng);
    if (k <= 1) {
      const int n = 2 + item_len(rng) % 5;
      blocks.push_back({{"type", "heading"},
                        {"attrs", {{"level", level(rng)}}},
                        {"content", json::array({text_node(words.sentence(n))})}});
      written += n;
    } else if (k <= 6) {
      const int n = para_len(rng);
      blocks.push_back(paragraph(words, rng, n));
      written += n;
    } else if (k <= 8) {
      json list_items = json::array();
      const bool tasks = task(rng);
      for (int i = items(rng); i > 0; --i) {
        const int n = item_len(rng);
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
      const int n = para_len(rng) / 2;
      blocks.push_back({{"type", "blockquote"}, {"content", json::array({paragraph(words, rng, n)})}});
      written += n;
    }
  }
  json mentions = json::array();
  if (index > 0) {
    std::uniform_int_distribution<int> earlier(0, index - 1);
    for (int r = refs(rng); r > 0; --r) {
      int target = earlier(rng);
      if (target == kFixedTarget) target = 0;
      char id[32];
      std::snprintf(id, sizeof id, "page-%06d", target);
      mentions.push_back({{"type", "pageRef"}, {"attrs", {{"targetId", id}, {"label", "x"}}}});
    }
    if (index % 20 == 0) mentions.push_back({{"type", "pageRef"}, {"attrs", {{"targetId", "page-000000"}}}});
    if (index > kFixedTarget && index <= kFixedTarget + kFixedBacklinks)
      mentions.push_back({{"type", "pageRef"}, {"attrs", {{"targetId", kFixedTargetId}}}});
  }
  if (!mentions.empty()) blocks.push_back({{"type", "paragraph"}, {"content", mentions}});
  return json{{"type", "doc"}, {"content", blocks}}.dump();
}

// Pages with focus lines, one in ten on one of 40 trails, and their
// reference rows as a save would write them; then the full-text rows.
inline bool fill(sql::Connection& conn, int pages, uint64_t seed) {
  std::mt19937_64 rng(seed);
  Words words(rng);
  std::uniform_int_distribution<int> length(200, 2000), per_day(1, 3), trail(0, 39);
  std::bernoulli_distribution has_focus(0.6), has_shift(0.3), on_trail(0.1);
  if (!conn.exec("BEGIN").ok()) return false;
  for (int t = 0; t < 40; ++t) {
    auto r = conn.execute("INSERT INTO lineages (id, name, created_at) VALUES (?, ?, '2019-01-01T00:00:00+00:00')",
                          std::string("trail-").append(std::to_string(t)),
                          std::string("Trail ").append(std::to_string(t)).append(" ").append(words.at_rank(100 + t)));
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
    if (on_trail(rng)) lineage = std::string("trail-").append(std::to_string(trail(rng)));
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
  if (!conn.exec("COMMIT").ok()) return false;
  return search::reindex_all(conn).ok() &&
         conn.execute("INSERT OR REPLACE INTO settings (key, value) VALUES (?, 'done')", search::kReindexMarkerKey)
             .ok();
}

// The data folder of a journal of `pages` pages under `root`, filled on the
// first call (the encrypted one as an encrypted copy of the plain one).
inline std::optional<std::filesystem::path> prepare(const std::filesystem::path& root, int pages, bool encrypted,
                                                    uint64_t seed = 42) {
  namespace fs = std::filesystem;
  const fs::path plain = root / std::string("plain-").append(std::to_string(pages));
  std::error_code ec;
  if (!fs::exists(plain / db::kDbFileName)) {
    std::fprintf(stderr, "filling a %d-page journal in %s...\n", pages, plain.c_str());
    fs::create_directories(plain, ec);
    auto made = db::init_db(plain, std::nullopt);
    if (!made.ok()) return std::nullopt;
    auto guard = (*made)->lock();
    if (!guard.ok() || !fill(guard->conn(), pages, seed)) {
      std::fprintf(stderr, "fill failed\n");
      return std::nullopt;
    }
  }
  if (!encrypted) return plain;
  const fs::path enc = root / std::string("encrypted-").append(std::to_string(pages));
  if (!fs::exists(enc / db::kDbFileName)) {
    fs::create_directories(enc, ec);
    {
      auto db = db::init_db(plain, std::nullopt);  // checkpoints the WAL on close
      if (!db.ok()) return std::nullopt;
    }
    fs::copy_file(plain / db::kDbFileName, enc / db::kDbFileName, fs::copy_options::overwrite_existing, ec);
    if (ec) return std::nullopt;
    if (auto st = crypto::migrate_to_encrypted(enc / db::kDbFileName, kPassphrase); !st.ok()) {
      std::fprintf(stderr, "encrypt: %s\n", st.error().c_str());
      return std::nullopt;
    }
  }
  return enc;
}

// The real start-up over a data folder (the passphrase handed over as the
// key store would), without the backfill thread, and the dispatcher; the
// heap kept as the programs keep it.
struct App {
  std::unique_ptr<app::AppState> state;
  std::unique_ptr<command::Dispatcher> dispatcher;

  command::Answer call(std::string_view name, std::string_view args) { return dispatcher->dispatch(name, args); }
  db::Db& db() { return *state->db.get(); }
};

inline std::optional<App> start(const std::filesystem::path& dir, bool encrypted) {
  base::keep_freed_heap();
  App a;
  a.state = std::make_unique<app::AppState>(app::fixed_platform(dir));
  app::StartupHooks hooks;
  hooks.start_backfill = [](db::DbRef, op_log::EngineRef) {};
  if (encrypted) hooks.retrieve_key = [](const std::filesystem::path&) { return std::optional<std::string>(kPassphrase); };
  if (auto st = app::run_startup(*a.state, hooks); !st.ok()) {
    std::fprintf(stderr, "start-up failed: %s\n", st.error().c_str());
    return std::nullopt;
  }
  a.dispatcher = std::make_unique<command::Dispatcher>(app::command_table(), *a.state, 1);
  return a;
}

inline std::string label(int pages, bool encrypted) {
  return std::to_string(pages).append(encrypted ? " pages, encrypted" : " pages, plain");
}

// The command line the journal benchmarks share.
struct Options {
  std::string keep;  // a folder to keep the journals in between runs
  int rounds = 9, calls = 5;
  bool encrypted = false;
};

inline Options parse_options(int argc, char** argv, int rounds, int calls) {
  Options o;
  o.rounds = rounds;
  o.calls = calls;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--keep" && i + 1 < argc) o.keep = argv[++i];
    else if (a == "--rounds" && i + 1 < argc) o.rounds = std::max(1, std::atoi(argv[++i]));
    else if (a == "--calls" && i + 1 < argc) o.calls = std::max(1, std::atoi(argv[++i]));
    else if (a == "--encrypted") o.encrypted = true;
  }
  return o;
}

// The 200- and 20,000-page journals started side by side; a temporary root
// goes when this does.
struct Journals {
  std::filesystem::path root;
  bool temporary = false;
  std::filesystem::path small_dir, large_dir;
  std::optional<App> small, large;

  Journals() = default;
  Journals(const Journals&) = delete;
  Journals& operator=(const Journals&) = delete;
  ~Journals() {
    small.reset();
    large.reset();
    std::error_code ec;
    if (temporary) std::filesystem::remove_all(root, ec);
  }
};

// `start_apps` false prepares the folders only.
inline std::unique_ptr<Journals> prepare_pair(const Options& o, bool start_apps = true) {
  auto j = std::make_unique<Journals>();
  if (o.keep.empty()) {
    char tmpl[] = "/tmp/quorvel-bench-XXXXXX";
    if (!mkdtemp(tmpl)) return nullptr;
    j->root = tmpl;
    j->temporary = true;
  } else {
    j->root = o.keep;
  }
  auto small_dir = prepare(j->root, 200, o.encrypted);
  auto large_dir = prepare(j->root, 20000, o.encrypted);
  if (!small_dir || !large_dir) return nullptr;
  j->small_dir = *small_dir;
  j->large_dir = *large_dir;
  if (start_apps) {
    j->small = start(*small_dir, o.encrypted);
    j->large = start(*large_dir, o.encrypted);
    if (!j->small || !j->large) return nullptr;
  }
  return j;
}

}  // namespace bench_journal
