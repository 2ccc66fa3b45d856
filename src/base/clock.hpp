// Wall clock and identifiers, behind functions that tests can steer.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace base {

// Milliseconds since the Unix epoch; 0 when the system clock reads earlier.
int64_t now_ms();

// Tests replace the wall clock; pass an empty function to restore it.
void set_clock_for_tests(std::function<int64_t()> clock);

// UTC time as RFC 3339 text ending in "+00:00", with `fraction_digits`
// (0, 3, 6 or 9) digits after the seconds.
std::string rfc3339_utc(int64_t ms, int fraction_digits = 6);
std::string rfc3339_now(int fraction_digits = 6);

// Days from 1970-01-01 to the civil date (proleptic Gregorian; month and
// day from 1).
int64_t days_from_civil(int64_t y, unsigned m, unsigned d);

// A random UUID version 4 in lower-case hyphenated form.
std::string uuid_v4();

}  // namespace base
