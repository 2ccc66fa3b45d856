#include "journal/page_save.hpp"

#include "sync/sync_wake.hpp"
#include "base/clock.hpp"
#include "base/failure_code.hpp"
#include "base/log.hpp"
#include "journal/document.hpp"
#include "journal/document_scan.hpp"
#include "journal/refs.hpp"
#include "journal/savepoint.hpp"
#include "store/models.hpp"
#include "store/search.hpp"
#include "sync/codec.hpp"
#include "sync/yjs/yjs.hpp"

namespace commands {
namespace {

// The CRDT state a save leaves: the editor's folded into the stored one, as
// every other device folds the save's op into its own. An editor opened
// before a remote update was merged here saves a state without it;
// replacing the stored state would drop that update on this device alone.
// Bytes that do not fold (or nothing stored) are kept as given.
std::optional<Bytes> state_after_save(sql::Connection& conn, const std::string& page_id,
                                      const std::optional<Bytes>& yjs_state) {
  if (!yjs_state) return std::nullopt;
  auto stored = conn.query_row("SELECT yjs_state FROM pages WHERE id = ?",
                               [](const sql::Row& r) { return r.opt_blob(0); }, page_id);
  if (!stored.ok() || !*stored) return yjs_state;
  auto folded = sync::yjs::apply_update(std::span<const uint8_t>(**stored), *yjs_state);
  if (!folded.ok()) return yjs_state;
  return Bytes(std::move(*folded));
}

// What the core's writes leave for the operation records.
struct Written {
  std::vector<PinCacheChange> changes;
  std::optional<bool> empty;  // whether the document empties the page, when the read told
};

// The page's full-text row, which takes the page's other texts from the row
// itself, without reading the document back; a page with nothing to find
// has none. Its one row is rewritten under its own rowid (as
// search::reindex_page does): the row store then overwrites the row where it
// stands, so a text of the same size rewrites only the pages that differ,
// where a delete and an insert free and fill every overflow page of it.
// Full-text upkeep never fails a save.
void write_search_row(sql::Connection& conn, const std::string& page_id, const std::string& text) {
  static const std::string kSelectRow =
      std::string("SELECT id, ?2, what_matters_now, what_shifted, voice_memo_transcript FROM pages WHERE id = ?1 AND ") +
      search::kPageRowIndexable;
  static const std::string kInsertRow =
      "INSERT INTO pages_fts (page_id, content, what_matters_now, what_shifted, voice_memo_transcript) " + kSelectRow;
  static const std::string kReplaceRow =
      "INSERT OR REPLACE INTO pages_fts (rowid, page_id, content, what_matters_now, what_shifted, "
      "voice_memo_transcript) SELECT ?3, * FROM (" +
      kSelectRow + ")";
  auto rows = conn.query_all<int64_t>("SELECT id FROM pages_fts_content WHERE c0 = ?",
                                      [](const sql::Row& r) { return r.i64(0); }, page_id);
  if (rows.ok() && rows->size() == 1) {
    auto replaced = conn.execute(kReplaceRow, page_id, text, rows->front());
    // Nothing to find any more: the row goes.
    if (replaced.ok() && *replaced == 0) (void)conn.execute("DELETE FROM pages_fts WHERE rowid = ?", rows->front());
    if (replaced.ok()) return;
  }
  // None, or more than one (written by an older build): all go, and one
  // comes if there is something to find.
  (void)conn.execute(search::kDeletePageRows, page_id);
  (void)conn.execute(kInsertRow, page_id, text);
}

// Every write of the core; the caller's savepoint makes them one change.
base::Result<Written> write_page(sql::Connection& conn, const std::string& page_id, const std::string& content_json,
                                 const std::optional<Bytes>& yjs_state) {
  const std::string now = base::rfc3339_now();
  const std::optional<Bytes> state = state_after_save(conn, page_id, yjs_state);
  QV_ASSIGN(int64_t changed, conn.execute("UPDATE pages SET content_json = ?, yjs_state = COALESCE(?, yjs_state), "
                                          "updated_at = ? WHERE id = ?",
                                          content_json, state, now, page_id));
  if (changed == 0) return base::Err{sql::kNoRows, base::code::kPageNotFound};
  // Read once for the index, the pin caches and both reference tables.
  const DocumentFacts facts = scan_document(content_json);
  write_search_row(conn, page_id, facts.search_text);
  search::write_word_count(conn, page_id, content_json);
  // A document that does not parse leaves the pins and references alone.
  if (!facts.parsed) return Written{{}, facts.empty};
  QV_ASSIGN(auto changes, refresh_pin_caches(conn, page_id, facts.pins));
  QV_TRY(write_page_refs(conn, page_id, facts.page_refs));
  QV_TRY(write_pin_refs(conn, page_id, facts.pin_refs));
  return Written{std::move(changes), facts.empty};
}

base::Result<std::vector<PinCacheChange>> changes_of(base::Result<Written> written) {
  if (!written.ok()) return written.take_error();
  return std::move(written->changes);
}

// The page, its derived rows and its operations commit together: a process
// that dies before the commit leaves neither the page nor its operation.
base::Status record_save(db::Db& db, op_log::OpLogEngine& engine, sync::worker::WorkerSlot* slot,
                         const std::string& page_id, const std::string& content_json,
                         const std::optional<Bytes>& yjs_state) {
  QV_ASSIGN(auto guard, db.lock());
  sql::Connection& conn = guard.conn();
  QV_TRY(in_savepoint(conn, "page_save", [&]() -> base::Status {
    QV_ASSIGN(Written written, write_page(conn, page_id, content_json, yjs_state));
    record_alone(conn, [&] { return emit_page_op(engine, conn, page_id, content_json, yjs_state, written.empty); });
    for (const auto& change : written.changes)
      record_alone(conn, [&] { return emit_pin_cache_change(engine, conn, change); });
    return {};
  }));
  if (slot) schedule_sync_wake(*slot, conn);
  return {};
}

}  // namespace

base::Result<std::vector<PinCacheChange>> save_page_content_inner(db::Db& db, const std::string& page_id,
                                                                  const std::string& content_json,
                                                                  const std::optional<Bytes>& yjs_state) {
  QV_ASSIGN(auto guard, db.lock());
  sql::Connection& conn = guard.conn();
  return in_savepoint(conn, "page_save", [&] { return changes_of(write_page(conn, page_id, content_json, yjs_state)); });
}

base::Result<std::vector<PinCacheChange>> save_page_content_inner_if_unchanged(db::Db& db, const std::string& page_id,
                                                                               const std::string& read_content,
                                                                               const std::string& content_json) {
  QV_ASSIGN(auto guard, db.lock());
  sql::Connection& conn = guard.conn();
  QV_ASSIGN(auto stored, conn.query_row(
                             "SELECT content_json FROM pages WHERE id = ?1",
                             [](const sql::Row& r) { return r.opt_text(0); }, page_id));
  if (!stored || *stored != read_content) return base::Err{"page changed while converting"};
  return in_savepoint(conn, "page_save",
                      [&] { return changes_of(write_page(conn, page_id, content_json, std::nullopt)); });
}

namespace {

// The page's unsent save of the same kind that this save may take the row
// of. The merge gates a page's document on its clock, so everywhere the
// newer save decides alone, and the page's CRDT state is a fold, so the
// newer update folded with the older carries both. One rule reads a saved
// document itself: a page missing on a peer after a collection comes back
// for a save with text and stays away for an empty one. A save that empties
// the page therefore keeps the save before it.
std::optional<op_log::UnsentSave> replaceable_save(sql::Connection& conn, const op_log::OpKind& kind,
                                                   const char* op_name, const std::string& page_id,
                                                   const std::string& content_json, std::optional<bool> empty,
                                                   op_log::ReadPayload read) {
  auto prior = op_log::unsent_save(conn, kind, page_id, op_name, read);
  if (!prior.ok() || !*prior) return std::nullopt;
  if (empty ? *empty : is_page_empty(content_json)) return std::nullopt;
  return std::move(*prior);
}

// The older unsent update folded with this save's; none when the older one
// does not read or does not fold (the save then adds its own row).
std::optional<Bytes> folded_with(const op_log::UnsentSave& prior, const Bytes& update) {
  auto payload = base::parse_json(prior.payload);
  if (!payload.ok() || !payload->is_object()) return std::nullopt;
  auto fields = payload->find("fields");
  if (fields == payload->end() || !fields->is_object()) return std::nullopt;
  auto text = fields->find("update");
  if (text == fields->end() || !text->is_string()) return std::nullopt;
  auto older = sync::codec::base64_decode(text->get_ref<const std::string&>());
  if (!older.ok()) return std::nullopt;
  auto folded = sync::yjs::apply_update(std::span<const uint8_t>(*older), update);
  if (!folded.ok()) return std::nullopt;
  return Bytes(std::move(*folded));
}

}  // namespace

bool emit_page_op(op_log::OpLogEngine& engine, sql::Connection& conn, const std::string& page_id,
                  const std::string& content_json, const std::optional<Bytes>& yjs_state, std::optional<bool> empty) {
  if (yjs_state) {
    auto prior = replaceable_save(conn, op_log::OpKind::page_yjs(), "yjs_update", page_id, content_json, empty,
                                  op_log::ReadPayload::Yes);
    if (prior) {
      if (auto folded = folded_with(*prior, *yjs_state))
        return op_log::emit_page_yjs(engine, conn, page_id, *folded, content_json, prior->rowid);
    }
    return op_log::emit_page_yjs(engine, conn, page_id, *yjs_state, content_json);
  }
  // A content save carries the whole document, so the older row's payload
  // is not needed.
  auto prior = replaceable_save(conn, op_log::OpKind::page_blob(), "save_page_content", page_id, content_json, empty,
                                op_log::ReadPayload::No);
  return op_log::emit_page(engine, conn, page_id, "save_page_content", {{"content_json", content_json}},
                           prior ? std::optional<int64_t>(prior->rowid) : std::nullopt);
}

base::Status save_page_content(db::Db& db, op_log::OpLogEngine& engine, sync::worker::WorkerSlot& slot,
                               const std::string& page_id, const std::string& content_json,
                               const std::optional<Bytes>& yjs_state) {
  return record_save(db, engine, &slot, page_id, content_json, yjs_state);
}

base::Status save_page_content_without_sync_wake(db::Db& db, op_log::OpLogEngine& engine, const std::string& page_id,
                                                 const std::string& content_json,
                                                 const std::optional<Bytes>& yjs_state) {
  return record_save(db, engine, nullptr, page_id, content_json, yjs_state);
}

}  // namespace commands
