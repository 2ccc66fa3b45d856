/*
 * Finishes a device's enrollment and decides whether its own pages give way to what the relay
 * already holds. finish_enrollment first asks the relay for history, then takes the database lock.
 * With history, complete_join records the enrollment and deletes the placeholder pages in one
 * transaction; without it, only the enrollment is written. The deletion is all or nothing: a
 * single page with content, or a row in lineages or shared_objects, keeps every page.
 */
#include "engine/snapshot/join.hpp"

#include "base/json.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "sync_config/config.hpp"
#include "sync/wire/pull.hpp"

inline namespace quorvel {
namespace sync::snapshot {
namespace {

auto logger() { return base::log::get("quorvel_lib::sync::snapshot"); }

bool absent_or_null(const base::json& obj, const char* key) {
  auto it = obj.find(key);
  return it == obj.end() || it->is_null();
}

// Only the node's type and content count. A paragraph with "content": [] passes, but one holding a
// text node fails even if that text is "".
bool is_empty_paragraph(const base::json& node) {
  if (!node.is_object()) return false;
  auto type = node.find("type");
  if (type == node.end() || !type->is_string() || *type != "paragraph") return false;
  if (absent_or_null(node, "content")) return true;
  const auto& content = node.at("content");
  return content.is_array() && content.empty();
}

// Placeholder test without the document, one boolean column per page.
constexpr const char* kPagesQuery =
    "SELECT p.id, p.content_json, ("
    "p.lineage_id IS NULL"
    " AND (p.what_matters_now IS NULL OR TRIM(p.what_matters_now) = '')"
    " AND (p.what_shifted IS NULL OR TRIM(p.what_shifted) = '')"
    " AND (p.context IS NULL OR TRIM(p.context) = '')"
    " AND (p.voice_memo_path IS NULL OR TRIM(p.voice_memo_path) = '')"
    " AND (p.voice_memo_transcript IS NULL OR TRIM(p.voice_memo_transcript) = '')"
    " AND NOT EXISTS (SELECT 1 FROM lines l WHERE l.page_id = p.id)"
    " AND NOT EXISTS (SELECT 1 FROM blocks b WHERE b.page_id = p.id)"
    " AND NOT EXISTS (SELECT 1 FROM tevalo_sessions s WHERE s.page_id = p.id)"
    ") FROM pages p";

// Opens no transaction of its own, so the two writes are atomic only when the caller has one open.
// With enable false the stored enabled setting is left untouched, not switched off.
base::Status record_enrollment(sql::Connection& conn, std::string_view user_id, std::string_view device_id,
                               int64_t enrolled_at_ms, bool enable) {
  QV_TRY(config::set_enrollment(conn, user_id, device_id, enrolled_at_ms));
  if (enable) QV_TRY(config::set_enabled(conn, true));
  return {};
}

}  // namespace

// Doubt counts as content, since a true here can lead to deletion: text that doesn't parse, a root
// other than "doc" or a content that is no array gives false. A doc with two empty paragraphs is
// blank; one with an empty heading is not.
bool is_blank_doc(const std::optional<std::string>& content_json) {
  if (!content_json || base::text::is_blank(*content_json)) return true;
  auto doc = base::parse_json(*content_json);
  if (!doc.ok()) return false;
  if (doc->is_null()) return true;
  if (!doc->is_object()) return false;
  auto type = doc->find("type");
  if (type == doc->end() || !type->is_string() || *type != "doc") return false;
  if (absent_or_null(*doc, "content")) return true;
  const auto& content = doc->at("content");
  if (!content.is_array()) return false;
  for (const auto& node : content) {
    if (!is_empty_paragraph(node)) return false;
  }
  return true;
}

// No value means something here must be kept; an empty list means there are no pages at all.
base::Result<std::optional<std::vector<std::string>>> only_placeholder_pages(sql::Connection& conn) {
  using Answer = std::optional<std::vector<std::string>>;
  auto count = [&](const char* q) { return conn.query_row(q, [](const sql::Row& r) { return r.i64(0); }); };
  QV_ASSIGN(int64_t trails, count("SELECT COUNT(*) FROM lineages"));
  if (trails > 0) return Answer{};
  QV_ASSIGN(int64_t pins, count("SELECT COUNT(*) FROM shared_objects"));
  if (pins > 0) return Answer{};

  QV_ASSIGN(sql::Statement st, conn.prepare(kPagesQuery));
  std::vector<std::string> ids;
  while (true) {
    QV_ASSIGN(bool has, st.step());
    if (!has) break;
    const sql::Row row = st.row();
    QV_ASSIGN(std::string id, row.text(0));
    const std::optional<std::string> doc = row.as_text(1);
    QV_ASSIGN(int64_t qualifies, row.i64(2));
    // The query judges everything but the document, which is tested here. One failing page
    // discards the ids gathered so far.
    if (!qualifies || !is_blank_doc(doc)) return Answer{};
    ids.push_back(std::move(id));
  }
  return Answer{std::move(ids)};
}

base::Result<uint64_t> clear_placeholder_pages(sql::Connection& conn) {
  QV_ASSIGN(auto ids, only_placeholder_pages(conn));
  if (!ids || ids->empty()) return uint64_t{0};
  // Puts foreign key checks off until COMMIT, so the order of the deletes can't trip them. SQLite
  // resets this when a transaction ends, so the caller must already have one open.
  QV_TRY(conn.exec("PRAGMA defer_foreign_keys = ON;"));
  for (const auto& id : *ids) {
    QV_TRY(conn.execute("DELETE FROM session_markers WHERE page_id = ?1", id));
    QV_TRY(conn.execute("DELETE FROM pages_fts WHERE page_id = ?1", id));
    // Unsent saves would otherwise still be picked up by the next upload pass, for a page that is
    // gone. Rows with a sequence number stay.
    QV_TRY(conn.execute("DELETE FROM op_log WHERE doc_id = ?1 AND user_seq IS NULL", id));
    QV_TRY(conn.execute("DELETE FROM pages WHERE id = ?1", id));
  }
  return static_cast<uint64_t>(ids->size());
}

// A failed request gives the same false as an empty relay, so an unreachable relay never leads to
// deleted pages.
bool relay_has_history(std::string_view relay_url, std::string_view user_id, const keys::DeviceKeys& device) {
  auto page = wire::pull::get_ops(relay_url, device, user_id, 0, 1, std::nullopt);
  if (!page.ok()) {
    logger()->warn("join: could not ask the relay for history ({}) — keeping this device's pages",
                   page.error().display());
    return false;
  }
  return !page.value().ops.empty();
}

base::Result<uint64_t> complete_join(sql::Connection& conn, std::string_view user_id, std::string_view device_id,
                                     int64_t enrolled_at_ms, bool enable) {
  QV_TRY(conn.exec("BEGIN DEFERRED"));
  // The early returns of the QV macros leave only this lambda, so each failure still reaches the
  // rollback below.
  auto run = [&]() -> base::Result<uint64_t> {
    QV_TRY(record_enrollment(conn, user_id, device_id, enrolled_at_ms, enable));
    QV_ASSIGN(uint64_t removed, clear_placeholder_pages(conn));
    QV_TRY(conn.exec("COMMIT"));
    return removed;
  };
  auto removed = run();
  if (!removed.ok()) {
    // SQLite may have ended the transaction itself on some errors, and a ROLLBACK would then fail.
    // The first error is what the caller gets.
    if (conn.in_transaction()) (void)conn.exec("ROLLBACK");
    return removed;
  }
  if (*removed > 0) {
    logger()->info("join: removed {} blank placeholder page(s) so the first pull can start from a snapshot",
                   *removed);
  }
  return removed;
}

base::Result<uint64_t> finish_enrollment(db::Db& db, std::string_view relay_url, const keys::DeviceKeys& device,
                                         std::string_view user_id, std::string_view device_id,
                                         int64_t enrolled_at_ms, bool enable) {
  // Asked before locking, so a slow relay doesn't hold up other users of the database.
  const bool history = relay_has_history(relay_url, user_id, device);
  QV_ASSIGN(auto guard, db.lock());
  if (history) return complete_join(guard.conn(), user_id, device_id, enrolled_at_ms, enable);
  QV_TRY(record_enrollment(guard.conn(), user_id, device_id, enrolled_at_ms, enable));
  return uint64_t{0};
}

}  // namespace sync::snapshot
}  // namespace quorvel
