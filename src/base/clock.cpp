/*
 * Supplies wall time, its RFC 3339 text, random identifiers and day numbers for calendar dates.
 * Current time comes from now_ms, where an override guarded by a mutex can stand in for the system
 * clock, so rfc3339_now follows a replaced clock too.
 */
#include "base/clock.hpp"

#include <sodium.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <mutex>

namespace base {
namespace {
std::mutex clock_mu;
std::function<int64_t()>& clock_override() {
  static std::function<int64_t()> f;
  return f;
}
}  // namespace

int64_t now_ms() {
  {
    std::lock_guard lock(clock_mu);
    // The override runs while clock_mu is held, so it must not call now_ms or set_clock_for_tests.
    // Its result is returned without the clamp to 0.
    if (clock_override()) return clock_override()();
  }
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  return ms < 0 ? 0 : ms;
}

void set_clock_for_tests(std::function<int64_t()> clock) {
  std::lock_guard lock(clock_mu);
  clock_override() = std::move(clock);
}

std::string rfc3339_utc(int64_t ms, int fraction_digits) {
  int64_t secs = ms / 1000;
  int64_t rem = ms % 1000;
  // Division truncates toward zero, so times before 1970 need a borrow: -1 ms becomes second -1
  // with remainder 999.
  if (rem < 0) {
    rem += 1000;
    secs -= 1;
  }
  std::time_t t = static_cast<std::time_t>(secs);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out = buf;
  if (fraction_digits > 0) {
    char frac[16];
    // A remainder of 7 gives "007000000", which is then cut to the requested digits.
    std::snprintf(frac, sizeof frac, "%03lld000000", static_cast<long long>(rem));
    out += '.';
    out.append(frac, static_cast<size_t>(fraction_digits > 9 ? 9 : fraction_digits));
  }
  out += "+00:00";
  return out;
}

std::string rfc3339_now(int fraction_digits) { return rfc3339_utc(now_ms(), fraction_digits); }

std::string uuid_v4() {
  static const int sodium_ready = sodium_init();
  (void)sodium_ready;
  unsigned char b[16];
  randombytes_buf(b, sizeof b);
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
  char out[37];
  std::snprintf(out, sizeof out,
                "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0], b[1],
                b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14],
                b[15]);
  return out;
}

int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
  // Counting years from March puts the leap day last. For 1970-01-01, y is 1969, era 4, yoe 369,
  // doy 306 and doe 135080, giving day 0.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

}  // namespace base
