#include "journal/mentions.hpp"

#include "base/text.hpp"
#include "journal/pin_order.hpp"
#include "journal/pin_text.hpp"

namespace commands {
namespace {

constexpr int64_t kDefaultLimit = 50;

int64_t effective_limit(int64_t limit) { return limit > 0 ? limit : kDefaultLimit; }

constexpr std::string_view kPinRefSelect =
    "SELECT s.id, s.title, s.content, s.updated_at, l.name, s.lineage_id "
    "FROM shared_objects s LEFT JOIN lineages l ON l.id = s.lineage_id ";

base::Result<models::PinRefRow> pin_ref_from(const sql::Row& row) {
  models::PinRefRow r;
  QV_ASSIGN(r.id, row.text(0));
  QV_ASSIGN(r.title, row.opt_text(1));
  QV_ASSIGN(r.content, row.opt_text(2));
  QV_ASSIGN(r.updated_at, row.text(3));
  QV_ASSIGN(std::optional<std::string> trail_name, row.opt_text(4));
  r.scope_label = trail_name ? std::move(*trail_name) : std::string("global");
  QV_ASSIGN(r.lineage_id, row.opt_text(5));
  return r;
}

template <class T, class F>
base::Result<std::vector<T>> read_all(sql::Statement& st, F&& fn) {
  std::vector<T> out;
  while (true) {
    QV_ASSIGN(bool has, st.step());
    if (!has) break;
    QV_ASSIGN(T v, fn(st.row()));
    out.push_back(std::move(v));
  }
  return out;
}

}  // namespace

base::Result<models::MentionRow> mention_row_from(const sql::Row& row) {
  models::MentionRow m;
  QV_ASSIGN(m.page_id, row.text(0));
  QV_ASSIGN(m.date, row.text(1));
  QV_ASSIGN(m.page_number, row.i64(2));
  QV_ASSIGN(m.what_matters_now, row.opt_text(3));
  QV_ASSIGN(m.lineage_id, row.opt_text(4));
  QV_ASSIGN(m.lineage_mode, row.opt_text(5));
  return m;
}

base::Result<std::optional<models::PinRefRow>> get_pin_for_reference(db::Db& db, const std::string& pin_id) {
  QV_ASSIGN(auto guard, db.lock());
  QV_ASSIGN(sql::Statement st, guard->prepare(std::string(kPinRefSelect) + "WHERE s.id = ?"));
  QV_TRY(st.bind(1, pin_id));
  QV_ASSIGN(bool has, st.step());
  if (!has) return std::optional<models::PinRefRow>();
  QV_ASSIGN(models::PinRefRow row, pin_ref_from(st.row()));
  return std::optional<models::PinRefRow>(std::move(row));
}

base::Result<std::vector<models::PinRefRow>> search_pins_for_mention(db::Db& db, const std::string& query,
                                                                     int64_t limit,
                                                                     const std::optional<std::string>& lineage_id) {
  const std::string q(pin_text::trim(query));
  // Not escaped: a percent sign or underscore in the query is a wildcard.
  const std::string pattern = "%" + q + "%";

  QV_ASSIGN(auto guard, db.lock());
  sql::Connection& conn = guard.conn();
  std::vector<std::string> chain;
  if (lineage_id) {
    QV_ASSIGN(chain, trail_chain(conn, *lineage_id));
  }

  std::string sql = std::string(kPinRefSelect) + "WHERE s.status != 'orphaned'";
  if (!q.empty()) sql += " AND (s.title LIKE ? OR s.content LIKE ?)";
  if (lineage_id) {
    sql += " AND (s.lineage_id IS NULL OR s.lineage_id IN (";
    for (size_t i = 0; i < chain.size(); ++i) sql += i ? ",?" : "?";
    sql += "))";
  }
  sql += " ORDER BY s.updated_at DESC LIMIT ?";

  QV_ASSIGN(sql::Statement st, conn.prepare(sql));
  int index = 1;
  if (!q.empty()) {
    QV_TRY(st.bind(index++, pattern));
    QV_TRY(st.bind(index++, pattern));
  }
  for (const auto& id : chain) QV_TRY(st.bind(index++, id));
  QV_TRY(st.bind(index, effective_limit(limit)));
  return read_all<models::PinRefRow>(st, pin_ref_from);
}

base::Result<std::optional<models::MentionRow>> get_page_for_mention_inner(sql::Connection& conn,
                                                                           const std::string& page_id) {
  QV_ASSIGN(sql::Statement st,
            conn.prepare("SELECT " + std::string(kMentionColumns) +
                         " FROM pages p LEFT JOIN lineages l ON l.id = p.lineage_id WHERE p.id = ?"));
  QV_TRY(st.bind(1, page_id));
  QV_ASSIGN(bool has, st.step());
  if (!has) return std::optional<models::MentionRow>();
  QV_ASSIGN(models::MentionRow row, mention_row_from(st.row()));
  return std::optional<models::MentionRow>(std::move(row));
}

base::Result<std::optional<models::MentionRow>> get_page_for_mention(db::Db& db, const std::string& page_id) {
  QV_ASSIGN(auto guard, db.lock());
  return get_page_for_mention_inner(guard.conn(), page_id);
}

base::Result<std::vector<models::MentionRow>> search_pages_for_mention_inner(sql::Connection& conn,
                                                                             const std::string& query, int64_t limit) {
  const std::string q(pin_text::trim(query));
  std::string sql =
      "SELECT " + std::string(kMentionColumns) + " FROM pages p LEFT JOIN lineages l ON l.id = p.lineage_id";
  // The stored side is folded by the database's lower(), ASCII letters only.
  if (!q.empty()) sql += " WHERE lower(COALESCE(p.what_matters_now, '')) LIKE ? OR lower(COALESCE(l.name, '')) LIKE ?";
  sql += " ORDER BY p.updated_at DESC LIMIT ?";

  QV_ASSIGN(sql::Statement st, conn.prepare(sql));
  int index = 1;
  if (!q.empty()) {
    // Built in place: "%" + text + "%" trips a false -Wrestrict in GCC 12 at -O3.
    std::string pattern = base::text::to_lower(q);
    pattern.insert(pattern.begin(), '%');
    pattern.push_back('%');
    QV_TRY(st.bind(index++, pattern));
    QV_TRY(st.bind(index++, pattern));
  }
  QV_TRY(st.bind(index, effective_limit(limit)));
  return read_all<models::MentionRow>(st, mention_row_from);
}

base::Result<std::vector<models::MentionRow>> search_pages_for_mention(db::Db& db, const std::string& query,
                                                                       int64_t limit) {
  QV_ASSIGN(auto guard, db.lock());
  return search_pages_for_mention_inner(guard.conn(), query, limit);
}

}  // namespace commands
