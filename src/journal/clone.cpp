#include "journal/clone.hpp"

#include "sync/sync_wake.hpp"
#include "base/clock.hpp"
#include "journal/document.hpp"
#include "journal/refs.hpp"
#include "store/search.hpp"

namespace commands {
namespace {

// The stripped copy in canonical form; none when there is nothing to carry.
std::optional<std::string> copy_document(const std::optional<std::string>& source) {
  if (!source) return std::nullopt;
  ParsedDocument doc = parse_document(*source);
  if (!doc.value) return std::nullopt;
  strip_pin_ids_in_place(*doc.value);
  strip_block_ids_in_place(*doc.value);
  return base::canonical_dump(*doc.value);
}

base::json json_or_null(const std::optional<std::string>& v) { return v ? base::json(*v) : base::json(nullptr); }

}  // namespace

base::Result<models::PageWithLines> clone_page_for_new_day(db::Db& db, op_log::OpLogEngine& engine,
                                                           sync::worker::WorkerSlot& slot,
                                                           const std::string& source_page_id,
                                                           const std::string& target_date) {
  QV_ASSIGN(auto guard, db.lock());
  sql::Connection& conn = guard.conn();
  const std::string now = base::rfc3339_now();
  QV_ASSIGN(auto source, models::query_page_by_id(conn, source_page_id));
  const std::string id = base::uuid_v4();
  auto next = conn.query_row("SELECT COALESCE(MAX(page_number), 0) + 1 FROM pages WHERE date = ?",
                             [](const sql::Row& r) { return r.i64(0); }, target_date);
  const int64_t number = next.ok() ? *next : 1;
  const std::optional<std::string> content = copy_document(source.content_json);

  QV_TRY(conn.execute(
      "INSERT INTO pages (id, date, page_number, lineage_id, content_json, what_matters_now, created_at, "
      "updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
      id, target_date, number, source.lineage_id, content, source.what_matters_now, now, now));
  QV_ASSIGN(auto page, models::query_page_by_id(conn, id));
  // The copy is found and linked like any page with that text: the other
  // devices index the page they receive, so this one must too. Upkeep
  // failures never fail the clone.
  search::reindex_page(conn, id);
  if (content) {
    (void)refresh_page_refs(conn, id, *content);
    (void)refresh_pin_refs(conn, id, *content);
  }
  op_log::emit_page(engine, conn, id, "clone_page_for_new_day",
                    {{"source_page_id", source_page_id},
                     {"target_date", target_date},
                     // Receivers place the page on this number, so every
                     // device numbers the date alike.
                     {"page_number", number},
                     {"lineage_id", json_or_null(source.lineage_id)},
                     {"content_json", json_or_null(content)},
                     {"what_matters_now", json_or_null(source.what_matters_now)}});
  schedule_sync_wake(slot, conn);
  return models::PageWithLines{std::move(page), {}, {}};
}

}  // namespace commands
