#include "export/cli_reports.hpp"

#include <system_error>

#include "export/backup.hpp"

namespace export_ {

base::Result<StatusFigures> get_status(sql::Connection& conn) {
  StatusFigures s;
  QV_ASSIGN(s.page_count, conn.query_row("SELECT COUNT(*) FROM pages", [](const sql::Row& r) { return r.i64(0); }));
  QV_ASSIGN(s.word_count,
            conn.query_row("SELECT COALESCE(SUM(LENGTH(text) - LENGTH(REPLACE(text, ' ', '')) + 1), 0) "
                           "FROM lines WHERE TRIM(text) <> ''",
                           [](const sql::Row& r) { return r.i64(0); }));
  auto last = conn.query_row("SELECT date FROM pages ORDER BY date DESC LIMIT 1",
                             [](const sql::Row& r) { return r.text(0); });
  if (last.ok()) s.last_written = std::move(last).value();
  return s;
}

base::Result<std::vector<SearchResult>> search_fts(sql::Connection& conn, const std::string& query) {
  return conn.query_all<SearchResult>(
      "SELECT p.id, p.date, p.page_number, snippet(pages_fts, 1, '>>>', '<<<', '...', 32) "
      "FROM pages_fts JOIN pages p ON p.id = pages_fts.page_id "
      "WHERE pages_fts MATCH ?1 ORDER BY rank LIMIT ?2",
      [](const sql::Row& r) -> base::Result<SearchResult> {
        SearchResult out;
        QV_ASSIGN(out.id, r.text(0));
        QV_ASSIGN(out.date, r.text(1));
        QV_ASSIGN(out.page_number, r.i64(2));
        auto snippet = r.opt_text(3);
        if (!snippet.ok()) return snippet.take_error();
        out.snippet = snippet->value_or("");
        return out;
      },
      query, kSearchLimit);
}

base::Status backup_database(const std::filesystem::path& db_path, const std::filesystem::path& output,
                             const std::optional<std::filesystem::path>& data_dir) {
  std::error_code ec;
  const auto st = std::filesystem::symlink_status(db_path, ec);
  const bool missing = ec == std::errc::no_such_file_or_directory || (!ec && !std::filesystem::exists(st));
  if (missing) return base::Err{"failed to open database for backup: no database at " + db_path.string()};
  auto conn = sql::Connection::open(db_path.string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX);
  if (!conn.ok()) return base::Err{"failed to open database for backup: " + conn.error()};
  return backup_staged(*conn, output, TargetRules{data_dir, Existing::KeepUnlessEmpty});
}

}  // namespace export_
