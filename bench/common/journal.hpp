// Benchmark journals: pages of 200-2,000 words with focus lines, trails and
// page references, filled once per size and kind and kept under a root
// folder (plain-N/, encrypted-N/), so later runs reuse them; and the real
// start-up over one of them with the dispatcher of the command table.
#pragma once

#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>

#include "app/commands.hpp"
#include "app/platform.hpp"
#include "app/startup.hpp"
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

// A document of roughly `target` words in paragraphs, with up to three
// mentions of earlier pages (one in twenty mentions the first page).
inline std::string document(Words& words, std::mt19937_64& rng, int target, int index) {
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
// reference rows as a save would write them; then the full-text rows.
inline bool fill(sql::Connection& conn, int pages, uint64_t seed) {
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
  const fs::path plain = root / ("plain-" + std::to_string(pages));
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
  const fs::path enc = root / ("encrypted-" + std::to_string(pages));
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
// key store would), without the backfill thread, and the dispatcher.
struct App {
  std::unique_ptr<app::AppState> state;
  std::unique_ptr<app::Dispatcher> dispatcher;

  app::Answer call(std::string_view name, std::string_view args) { return dispatcher->dispatch(name, args); }
  db::Db& db() { return *state->db.get(); }
};

inline std::optional<App> start(const std::filesystem::path& dir, bool encrypted) {
  App a;
  a.state = std::make_unique<app::AppState>(app::fixed_platform(dir));
  app::StartupHooks hooks;
  hooks.start_backfill = [](db::DbRef, op_log::EngineRef) {};
  if (encrypted) hooks.retrieve_key = [](const std::filesystem::path&) { return std::optional<std::string>(kPassphrase); };
  if (auto st = app::run_startup(*a.state, hooks); !st.ok()) {
    std::fprintf(stderr, "start-up failed: %s\n", st.error().c_str());
    return std::nullopt;
  }
  a.dispatcher = std::make_unique<app::Dispatcher>(app::command_table(), *a.state, 1);
  return a;
}

inline std::string label(int pages, bool encrypted) {
  return std::to_string(pages) + (encrypted ? " pages, encrypted" : " pages, plain");
}

}  // namespace bench_journal
