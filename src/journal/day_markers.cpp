/*
 * Each stored page document of a continuous trail is parsed, pruned of its past empty day markers
 * and written back only if something was removed. The pruning works on the JSON tree alone and
 * knows nothing of the database, so cleanup_empty_day_markers supplies the date and does all
 * reading and writing. The database lock is held from the query to the last update, so the texts
 * read are the ones replaced.
 */
#include "journal/day_markers.hpp"

#include <vector>

#include "base/clock.hpp"
#include "journal/canonical.hpp"
#include "journal/document.hpp"
#include "journal/pages.hpp"
#include "base/text.hpp"
#include "store/search.hpp"

namespace commands {
namespace {

bool is_day_marker(const base::json& node) {
  if (!node.is_object()) return false;
  auto type = node.find("type");
  return type != node.end() && type->is_string() && *type == "dayMarker";
}

// The match is on the exact string, so a marker with a missing or non-string date counts as not
// today's and can be removed.
bool is_dated(const base::json& marker, const std::string& today) {
  auto attrs = marker.find("attrs");
  if (attrs == marker.end() || !attrs->is_object()) return false;
  auto date = attrs->find("date");
  return date != attrs->end() && date->is_string() && date->get_ref<const std::string&>() == today;
}

}  // namespace

bool node_has_real_text(const base::json& node) {
  if (!node.is_object()) return false;
  auto text = node.find("text");
  // Blank text does not settle the answer: the node's children are still searched.
  if (text != node.end() && text->is_string() && !base::text::trim_white_space(text->get_ref<const std::string&>()).empty())
    return true;
  auto content = node.find("content");
  if (content == node.end() || !content->is_array()) return false;
  for (const auto& child : *content) {
    if (node_has_real_text(child)) return true;
  }
  return false;
}

int64_t clean_empty_markers_in_doc(base::json& doc, const std::string& today) {
  if (!doc.is_object()) return 0;
  auto it = doc.find("content");
  if (it == doc.end() || !it->is_array()) return 0;
  base::json& content = *it;
  std::vector<size_t> markers;
  for (size_t i = 0; i < content.size(); ++i) {
    if (is_day_marker(content[i])) markers.push_back(i);
  }
  std::vector<size_t> doomed;
  for (size_t k = 0; k < markers.size(); ++k) {
    const size_t p = markers[k];
    // A marker's section runs to the next top-level marker or the end of the document. With
    // markers at 0 and 2 in a document of 3 nodes, the sections are node 1 and nothing. Two
    // markers in a row therefore give the first an empty section.
    const size_t e = k + 1 < markers.size() ? markers[k + 1] : content.size();
    if (is_dated(content[p], today)) continue;
    bool real = false;
    for (size_t i = p + 1; i < e && !real; ++i) real = node_has_real_text(content[i]);
    if (!real) doomed.push_back(p);
  }
  // Erasing from the back keeps the remaining indexes valid: with 0 and 3 doomed, erasing 0 first
  // would move the other marker to 2. Only the markers go; blank nodes under them stay.
  for (auto at = doomed.rbegin(); at != doomed.rend(); ++at) content.erase(*at);
  return static_cast<int64_t>(doomed.size());
}

base::Result<int64_t> cleanup_empty_day_markers(db::Db& db) {
  QV_ASSIGN(auto guard, db.lock());
  sql::Connection& conn = guard.conn();
  const std::string now = base::rfc3339_now();
  const std::string today = local_today();
  struct Row {
    std::string id;
    std::optional<std::string> content_json;
  };
  QV_ASSIGN(auto rows, conn.query_all<Row>("SELECT p.id, p.content_json FROM pages p "
                                           "JOIN lineages l ON l.id = p.lineage_id WHERE l.mode = 'continuous'",
                                           [](const sql::Row& r) -> base::Result<Row> {
                                             Row row;
                                             QV_ASSIGN(row.id, r.text(0));
                                             QV_ASSIGN(row.content_json, r.opt_text(1));
                                             return row;
                                           }));
  int64_t total = 0;
  for (const Row& row : rows) {
    if (!row.content_json) continue;
    ParsedDocument parsed = parse_document(*row.content_json);
    if (!parsed.value) continue;
    const int64_t removed = clean_empty_markers_in_doc(*parsed.value, today);
    // An unchanged page is not written, so its text and updated_at stay as they were.
    if (removed == 0) continue;
    QV_ASSIGN(std::string text, dump_document(*parsed.value));
    QV_TRY(conn.execute("UPDATE pages SET content_json = ?, updated_at = ? WHERE id = ?", text, now, row.id));
    // The word count is derived from the document text, so it is written again from the new one.
    search::write_word_count(conn, row.id, text);
    total += removed;
  }
  return total;
}

}  // namespace commands
