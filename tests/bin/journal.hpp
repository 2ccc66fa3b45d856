// Journals for the program tests, made through the store's own creation and
// plain SQL (and, where the app's own writes matter, through quorvel-call).
#pragma once

#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <string>

#include "store/encryption.hpp"
#include "store/open.hpp"
#include "store/sqlite.hpp"

namespace bin_test {

// Opens with no passphrase, so it fits journals from new_journal, not ones that encrypted_journal
// has migrated.
inline sql::Connection open_plain(const std::filesystem::path& path) {
  auto conn = sql::Connection::open(path.string());
  EXPECT_TRUE(conn.ok()) << conn.error();
  return std::move(conn).value();
}

// A new journal with the full schema.
inline sql::Connection new_journal(const std::filesystem::path& path) {
  auto st = db::create_database(path);
  EXPECT_TRUE(st.ok()) << st.error();
  return open_plain(path);
}

// ASSERT_TRUE returns from this helper only, so the calling test carries on after a failure unless
// it checks for one itself.
inline void exec(sql::Connection& conn, const std::string& sql) {
  auto st = conn.exec(sql);
  ASSERT_TRUE(st.ok()) << st.error() << "\n" << sql;
}

// Writes the pages row alone; searchable text is inserted separately by add_fts. The fixed
// timestamps keep rows identical between runs.
inline void add_page(sql::Connection& conn, const std::string& id, const std::string& date, int64_t number = 1,
                     const std::optional<std::string>& content_json = std::nullopt, int64_t applied_hlc = 0) {
  auto r = conn.execute(
      "INSERT INTO pages (id, date, page_number, content_json, created_at, updated_at, applied_hlc_ts) "
      "VALUES (?1, ?2, ?3, ?4, '2024-01-01T00:00:00+00:00', '2024-01-01T00:00:00+00:00', ?5)",
      id, date, number, content_json, applied_hlc);
  ASSERT_TRUE(r.ok()) << r.error();
}

inline void add_fts(sql::Connection& conn, const std::string& page_id, const std::string& content) {
  auto r = conn.execute(
      "INSERT INTO pages_fts (page_id, content, what_matters_now, what_shifted, voice_memo_transcript) "
      "VALUES (?1, ?2, '', '', '')",
      page_id, content);
  ASSERT_TRUE(r.ok()) << r.error();
}

inline void add_line(sql::Connection& conn, const std::string& id, const std::string& page_id, int64_t position,
                     const std::string& text) {
  auto r = conn.execute(
      "INSERT INTO lines (id, page_id, position, text, created_at) VALUES (?1, ?2, ?3, ?4, '2024-01-01T00:00:00Z')", id,
      page_id, position, text);
  ASSERT_TRUE(r.ok()) << r.error();
}

// Reads the first column of the first row. A failed query yields -1, which no real COUNT can
// equal. EXPECT is used because ASSERT cannot return from a non-void function.
inline int64_t count(sql::Connection& conn, const std::string& sql) {
  auto r = conn.query_row(sql, [](const sql::Row& row) { return row.i64(0); });
  EXPECT_TRUE(r.ok()) << r.error() << "\n" << sql;
  return r.ok() ? *r : -1;
}

// An encrypted journal with the full schema.
inline void encrypted_journal(const std::filesystem::path& path, const std::string& passphrase) {
  { new_journal(path); }
  // The connection from new_journal was a discarded temporary, so it is already closed when the
  // migration starts.
  auto st = crypto::migrate_to_encrypted(path, passphrase);
  ASSERT_TRUE(st.ok()) << st.error();
}

// The local date `days_from_today` away, "%Y-%m-%d", in the given zone.
inline std::string local_date(const std::string& tz, int days_from_today = 0) {
  const char* old = std::getenv("TZ");
  // Copied because setenv may invalidate the pointer getenv returned.
  const std::string saved = old ? old : "";
  ::setenv("TZ", tz.c_str(), 1);
  ::tzset();
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&now, &tm);
  // The day may leave the month's range; mktime normalizes it, so January 31 plus 1 becomes
  // February 1.
  tm.tm_mday += days_from_today;
  // Noon absorbs a daylight saving change: midnight could slip an hour back to 23:00 on the
  // previous day.
  tm.tm_hour = 12;
  std::mktime(&tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
  // TZ is process-wide, so it is put back, or unset if it was absent. Other threads must not use
  // local time meanwhile.
  if (old)
    ::setenv("TZ", saved.c_str(), 1);
  else
    ::unsetenv("TZ");
  ::tzset();
  return buf;
}

}  // namespace bin_test
