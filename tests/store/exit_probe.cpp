// Helper program of the exit test: opens a new encrypted journal in the given
// folder, starts a thread that keeps reading it page by page (a cache of two
// pages, so every read decrypts), and returns from main while that thread is
// mid-read, as the desktop program does when it quits during its launch
// housekeeping. "keep" sets the cipher library up to outlive the exit first.
#include <atomic>
#include <cstdio>
#include <string>
#include <thread>

#include "store/encryption.hpp"

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  if (std::string(argv[2]) == "keep") crypto::keep_ciphers_through_exit();
  auto conn = crypto::open_encrypted(std::string(argv[1]) + "/vurorov.db", "probe passphrase");
  if (!conn.ok()) {
    std::fprintf(stderr, "%s\n", conn.error().c_str());
    return 3;
  }
  if (!conn->exec("PRAGMA cache_size = 2; CREATE TABLE t(b BLOB);"
                  "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 800) "
                  "INSERT INTO t SELECT randomblob(1500) FROM n;")
           .ok())
    return 4;
  static std::atomic<int> scans{0};
  // The reader owns its share of the connection, as a background thread does.
  static sql::Connection* shared = new sql::Connection(std::move(*conn));
  std::thread([] {
    for (;;) {
      (void)shared->exec("SELECT sum(length(b)) FROM t");
      scans.fetch_add(1);
    }
  }).detach();
  while (scans.load() < 2) std::this_thread::yield();
  return 0;
}
