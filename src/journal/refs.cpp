/*
 * Keeps the rows of page_refs and pin_refs in step with the reference nodes of a page's document.
 * Both kinds take one path, steered by a RefTable that pairs a table's SQL with its collector:
 * text is parsed, targets are gathered into a set, and the set is compared with the stored rows,
 * which are replaced only when the two differ. Callers that already hold a parsed document or a
 * finished set join that path further along.
 */
#include "journal/refs.hpp"

#include "base/clock.hpp"

namespace commands {
namespace {

using base::json;

// Adds attrs[key] of a node of `type` when it is a non-empty string, then
// walks the node's children (also below reference nodes).
void collect_targets(const json& node, std::string_view type, const char* key, std::set<std::string>& out) {
  // Children that are not objects, such as bare strings or null, add nothing and end the descent
  // there.
  if (!node.is_object()) return;
  auto t = node.find("type");
  // The is_string test has to come first, because get_ref throws when the value has another type.
  if (t != node.end() && t->is_string() && t->get_ref<const std::string&>() == type) {
    auto attrs = node.find("attrs");
    if (attrs != node.end() && attrs->is_object()) {
      auto target = attrs->find(key);
      // The set drops repeats: two nodes naming "a" and one naming "b" give {"a", "b"}.
      if (target != attrs->end() && target->is_string() && !target->get_ref<const std::string&>().empty())
        out.insert(target->get<std::string>());
    }
  }
  // The recursion goes as deep as the document nests; a node without a content array is a leaf.
  auto content = node.find("content");
  if (content == node.end() || !content->is_array()) return;
  for (const auto& child : *content) collect_targets(child, type, key, out);
}

// What differs between the two reference kinds. The select takes the page id and answers the
// target in column 0, the delete takes the page id, and the insert binds page id, target and stamp
// in that order.
struct RefTable {
  const char* select_sql;
  const char* delete_sql;
  const char* insert_sql;
  void (*collect)(const json&, std::set<std::string>&);
};

// No transaction of its own: a failure after the delete leaves fewer rows.
// The same set of targets leaves the rows (and their stamps) as they are.
base::Status write_targets(sql::Connection& conn, const RefTable& table, const std::string& page_id,
                           const std::set<std::string>& targets) {
  QV_ASSIGN(std::vector<std::string> stored,
            conn.query_all<std::string>(table.select_sql, [](const sql::Row& r) { return r.text(0); }, page_id));
  // Compared as sets, so row order does not matter. With a and b stored, the targets {b, a} write
  // nothing, while {a, c} deletes both rows and inserts a and c, so a gets a new stamp too.
  if (std::set<std::string>(stored.begin(), stored.end()) == targets) return {};
  const std::string now = base::rfc3339_now();
  QV_TRY(conn.execute(table.delete_sql, page_id));
  if (targets.empty()) return {};
  QV_ASSIGN(sql::Statement insert, conn.prepare_cached(table.insert_sql));
  for (const auto& target : targets) {
    // SQLite refuses new bindings on a statement that has been stepped and not reset, so the reset
    // opens each round.
    QV_TRY(insert.reset());
    QV_TRY(insert.bind_all(page_id, target, now));
    QV_TRY(insert.step());
  }
  return {};
}

// A document that does not parse leaves the page's rows as they are.
base::Status rebuild(sql::Connection& conn, const RefTable& table, const std::string& page_id, const json* doc) {
  // Null differs from a document without references: null keeps the rows, while an empty target
  // set deletes them.
  if (!doc) return {};
  std::set<std::string> targets;
  table.collect(*doc, targets);
  return write_targets(conn, table, page_id, targets);
}

}  // namespace

void collect_page_ref_targets(const json& node, std::set<std::string>& out) {
  collect_targets(node, "pageRef", "targetId", out);
}

void collect_pin_ref_targets(const json& node, std::set<std::string>& out) {
  collect_targets(node, "pinRef", "pinId", out);
}

namespace {

// OR IGNORE skips a row that would break a uniqueness rule of the table instead of failing the
// whole write.
constexpr RefTable kPageRefs{"SELECT target_page_id FROM page_refs WHERE source_page_id = ?",
                             "DELETE FROM page_refs WHERE source_page_id = ?",
                             "INSERT OR IGNORE INTO page_refs (source_page_id, target_page_id, created_at) "
                             "VALUES (?, ?, ?)",
                             collect_page_ref_targets};
constexpr RefTable kPinRefs{"SELECT target_pin_id FROM pin_refs WHERE source_page_id = ?",
                            "DELETE FROM pin_refs WHERE source_page_id = ?",
                            "INSERT OR IGNORE INTO pin_refs (source_page_id, target_pin_id, created_at) "
                            "VALUES (?, ?, ?)",
                            collect_pin_ref_targets};

base::Status rebuild_from_text(sql::Connection& conn, const RefTable& table, const std::string& page_id,
                               const std::string& doc_text) {
  auto doc = base::parse_json(doc_text);
  // The pointer is into the local doc, which outlives the call; a parse failure becomes null and
  // so a successful return, not an error.
  return rebuild(conn, table, page_id, doc.ok() ? &*doc : nullptr);
}

}  // namespace

base::Status refresh_page_refs(sql::Connection& conn, const std::string& page_id, const std::string& doc_text) {
  return rebuild_from_text(conn, kPageRefs, page_id, doc_text);
}

base::Status refresh_pin_refs(sql::Connection& conn, const std::string& page_id, const std::string& doc_text) {
  return rebuild_from_text(conn, kPinRefs, page_id, doc_text);
}

base::Status refresh_page_refs(sql::Connection& conn, const std::string& page_id, const json* doc) {
  return rebuild(conn, kPageRefs, page_id, doc);
}

base::Status refresh_pin_refs(sql::Connection& conn, const std::string& page_id, const json* doc) {
  return rebuild(conn, kPinRefs, page_id, doc);
}

base::Status write_page_refs(sql::Connection& conn, const std::string& page_id, const std::set<std::string>& targets) {
  return write_targets(conn, kPageRefs, page_id, targets);
}

base::Status write_pin_refs(sql::Connection& conn, const std::string& page_id, const std::set<std::string>& targets) {
  return write_targets(conn, kPinRefs, page_id, targets);
}

}  // namespace commands
