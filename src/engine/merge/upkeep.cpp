// Upkeep after a merged document: pin divergence and rescue, full-text and
// reference rows, and the re-arming of swept attachments.

#include "attachments/commands.hpp"
#include "base/log.hpp"
#include "journal/refs.hpp"
#include "store/search.hpp"
#include "engine/merge/parts.hpp"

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

// The upkeep the operation being merged holds back, when it does.
thread_local DeferredUpkeep* held = nullptr;

// The rescue and the re-arming change only orphaned pins and swept
// attachments: without any, their documents need not be read.
template <class... Args>
bool any_row(sql::Connection& conn, const char* sql, const Args&... args) {
  auto r = conn.query_row(sql, [](const sql::Row& row) { return row.flag(0); }, args...);
  return !r.ok() || *r;
}
bool any_orphaned_pin(sql::Connection& conn) {
  return any_row(conn, "SELECT EXISTS(SELECT 1 FROM shared_objects WHERE status = 'orphaned')");
}
bool any_swept_attachment(sql::Connection& conn) {
  return any_row(conn, "SELECT EXISTS(SELECT 1 FROM attachments WHERE gc_swept = 1)");
}

void derive_flags_now(sql::Connection& conn, const std::string& page_id) {
  if (auto st = commands::derive_page_pin_divergence(conn, page_id); !st.ok())
    logger()->warn("pin divergence check failed for page {}: {}", page_id, st.error());
}

// Whether a document's text may hold a reference node: it names one of the
// two types, or holds an escape that could spell one.
bool may_reference(std::string_view text) {
  return text.find("pageRef") != std::string_view::npos || text.find("pinRef") != std::string_view::npos ||
         text.find("\\u") != std::string_view::npos;
}

void refresh_refs_now(sql::Connection& conn, const std::string& page_id) {
  auto doc = conn.query_row("SELECT content_json FROM pages WHERE id = ?",
                            [](const sql::Row& row) { return row.opt_text(0); }, page_id);
  if (!doc.ok() || !*doc) return;
  // A document without references leaves a page without reference rows as
  // it is, whether it parses or not: then it need not be read.
  if (!may_reference(**doc) &&
      !any_row(conn, "SELECT EXISTS(SELECT 1 FROM page_refs WHERE source_page_id = ?1) OR "
                     "EXISTS(SELECT 1 FROM pin_refs WHERE source_page_id = ?1)",
               page_id))
    return;
  // Read once for both tables; a document that does not parse leaves both.
  auto parsed = base::parse_json(**doc);
  const base::json* read = parsed.ok() ? &*parsed : nullptr;
  if (auto st = commands::refresh_page_refs(conn, page_id, read); !st.ok())
    logger()->warn("page refs refresh failed for page {}: {}", page_id, st.error());
  if (auto st = commands::refresh_pin_refs(conn, page_id, read); !st.ok())
    logger()->warn("pin refs refresh failed for page {}: {}", page_id, st.error());
}

void reindex_now(sql::Connection& conn, const std::string& page_id) {
  search::reindex_page(conn, page_id);
  refresh_refs_now(conn, page_id);
}

}  // namespace

void DeferredUpkeep::hold(const std::string& page_id, bool flags, bool rows) {
  for (Page& page : pages_) {
    if (page.id != page_id) continue;
    page.flags = page.flags || flags;
    page.rows = page.rows || rows;
    return;
  }
  pages_.push_back({page_id, flags, rows});
}

void DeferredUpkeep::flush_flags(sql::Connection& conn) {
  std::vector<Page> kept;
  for (Page& page : pages_) {
    if (page.flags) derive_flags_now(conn, page.id);
    page.flags = false;
    if (page.rows) kept.push_back(std::move(page));
  }
  pages_ = std::move(kept);
}

void DeferredUpkeep::flush(sql::Connection& conn) {
  std::vector<Page> pages = std::move(pages_);
  pages_.clear();
  for (const Page& page : pages) {
    if (page.flags) derive_flags_now(conn, page.id);
    if (page.rows) refresh_refs_now(conn, page.id);
  }
  // The full-text rows last and back to back: a statement savepoint or a
  // savepoint between two of them has the index write out what it holds
  // pending, and the commit then writes all of them at once.
  std::vector<std::string> rows;
  for (const Page& page : pages)
    if (page.rows) rows.push_back(page.id);
  search::reindex_pages(conn, rows);
}

bool DeferredUpkeep::owe_rows(sql::Connection& conn) {
  std::vector<Page> pages = std::move(pages_);
  pages_.clear();
  std::vector<std::string> now;
  bool marked = false;
  for (const Page& page : pages) {
    if (page.flags) derive_flags_now(conn, page.id);
    if (!page.rows) continue;
    auto st = conn.execute("INSERT OR IGNORE INTO owed_page_upkeep (page_id) VALUES (?)", page.id);
    if (st.ok()) {
      marked = true;
    } else {
      logger()->warn("page upkeep for page {} not deferred: {}", page.id, st.error());
      refresh_refs_now(conn, page.id);
      now.push_back(page.id);
    }
  }
  search::reindex_pages(conn, now);
  return marked;
}

base::Result<bool> work_off_owed(sql::Connection& conn, int pages) {
  QV_ASSIGN(std::vector<std::string> ids,
            conn.query_all<std::string>("SELECT page_id FROM owed_page_upkeep ORDER BY page_id LIMIT ?",
                                        [](const sql::Row& r) { return r.text(0); }, int64_t{pages} + 1));
  if (ids.empty()) return false;
  const bool more = ids.size() > static_cast<std::size_t>(pages);
  if (more) ids.pop_back();
  QV_ASSIGN(sql::Savepoint tx, sql::Savepoint::begin(conn, "qv_owed_upkeep"));
  // Unmerged, as a pull's runs write the index: merge_step merges it.
  search::HeldMerges merges;
  if (auto held_back = search::hold_merges(conn); held_back.ok()) merges = std::move(*held_back);
  // The marks first: the full-text rows then come back to back (see flush).
  for (const std::string& id : ids) QV_TRY(conn.execute("DELETE FROM owed_page_upkeep WHERE page_id = ?", id));
  for (const std::string& id : ids) refresh_refs_now(conn, id);
  search::reindex_pages(conn, ids);
  QV_TRY(search::release_merges(conn, merges));
  QV_TRY(tx.commit());
  return more;
}

base::Result<bool> any_owed(sql::Connection& conn) {
  return conn.query_row("SELECT EXISTS(SELECT 1 FROM owed_page_upkeep)", [](const sql::Row& r) { return r.flag(0); });
}

HeldUpkeep::HeldUpkeep(DeferredUpkeep* upkeep) : previous_(held) { held = upkeep; }
HeldUpkeep::~HeldUpkeep() { held = previous_; }

void rescue_walk(const base::json& node, std::vector<std::string>& out) {
  std::string id;
  if (hosts_pin(node, id)) out.push_back(id);
  each_child(node, [&](const base::json& child) { rescue_walk(child, out); });
}

namespace {

base::Status rescue_hosted_pins(sql::Connection& conn, const std::string& page_id, const base::json& doc) {
  std::vector<std::string> ids;
  rescue_walk(doc, ids);
  // The flag is worked out afterwards, from the stored document: the op's
  // document may be older than it. So is the status of the page's own pins,
  // against their status stamps, as on the device that saved it.
  for (const auto& id : ids)
    QV_TRY(conn.execute("UPDATE shared_objects SET status = 'open', source_page_id = COALESCE(source_page_id, ?1) "
                        "WHERE id = ?2 AND status = 'orphaned' AND source_page_id IS NOT ?1",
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
  if (!any_orphaned_pin(conn)) return {};
  auto parsed = parse_doc(doc_text);
  if (!parsed) return {};
  return rescue_hosted_pins(conn, page_id, *parsed);
}

void reindex_page_and_refs(sql::Connection& conn, const std::string& page_id) {
  if (held) return held->hold(page_id, false, true);
  reindex_now(conn, page_id);
}

void rearm_swept_attachments(sql::Connection& conn, const std::string& doc_text) {
  if (!any_swept_attachment(conn)) return;
  auto parsed = parse_doc(doc_text);
  if (!parsed) return;
  rearm_hashes_of(conn, *parsed);
}

void rearm_swept_attachments_of_row(sql::Connection& conn, const char* select_sql, const std::string& id) {
  if (!any_swept_attachment(conn)) return;
  auto text = conn.query_row(select_sql, [](const sql::Row& row) { return row.opt_text(0); }, id);
  if (!text.ok()) {
    if (text.error() != sql::kNoRows)
      logger()->warn("merge: could not read content for re-arm (id={}): {}", id, text.error());
    return;
  }
  if (*text) rearm_swept_attachments(conn, **text);
}

void content_upkeep(sql::Connection& conn, const std::string& page_id, const std::string* op_doc, bool rearm_stored) {
  // The op's document is read once for the rescue and the re-arming, and
  // only when there is something for them to change.
  const bool rescue = op_doc && any_orphaned_pin(conn);
  const bool rearm = any_swept_attachment(conn);
  std::optional<base::json> doc;
  if (op_doc && (rescue || (rearm && !rearm_stored))) doc = parse_doc(*op_doc);
  if (doc && rescue) {
    if (auto st = rescue_hosted_pins(conn, page_id, *doc); !st.ok())
      logger()->warn("pin orphan rescue failed for page {}: {}", page_id, st.error());
  }
  if (held) {
    held->hold(page_id, true, false);
  } else {
    derive_flags_now(conn, page_id);
  }
  if (rearm_stored) {
    rearm_swept_attachments_of_row(conn, "SELECT content_json FROM pages WHERE id = ?", page_id);
  } else if (doc && rearm) {
    rearm_hashes_of(conn, *doc);
  }
  reindex_page_and_refs(conn, page_id);
}

}  // namespace sync::merge
}  // namespace quorvel
