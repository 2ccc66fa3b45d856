/*
 * Feeds one byte string at a time through the merge and aborts when the journal is left in a bad
 * state. Each run stores the payload as a received log row, merges it, then checks for an open
 * transaction and broken foreign keys. The journal is shared by the runs in a process, so an
 * outcome can depend on earlier inputs. The seeds use the same byte layout that the run decodes.
 */
#include "engine/merge/merge_fuzz.hpp"

#include <cstdlib>
#include <memory>
#include <string>

#include "store/open.hpp"
#include "engine/merge/merge.hpp"

namespace merge_fuzz {
namespace {

// The order is part of the input format: seeds name a kind by its index here, and a lead byte
// wraps round, so 9 % 8 = 1 picks lineage_op.
constexpr const char* kKinds[] = {"pin_op",   "lineage_op", "setting_op",      "page_blob",
                                  "page_yjs", "tombstone",  "attachment_blob", "snapshot"};

// Aborts instead of using assert, so the checks also hold in builds with NDEBUG, and a fuzzer sees
// a crash.
void require(bool ok) {
  if (!ok) std::abort();
}

db::DbRef& journal() {
  static db::DbRef db = [] {
    auto r = db::init_placeholder();
    require(r.ok());
    return *r;
  }();
  return db;
}

}  // namespace

void run(const uint8_t* data, std::size_t size) {
  if (size == 0) return;
  const char* kind = kKinds[data[0] % std::size(kKinds)];
  // A lone kind byte gives an empty payload; the size check above keeps size - 1 from wrapping.
  const std::span<const uint8_t> payload(data + 1, size - 1);
  auto guard = journal()->lock();
  require(guard.ok());
  sql::Connection& conn = guard->conn();
  // Counted under the journal lock and never reset, so op ids stay unique even after the log is
  // emptied.
  static int runs = 0;
  // The log look-ups read every row; keep the log small.
  if (++runs % 200 == 0) require(conn.exec("DELETE FROM op_log").ok());
  (void)conn.execute(
      "INSERT INTO op_log (op_id, op_kind, payload_blob, hlc_ts, state, applied_at, created_at) "
      "VALUES (?, ?, ?, 0, 'received', 0, 0)",
      "fuzz-" + std::to_string(runs), std::string(kind), sql::BlobRef{payload.data(), payload.size()});
  // A refusal or an error is an acceptable answer to a mutated payload; only the state left behind
  // is judged.
  auto r = sync::merge::apply(conn, kind, payload);
  (void)r;
  require(!conn.in_transaction());
  auto dangling = conn.query_row("SELECT COUNT(*) FROM pragma_foreign_key_check",
                                 [](const sql::Row& row) { return row.i64(0); });
  require(dangling.ok() && *dangling == 0);
}

std::vector<std::vector<uint8_t>> seeds() {
  // Order matters when replayed in sequence: trail t1 and page p1 come before pin n1, which names
  // both, and removals follow the edits.
  const std::pair<int, const char*> list[] = {
      {1, R"({"op":"create_lineage","lineage_id":"t1","fields":{"name":"T","mode":"discrete","parent_id":null},"hlc_ts":5})"},
      {1, R"({"op":"rename_lineage","lineage_id":"t1","fields":{"name":"U"},"hlc_ts":9})"},
      {3, R"({"op":"create_new_page","page_id":"p1","fields":{"date":"2024-01-01","page_number":1},"hlc_ts":3})"},
      {3, R"({"op":"save_page_content","page_id":"p1","fields":{"content_json":"{\"type\":\"doc\",\"content\":[{\"type\":\"p\",\"attrs\":{\"pinId\":\"n1\"}}]}"},"hlc_ts":7})"},
      {3, R"({"op":"update_what_matters_now","page_id":"p1","fields":{"text":"f"},"hlc_ts":4})"},
      {3, R"({"op":"set_focus_lineage","page_id":"p1","fields":{"lineage_id":"t1"},"hlc_ts":8})"},
      {3, R"({"op":"clone_page_for_new_day","page_id":"p2","fields":{"target_date":"2024-01-02","content_json":null},"hlc_ts":8})"},
      {0, R"({"op":"create_pin","pin_id":"n1","fields":{"object_type":"note","content":"c","source_page_id":"p1","lineage_id":"t1"},"hlc_ts":6})"},
      {0, R"({"op":"update_pin_status","pin_id":"n1","fields":{"status":"closed"},"hlc_ts":9})"},
      {0, R"({"op":"reorder_pins","ids":["n1",3],"hlc_ts":9})"},
      {2, R"({"op":"set","key":"theme","value":"dark","hlc_ts":2})"},
      {4, R"({"op":"yjs_update","page_id":"p1","fields":{"update":"AAAAAAAAAQAAAAAAAA==","content_json":"{}"},"hlc_ts":9})"},
      {5, R"({"op":"fold_lineage","source_id":"t1","target_id":"t2","hlc_ts":10})"},
      {5, R"({"op":"delete_lineage","lineage_id":"t1","target_lineage_id":null,"hlc_ts":10})"},
      {5, R"({"op":"delete_page","page_id":"p1","hlc_ts":11})"},
      {5, R"({"op":"cleanup_orphan_page","page_id":"p2","hlc_ts":11})"},
      {5, R"({"op":"delete_pin","pin_id":"n1","hlc_ts":12})"},
      {6, R"({"op":"attachment_blob","blob_hash":"2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824","mime_type":null,"size_bytes":5,"chunks_b64":["aGVsbG8="],"hlc_ts":1})"},
      {6, R"({"op":"attachment_blob","blob_hash":"2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824","mime_type":"text/plain","size_bytes":5,"chunks_b64":[],"object_key":"k","object_epoch":1,"hlc_ts":1})"},
  };
  std::vector<std::vector<uint8_t>> out;
  for (const auto& [kind, text] : list) {
    std::vector<uint8_t> seed{static_cast<uint8_t>(kind)};
    // The length stops before the terminating NUL, so the payload is the bare JSON.
    seed.insert(seed.end(), text, text + std::char_traits<char>::length(text));
    out.push_back(std::move(seed));
  }
  return out;
}

}  // namespace merge_fuzz
