/*
 * Reads a numeric setting and the current epoch through the caller's connection. The two treat
 * failure differently: a setting that cannot be read or parsed becomes none, while the epoch read
 * hands the database error on.
 */
#include "sync/config/config.hpp"

#include <limits>
#include <string>

inline namespace quorvel {
namespace sync::config {
namespace {

// Optional sign, then one or more digits; nothing else, no overflow.
std::optional<int64_t> parse_i64(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  // Accumulate as a negative number so that INT64_MIN fits.
  int64_t v = 0;
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    int d = c - '0';
    // Tests before multiplying, as signed overflow is undefined. At v = -922337203685477580 the
    // digit 8 still fits and 9 is refused.
    if (v < (kMin + d) / 10) return std::nullopt;
    v = v * 10 - d;
  }
  if (negative) return v;
  // 9223372036854775808 without a minus sign has no int64_t value, and negating kMin would
  // overflow.
  if (v == kMin) return std::nullopt;
  return -v;
}

}  // namespace

std::optional<int64_t> get_setting_i64(sql::Connection& conn, std::string_view key) {
  auto value = conn.query_row(
      "SELECT value FROM settings WHERE key = ?", [](const sql::Row& r) { return r.text(0); }, key);
  if (!value.ok()) return std::nullopt;
  return parse_i64(*value);
}

base::Result<int64_t> get_current_epoch(sql::Connection& conn) {
  // An existing row is left as it is. This makes the getter a write, so the connection must allow
  // one.
  QV_TRY(conn.execute("INSERT OR IGNORE INTO sync_state (id, last_seen_user_seq, enabled) VALUES (1, 0, 0)"));
  return conn.query_row("SELECT current_epoch FROM sync_state WHERE id = 1",
                        [](const sql::Row& r) { return r.i64(0); });
}

}  // namespace sync::config
}  // namespace quorvel
