// Session markers: the two-hour threshold, the local label and the parsing
// of stored times.
#include <gtest/gtest.h>

#include "journal/session_markers.hpp"
#include "lines_fixture.hpp"

namespace {

using lines_testing::LinesTest;

// Checks when a page gets a new session marker, how the marker is labelled, and the time
// arithmetic underneath. The fixture tests seed lines and markers at chosen distances from a
// controlled clock, call the command, and compare its answer with the stored row. The plain tests
// feed the parser and the second counter directly, without a database. Together they fix the
// two-hour limit to whole seconds, counted from the newest activity.
class SessionMarkers : public LinesTest {
 protected:
  base::json check(const std::string& page) {
    return answer("check_and_add_session_marker", R"({"pageId":")" + page + R"("})");
  }
  // Works in milliseconds so that half seconds survive: 7199.5 subtracts 7,199,500 ms. A negative
  // argument gives a time in the future.
  std::string ago(double seconds) {
    return base::rfc3339_utc(now_ - static_cast<int64_t>(seconds * 1000), 3);
  }
};

TEST_F(SessionMarkers, AMarkerAfterTwoHoursOfQuiet) {
  // An empty line_at or marker_at means that no such row is inserted for the case.
  struct Case {
    const char* name;
    std::optional<std::string> line_at;
    std::optional<std::string> marker_at;
    bool adds;
  };
  // The limit is inclusive: 7200 s adds a marker, while 7199.5 s is cut to 7199 and does not. A
  // recent marker outweighs an old line. Offsets are applied before comparing: 08:05:01+01:00 is
  // 07:05:01Z, 7199 s before the clock's 09:05Z.
  const std::vector<Case> cases = {
      {"nothing on the page", std::nullopt, std::nullopt, false},
      {"line 7199 s ago", ago(7199), std::nullopt, false},
      {"line 7199.5 s ago", ago(7199.5), std::nullopt, false},
      {"line 7200 s ago", ago(7200), std::nullopt, true},
      {"line a day ago", ago(86400), std::nullopt, true},
      {"old line, marker 10 min ago", ago(86400), ago(600), false},
      {"old marker, no line", std::nullopt, ago(7200), true},
      {"line in the future", ago(-60), std::nullopt, false},
      {"line time not RFC 3339", "2024-03-11 06:00:00", std::nullopt, false},
      {"line time without offset", "2024-03-11T06:00:00", std::nullopt, false},
      {"line in another offset, 7199 s ago", "2024-03-11T08:05:01+01:00", std::nullopt, false},
      {"line in another offset, 3 h ago", "2024-03-11T07:05:00+01:00", std::nullopt, true},
  };
  int n = 0;
  for (const auto& c : cases) {
    // A page per case keeps the rows of earlier cases from counting as its activity.
    const std::string page = "p" + std::to_string(++n);
    add_page(page, "2024-03-11", n);
    if (c.line_at) add_line(page + "-line", page, 1, "x", *c.line_at);
    if (c.marker_at)
      exec("INSERT INTO session_markers (id, page_id, timestamp) VALUES (?, ?, ?)", page + "-m", page, *c.marker_at);
    // Markers from earlier cases stay in the table, so the check is against the count just before
    // the call, not zero.
    const int64_t before = count("SELECT COUNT(*) FROM session_markers");
    base::json got = check(page);
    if (!c.adds) {
      EXPECT_TRUE(got.is_null()) << c.name << ": " << got.dump();
      EXPECT_EQ(count("SELECT COUNT(*) FROM session_markers"), before) << c.name;
      continue;
    }
    ASSERT_TRUE(got.is_object()) << c.name;
    EXPECT_EQ(got["page_id"], page);
    EXPECT_EQ(got["timestamp"], base::rfc3339_utc(now_)) << c.name;
    EXPECT_EQ(got["label"], "monday 9:05am") << c.name;
    EXPECT_EQ(text("SELECT label FROM session_markers WHERE id = ?", got["id"].get<std::string>()), "monday 9:05am");
    // The marker is now the newest activity.
    EXPECT_TRUE(check(page).is_null()) << c.name;
  }
  // An unknown page is answered with null rather than an error, and none of the calls above
  // recorded an operation.
  EXPECT_TRUE(check("nowhere").is_null());
  EXPECT_TRUE(ops().empty());
}

TEST_F(SessionMarkers, TheLabelIsTheLocalTimeOfTheZoneSetNow) {
  add_page("page");
  // The line is months older than the clock values below, so the threshold is passed in each case.
  add_line("seed", "page", 1, "x", "2024-01-01T00:00:00+00:00");
  struct Case {
    const char* tz;
    int64_t utc_ms;
    const char* label;
  };
  // 2024-03-10T21:40:00Z is a Sunday.
  const int64_t sunday2140 = 1'710'106'800'000;
  // POSIX zone strings count hours west of Greenwich, so the sign is reversed: EST5 turns 21:40Z
  // into 16:40, and IST-5:30 turns it into 03:10 on Monday. The last two cases cover the hours
  // just after midnight and noon, both written as 12.
  const std::vector<Case> cases = {
      {"UTC0", lines_testing::kMonday0905, "monday 9:05am"},
      {"UTC0", sunday2140, "sunday 9:40pm"},
      {"EST5", sunday2140, "sunday 4:40pm"},
      {"IST-5:30", sunday2140, "monday 3:10am"},
      {"UTC0", lines_testing::kMonday0905 - 9 * 3'600'000, "monday 12:05am"},
      {"XYZ-3", lines_testing::kMonday0905, "monday 12:05pm"},
  };
  for (const auto& c : cases) {
    // The previous case's marker would be the newest activity. The second case even sets the clock
    // back, which would place that marker in the future and suppress a new one.
    exec("DELETE FROM session_markers");
    set_tz(c.tz);
    set_now(c.utc_ms);
    base::json got = check("page");
    ASSERT_TRUE(got.is_object()) << c.tz;
    EXPECT_EQ(got["label"], c.label) << c.tz << " " << c.utc_ms;
    // The zone affects the label; the stored timestamp stays in UTC.
    EXPECT_EQ(got["timestamp"], base::rfc3339_utc(c.utc_ms));
  }
}

TEST(SessionMarkerTimes, ParsesRfc3339WithItsOffset) {
  struct Case {
    const char* text;
    std::optional<int64_t> seconds;
    int32_t nanos;
  };
  // Nanoseconds count forward from the second, so half a second before the epoch is -1 s plus
  // 500,000,000 ns. Digits past the ninth are cut, not rounded. Missing offsets, offsets without a
  // colon, one-digit months and trailing spaces are refused.
  const std::vector<Case> cases = {
      {"1970-01-01T00:00:00Z", 0, 0},
      {"1970-01-01T00:00:00+00:00", 0, 0},
      {"2024-03-11T09:05:00.123456+00:00", 1'710'147'900, 123'456'000},
      {"2024-03-11T09:05:00.1234567891+00:00", 1'710'147'900, 123'456'789},
      {"2024-03-11t10:05:00+01:00", 1'710'147'900, 0},
      {"2024-03-11T04:05:00-05:00", 1'710'147'900, 0},
      {"2024-02-29T00:00:00z", 1'709'164'800, 0},
      {"1969-12-31T23:59:59.5Z", -1, 500'000'000},
      {"2016-12-31T23:59:60Z", 1'483'228'800, 0},  // a leap second: the next second
      {"2023-02-29T00:00:00Z", std::nullopt, 0},
      {"2024-13-01T00:00:00Z", std::nullopt, 0},
      {"2024-03-11T24:00:00Z", std::nullopt, 0},
      {"2024-03-11 09:05:00+00:00", std::nullopt, 0},
      {"2024-03-11T09:05:00", std::nullopt, 0},
      {"2024-03-11T09:05:00.+00:00", std::nullopt, 0},
      {"2024-03-11T09:05:00+0000", std::nullopt, 0},
      {"2024-03-11T09:05:00+00:00 ", std::nullopt, 0},
      {"2024-3-11T09:05:00Z", std::nullopt, 0},
      {"", std::nullopt, 0},
  };
  for (const auto& c : cases) {
    auto got = commands::parse_rfc3339(c.text);
    // Stops the test on a mismatch, so the dereferences below are reached with both values
    // present.
    ASSERT_EQ(got.has_value(), c.seconds.has_value()) << c.text;
    if (!got) continue;
    EXPECT_EQ(got->seconds, *c.seconds) << c.text;
    EXPECT_EQ(got->nanos, c.nanos) << c.text;
  }
}

TEST(SessionMarkerTimes, WholeSecondsTruncateTowardZero) {
  using commands::Instant;
  struct Case {
    Instant from, to;
    int64_t want;
  };
  // From 10 s to 8.5 s is -1.5 s, giving -1 where rounding down would give -2; from 10 s to 9.5 s
  // gives 0.
  const std::vector<Case> cases = {
      {{0, 0}, {7200, 0}, 7200},
      {{0, 500'000'000}, {7200, 0}, 7199},
      {{0, 0}, {7199, 999'999'999}, 7199},
      {{10, 0}, {9, 500'000'000}, 0},
      {{10, 0}, {8, 500'000'000}, -1},
      {{5, 5}, {5, 5}, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(commands::whole_seconds_between(c.from, c.to), c.want) << c.want;
}

}  // namespace
