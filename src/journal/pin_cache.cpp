/*
 * Keeps the stored copy of each pin in step with the page document that hosts it. The document is
 * walked into a map from pin id to hosting nodes, each pin's row is compared with them and updated
 * where it differs, and open pins of this page that are no longer in the map become orphaned. The
 * refresh overloads lead from text to document to map, and the last does the work. It opens no
 * transaction and emits nothing: it returns the changed contents and titles, which the emit
 * functions turn into operations.
 */
#include "journal/pin_cache.hpp"

#include <set>

#include "base/clock.hpp"
#include "journal/pin_divergence.hpp"
#include "base/text.hpp"

namespace commands {
namespace {

using base::json;

// A node that carries a pin id and is not an @-mention of a pin.
const std::string* hosted_pin_id(const json& node) {
  // Each level is checked before it is read, so a malformed node answers null instead of throwing.
  // The pointer returned at the end reaches into node and lasts no longer than it.
  if (!node.is_object()) return nullptr;
  auto attrs = node.find("attrs");
  if (attrs == node.end() || !attrs->is_object()) return nullptr;
  auto pin_id = attrs->find("pinId");
  if (pin_id == attrs->end() || !pin_id->is_string()) return nullptr;
  auto type = node.find("type");
  // Only the exact type "pinRef" is turned away; a node with a pin id but no type, or a type that
  // is not a string, still hosts its pin.
  if (type != node.end() && type->is_string() && type->get_ref<const std::string&>() == "pinRef") return nullptr;
  return &pin_id->get_ref<const std::string&>();
}

// Three answers: no blockTitle leaves the stored title alone, a blockTitle that is blank or not a
// string clears it, and " Plan " becomes "Plan".
CacheTitle title_of(const json& first_node) {
  auto attrs = first_node.find("attrs");
  if (attrs == first_node.end() || !attrs->is_object()) return TitleNotGiven{};
  auto title = attrs->find("blockTitle");
  if (title == attrs->end()) return TitleNotGiven{};
  if (!title->is_string()) return TitleCleared{};
  std::string_view trimmed = base::text::trim_white_space(title->get_ref<const std::string&>());
  if (trimmed.empty()) return TitleCleared{};
  return std::string(trimmed);
}

// A single node is stored as itself, several are wrapped in one doc in the order given. The
// canonical dump matters because cache_changed compares the texts byte for byte.
std::string cache_content(const std::vector<json>& nodes) {
  if (nodes.size() == 1) return base::canonical_dump(nodes.front());
  return base::canonical_dump(json{{"type", "doc"}, {"content", nodes}});
}

struct StoredCache {
  std::optional<std::string> content;
  std::optional<std::string> title;
  std::optional<std::string> source_page_id;
  std::string status;
};

// A title not given never counts as a change. With "A" stored and equal content, a cleared title
// or "B" is a change, while "A" or no title is not.
bool cache_changed(const StoredCache& stored, const std::string& content, const CacheTitle& title) {
  if (!stored.content || *stored.content != content) return true;
  if (std::holds_alternative<TitleCleared>(title)) return stored.title.has_value();
  if (const auto* text = std::get_if<std::string>(&title)) return !stored.title || *stored.title != *text;
  return false;
}

}  // namespace

// Walks depth first, so a pin hosted by two separate nodes gets both in document order. An entry
// comes into being only together with its first node, so no list in the map is empty.
void collect_pin_nodes(const json& node, HostingMap& map) {
  if (const std::string* pin_id = hosted_pin_id(node)) {
    // A node inside a hosting node belongs to the outer pin's cache.
    map[*pin_id].push_back(node);
    return;
  }
  if (!node.is_object()) return;
  auto content = node.find("content");
  if (content == node.end() || !content->is_array()) return;
  for (const auto& child : *content) collect_pin_nodes(child, map);
}

base::Result<std::vector<PinCacheChange>> refresh_pin_caches(sql::Connection& conn, const std::string& page_id,
                                                             const std::string& doc_text) {
  auto doc = base::parse_json(doc_text);
  // Text that does not parse is passed on as a null document, not answered as an error.
  return refresh_pin_caches(conn, page_id, doc.ok() ? &*doc : nullptr);
}

base::Result<std::vector<PinCacheChange>> refresh_pin_caches(sql::Connection& conn, const std::string& page_id,
                                                             const base::json* doc) {
  // Without a document nothing is touched. Treating it as an empty map would orphan every open pin
  // of the page, which is right only for a document that was read and hosts none.
  if (!doc) return std::vector<PinCacheChange>{};
  HostingMap map;
  collect_pin_nodes(*doc, map);
  return refresh_pin_caches(conn, page_id, map);
}

base::Result<std::vector<PinCacheChange>> refresh_pin_caches(sql::Connection& conn, const std::string& page_id,
                                                             const HostingMap& map) {
  std::vector<PinCacheChange> changes;
  const std::string now = base::rfc3339_now();

  for (const auto& [pin_id, nodes] : map) {
    const std::string content = cache_content(nodes);
    // front() needs at least one node, so a map built by a caller must not hold an empty list.
    // Only the first node's title counts.
    const CacheTitle title = title_of(nodes.front());

    auto stored = conn.query_row(
        "SELECT content, title, source_page_id, status FROM shared_objects WHERE id = ?",
        [](const sql::Row& r) -> base::Result<StoredCache> {
          StoredCache s;
          QV_ASSIGN(s.content, r.opt_text(0));
          QV_ASSIGN(s.title, r.opt_text(1));
          QV_ASSIGN(s.source_page_id, r.opt_text(2));
          QV_ASSIGN(s.status, r.text(3));
          return s;
        },
        pin_id);
    if (!stored.ok()) {
      if (stored.error() != sql::kNoRows) return stored.take_error();
      continue;  // a node naming no pin writes nothing
    }
    const bool changed = cache_changed(*stored, content, title);
    // Only a new content or title is reported. A pin that merely moved to this page or came back
    // from orphaned is updated below without entering the list.
    if (changed) changes.push_back({pin_id, content, title});
    // A row that already says all this is left as it is: a save rewrites
    // only the pins it changes.
    if (!changed && stored->source_page_id == page_id && stored->status != "orphaned") continue;

    // Two statements, because a title not given must leave the title column out altogether. Both
    // reopen an orphaned pin and keep any other status.
    if (std::holds_alternative<TitleNotGiven>(title)) {
      QV_TRY(conn.execute(
          "UPDATE shared_objects SET content = ?, source_page_id = ?, "
          "status = CASE WHEN status = 'orphaned' THEN 'open' ELSE status END, updated_at = ? WHERE id = ?",
          content, page_id, now, pin_id));
    } else {
      // Stays empty for a cleared title and is then bound as NULL.
      std::optional<std::string> title_value;
      if (const auto* text = std::get_if<std::string>(&title)) title_value = *text;
      QV_TRY(conn.execute(
          "UPDATE shared_objects SET content = ?, title = ?, source_page_id = ?, "
          "status = CASE WHEN status = 'orphaned' THEN 'open' ELSE status END, updated_at = ? WHERE id = ?",
          content, title_value, page_id, now, pin_id));
    }
  }

  // Only open pins are orphaned, so other statuses survive the removal of their node, and pins
  // already orphaned keep their updated_at.
  std::string orphan =
      "UPDATE shared_objects SET status = 'orphaned', updated_at = ? WHERE source_page_id = ? AND status = 'open'";
  // One placeholder for each hosted pin: two pins give "NOT IN (?,?)". With an empty map the
  // condition is left out and every open pin of the page is orphaned.
  if (!map.empty()) {
    orphan += " AND id NOT IN (";
    for (size_t i = 0; i < map.size(); ++i) orphan += i ? ",?" : "?";
    orphan += ")";
  }
  QV_ASSIGN(sql::Statement st, conn.prepare_cached(orphan));
  QV_TRY(st.bind(1, now));
  QV_TRY(st.bind(2, page_id));
  // Places 1 and 2 hold the time and the page id, so two pins are bound at 3 and 4.
  int index = 3;
  for (const auto& entry : map) QV_TRY(st.bind(index++, entry.first));
  while (true) {
    QV_ASSIGN(bool more, st.step());
    if (!more) break;
  }
  // Taken from the map, so it also holds ids that have no stored row and were skipped above.
  std::set<std::string> hosted;
  for (const auto& entry : map) hosted.insert(entry.first);
  QV_TRY(derive_saved_page_pin_divergence(conn, page_id, hosted));
  return changes;
}

bool emit_pin_cache_change(op_log::OpLogEngine& engine, sql::Connection& conn, const PinCacheChange& change) {
  // A receiver cannot tell a cleared title from one not given: both null.
  json title = nullptr;
  if (const auto* text = std::get_if<std::string>(&change.title)) title = *text;
  return op_log::emit_pin(engine, conn, change.pin_id, "update_pin_content",
                          json{{"content", change.content}, {"title", std::move(title)}});
}

void emit_pin_cache_changes(op_log::OpLogEngine& engine, sql::Connection& conn,
                            const std::vector<PinCacheChange>& changes) {
  for (const auto& change : changes) emit_pin_cache_change(engine, conn, change);
}

}  // namespace commands
