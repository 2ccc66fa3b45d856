// Binding a 100 MiB `bytes` argument: the peak memory the dispatcher adds
// on top of the request text, through the real save_image_bytes command.
// The goal is under 2.5x the payload.
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <new>
#include <random>
#include <string>

#include "app/commands.hpp"
#include "command/dispatch.hpp"
#include "app/platform.hpp"
#include "app/startup.hpp"

#include "common/heap_counter.hpp"

namespace {

// 100 * 2^20 = 104,857,600 bytes, also the divisor that turns each measured peak into a multiple
// of the payload.
constexpr size_t kPayload = 100u << 20;
constexpr double kLimit = 2.5;

// Finds the line that begins with `field` and parses the number after it; atoll skips the padding
// and stops at the unit. Pass the colon too, as in "VmRSS:". Gives -1 when no line matches.
int64_t status_kib(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(field, 0) == 0) return std::atoll(line.c_str() + std::strlen(field));
  return -1;
}

}  // namespace

int main() {
  char tmpl[] = "/tmp/quorvel-bench-XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  const std::filesystem::path dir = tmpl;

  std::string text;
  {
    // The fixed seed makes the request text the same on every run.
    std::mt19937 rng(7);
    // A byte takes at most three digits and a comma, so four characters each, plus 64 for the
    // wrapper, avoid any regrowth.
    text.reserve(kPayload * 4 + 64);
    text += "{\"bytes\":[";
    for (size_t i = 0; i < kPayload; ++i) {
      if (i) text += ',';
      text += std::to_string(rng() & 0xFF);
    }
    text += "],\"ext\":\"png\"}";
  }

  app::AppState state(app::fixed_platform(dir));
  app::StartupHooks hooks;
  // An empty hook, so no backfill work started through it adds to the measured peaks.
  hooks.start_backfill = [](db::DbRef, op_log::EngineRef) {};
  if (auto st = app::run_startup(state, hooks); !st.ok()) {
    std::fprintf(stderr, "start-up failed: %s\n", st.error().c_str());
    return 1;
  }
  command::Dispatcher dispatcher(app::command_table(), state, 1);

  // Peak resident memory is reset so that only the binding's growth shows.
  { std::ofstream("/proc/self/clear_refs") << "5"; }
  // Both baselines come after the request text and the started state exist, so neither counts as
  // growth.
  const int64_t rss_before = status_kib("VmRSS:");
  const int64_t heap_before = bench_heap::start();

  const auto t0 = std::chrono::steady_clock::now();
  command::Answer answer = dispatcher.dispatch("save_image_bytes", text);
  const auto t1 = std::chrono::steady_clock::now();

  const int64_t heap_peak = bench_heap::peak_since(heap_before);
  // /proc reports KiB, hence the factor: a rise from 500,000 to 700,000 is 204,800,000 bytes, or
  // 1.95x.
  const int64_t rss_peak = (status_kib("VmHWM:") - rss_before) * 1024;
  if (!answer.ok()) {
    std::fprintf(stderr, "save_image_bytes failed: %s\n", answer.error().c_str());
    return 1;
  }
  // The answer is the written file's path; its size must be read before the folder is removed.
  const auto written = std::filesystem::file_size(answer->get<std::string>());
  std::filesystem::remove_all(dir);

  const double heap_ratio = static_cast<double>(heap_peak) / kPayload;
  const double rss_ratio = static_cast<double>(rss_peak) / kPayload;
  std::printf("payload %zu bytes (request text %zu bytes), file %ju bytes\n", kPayload, text.size(),
              static_cast<uintmax_t>(written));
  std::printf("bind + write: %.2f s\n", std::chrono::duration<double>(t1 - t0).count());
  std::printf("peak heap added: %.1f MiB = %.2fx payload\n", heap_peak / 1048576.0, heap_ratio);
  std::printf("peak resident added: %.1f MiB = %.2fx payload\n", rss_peak / 1048576.0, rss_ratio);
  // A file of the wrong size fails the run even when both ratios stay under the limit.
  const bool ok = written == kPayload && heap_ratio < kLimit && rss_ratio < kLimit;
  std::printf("%s (limit %.1fx)\n", ok ? "ok" : "OVER THE LIMIT", kLimit);
  return ok ? 0 : 1;
}
