// What sync remembers between launches, kept in the journal file itself: the
// one-row configuration table sync_state, the key table sync_keys and the
// short error log sync_error_history, plus the relay URL rule and a reader of
// integer settings. Free functions over a connection the caller borrowed
// under the Db lock; nothing is cached, no function opens a transaction, and
// every statement commits on its own.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "store/sqlite.hpp"

// Inside the inline namespace quorvel so that `sync::` does not collide
// with POSIX ::sync().
inline namespace quorvel {
namespace sync::config {

// The sync_state row without `id` and `current_epoch`, in column order.
struct SyncConfig {
  std::optional<std::string> relay_url;
  std::optional<std::string> user_id;
  std::optional<std::string> device_id;
  std::optional<int64_t> enrolled_at_ms;
  int64_t last_seen_user_seq = 0;
  bool enabled = false;
  std::optional<int64_t> last_sync_at_ms;
  std::optional<std::string> last_error;

  // Enabled, with a relay URL, a user id and a device id.
  bool is_active() const;
};

// Row 1 of sync_state; when there is none, inserts it and answers the empty
// configuration (cursor 0, not enabled).
base::Result<SyncConfig> load(sql::Connection& conn);

// Checks `url` with validate_relay_url (its text answered unchanged, the
// database untouched), then stores it trimmed of white space at both ends.
base::Status set_relay_url(sql::Connection& conn, std::string_view url);

// The relay URL rule: "https://" and at least one more character, or
// "http://" to a loopback host; the text is trimmed first.
base::Status validate_relay_url(std::string_view url);

// The host of a URL as RFC 3986 reads it, given the text after "scheme://":
// the authority runs to the first '/'; user information up to the last '@'
// is skipped; "[..." runs through the first ']' (or to the end); any other
// host runs to the first ':'. No port or path syntax is checked.
std::string_view url_host(std::string_view after_scheme);

// "localhost", "127.0.0.1", "[::1]" or "::1", compared case-sensitively.
bool is_loopback_host(std::string_view host);

// Stores user_id, device_id and enrolled_at_ms in one update.
base::Status set_enrollment(sql::Connection& conn, std::string_view user_id, std::string_view device_id,
                            int64_t enrolled_at_ms);
base::Status set_enabled(sql::Connection& conn, bool enabled);
// The pull cursor, written as given (never compared with the stored one).
base::Status set_last_seen_user_seq(sql::Connection& conn, int64_t seq);
// Sets last_sync_at_ms to `now_ms` (the caller's clock) and clears last_error.
base::Status mark_sync_ok(sql::Connection& conn, int64_t now_ms);

// The kind recorded for a failure text: the first of quota, rate_limit,
// decrypt, network, auth whose word the fully lower-cased text contains,
// else other.
std::string_view error_kind_of(std::string_view text);

// Records `text` as last_error and as a sync_error_history row with its
// kind, then keeps only the 50 newest rows (by error_at_ms, ties by id).
base::Status mark_sync_error(sql::Connection& conn, std::string_view text);

// current_epoch of row 1, creating the row with its defaults first when it
// is missing.
base::Result<int64_t> get_current_epoch(sql::Connection& conn);
// Raises current_epoch to `epoch` in one conditional update; never lowers it.
base::Status set_current_epoch(sql::Connection& conn, int64_t epoch);

// Key material read from sync_keys: a byte buffer wiped when released.
template <class T>
struct WipeOnFree {
  using value_type = T;
  WipeOnFree() = default;
  template <class U>
  WipeOnFree(const WipeOnFree<U>&) {}
  T* allocate(std::size_t n) { return std::allocator<T>().allocate(n); }
  void deallocate(T* p, std::size_t n);
  template <class U>
  bool operator==(const WipeOnFree<U>&) const { return true; }
};
void wipe_memory(void* p, std::size_t n);
template <class T>
void WipeOnFree<T>::deallocate(T* p, std::size_t n) {
  wipe_memory(p, n * sizeof(T));
  std::allocator<T>().deallocate(p, n);
}
using KeyBytes = std::vector<uint8_t, WipeOnFree<uint8_t>>;

// key_data of `role`; none when there is no such row.
base::Result<std::optional<KeyBytes>> get_key(sql::Connection& conn, std::string_view role);
// Inserts the role or replaces its key_data and created_at.
base::Status put_key(sql::Connection& conn, std::string_view role, std::span<const uint8_t> key_data,
                     int64_t created_at_ms);

// "epoch_secret_{N}".
std::string epoch_secret_role(int64_t epoch);
// The 32-byte secret of epoch N; a row of any other length reads as absent.
base::Result<std::optional<KeyBytes>> get_epoch_secret(sql::Connection& conn, int64_t epoch);
// Upserts epoch_secret_{N} with created_at = now.
base::Status put_epoch_secret(sql::Connection& conn, int64_t epoch, std::span<const uint8_t, 32> secret);

// The settings value of `key` as a signed 64-bit decimal ("+"/"-" and digits
// only). None when there is no row, the read fails or the text is not such a
// number; never an error.
std::optional<int64_t> get_setting_i64(sql::Connection& conn, std::string_view key);

}  // namespace sync::config

namespace sync::device_view {

// The largest created_at of the op_log rows received from `device_id`;
// none when there is no such row.
base::Result<std::optional<int64_t>> last_seen_ms(sql::Connection& conn, std::string_view device_id);

}  // namespace sync::device_view
}  // namespace quorvel
