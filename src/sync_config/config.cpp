/*
 * Reads and writes what sync keeps in the database: the configuration row of sync_state, keys by
 * role, a short error history, integer settings and the time of a device's latest received
 * operation. Setters of the configuration row first make sure that row 1 exists and then update it
 * by id, so none of them depends on load having run. Epoch secrets are ordinary key rows whose
 * role name is built from the epoch number. A failing statement ends its function, and the effects
 * of earlier statements are not undone here.
 */
#include "sync_config/config.hpp"

#include <sodium.h>

#include <limits>
#include <string>

#include "base/clock.hpp"
#include "base/failure_code.hpp"
#include "base/text.hpp"

inline namespace quorvel {
namespace sync::config {
namespace {

constexpr std::string_view kBootstrap =
    "INSERT OR IGNORE INTO sync_state (id, last_seen_user_seq, enabled) VALUES (1, 0, 0)";

constexpr size_t kErrorHistoryKept = 50;

// An UPDATE with WHERE id = 1 succeeds even when it matches nothing, so without this insert a
// value set before the row exists would be lost silently. OR IGNORE leaves an existing row and its
// values as they are, so each setter can call this again.
base::Status bootstrap(sql::Connection& conn) {
  QV_TRY(conn.execute(kBootstrap));
  return {};
}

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
    // Asks before the multiplication whether v * 10 - d would fall below kMin, since signed
    // overflow is undefined. With v at -922337203685477580, digit 8 gives that same number as the
    // limit and is accepted, reaching kMin exactly; digit 9 gives -922337203685477579, which v is
    // below, so the text is refused.
    if (v < (kMin + d) / 10) return std::nullopt;
    v = v * 10 - d;
  }
  if (negative) return v;
  // The positive range ends one short of the negative one: 9223372036854775808 without a minus
  // accumulates to kMin, and negating that would overflow.
  if (v == kMin) return std::nullopt;
  return -v;
}

// Unicode White_Space trimmed from both ends; invalid UTF-8 is kept as is.
std::string_view trim(std::string_view s) { return base::text::trim_white_space(s); }

bool contains(std::string_view text, std::string_view word) { return text.find(word) != std::string_view::npos; }

}  // namespace

// The three texts are tested for being present, not for being non-empty, so a stored empty string
// counts as set.
bool SyncConfig::is_active() const { return enabled && relay_url && user_id && device_id; }

base::Result<SyncConfig> load(sql::Connection& conn) {
  QV_ASSIGN(sql::Statement st, conn.prepare("SELECT relay_url, user_id, device_id, enrolled_at_ms, last_seen_user_seq, "
                                            "enabled, last_sync_at_ms, last_error FROM sync_state WHERE id = 1"));
  QV_ASSIGN(bool has_row, st.step());
  if (!has_row) {
    QV_TRY(conn.execute("INSERT INTO sync_state (id, last_seen_user_seq, enabled) VALUES (1, 0, 0)"));
    return SyncConfig{};
  }
  const sql::Row r = st.row();
  SyncConfig c;
  QV_ASSIGN(c.relay_url, r.opt_text(0));
  QV_ASSIGN(c.user_id, r.opt_text(1));
  QV_ASSIGN(c.device_id, r.opt_text(2));
  QV_ASSIGN(c.enrolled_at_ms, r.opt_i64(3));
  QV_ASSIGN(c.last_seen_user_seq, r.i64(4));
  QV_ASSIGN(c.enabled, r.flag(5));
  QV_ASSIGN(c.last_sync_at_ms, r.opt_i64(6));
  QV_ASSIGN(c.last_error, r.opt_text(7));
  return c;
}

std::string_view url_host(std::string_view after_scheme) {
  std::string_view authority = after_scheme.substr(0, after_scheme.find('/'));
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  // A bracketed IPv6 address holds colons of its own, so it is cut at ']' and not at ':'. For
  // [::1]:8080 the answer is [::1], brackets kept, a form is_loopback_host accepts.
  if (!authority.empty() && authority.front() == '[') {
    const auto close = authority.find(']');
    return close == std::string_view::npos ? authority : authority.substr(0, close + 1);
  }
  return authority.substr(0, authority.find(':'));
}

bool is_loopback_host(std::string_view host) {
  return host == "localhost" || host == "127.0.0.1" || host == "[::1]" || host == "::1";
}

base::Status validate_relay_url(std::string_view url) {
  const std::string_view t = trim(url);
  constexpr std::string_view kHttps = "https://", kHttp = "http://";
  if (t.starts_with(kHttps)) {
    if (t.size() == kHttps.size()) return base::Err{"relay url has no host", base::code::kBadRelayUrl};
    return {};
  }
  if (t.starts_with(kHttp)) {
    if (is_loopback_host(url_host(t.substr(kHttp.size())))) return {};
    return base::Err{"relay url must use https:// (plain http:// is allowed only for localhost)", base::code::kBadRelayUrl};
  }
  return base::Err{"relay url must start with https://", base::code::kBadRelayUrl};
}

base::Status set_relay_url(sql::Connection& conn, std::string_view url) {
  QV_TRY(validate_relay_url(url));
  QV_TRY(bootstrap(conn));
  QV_TRY(conn.execute("UPDATE sync_state SET relay_url = ? WHERE id = 1", trim(url)));
  return {};
}

base::Status set_enrollment(sql::Connection& conn, std::string_view user_id, std::string_view device_id,
                            int64_t enrolled_at_ms) {
  QV_TRY(bootstrap(conn));
  QV_TRY(conn.execute("UPDATE sync_state SET user_id = ?, device_id = ?, enrolled_at_ms = ? WHERE id = 1", user_id,
                      device_id, enrolled_at_ms));
  return {};
}

base::Status set_enabled(sql::Connection& conn, bool enabled) {
  QV_TRY(bootstrap(conn));
  QV_TRY(conn.execute("UPDATE sync_state SET enabled = ? WHERE id = 1", int64_t{enabled ? 1 : 0}));
  return {};
}

base::Status set_last_seen_user_seq(sql::Connection& conn, int64_t seq) {
  QV_TRY(bootstrap(conn));
  QV_TRY(conn.execute("UPDATE sync_state SET last_seen_user_seq = ? WHERE id = 1", seq));
  return {};
}

base::Status mark_sync_ok(sql::Connection& conn, int64_t now_ms) {
  QV_TRY(bootstrap(conn));
  QV_TRY(conn.execute("UPDATE sync_state SET last_sync_at_ms = ?, last_error = NULL WHERE id = 1", now_ms));
  return {};
}

std::string_view error_kind_of(std::string_view text) {
  const std::string lower = base::text::to_lower(text);
  // The order decides when a text holds words of several kinds: "429 after connect timeout" is
  // rate_limit, not network. Words match anywhere in the text, so "Unauthorized" becomes auth. The
  // answers are string literals and so outlive the local copy.
  if (contains(lower, "quota") || contains(lower, "storage")) return "quota";
  if (contains(lower, "429") || contains(lower, "rate")) return "rate_limit";
  if (contains(lower, "decrypt")) return "decrypt";
  if (contains(lower, "connect") || contains(lower, "timeout") || contains(lower, "network")) return "network";
  if (contains(lower, "401") || contains(lower, "signature") || contains(lower, "auth")) return "auth";
  return "other";
}

base::Status mark_sync_error(sql::Connection& conn, std::string_view text) {
  QV_TRY(bootstrap(conn));
  QV_TRY(conn.execute("UPDATE sync_state SET last_error = ? WHERE id = 1", text));
  const int64_t now = base::now_ms();
  QV_TRY(conn.execute("INSERT INTO sync_error_history (error_at_ms, error_kind, error_message) VALUES (?, ?, ?)", now,
                      error_kind_of(text), text));
  // Runs after the insert so that the new row is counted too; of errors with the same millisecond,
  // the higher id ranks as newer. With 50 rows or fewer nothing is deleted.
  QV_TRY(conn.execute("DELETE FROM sync_error_history WHERE id NOT IN (SELECT id FROM sync_error_history "
                      "ORDER BY error_at_ms DESC, id DESC LIMIT ?)",
                      static_cast<int64_t>(kErrorHistoryKept)));
  return {};
}

base::Result<int64_t> get_current_epoch(sql::Connection& conn) {
  QV_TRY(bootstrap(conn));
  return conn.query_row("SELECT current_epoch FROM sync_state WHERE id = 1",
                        [](const sql::Row& r) { return r.i64(0); });
}

base::Status set_current_epoch(sql::Connection& conn, int64_t epoch) {
  QV_TRY(bootstrap(conn));
  // The comparison sits in the WHERE clause, so check and write are one step. With 5 stored, 7 is
  // written, while 3 matches no row and still answers success.
  QV_TRY(conn.execute("UPDATE sync_state SET current_epoch = ?1 WHERE id = 1 AND current_epoch < ?1", epoch));
  return {};
}

void wipe_memory(void* p, std::size_t n) {
  // When called from deallocate, n covers the vector's whole capacity, so bytes past its size are
  // wiped too. A plain memset just before a free may be optimized away; sodium_memzero is not.
  if (n != 0) sodium_memzero(p, n);
}

base::Result<std::optional<KeyBytes>> get_key(sql::Connection& conn, std::string_view role) {
  QV_ASSIGN(sql::Statement st, conn.prepare("SELECT key_data FROM sync_keys WHERE role = ?"));
  QV_TRY(st.bind(1, role));
  QV_ASSIGN(bool has_row, st.step());
  if (!has_row) return std::optional<KeyBytes>{};
  // Copied straight from the column so no unwiped buffer holds the key.
  const auto* data = static_cast<const uint8_t*>(sqlite3_column_blob(st.raw(), 0));
  const int size = sqlite3_column_bytes(st.raw(), 0);
  KeyBytes out;
  // SQLite gives a null pointer for a zero-length blob, so such a row answers an empty key,
  // distinct from the none of a missing row. The bytes belong to the statement and must be copied
  // before st is released.
  if (data != nullptr && size > 0) out.assign(data, data + size);
  return std::optional<KeyBytes>(std::move(out));
}

base::Status put_key(sql::Connection& conn, std::string_view role, std::span<const uint8_t> key_data,
                     int64_t created_at_ms) {
  QV_TRY(conn.execute("INSERT INTO sync_keys (role, key_data, created_at) VALUES (?, ?, ?) "
                      "ON CONFLICT(role) DO UPDATE SET key_data = excluded.key_data, created_at = excluded.created_at",
                      role, sql::BlobRef{key_data.data(), key_data.size()}, created_at_ms));
  return {};
}

std::string epoch_secret_role(int64_t epoch) { return "epoch_secret_" + std::to_string(epoch); }

base::Result<std::optional<KeyBytes>> get_epoch_secret(sql::Connection& conn, int64_t epoch) {
  QV_ASSIGN(std::optional<KeyBytes> data, get_key(conn, epoch_secret_role(epoch)));
  if (data && data->size() != 32) return std::optional<KeyBytes>{};
  return data;
}

base::Status put_epoch_secret(sql::Connection& conn, int64_t epoch, std::span<const uint8_t, 32> secret) {
  return put_key(conn, epoch_secret_role(epoch), secret, base::now_ms());
}

std::optional<int64_t> get_setting_i64(sql::Connection& conn, std::string_view key) {
  auto value = conn.query_row(
      "SELECT value FROM settings WHERE key = ?", [](const sql::Row& r) { return r.text(0); }, key);
  if (!value.ok()) return std::nullopt;
  return parse_i64(*value);
}

}  // namespace sync::config

namespace sync::device_view {

// MAX without GROUP BY yields one row even when nothing matches, holding NULL, so a device with no
// received rows still gives query_row a row to read.
base::Result<std::optional<int64_t>> last_seen_ms(sql::Connection& conn, std::string_view device_id) {
  // The unary plus hides the bound id from the planner's value sampling:
  // after ANALYZE a parameter it samples makes SQLite plan the statement a
  // second time on its first step, which cost more than the index seek.
  // The equality still selects op_log_received_device.
  return conn.query_row(
      "SELECT MAX(created_at) FROM op_log WHERE device_id = +?1 AND state = 'received'",
      [](const sql::Row& r) { return r.opt_i64(0); }, device_id);
}

}  // namespace sync::device_view
}  // namespace quorvel
