/*
 * Turns a page id, a pin id or a typed query into SELECT statements and maps their rows by column
 * position. Functions that take a Db lock it, then run the query or hand the connection to an
 * _inner function, which takes no lock itself. Both searches trim the query, bind it as a LIKE
 * pattern and sort by latest update. The page search also chooses between an index lookup and a
 * scan.
 */
#include "journal/mentions.hpp"

#include "base/text.hpp"
#include "journal/pin_order.hpp"

namespace commands {
namespace {

constexpr int64_t kDefaultLimit = 50;

// SQLite reads a negative LIMIT as no limit, so such a value must not reach a statement: -1 and 0
// give 50, while 7 stays 7.
int64_t effective_limit(int64_t limit) { return limit > 0 ? limit : kDefaultLimit; }

// pin_ref_from reads these columns by index, so change both together. The LEFT JOIN keeps pins
// that have no trail, and the trailing space lets a WHERE follow directly.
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
  // The name is null both for a pin on no trail and for one whose trail id has no row; the second
  // is labelled global too but keeps its lineage_id.
  r.scope_label = trail_name ? std::move(*trail_name) : std::string("global");
  QV_ASSIGN(r.lineage_id, row.opt_text(5));
  return r;
}

// Each row is converted before the next step moves the statement on. The first error from a step
// or from fn ends the read and drops the rows gathered so far.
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

// Reads columns 0 to 5 only, so a query may add more after them, as the indexed page search does
// with updated_at.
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
  const std::string q(base::text::trim_white_space(query));
  // Not escaped: a percent sign or underscore in the query is a wildcard.
  const std::string pattern = "%" + q + "%";

  QV_ASSIGN(auto guard, db.lock());
  sql::Connection& conn = guard.conn();
  std::vector<std::string> chain;
  if (lineage_id) {
    QV_ASSIGN(chain, trail_chain(conn, *lineage_id));
  }

  // The text grows under the same conditions, and in the same order, as the values are bound
  // below; a change to one needs its match in the other.
  std::string sql = std::string(kPinRefSelect) + "WHERE s.status != 'orphaned'";
  // An empty query must skip this test: LIKE on null is not true, so %% would drop a pin with
  // neither title nor content.
  if (!q.empty()) sql += " AND (s.title LIKE ? OR s.content LIKE ?)";
  if (lineage_id) {
    sql += " AND (s.lineage_id IS NULL OR s.lineage_id IN (";
    for (size_t i = 0; i < chain.size(); ++i) sql += i ? ",?" : "?";
    sql += "))";
  }
  sql += " ORDER BY s.updated_at DESC LIMIT ?";

  QV_ASSIGN(sql::Statement st, conn.prepare(sql));
  // With a query and a chain of two ids, the pattern takes 1 and 2, the ids 3 and 4, and the limit
  // 5; with neither, the limit takes 1.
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

namespace {

// A piece of at least three letters without wildcards: only then can the
// focus line's three-letter index answer for the pattern.
bool has_indexable_run(std::string_view q) {
  // Counts the letters since the last wildcard: ab%cd has two runs of 2 and fails, while ab%cde
  // reaches 3 and passes.
  size_t run = 0;
  for (unsigned char c : q) {
    if (c == '%' || c == '_') {
      run = 0;
      continue;
    }
    // Count code points, not bytes: the index splits text into characters.
    if ((c & 0xC0) != 0x80) ++run;
    if (run >= 3) return true;
  }
  return false;
}

// Up to this many focus lines holding the query, the picker sorts just
// those; past it matches are common enough that reading pages newest first
// ends soon.
constexpr int64_t kFocusHitsCap = 200;

}  // namespace

base::Result<std::vector<models::MentionRow>> search_pages_for_mention_inner(sql::Connection& conn,
                                                                             const std::string& query, int64_t limit) {
  const std::string q(base::text::trim_white_space(query));
  const std::string from = "SELECT " + std::string(kMentionColumns) + " FROM pages p LEFT JOIN lineages l ON l.id = p.lineage_id";
  if (q.empty()) {
    QV_ASSIGN(sql::Statement st, conn.prepare_cached(from + " ORDER BY p.updated_at DESC LIMIT ?"));
    QV_TRY(st.bind(1, effective_limit(limit)));
    return read_all<models::MentionRow>(st, mention_row_from);
  }

  // Built in place: "%" + text + "%" trips a false -Wrestrict in GCC 12 at -O3.
  std::string pattern = base::text::to_lower(q);
  const bool indexable = has_indexable_run(pattern);
  pattern.insert(pattern.begin(), '%');
  pattern.push_back('%');

  if (indexable) {
    // The inner LIMIT stops the count at 200, so a broad query needs no full count. With 199 hits
    // the indexed statement runs; 200 means 200 or more and falls through to the scan.
    QV_ASSIGN(int64_t hits, conn.query_row(
                                "SELECT count(*) FROM (SELECT 1 FROM pages_focus_trigram WHERE focus LIKE ?1 LIMIT ?2)",
                                [](const sql::Row& r) { return r.i64(0); }, pattern, kFocusHitsCap));
    // UNION ALL keeps duplicates, so the first half leaves out pages whose trail name matches too.
    // COALESCE matters there: for a page on no trail, NOT over a null would be null and the page
    // would be lost. ORDER BY 7 sorts both halves together by updated_at. INDEXED BY makes the
    // statement fail to prepare if idx_pages_trail_mention is missing or cannot be used.
    if (hits < kFocusHitsCap) {
      // The focus lines the index finds, and the pages of every trail whose
      // name holds the query read from their index; a page in both comes
      // from the second. The stored side is folded by the database's
      // lower(), ASCII letters only, as below.
      QV_ASSIGN(sql::Statement st,
                conn.prepare_cached(
                    "SELECT p.id, p.date, p.page_number, p.what_matters_now, p.lineage_id, l.mode, p.updated_at"
                    " FROM pages p LEFT JOIN lineages l ON l.id = p.lineage_id"
                    " WHERE p.id IN (SELECT page_id FROM pages_focus_trigram WHERE focus LIKE ?1)"
                    " AND lower(COALESCE(p.what_matters_now, '')) LIKE ?1"
                    " AND NOT lower(COALESCE(l.name, '')) LIKE ?1"
                    " UNION ALL"
                    " SELECT p.id, p.date, p.page_number, p.what_matters_now, p.lineage_id, t.mode, p.updated_at"
                    " FROM lineages t CROSS JOIN pages p INDEXED BY idx_pages_trail_mention ON p.lineage_id = t.id"
                    " WHERE lower(COALESCE(t.name, '')) LIKE ?1"
                    " ORDER BY 7 DESC LIMIT ?2"));
      QV_TRY(st.bind_all(pattern, effective_limit(limit)));
      return read_all<models::MentionRow>(st, mention_row_from);
    }
  }

  // The stored side is folded by the database's lower(), ASCII letters only.
  QV_ASSIGN(sql::Statement st,
            conn.prepare_cached(from +
                                " WHERE lower(COALESCE(p.what_matters_now, '')) LIKE ?1 OR lower(COALESCE(l.name, '')) LIKE ?1"
                                " ORDER BY p.updated_at DESC LIMIT ?2"));
  QV_TRY(st.bind_all(pattern, effective_limit(limit)));
  return read_all<models::MentionRow>(st, mention_row_from);
}

base::Result<std::vector<models::MentionRow>> search_pages_for_mention(db::Db& db, const std::string& query,
                                                                       int64_t limit) {
  QV_ASSIGN(auto guard, db.lock());
  return search_pages_for_mention_inner(guard.conn(), query, limit);
}

}  // namespace commands
