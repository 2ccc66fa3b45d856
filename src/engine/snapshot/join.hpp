// Blank placeholder pages (a page on no trail, with no text anywhere, no
// lines, blocks or timed sessions, and a blank document) and enrolment
// completion, which removes them when the relay already holds the account's
// history so the first pull can start from a snapshot. The connection
// functions run under the caller's lock.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "store/db.hpp"
#include "store/sqlite.hpp"
#include "sync/keys.hpp"

inline namespace quorvel {
namespace sync::snapshot {

// Absent, white space, `null`, or a "doc" of empty paragraphs only.
bool is_blank_doc(const std::optional<std::string>& content_json);

// None when the device holds anything but placeholder pages; otherwise
// their ids (possibly none).
base::Result<std::optional<std::vector<std::string>>> only_placeholder_pages(sql::Connection& conn);

// Removes the placeholder pages (with their session markers, full-text rows
// and unnumbered op-log rows) when the device holds only such pages; answers
// how many. Runs inside the caller's transaction.
base::Result<uint64_t> clear_placeholder_pages(sql::Connection& conn);

// Whether the relay lists any operation of the account; false (with a
// warning) when it cannot be asked.
bool relay_has_history(std::string_view relay_url, std::string_view user_id, const keys::DeviceKeys& device);

// Records the enrolment (and enables sync when asked) and removes the
// placeholder pages, all in one transaction.
base::Result<uint64_t> complete_join(sql::Connection& conn, std::string_view user_id, std::string_view device_id,
                                     int64_t enrolled_at_ms, bool enable);

// Asks the relay for history without the lock, then records the enrolment
// under one hold of it; removes placeholder pages only when there is history.
base::Result<uint64_t> finish_enrollment(db::Db& db, std::string_view relay_url, const keys::DeviceKeys& device,
                                         std::string_view user_id, std::string_view device_id,
                                         int64_t enrolled_at_ms, bool enable);

}  // namespace sync::snapshot
}  // namespace quorvel
