// Upkeep after a merged document: pin divergence and rescue, full-text and
// reference rows, and the re-arming of swept attachments.

#include "attachments/commands.hpp"
#include "base/log.hpp"
#include "journal/refs.hpp"
#include "store/search.hpp"
#include "sync/merge/parts.hpp"

inline namespace quorvel {
namespace sync::merge {
namespace {

// `id` is written only when the answer is true. Nodes of an unexpected shape answer false and
// raise no error.
bool hosts_pin(const base::json& node, std::string& id) {
  if (!node.is_object()) return false;
  auto attrs = node.find("attrs");
  if (attrs == node.end() || !attrs->is_object()) return false;
  auto pin = attrs->find("pinId");
  if (pin == attrs->end() || !pin->is_string()) return false;
  // A pinRef node carries a pinId too but does not count as hosting the pin. A node whose type is
  // missing or not a string still counts.
  auto type = node.find("type");
  if (type != node.end() && type->is_string() && type->get_ref<const std::string&>() == "pinRef") return false;
  id = pin->get<std::string>();
  return true;
}

template <class F>
void each_child(const base::json& node, F&& f) {
  if (!node.is_object()) return;
  auto content = node.find("content");
  if (content == node.end() || !content->is_array()) return;
  for (const auto& child : *content) f(child);
}

std::optional<base::json> parse_doc(const std::string& text) {
  auto parsed = base::parse_json(text);
  if (!parsed.ok()) return std::nullopt;
  return std::move(*parsed);
}

}  // namespace

// Collects parents before children and keeps duplicates. A repeated id is harmless to
// rescue_hosted_pins: after the first update the pin is no longer 'orphaned', so the second
// matches nothing.
void rescue_walk(const base::json& node, std::vector<std::string>& out) {
  std::string id;
  if (hosts_pin(node, id)) out.push_back(id);
  each_child(node, [&](const base::json& child) { rescue_walk(child, out); });
}

namespace {

// Reopens orphaned pins and leaves other statuses alone. COALESCE keeps a source page that is
// already set, so `page_id` fills in only a missing one. The first failing update ends the loop
// and is returned.
base::Status rescue_hosted_pins(sql::Connection& conn, const std::string& page_id, const base::json& doc) {
  std::vector<std::string> ids;
  rescue_walk(doc, ids);
  // The flag is worked out afterwards, from the stored document: the op's
  // document may be older than it.
  for (const auto& id : ids)
    QV_TRY(conn.execute("UPDATE shared_objects SET status = 'open', source_page_id = COALESCE(source_page_id, ?) "
                        "WHERE id = ? AND status = 'orphaned'",
                        page_id, id));
  return {};
}

// The set makes each hash cost one update however often the document uses it. A failure is logged
// and the remaining hashes are still tried.
void rearm_hashes_of(sql::Connection& conn, const base::json& doc) {
  std::set<std::string> hashes;
  attachments::commands::walk_blob_hashes(doc, hashes);
  for (const auto& hash : hashes) {
    auto st = conn.execute("UPDATE attachments SET gc_swept = 0 WHERE blob_hash = ? AND gc_swept = 1", hash);
    if (!st.ok()) logger()->warn("merge: could not re-arm swept attachment {}: {}", hash, st.error());
  }
}

}  // namespace

base::Status rescue_orphaned_pins(sql::Connection& conn, const std::string& page_id, const std::string& doc_text) {
  auto parsed = parse_doc(doc_text);
  // A document that does not parse counts as having no pins to rescue, not as an error.
  if (!parsed) return {};
  return rescue_hosted_pins(conn, page_id, *parsed);
}

void reindex_page_and_refs(sql::Connection& conn, const std::string& page_id) {
  // Runs before the early return below, so the search index is refreshed even when the page has no
  // readable content.
  search::reindex_page(conn, page_id);
  auto doc = conn.query_row("SELECT content_json FROM pages WHERE id = ?",
                            [](const sql::Row& row) { return row.opt_text(0); }, page_id);
  if (!doc.ok() || !*doc) return;
  // Read once for both tables; a document that does not parse leaves both.
  auto parsed = base::parse_json(**doc);
  const base::json* read = parsed.ok() ? &*parsed : nullptr;
  if (auto st = commands::refresh_page_refs(conn, page_id, read); !st.ok())
    logger()->warn("page refs refresh failed for page {}: {}", page_id, st.error());
  if (auto st = commands::refresh_pin_refs(conn, page_id, read); !st.ok())
    logger()->warn("pin refs refresh failed for page {}: {}", page_id, st.error());
}

void rearm_swept_attachments(sql::Connection& conn, const std::string& doc_text) {
  auto parsed = parse_doc(doc_text);
  if (!parsed) return;
  rearm_hashes_of(conn, *parsed);
}

// `select_sql` must take the id as its one parameter and give the document text in column 0. A
// missing row or a NULL text is passed over quietly; other read failures are logged.
void rearm_swept_attachments_of_row(sql::Connection& conn, const char* select_sql, const std::string& id) {
  auto text = conn.query_row(select_sql, [](const sql::Row& row) { return row.opt_text(0); }, id);
  if (!text.ok()) {
    if (text.error() != sql::kNoRows)
      logger()->warn("merge: could not read content for re-arm (id={}): {}", id, text.error());
    return;
  }
  if (*text) rearm_swept_attachments(conn, **text);
}

// Expects the merged document to be in the pages row already, since the later steps read it from
// there. Failures are logged and do not stop the steps after them, so the caller gets no error
// back.
void content_upkeep(sql::Connection& conn, const std::string& page_id, const OptText& op_doc, bool rearm_stored) {
  // The op's document is read once for the rescue and the re-arming.
  std::optional<base::json> doc;
  if (op_doc) doc = parse_doc(*op_doc);
  if (doc) {
    if (auto st = rescue_hosted_pins(conn, page_id, *doc); !st.ok())
      logger()->warn("pin orphan rescue failed for page {}: {}", page_id, st.error());
  }
  // Follows the rescue so that it works with pins that have just been reopened.
  if (auto st = commands::derive_page_pin_divergence(conn, page_id); !st.ok())
    logger()->warn("pin divergence check failed for page {}: {}", page_id, st.error());
  // With `rearm_stored`, hashes come from the stored page, which may differ from the op's document
  // after a merge. Otherwise the op's document is used, and without a readable one nothing is
  // re-armed.
  if (rearm_stored) {
    rearm_swept_attachments_of_row(conn, "SELECT content_json FROM pages WHERE id = ?", page_id);
  } else if (doc) {
    rearm_hashes_of(conn, *doc);
  }
  reindex_page_and_refs(conn, page_id);
}

}  // namespace sync::merge
}  // namespace quorvel
