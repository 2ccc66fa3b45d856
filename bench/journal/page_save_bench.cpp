// bench_page_save: save_page_content of a 50 KB document hosting 20 pins,
// called by name through the dispatcher, against the bare write of the
// same row (one UPDATE and the full-text delete and insert). Each save
// changes one unpinned paragraph, as typing does. The goal is at most 2x.
//
//   bench_page_save [--iterations N] [--no-sync]
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "app/commands.hpp"
#include "command/dispatch.hpp"
#include "app/platform.hpp"
#include "app/startup.hpp"
#include "base/json.hpp"
#include "store/search.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using base::json;

constexpr int kPins = 20;
constexpr size_t kTargetBytes = 50 * 1024;

json paragraph(const std::string& text, const char* pin_id = nullptr) {
  json p = {{"type", "paragraph"}, {"content", json::array({{{"type", "text"}, {"text", text}}})}};
  if (pin_id) p["attrs"] = {{"pinId", pin_id}, {"blockId", std::string("blk") + pin_id}};
  return p;
}

// The editor's document: pinned paragraphs spread among plain ones, a few
// references, and paragraph `edit` carrying the changing text.
std::string document(int edit) {
  static const std::string words =
      "the morning walk went long and the plan for the week changed twice before coffee was done ";
  json content = json::array();
  std::vector<std::string> pin_ids;
  for (int i = 0; i < kPins; ++i) pin_ids.push_back("pin-" + std::to_string(i));
  size_t size = 0;
  for (int i = 0; size < kTargetBytes; ++i) {
    const bool pinned = i % 10 == 3 && i / 10 < kPins;
    std::string text = words + words + (i == 0 ? "edit " + std::to_string(edit) : std::to_string(i));
    json p = paragraph(text, pinned ? pin_ids[i / 10].c_str() : nullptr);
    if (i % 25 == 7)
      p["content"].push_back({{"type", "pageRef"}, {"attrs", {{"targetId", "page-" + std::to_string(i)}}}});
    size += p.dump().size();
    content.push_back(std::move(p));
  }
  return json{{"type", "doc"}, {"content", content}}.dump();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  int iterations = 200;
  bool no_sync = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--iterations") == 0 && i + 1 < argc) iterations = std::max(1, std::atoi(argv[++i]));
    if (std::strcmp(argv[i], "--no-sync") == 0) no_sync = true;
  }

  char tmpl[] = "/tmp/quorvel-bench-XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  const std::filesystem::path dir = tmpl;
  int rc = 0;
  {
    app::AppState state(app::fixed_platform(dir));
    app::StartupHooks hooks;
    hooks.start_backfill = [](db::DbRef, op_log::EngineRef) {};
    if (auto st = app::run_startup(state, hooks); !st.ok()) {
      std::fprintf(stderr, "start-up failed: %s\n", st.error().c_str());
      return 1;
    }
    app::Dispatcher dispatcher(app::command_table(), state, 1);
    auto made = dispatcher.dispatch("create_new_page", R"({"date":"2024-03-01"})");
    if (!made.ok()) {
      std::fprintf(stderr, "create_new_page: %s\n", made.error().c_str());
      return 1;
    }
    const std::string page_id = (*made)["page"]["id"];
    auto db = state.db.get();
    {
      auto guard = db->lock();
      // Leaves out the disk flushes, to show the work of the save itself.
      if (no_sync) (void)guard->conn().exec("PRAGMA synchronous = OFF");
      for (int i = 0; i < kPins; ++i) {
        auto st = guard->conn().execute(
            "INSERT INTO shared_objects (id, source_page_id, object_type, content, created_at, updated_at) "
            "VALUES (?, ?, 'block', '', 't', 't')",
            "pin-" + std::to_string(i), page_id);
        if (!st.ok()) {
          std::fprintf(stderr, "pin: %s\n", st.error().c_str());
          return 1;
        }
      }
    }

    // The bare write indexes the same search text, computed outside the timing.
    std::vector<std::string> docs, args, texts;
    for (int i = 0; i < iterations + 1; ++i) {
      docs.push_back(document(i));
      texts.push_back(search::extract_search_text(json::parse(docs.back())).value_or(""));
      args.push_back(json{{"pageId", page_id}, {"contentJson", docs.back()}}.dump());
    }
    std::printf("document: %zu bytes, %d pins, %d iterations\n", docs[0].size(), kPins, iterations);

    // Warm-up: the first save fills the pin caches.
    if (auto a = dispatcher.dispatch("save_page_content", args[iterations]); !a.ok()) {
      std::fprintf(stderr, "save_page_content: %s\n", a.error().c_str());
      return 1;
    }

    // Interleaved, so both see the same state of the disk.
    std::vector<double> saves, bare;
    for (int i = 0; i < iterations; ++i) {
      auto t0 = Clock::now();
      auto a = dispatcher.dispatch("save_page_content", args[i]);
      saves.push_back(ms_since(t0));
      if (!a.ok()) {
        std::fprintf(stderr, "save_page_content: %s\n", a.error().c_str());
        return 1;
      }
      t0 = Clock::now();
      auto guard = db->lock();
      sql::Connection& conn = guard->conn();
      bool good = conn.execute("UPDATE pages SET content_json = ?, updated_at = ? WHERE id = ?", docs[i],
                               "2024-03-01T00:00:00.000000+00:00", page_id)
                      .ok() &&
                  conn.execute("DELETE FROM pages_fts WHERE page_id = ?", page_id).ok() &&
                  conn.execute("INSERT INTO pages_fts (page_id, content, what_matters_now, what_shifted, "
                               "voice_memo_transcript) VALUES (?, ?, NULL, NULL, NULL)",
                               page_id, texts[i])
                      .ok();
      bare.push_back(ms_since(t0));
      if (!good) {
        std::fprintf(stderr, "bare write failed\n");
        return 1;
      }
    }
    const double s = median(saves), b = median(bare);
    std::printf("save_page_content: median %.3f ms\nbare write:        median %.3f ms\nratio: %.2fx (goal <= 2x)\n",
                s, b, s / b);
    rc = s / b <= 2.0 ? 0 : 2;
  }
  std::filesystem::remove_all(dir);
  return rc;
}
