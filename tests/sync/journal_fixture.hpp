// Shared fixtures of the sync storage tests: an in-memory journal with the
// full schema, a wall clock the test steers, and a check that no secret
// reached a log line.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sync/codec.hpp"
#include "testing/mem_journal.hpp"
#include "testing/support.hpp"

namespace sync_store_test {

inline constexpr const char* k24 =
    "abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon "
    "abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon art";
inline constexpr const char* k12 =
    "legal winner thank year wave sausage worth useful legal winner thank yellow";

using testing_support::FixedClock;
using testing_support::kT;

// The journal with readers and writers of the key rows.
struct Journal : testing_support::MemJournal {
  std::vector<uint8_t> blob(const std::string& role) {
    auto g = lock();
    auto v = g->query_row(
        "SELECT key_data FROM sync_keys WHERE role = ?", [](const sql::Row& r) { return r.blob(0); }, role);
    return v.ok() ? *v : std::vector<uint8_t>{};
  }

  void put_raw(const std::string& role, const std::vector<uint8_t>& data, int64_t at = 1) {
    auto g = lock();
    auto st = g->execute("INSERT OR REPLACE INTO sync_keys (role, key_data, created_at) VALUES (?, ?, ?)", role, data,
                         at);
    ASSERT_TRUE(st.ok()) << st.error();
  }

  // Every row of sync_keys as "role=hex@created_at", sorted by role.
  std::vector<std::string> key_rows() {
    auto g = lock();
    auto rows = g->query_all<std::string>(
        "SELECT role, key_data, created_at FROM sync_keys ORDER BY role", [](const sql::Row& r) -> base::Result<std::string> {
          QV_ASSIGN(std::string role, r.text(0));
          QV_ASSIGN(auto data, r.blob(1));
          QV_ASSIGN(int64_t at, r.i64(2));
          return role + "=" + sync::codec::hex_lower(data) + "@" + std::to_string(at);
        });
    EXPECT_TRUE(rows.ok()) << rows.error();
    return rows.ok() ? *rows : std::vector<std::string>{};
  }
};

// Fails when any captured line or `texts` holds one of `secrets` (each given
// as raw bytes) as base64, hex or text.
inline void expect_no_secret_in(const std::vector<std::string>& lines,
                                const std::vector<std::vector<uint8_t>>& secrets) {
  for (const auto& secret : secrets) {
    const std::string forms[] = {sync::codec::base64_encode(secret), sync::codec::hex_lower(secret),
                                 std::string(secret.begin(), secret.end())};
    for (const auto& line : lines) {
      for (const auto& form : forms) {
        if (form.size() < 8) continue;
        EXPECT_EQ(line.find(form), std::string::npos) << "a secret reached: " << line;
      }
    }
  }
}

}  // namespace sync_store_test
