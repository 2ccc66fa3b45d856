// Session markers: a note on a page that the user came back to it after a
// pause of two hours or more. Local to the device: no operation, no wake.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "store/db.hpp"
#include "store/models.hpp"

namespace commands {

// Adds a marker when the page's last activity (its newest line or marker)
// lies 7200 s or more before now; otherwise, or with no parsable last
// activity, answers none and writes nothing. Locks the database throughout.
base::Result<std::optional<models::SessionMarker>> check_and_add_session_marker(db::Db& db,
                                                                                const std::string& page_id);

// A point in time: seconds since the epoch and nanoseconds within them.
struct Instant {
  int64_t seconds = 0;
  int32_t nanos = 0;
};

// RFC 3339 date-time with its offset ("Z" or ±HH:MM); none when malformed.
std::optional<Instant> parse_rfc3339(std::string_view text);

// Whole seconds from `from` to `to`, truncated toward zero.
int64_t whole_seconds_between(Instant from, Instant to);

// Local time (the TZ of this moment) as "tuesday 3:07pm".
std::string session_label(int64_t epoch_seconds);

}  // namespace commands
