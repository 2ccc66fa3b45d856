// bench_encrypted_open: builds an encrypted journal of N pages, then times
// crypto::open_encrypted (open, key, probe) against a bare sqlite3_open_v2 +
// sqlite3_key_v2 + the same probe on the same file. Goal: within 1.3x.
//
//   bench_encrypted_open [--pages N] [--iterations N]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <unistd.h>

#include "store/encryption.hpp"
#include "store/open.hpp"

namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Taking `v` by value lets the sort leave the caller's samples in order. `v` must hold at least
// one sample; an even count yields the upper of the two middle values, so four samples give index
// 2.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

bool bare_open(const std::string& path, const std::string& key) {
  sqlite3* db = nullptr;
  // The chain stops at the first failure. The key has to be set before anything is read, and
  // setting it doesn't prove it right: the count over sqlite_master does, by forcing a read of the
  // file.
  bool ok = sqlite3_open_v2(path.c_str(), &db, sql::Connection::kDefaultFlags, nullptr) == SQLITE_OK &&
            sqlite3_key_v2(db, "main", key.data(), static_cast<int>(key.size())) == SQLITE_OK &&
            sqlite3_exec(db, "SELECT count(*) FROM sqlite_master;", nullptr, nullptr, nullptr) == SQLITE_OK;
  // Runs on failure too, because sqlite3_open_v2 usually hands back a handle even when it fails.
  sqlite3_close_v2(db);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  int pages = 20000;
  int iterations = 15;
  // Arguments are read as flag and value pairs, so a trailing flag without a value is ignored.
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--pages") == 0) pages = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--iterations") == 0) iterations = std::atoi(argv[i + 1]);
  }
  const std::string key = "bench passphrase";
  auto dir = std::filesystem::temp_directory_path() / ("quorvel-bench-open-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto path = dir / db::kDbFileName;

  {
    // Opened without a key, to be encrypted later. The enclosing block releases the lock and then
    // the journal before the migration starts.
    auto db = db::init_db(dir, std::nullopt);
    if (!db.ok()) {
      std::fprintf(stderr, "%s\n", db.error().c_str());
      return 1;
    }
    auto g = *(*db)->lock();
    (void)g->exec("BEGIN;");
    const std::string body(600, 'w');
    // Dates cycle through 28 days: i = 27 gives 2024-01-28 and i = 28 gives 2024-01-1, unpadded.
    for (int i = 0; i < pages; ++i) {
      auto st = g->execute(
          "INSERT INTO pages (id, date, page_number, created_at, updated_at, content_json) "
          "VALUES (?, ?, ?, 't', 't', ?)",
          "page-" + std::to_string(i), "2024-01-" + std::to_string(i % 28 + 1), i, body);
      if (!st.ok()) {
        std::fprintf(stderr, "%s\n", st.error().c_str());
        return 1;
      }
    }
    (void)g->exec("COMMIT;");
  }
  if (auto st = crypto::migrate_to_encrypted(path, key); !st.ok()) {
    std::fprintf(stderr, "%s\n", st.error().c_str());
    return 1;
  }

  std::vector<double> ours, bare;
  // Alternating the two sides spreads cache warmth and machine drift over both.
  for (int i = 0; i < iterations; ++i) {
    auto t = Clock::now();
    auto c = crypto::open_encrypted(path, key);
    ours.push_back(ms_since(t));
    if (!c.ok()) return 1;
    c->close();
    t = Clock::now();
    if (!bare_open(path.string(), key)) return 1;
    bare.push_back(ms_since(t));
  }
  const double a = median(ours), b = median(bare);
  // 1048576 bytes make one MiB, so 52428800 prints as 50.0.
  std::printf("pages=%d file=%.1f MiB\n", pages, std::filesystem::file_size(path) / 1048576.0);
  std::printf("open_encrypted median %.2f ms, bare key+probe median %.2f ms, ratio %.3f (goal <= 1.3)\n", a, b,
              a / b);
  std::filesystem::remove_all(dir);
  return 0;
}
