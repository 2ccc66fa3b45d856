// Upkeep after a merged document: pin divergence and rescue, full-text and
// reference rows, and the re-arming of swept attachments.

#include <algorithm>

#include "attachments/commands.hpp"
#include "base/log.hpp"
#include "journal/refs.hpp"
#include "store/search.hpp"
#include "sync/merge/parts.hpp"

inline namespace quorvel {
namespace sync::merge {
namespace {

bool hosts_pin(const base::json& node, std::string& id) {
  if (!node.is_object()) return false;
  auto attrs = node.find("attrs");
  if (attrs == node.end() || !attrs->is_object()) return false;
  auto pin = attrs->find("pinId");
  if (pin == attrs->end() || !pin->is_string()) return false;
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

void collect_pin_ids(const base::json& node, std::set<std::string>& out) {
  std::string id;
  if (hosts_pin(node, id)) out.insert(id);
  each_child(node, [&](const base::json& child) { collect_pin_ids(child, out); });
}

void rescue_walk(const base::json& node, std::vector<std::string>& out) {
  std::string id;
  if (hosts_pin(node, id)) out.push_back(id);
  each_child(node, [&](const base::json& child) { rescue_walk(child, out); });
}

namespace {

struct PageHosting {
  bool found = false;
  int64_t saved = 0;  // hlc_content
  std::set<std::string> hosted;
};

base::Result<PageHosting> page_hosting(sql::Connection& conn, const std::string& page_id) {
  using Page = std::pair<int64_t, std::optional<std::string>>;
  auto page = conn.query_row("SELECT hlc_content, content_json FROM pages WHERE id = ?",
                             [](const sql::Row& row) -> base::Result<Page> {
                               QV_ASSIGN(int64_t stamp, row.i64(0));
                               QV_ASSIGN(std::optional<std::string> doc, row.opt_text(1));
                               return Page{stamp, std::move(doc)};
                             },
                             page_id);
  PageHosting out;
  if (!page.ok()) {
    if (page.error() == sql::kNoRows) return out;
    return page.take_error();
  }
  out.found = true;
  out.saved = page->first;
  if (page->second) {
    if (auto parsed = parse_doc(*page->second)) collect_pin_ids(*parsed, out.hosted);
  }
  return out;
}

struct PinState {
  std::string id, status;
  std::optional<std::string> source;
  int64_t created = 0;  // the stamp of its source, written at its create
  int64_t status_stamp = 0;
};

constexpr const char* kPinStateSelect =
    "SELECT id, status, source_page_id, COALESCE((SELECT hlc_ts FROM field_stamps WHERE table_name = "
    "'shared_objects' AND row_id = shared_objects.id AND field = 'source_page_id'), applied_hlc_ts), "
    "COALESCE((SELECT hlc_ts FROM field_stamps WHERE table_name = 'shared_objects' AND row_id = shared_objects.id "
    "AND field = 'status'), applied_hlc_ts) FROM shared_objects ";

base::Result<PinState> pin_state_from(const sql::Row& row) {
  PinState p;
  QV_ASSIGN(p.id, row.text(0));
  QV_ASSIGN(p.status, row.text(1));
  QV_ASSIGN(p.source, row.opt_text(2));
  QV_ASSIGN(p.created, row.i64(3));
  QV_ASSIGN(p.status_stamp, row.i64(4));
  return p;
}

// The flag from the rows alone, so every device holding the same rows holds
// the same flag whatever order the writes came in: an open pin is flagged
// when its page's document, saved after the pin was made and after its
// status was last written, does not host it. The writer's own save orphans
// exactly those pins; a later status write settles the flag on every side.
// An orphaned pin keeps its flag: orphaned stands for flagged.
base::Status write_divergence(sql::Connection& conn, const PinState& pin, const PageHosting& page) {
  if (pin.status == "orphaned") return {};
  const bool flagged = pin.status == "open" && pin.source && page.found && !page.hosted.count(pin.id) &&
                       page.saved > std::max(pin.created, pin.status_stamp);
  QV_TRY(conn.execute("UPDATE shared_objects SET diverged = ? WHERE id = ? AND diverged != ?", flagged ? 1 : 0,
                      pin.id, flagged ? 1 : 0));
  return {};
}

}  // namespace

base::Status check_pin_divergence(sql::Connection& conn, const std::string& page_id) {
  QV_ASSIGN(auto pins, conn.query_all<PinState>(std::string(kPinStateSelect) + "WHERE source_page_id = ?",
                                                pin_state_from, page_id));
  // Most pages hold no pin: their document is then not read.
  if (pins.empty()) return {};
  QV_ASSIGN(PageHosting page, page_hosting(conn, page_id));
  for (const auto& pin : pins) QV_TRY(write_divergence(conn, pin, page));
  return {};
}

base::Status refresh_pin_divergence(sql::Connection& conn, const std::string& pin_id) {
  auto pin = conn.query_row(std::string(kPinStateSelect) + "WHERE id = ?", pin_state_from, pin_id);
  if (!pin.ok()) {
    if (pin.error() == sql::kNoRows) return {};
    return pin.take_error();
  }
  PageHosting page;
  if (pin->source) {
    QV_ASSIGN(page, page_hosting(conn, *pin->source));
  }
  return write_divergence(conn, *pin, page);
}

namespace {

base::Status rescue_hosted_pins(sql::Connection& conn, const std::string& page_id, const base::json& doc) {
  std::vector<std::string> ids;
  rescue_walk(doc, ids);
  for (const auto& id : ids)
    // Hosted again, so nothing to flag.
    QV_TRY(conn.execute("UPDATE shared_objects SET status = 'open', source_page_id = COALESCE(source_page_id, ?), "
                        "diverged = 0 WHERE id = ? AND status = 'orphaned'",
                        page_id, id));
  return {};
}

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
  if (!parsed) return {};
  return rescue_hosted_pins(conn, page_id, *parsed);
}

void reindex_page_and_refs(sql::Connection& conn, const std::string& page_id) {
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

void rearm_swept_attachments_of_row(sql::Connection& conn, const char* select_sql, const std::string& id) {
  auto text = conn.query_row(select_sql, [](const sql::Row& row) { return row.opt_text(0); }, id);
  if (!text.ok()) {
    if (text.error() != sql::kNoRows)
      logger()->warn("merge: could not read content for re-arm (id={}): {}", id, text.error());
    return;
  }
  if (*text) rearm_swept_attachments(conn, **text);
}

void content_upkeep(sql::Connection& conn, const std::string& page_id, const OptText& op_doc, bool rearm_stored) {
  if (auto st = check_pin_divergence(conn, page_id); !st.ok())
    logger()->warn("pin divergence check failed for page {}: {}", page_id, st.error());
  // The op's document is read once for the rescue and the re-arming.
  std::optional<base::json> doc;
  if (op_doc) doc = parse_doc(*op_doc);
  if (doc) {
    if (auto st = rescue_hosted_pins(conn, page_id, *doc); !st.ok())
      logger()->warn("pin orphan rescue failed for page {}: {}", page_id, st.error());
  }
  if (rearm_stored) {
    rearm_swept_attachments_of_row(conn, "SELECT content_json FROM pages WHERE id = ?", page_id);
  } else if (doc) {
    rearm_hashes_of(conn, *doc);
  }
  reindex_page_and_refs(conn, page_id);
}

}  // namespace sync::merge
}  // namespace quorvel
