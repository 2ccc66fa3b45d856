/*
 * Finds a continuous trail's canonical page and folds other pages into it. A merge builds the new
 * document in memory from both pages' JSON, then in one savepoint moves the source's pins, deletes
 * the source with its dependent rows and stores the document, refreshing the search row and word
 * count. The checks and the document come before the first write, so a refused merge changes
 * nothing. One lock covers the whole sequence, so no other holder of it can alter the pages
 * between read and write.
 */
#include "journal/canonical.hpp"

#include "base/clock.hpp"
#include "journal/document.hpp"
#include "journal/pages.hpp"
#include "journal/trail_reads.hpp"
#include "store/search.hpp"

namespace commands {
namespace {

base::json empty_document() { return base::json{{"type", "doc"}, {"content", base::json::array()}}; }

// A document too deep to walk cannot be rewritten without losing it.
constexpr const char* kTooDeep = "page document nests too deeply to merge";

}  // namespace

base::Result<std::string> dump_document(const base::json& doc) {
  // The JSON writer reports failure by throwing, so the exception is turned into the error result
  // that callers check.
  try {
    return doc.dump();
  } catch (const std::exception& e) {
    return base::Err{e.what()};
  }
}

base::Result<std::optional<models::PageWithLines>> get_canonical_trail_page(db::Db& db,
                                                                            const std::string& lineage_id) {
  QV_ASSIGN(auto guard, db.lock());
  sql::Connection& conn = guard.conn();
  QV_ASSIGN(auto mode, lineage_mode(conn, lineage_id));
  if (!mode || *mode != "continuous") return std::optional<models::PageWithLines>();
  auto page = models::query_first_page_of_lineage(conn, lineage_id);
  if (!page.ok()) {
    if (page.error() == sql::kNoRows) return std::optional<models::PageWithLines>();
    return page.take_error();
  }
  QV_ASSIGN(auto bundle, load_page_with_lines(conn, std::move(page).value()));
  return std::optional<models::PageWithLines>(std::move(bundle));
}

base::Result<base::json> merged_canonical_document(const std::optional<std::string>& canonical_json,
                                                   const models::Page& source, const std::string& today) {
  base::json doc = empty_document();
  if (canonical_json) {
    ParsedDocument parsed = parse_document(*canonical_json);
    if (parsed.too_deep) return base::Err{kTooDeep};
    if (parsed.value && parsed.value->is_object()) doc = std::move(*parsed.value);
  }
  if (!doc.contains("content") || !doc["content"].is_array()) doc["content"] = base::json::array();
  // Returns before the day marker is added, so an empty source does not leave a marker with
  // nothing under it.
  if (is_page_empty(source.content_json)) return doc;

  base::json nodes = base::json::array();
  if (source.content_json) {
    ParsedDocument parsed = parse_document(*source.content_json);
    if (parsed.too_deep) return base::Err{kTooDeep};
    if (parsed.value && parsed.value->is_object()) {
      auto it = parsed.value->find("content");
      if (it != parsed.value->end() && it->is_array()) nodes = std::move(*it);
    }
  }
  base::json& content = doc["content"];
  bool has_today = false;
  // A marker for today counts wherever it stands. Merging A and B into a document with yesterday's
  // marker and a paragraph gives those two, today's marker, A, B; merging C later the same day
  // finds the marker and adds C alone.
  for (const auto& node : content) {
    if (!node.is_object()) continue;
    auto type = node.find("type");
    auto attrs = node.find("attrs");
    if (type == node.end() || *type != "dayMarker" || attrs == node.end() || !attrs->is_object()) continue;
    auto date = attrs->find("date");
    if (date != attrs->end() && date->is_string() && *date == today) {
      has_today = true;
      break;
    }
  }
  if (!has_today) {
    content.push_back(
        {{"type", "dayMarker"}, {"attrs", {{"date", today}, {"whatMatters", source.what_matters_now.value_or("")}}}});
  }
  for (auto& node : nodes) content.push_back(std::move(node));
  return doc;
}

base::Result<models::PageWithLines> append_page_to_canonical(db::Db& db, const std::string& source_page_id,
                                                             const std::string& lineage_id) {
  QV_ASSIGN(auto guard, db.lock());
  sql::Connection& conn = guard.conn();
  const std::string now = base::rfc3339_now();
  const std::string today = local_today();

  QV_ASSIGN(auto mode, lineage_mode(conn, lineage_id));
  if (!mode || *mode != "continuous") return base::Err{"lineage_not_continuous"};
  std::optional<std::string> source_trail;
  {
    QV_ASSIGN(sql::Statement st, conn.prepare("SELECT lineage_id FROM pages WHERE id = ?"));
    QV_TRY(st.bind(1, source_page_id));
    QV_ASSIGN(bool has, st.step());
    if (has) {
      QV_ASSIGN(source_trail, st.row().opt_text(0));
    }
  }
  // Pages of this same trail pass, as do pages without a trail or from a trail in another mode; a
  // page from a different continuous trail is refused.
  if (source_trail && *source_trail != lineage_id) {
    QV_ASSIGN(auto source_mode, lineage_mode(conn, *source_trail));
    if (source_mode && *source_mode == "continuous") return base::Err{"source_is_continuous_canonical"};
  }
  auto canonical = models::query_first_page_of_lineage(conn, lineage_id);
  if (!canonical.ok()) {
    if (canonical.error() == sql::kNoRows) return base::Err{"canonical_missing"};
    return canonical.take_error();
  }
  // Merging the canonical page into itself would double its content and then delete it, so it is
  // answered unchanged.
  if (canonical->id == source_page_id) return load_page_with_lines(conn, std::move(canonical).value());
  QV_ASSIGN(models::Page source, models::query_page_by_id(conn, source_page_id));

  QV_ASSIGN(base::json doc, merged_canonical_document(canonical->content_json, source, today));
  QV_ASSIGN(std::string doc_text, dump_document(doc));
  // Search text is taken from the serialised form about to be stored; if that cannot be parsed,
  // the text is empty and the merge goes on.
  auto reread = base::parse_json(doc_text);
  const std::string search_text = reread.ok() ? search::extract_search_text(*reread).value_or("") : "";
  const std::string& canonical_id = canonical->id;

  QV_ASSIGN(auto tx, sql::Savepoint::begin(conn, "append_to_canonical"));
  // Pins are pointed at the canonical page before the source row goes, so none is left naming a
  // deleted page.
  QV_TRY(conn.execute("UPDATE shared_objects SET source_page_id = ?, lineage_id = ?, updated_at = ? "
                      "WHERE source_page_id = ?",
                      canonical_id, lineage_id, now, source_page_id));
  // Items are found through their blocks, so they are deleted before the blocks are.
  QV_TRY(conn.execute("DELETE FROM block_items WHERE block_id IN (SELECT id FROM blocks WHERE page_id = ?)",
                      source_page_id));
  for (const char* sql : {"DELETE FROM blocks WHERE page_id = ?", "DELETE FROM session_markers WHERE page_id = ?",
                          "DELETE FROM tevalo_sessions WHERE page_id = ?", "DELETE FROM lines WHERE page_id = ?"}) {
    QV_TRY(conn.execute(sql, source_page_id));
  }
  // Full-text upkeep never fails the merge.
  (void)conn.execute(search::kDeletePageRows, source_page_id);
  QV_TRY(conn.execute("DELETE FROM pages WHERE id = ?", source_page_id));
  QV_TRY(conn.execute("UPDATE pages SET content_json = ?, updated_at = ? WHERE id = ?", doc_text, now, canonical_id));
  (void)conn.execute(search::kDeletePageRows, canonical_id);
  // The old search row is deleted above, and a new one is inserted only when there is text to
  // index. The other fields come from the earlier read, which still holds because the update
  // touches only content_json and updated_at.
  if (search::has_indexable_text(search_text, canonical->what_matters_now, canonical->what_shifted,
                                 canonical->voice_memo_transcript))
    (void)conn.execute(
        "INSERT INTO pages_fts (page_id, content, what_matters_now, what_shifted, voice_memo_transcript) "
        "VALUES (?, ?, ?, ?, ?)",
        canonical_id, search_text, canonical->what_matters_now, canonical->what_shifted,
        canonical->voice_memo_transcript);
  search::write_word_count(conn, canonical_id, doc_text);
  QV_TRY(tx.commit());

  // Read again because the earlier copy still has the old document and timestamp.
  QV_ASSIGN(models::Page fresh, models::query_page_by_id(conn, canonical_id));
  return load_page_with_lines(conn, std::move(fresh));
}

}  // namespace commands
