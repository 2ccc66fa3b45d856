/*
 * Decides whether a page has been idle long enough for a session marker and, if so, inserts one.
 * The newest line and marker stamps are read and the later one is parsed into an Instant, whose
 * distance from the clock is measured in whole seconds. A marker gets a UTC stamp and a local-time
 * label from the same clock reading, and its stamp takes part in the next check. One lock covers
 * everything from the first read to reading the new row back.
 */
#include "journal/session_markers.hpp"

#include <cstdio>
#include <ctime>

#include "base/clock.hpp"

namespace commands {
namespace {

using base::days_from_civil;

// By the century rule 1900 is not a leap year, while 2000 is.
bool leap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// m must be 1 to 12, since it indexes the table; the parser tests the month before it calls this.
unsigned month_days(int64_t y, unsigned m) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && leap(y) ? 29 : kDays[m - 1];
}

// A forward reader over text it does not own, so the text must outlive it. A failed digits or lit
// leaves the position unchanged, which lets the parser try one literal after another.
class Cursor {
 public:
  explicit Cursor(std::string_view s) : s_(s) {}
  bool digits(size_t n, int& out) {
    // i_ never passes the end, so this unsigned subtraction cannot wrap.
    if (s_.size() - i_ < n) return false;
    int v = 0;
    for (size_t k = 0; k < n; ++k) {
      const char c = s_[i_ + k];
      if (c < '0' || c > '9') return false;
      v = v * 10 + (c - '0');
    }
    i_ += n;
    out = v;
    return true;
  }
  bool lit(char c) {
    if (i_ < s_.size() && s_[i_] == c) return ++i_, true;
    return false;
  }
  bool peek_digit() const { return i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9'; }
  bool done() const { return i_ == s_.size(); }

 private:
  std::string_view s_;
  size_t i_ = 0;
};

constexpr const char* kWeekdays[] = {"sunday", "monday", "tuesday", "wednesday", "thursday", "friday", "saturday"};

}  // namespace

std::optional<Instant> parse_rfc3339(std::string_view text) {
  Cursor c(text);
  int y, mo, d, h, mi, s;
  if (!c.digits(4, y) || !c.lit('-') || !c.digits(2, mo) || !c.lit('-') || !c.digits(2, d)) return std::nullopt;
  if (!c.lit('T') && !c.lit('t')) return std::nullopt;
  if (!c.digits(2, h) || !c.lit(':') || !c.digits(2, mi) || !c.lit(':') || !c.digits(2, s)) return std::nullopt;
  // The order matters: month_days is reached only with a month in range. 2023-02-29 is refused
  // because 29 exceeds 28; second 60 is let through for leap seconds.
  if (mo < 1 || mo > 12 || d < 1 || static_cast<unsigned>(d) > month_days(y, static_cast<unsigned>(mo)) || h > 23 ||
      mi > 59 || s > 60)
    return std::nullopt;
  int64_t nanos = 0;
  if (c.lit('.')) {
    if (!c.peek_digit()) return std::nullopt;
    // The first fraction digit is worth 100,000,000 ns: ".25" gives 200,000,000 + 50,000,000 =
    // 250,000,000.
    int64_t scale = 100'000'000;
    int digit;
    while (c.peek_digit() && c.digits(1, digit)) {
      nanos += digit * scale;  // digits past the ninth are dropped
      scale /= 10;
    }
  }
  int offset = 0;
  if (!c.lit('Z') && !c.lit('z')) {
    int sign;
    if (c.lit('+')) sign = 1;
    else if (c.lit('-')) sign = -1;
    else return std::nullopt;
    int oh, om;
    if (!c.digits(2, oh) || !c.lit(':') || !c.digits(2, om) || oh > 23 || om > 59) return std::nullopt;
    // "-05:30" gives -(18000 + 1800) = -19800.
    offset = sign * (oh * 3600 + om * 60);
  }
  if (!c.done()) return std::nullopt;
  // A leap second counts as the last second of its minute.
  if (s == 60) {
    s = 59;
    nanos += 1'000'000'000;
  }
  // Subtracting the offset turns local time into UTC: 12:00:00+02:00 has offset 7200 and becomes
  // 10:00:00.
  int64_t secs = days_from_civil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d)) * 86400 + h * 3600 +
                 mi * 60 + s - offset;
  // Carries the extra second added for :60, so 23:59:60.5 gives the same Instant as 00:00:00.5 of
  // the next day, and nanos stays below one second.
  secs += nanos / 1'000'000'000;
  return Instant{secs, static_cast<int32_t>(nanos % 1'000'000'000)};
}

int64_t whole_seconds_between(Instant from, Instant to) {
  int64_t secs = to.seconds - from.seconds;
  const int64_t nanos = int64_t{to.nanos} - from.nanos;
  // The two corrections pull toward zero. From 10.9 s to 12.1 s the seconds differ by 2 and the
  // nanos by -800,000,000, so the answer is 1; the reverse gives -2 and then -1.
  if (secs > 0 && nanos < 0) return secs - 1;
  if (secs < 0 && nanos > 0) return secs + 1;
  return secs;
}

std::string session_label(int64_t epoch_seconds) {
  tzset();  // the zone of this moment, not of the first call
  const std::time_t t = static_cast<std::time_t>(epoch_seconds);
  std::tm tm{};
  localtime_r(&t, &tm);
  // Hours 0 and 12 both show as 12, and 13 shows as 1.
  const int hour12 = tm.tm_hour % 12 == 0 ? 12 : tm.tm_hour % 12;
  char buf[32];
  std::snprintf(buf, sizeof buf, "%d:%02d%s", hour12, tm.tm_min, tm.tm_hour < 12 ? "am" : "pm");
  // Names written here rather than by strftime, so the label never follows
  // the process locale.
  return std::string(kWeekdays[tm.tm_wday % 7]) + " " + buf;
}

base::Result<std::optional<models::SessionMarker>> check_and_add_session_marker(db::Db& db,
                                                                                const std::string& page_id) {
  using Out = std::optional<models::SessionMarker>;
  using Text = std::optional<std::string>;
  QV_ASSIGN(auto guard, db.lock());
  sql::Connection& conn = guard.conn();
  const int64_t check_ms = base::now_ms();

  // Runs a query with the page id as its one parameter and answers the first column of the first
  // row, or none when there is no row.
  auto newest = [&](const char* sql) -> base::Result<Text> {
    QV_ASSIGN(sql::Statement st, conn.prepare(sql));
    QV_TRY(st.bind(1, page_id));
    QV_ASSIGN(bool has, st.step());
    if (!has) return Text{};
    QV_ASSIGN(std::string v, st.row().text(0));
    return Text{std::move(v)};
  };
  QV_ASSIGN(Text line_time, newest("SELECT created_at FROM lines WHERE page_id = ? ORDER BY created_at DESC LIMIT 1"));
  QV_ASSIGN(Text marker_time,
            newest("SELECT timestamp FROM session_markers WHERE page_id = ? ORDER BY timestamp DESC LIMIT 1"));

  Text last = line_time;
  // Stamps are compared as text, here and in the ORDER BY, which follows time as long as they
  // share one format and zone.
  if (marker_time && (!last || *marker_time > *last)) last = marker_time;
  if (!last) return Out{};
  const auto last_at = parse_rfc3339(*last);
  if (!last_at) return Out{};
  const Instant check_at{check_ms / 1000, static_cast<int32_t>(check_ms % 1000) * 1'000'000};
  // Whole seconds are compared, so a pause of 7199.9 s counts as 7199 and adds nothing. A last
  // activity later than now gives a negative number or zero and adds nothing either.
  if (whole_seconds_between(*last_at, check_at) < 7200) return Out{};

  const std::string id = base::uuid_v4();
  QV_TRY(conn.execute("INSERT INTO session_markers (id, page_id, timestamp, label) VALUES (?, ?, ?, ?)", id, page_id,
                      base::rfc3339_utc(check_ms), session_label(check_ms / 1000)));
  QV_ASSIGN(auto marker, models::query_session_marker_by_id(conn, id));
  return Out{std::move(marker)};
}

}  // namespace commands
