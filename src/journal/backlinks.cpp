/*
 * Lists the pages that refer to a page or a pin by joining a reference table to pages and their
 * trails. Both lookups share one query and differ in table and column; the functions taking a Db
 * lock it and hold the lock until the rows are read.
 */
#include "journal/backlinks.hpp"

#include "journal/mentions.hpp"

namespace commands {
namespace {

// `refs` and `target` are fixed names from the two callers below.
base::Result<std::vector<models::MentionRow>> backlinks(sql::Connection& conn, std::string_view refs,
                                                        std::string_view target, const std::string& id) {
  // Table and column names cannot be bound as parameters, so they are spliced in while the id is
  // bound. The inner join drops references whose source page is gone; the left join keeps pages
  // without a lineage.
  const std::string sql = "SELECT " + std::string(kMentionColumns) + " FROM " + std::string(refs) +
                          " r JOIN pages p ON p.id = r.source_page_id LEFT JOIN lineages l ON l.id = p.lineage_id"
                          " WHERE r." +
                          std::string(target) + " = ? ORDER BY p.updated_at DESC";
  return conn.query_all<models::MentionRow>(sql, mention_row_from, id);
}

}  // namespace

base::Result<std::vector<models::MentionRow>> get_backlinks_for_page_inner(sql::Connection& conn,
                                                                           const std::string& target_page_id) {
  return backlinks(conn, "page_refs", "target_page_id", target_page_id);
}

base::Result<std::vector<models::MentionRow>> get_backlinks_for_page(db::Db& db, const std::string& target_page_id) {
  QV_ASSIGN(auto guard, db.lock());
  return get_backlinks_for_page_inner(guard.conn(), target_page_id);
}

base::Result<std::vector<models::MentionRow>> get_backlinks_for_pin(db::Db& db, const std::string& pin_id) {
  QV_ASSIGN(auto guard, db.lock());
  return backlinks(guard.conn(), "pin_refs", "target_pin_id", pin_id);
}

}  // namespace commands
