#include "op_log/op_log.hpp"

#include "base/quote.hpp"

#include <sodium.h>

#include <array>
#include <cstdio>

#include "base/clock.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "sync_config/config.hpp"

namespace op_log {
namespace {

// Present, not null and, for a string, not blank.
bool field_is_set(const base::json& fields, const char* name) {
  auto it = fields.find(name);
  if (it == fields.end() || it->is_null()) return false;
  if (it->is_string()) return !base::text::is_blank(it->get_ref<const std::string&>());
  return true;
}

std::vector<const char*> page_field_columns(const OpKind& kind, const base::json& payload) {
  const base::json* op = nullptr;
  if (payload.is_object()) {
    auto it = payload.find("op");
    if (it != payload.end() && it->is_string()) op = &*it;
  }
  const std::string name = op ? op->get<std::string>() : std::string();
  if (op) {
    if (name == "save_page_content" || name == "save_trail_content") return {"hlc_content"};
    if (name == "update_what_matters_now") return {"hlc_focus"};
    if (name == "update_what_shifted") return {"hlc_shifted"};
    if (name == "set_focus_lineage") return {"hlc_lineage"};
    // A page made with its fields writes each one it carries, as its merge
    // on other devices stamps them.
    if (name == "backfill_page_initial_state" || name == "clone_page_for_new_day") {
      std::vector<const char*> cols;
      auto it = payload.find("fields");
      if (it == payload.end() || !it->is_object()) return cols;
      if (field_is_set(*it, "content_json")) cols.push_back("hlc_content");
      if (field_is_set(*it, "what_matters_now")) cols.push_back("hlc_focus");
      if (field_is_set(*it, "what_shifted")) cols.push_back("hlc_shifted");
      if (field_is_set(*it, "lineage_id")) cols.push_back("hlc_lineage");
      return cols;
    }
  }
  if (kind == OpKind::page_yjs()) return {"hlc_content"};
  return {};
}

// The row clock of a pin an operation without its id moved (a reorder, its
// page's trail), raised as the merge of that operation raises it elsewhere.
base::Status raise_row_clock(sql::Connection& conn, const std::string& pin_id, int64_t hlc_ts) {
  QV_TRY(conn.execute("UPDATE shared_objects SET applied_hlc_ts = MAX(applied_hlc_ts, ?) WHERE id = ?", hlc_ts,
                      pin_id));
  return {};
}

// The fields of a pin or trail that a local operation wrote, stamped so the
// merge on other devices gates each field on its own.
base::Status stamp_fields(sql::Connection& conn, const Op& op, int64_t hlc_ts) {
  if (!op.payload.is_object()) return {};
  auto op_it = op.payload.find("op");
  if (op_it == op.payload.end() || !op_it->is_string()) return {};
  const std::string& name = op_it->get_ref<const std::string&>();
  const base::json* fields = nullptr;
  if (auto f = op.payload.find("fields"); f != op.payload.end() && f->is_object()) fields = &*f;
  auto carries = [&](const char* member) {
    if (!fields) return false;
    auto it = fields->find(member);
    return it != fields->end() && !it->is_null();
  };
  const std::string& kind = op.kind.text();
  if (kind == "page_blob" && name == "set_focus_lineage" && op.doc_id) {
    // The page's pins moved with it: their scope was written now.
    auto pins = conn.query_all<std::string>("SELECT id FROM shared_objects WHERE source_page_id = ?",
                                            [](const sql::Row& r) { return r.text(0); }, *op.doc_id);
    if (!pins.ok()) return pins.take_error();
    for (const auto& id : *pins) {
      QV_TRY(raise_field_stamp(conn, "shared_objects", id, "lineage_id", hlc_ts));
      QV_TRY(raise_row_clock(conn, id, hlc_ts));
    }
    return {};
  }
  if (kind == "pin_op") {
    if (name == "reorder_pins") {
      auto ids = op.payload.find("ids");
      if (ids == op.payload.end() || !ids->is_array()) return {};
      for (const auto& id : *ids) {
        if (!id.is_string()) continue;
        QV_TRY(raise_field_stamp(conn, "shared_objects", id.get<std::string>(), "position", hlc_ts));
        QV_TRY(raise_row_clock(conn, id.get<std::string>(), hlc_ts));
      }
      return {};
    }
    if (!op.doc_id) return {};
    std::vector<const char*> cols;
    if (name == "create_pin" || name == "backfill_create_pin") {
      cols = {"lineage_id", "source_page_id", "object_type", "title", "content", "status", "auto_insert", "position"};
    } else if (name == "update_pin_scope") {
      cols = {"lineage_id"};
    } else if (name == "update_pin_status") {
      cols = {"status"};
    } else if (name == "update_pin_auto_insert") {
      cols = {"auto_insert"};
    } else if (name == "update_pin_content") {
      if (carries("content")) cols.push_back("content");
      if (carries("title")) cols.push_back("title");
    }
    for (const char* col : cols) QV_TRY(raise_field_stamp(conn, "shared_objects", *op.doc_id, col, hlc_ts));
  } else if (kind == "lineage_op" && op.doc_id) {
    std::vector<const char*> cols;
    if (name == "create_lineage" || name == "backfill_create_lineage") {
      cols = {"name", "mode", "parent_id"};
    } else if (name == "rename_lineage") {
      cols = {"name"};
    } else if (name == "set_lineage_parent") {
      cols = {"parent_id"};
    }
    for (const char* col : cols) QV_TRY(raise_field_stamp(conn, "lineages", *op.doc_id, col, hlc_ts));
  }
  return {};
}

// Raises the clock columns of the row the operation changed.
base::Status stamp_applied_hlc(sql::Connection& conn, const Op& op, int64_t hlc_ts) {
  const std::string& kind = op.kind.text();
  QV_TRY(stamp_fields(conn, op, hlc_ts));
  if (kind == "pin_op" && op.doc_id) {
    QV_TRY(conn.execute("UPDATE shared_objects SET applied_hlc_ts = MAX(applied_hlc_ts, ?) WHERE id = ?", hlc_ts,
                        *op.doc_id));
  } else if (kind == "lineage_op" && op.doc_id) {
    QV_TRY(conn.execute("UPDATE lineages SET applied_hlc_ts = MAX(applied_hlc_ts, ?) WHERE id = ?", hlc_ts,
                        *op.doc_id));
  } else if (kind == "setting_op") {
    if (!op.payload.is_object()) return {};
    auto it = op.payload.find("key");
    if (it == op.payload.end() || !it->is_string()) return {};
    QV_TRY(conn.execute("UPDATE settings SET applied_hlc_ts = MAX(applied_hlc_ts, ?) WHERE key = ?", hlc_ts,
                        it->get_ref<const std::string&>()));
  } else if ((kind == "page_blob" || kind == "page_yjs") && op.doc_id) {
    // One UPDATE: every write of a page row rewrites the whole row, document
    // included. Column names come from the fixed list above, never from input.
    std::string stmt = "UPDATE pages SET applied_hlc_ts = MAX(applied_hlc_ts, ?1)";
    for (const char* col : page_field_columns(op.kind, op.payload))
      stmt.append(", ").append(col).append(" = MAX(").append(col).append(", ?1)");
    stmt += " WHERE id = ?2";
    QV_TRY(conn.execute(stmt, hlc_ts, *op.doc_id));
  }
  return {};
}

std::string base64(const std::vector<uint8_t>& bytes) {
  if (bytes.empty()) return {};
  const size_t cap = sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  std::string out(cap, '\0');
  sodium_bin2base64(out.data(), cap, bytes.data(), bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  out.resize(cap - 1);  // drop the terminating NUL
  return out;
}

constexpr std::array<std::string_view, 5> kDeviceLocalSettings = {
    "ui_scale", "sync_revoked", "global_shortcut", "snapshot_last_seq", "encryption_enabled"};

}  // namespace

base::Status raise_field_stamp(sql::Connection& conn, const char* table, const std::string& row_id,
                               const char* field, int64_t hlc_ts) {
  // A row without entries (older than the stamps) gets one per field at its
  // row stamp first, so the fields not written now keep gating on it.
  const char* fields = std::string_view(table) == "lineages"
                           ? R"(["name","mode","parent_id"])"
                           : R"(["lineage_id","source_page_id","object_type","title","content","status",)"
                             R"("auto_insert","position"])";
  const std::string seed = std::string("INSERT OR IGNORE INTO field_stamps (table_name, row_id, field, hlc_ts) ") +
                           "SELECT ?1, t.id, f.value, t.applied_hlc_ts FROM " + table +
                           " AS t, json_each(?3) AS f WHERE t.id = ?2 AND NOT EXISTS (SELECT 1 FROM field_stamps " +
                           "WHERE table_name = ?1 AND row_id = ?2)";
  QV_TRY(conn.execute(seed, table, row_id, fields));
  QV_TRY(conn.execute(
      "INSERT INTO field_stamps (table_name, row_id, field, hlc_ts) VALUES (?, ?, ?, ?) "
      "ON CONFLICT(table_name, row_id, field) DO UPDATE SET hlc_ts = MAX(hlc_ts, excluded.hlc_ts)",
      table, row_id, field, hlc_ts));
  return {};
}

// ---- Operation kinds ----

bool is_valid_op_kind(std::string_view text) {
  if (text.empty() || text.size() > 32) return false;
  if (text[0] < 'a' || text[0] > 'z') return false;
  for (char c : text.substr(1)) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
    if (!ok) return false;
  }
  return true;
}

std::string OpKindError::message() const {
  return "invalid op kind " + base::quote_literal(text_) + " \xE2\x80\x94 must match ^[a-z][a-z0-9_]{0,31}$";
}

std::variant<OpKind, OpKindError> OpKind::parse(std::string_view text) {
  if (!is_valid_op_kind(text)) return OpKindError(std::string(text));
  return OpKind(std::string(text));
}

bool is_device_local_setting(std::string_view key) {
  for (auto k : kDeviceLocalSettings)
    if (k == key) return true;
  return false;
}

std::optional<std::string> doc_id_of(std::string_view kind, const base::json& payload) {
  if (!payload.is_object()) return std::nullopt;
  auto text = [&](const char* member) -> std::optional<std::string> {
    auto it = payload.find(member);
    if (it == payload.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  if (kind == "page_blob" || kind == "page_yjs") return text("page_id");
  if (kind == "pin_op") return text("pin_id");
  if (kind == "lineage_op") return text("lineage_id");
  if (kind == "attachment_blob") return text("blob_hash");
  if (kind == "tombstone") {
    const std::optional<std::string> op = text("op");
    if (!op) return std::nullopt;
    if (*op == "delete_page" || *op == "cleanup_orphan_page") return text("page_id");
    if (*op == "delete_pin") return text("pin_id");
    if (*op == "fold_lineage") return text("source_id");
    if (*op == "delete_lineage") return text("lineage_id");
  }
  return std::nullopt;
}

// ---- Hybrid logical clock ----

int64_t Hlc::packed() const {
  return static_cast<int64_t>((physical_ms << 16) | static_cast<uint64_t>(logical & 0xFFFFu));
}

namespace {

base::Result<std::optional<Hlc>> read_stored(sql::Connection& conn) {
  auto row = conn.query_row("SELECT physical_ms, logical FROM hlc_state WHERE id = 1",
                            [](const sql::Row& r) -> base::Result<Hlc> {
                              QV_ASSIGN(int64_t physical, r.i64(0));
                              QV_ASSIGN(int64_t logical, r.i64(1));
                              return Hlc{static_cast<uint64_t>(physical), static_cast<uint32_t>(logical)};
                            });
  if (!row.ok()) {
    if (row.error() == sql::kNoRows) return std::optional<Hlc>{};
    return row.take_error();
  }
  return std::optional<Hlc>{*row};
}

bool before(const Hlc& a, const Hlc& b) {
  return a.physical_ms != b.physical_ms ? a.physical_ms < b.physical_ms : a.logical < b.logical;
}

}  // namespace

base::Result<HlcGenerator> HlcGenerator::load(sql::Connection& conn) {
  QV_ASSIGN(std::optional<Hlc> stored, read_stored(conn));
  return HlcGenerator(stored.value_or(Hlc{}));
}

base::Result<Hlc> HlcGenerator::next_at(sql::Connection& conn, uint64_t now_ms) {
  // The stored value may have been raised without this generator (a
  // received clock, an applied snapshot): never issue below it.
  QV_ASSIGN(std::optional<Hlc> stored, read_stored(conn));
  std::lock_guard lock(mu_);
  if (stored && before(last_, *stored)) last_ = *stored;
  Hlc candidate;
  if (now_ms > last_.physical_ms) {
    candidate = Hlc{now_ms, 0};
  } else if (last_.logical >= 0xFFFFu) {
    // A 17-bit counter would pack below its predecessor; move time on instead.
    candidate = Hlc{last_.physical_ms + 1, 0};
  } else {
    candidate = Hlc{last_.physical_ms, last_.logical + 1};
  }
  QV_TRY(conn.execute(
      "INSERT INTO hlc_state (id, physical_ms, logical) VALUES (1, ?, ?) "
      "ON CONFLICT(id) DO UPDATE SET physical_ms = excluded.physical_ms, logical = excluded.logical",
      static_cast<int64_t>(candidate.physical_ms), static_cast<int64_t>(candidate.logical)));
  last_ = candidate;
  return candidate;
}

base::Status HlcGenerator::absorb_stored(sql::Connection& conn) {
  QV_ASSIGN(std::optional<Hlc> stored, read_stored(conn));
  std::lock_guard lock(mu_);
  if (stored && before(last_, *stored)) last_ = *stored;
  return {};
}

Hlc HlcGenerator::last() const {
  std::lock_guard lock(mu_);
  return last_;
}

// ---- Engine ----

base::Result<std::pair<std::string, Hlc>> OpLogEngine::apply(sql::Connection& conn, Op op,
                                                             std::optional<int64_t> replaces) {
  QV_ASSIGN(Hlc hlc, clock_.next_at(conn, static_cast<uint64_t>(base::now_ms())));
  std::string op_id = base::uuid_v4();
  const int64_t hlc_ts = hlc.packed();

  // The payload is stamped in place and put back after the dump: it may hold
  // a whole document, and the stamping below still reads it.
  std::string text;
  if (op.payload.is_object()) {
    std::optional<base::json> prior;
    if (auto it = op.payload.find("hlc_ts"); it != op.payload.end()) prior = std::move(*it);
    op.payload["hlc_ts"] = hlc_ts;
    text = base::canonical_dump(op.payload);
    if (prior) op.payload["hlc_ts"] = std::move(*prior);
    else op.payload.erase("hlc_ts");
  } else {
    text = base::canonical_dump(op.payload);
  }

  const int64_t now = base::now_ms();
  auto epoch = sync::config::get_current_epoch(conn);

  const int64_t epoch_value = epoch.ok() ? *epoch : int64_t{0};
  const sql::BlobRef blob{text.data(), text.size()};

  // Guarded again below: a row sealed since it was read has left, or may
  // have, and stays.
  std::optional<int64_t> rowid;
  if (replaces) {
    QV_ASSIGN(int64_t last, conn.query_row("SELECT COALESCE(MAX(rowid), 0) FROM op_log",
                                           [](const sql::Row& r) { return r.i64(0); }));
    // The newest row is taken over in place, where it already stands last.
    // A payload of the same size is then rewritten only on the pages whose
    // bytes differ, and the indexes of unchanged columns are not touched;
    // a delete and insert rewrite every overflow page. Every other column
    // must already hold what an insert writes, or the insert below runs.
    if (last == *replaces) {
      QV_ASSIGN(int64_t taken,
                conn.execute("UPDATE op_log SET op_id = ?1, payload_blob = ?2, hlc_ts = ?3, applied_at = ?4, "
                             "created_at = ?4 WHERE rowid = ?5 AND op_kind = ?6 AND doc_id IS ?7 AND stream_id = ?8 "
                             "AND epoch = ?9 AND state = 'local_only' AND ciphertext IS NULL AND doc_id_ct IS NULL "
                             "AND device_id IS NULL AND user_seq IS NULL AND merge_error IS NULL",
                             op_id, blob, hlc_ts, now, *replaces, op.kind.text(), op.doc_id,
                             static_cast<int64_t>(op.stream_id), epoch_value));
      if (taken == 1) {
        QV_TRY(stamp_applied_hlc(conn, op, hlc_ts));
        return std::make_pair(std::move(op_id), hlc);
      }
    }
    // Otherwise the row replaced goes first, so the new one takes the pages
    // it frees: an encrypted journal zeroes every page it frees, and a page
    // freed and filled in one change is written once. The new row still
    // stands last, where the newest op does.
    rowid = last + 1;
    QV_TRY(conn.execute("DELETE FROM op_log WHERE rowid = ? AND state = 'local_only' AND ciphertext IS NULL",
                        *replaces));
  }
  QV_TRY(conn.execute(
      "INSERT INTO op_log (rowid, op_id, op_kind, doc_id, stream_id, payload_blob, hlc_ts, state, applied_at, "
      "created_at, epoch) VALUES (?, ?, ?, ?, ?, ?, ?, 'local_only', ?, ?, ?)",
      rowid, op_id, op.kind.text(), op.doc_id, static_cast<int64_t>(op.stream_id), blob, hlc_ts, now, now,
      epoch_value));

  QV_TRY(stamp_applied_hlc(conn, op, hlc_ts));
  return std::make_pair(std::move(op_id), hlc);
}

bool OpLogEngine::try_apply(sql::Connection& conn, Op op, std::optional<int64_t> replaces) {
  const std::string kind = op.kind.text();
  const std::optional<std::string> doc_id = op.doc_id;
  auto r = apply(conn, std::move(op), replaces);
  if (r.ok()) return true;
  base::log::get("quorvel_lib::op_log")
      ->warn("op_log apply failed silently (kind={}, doc_id={}): {}", kind,
             doc_id ? "Some(" + base::quote_literal(*doc_id) + ")" : std::string("None"), r.error());
  return false;
}

// ---- Builders ----

bool emit_page(OpLogEngine& engine, sql::Connection& conn, const std::string& page_id, const std::string& op_name,
               base::json fields, std::optional<int64_t> replaces) {
  base::json payload = {{"op", op_name}, {"page_id", page_id}, {"fields", std::move(fields)}};
  return engine.try_apply(conn, Op{OpKind::page_blob(), page_id, std::move(payload), 1}, replaces);
}

bool emit_pin(OpLogEngine& engine, sql::Connection& conn, const std::string& pin_id, const std::string& op_name,
              base::json fields) {
  base::json payload = {{"op", op_name}, {"pin_id", pin_id}, {"fields", std::move(fields)}};
  return engine.try_apply(conn, Op{OpKind::pin_op(), pin_id, std::move(payload), 0});
}

bool emit_lineage(OpLogEngine& engine, sql::Connection& conn, const std::string& lineage_id,
                  const std::string& op_name, base::json fields) {
  base::json payload = {{"op", op_name}, {"lineage_id", lineage_id}, {"fields", std::move(fields)}};
  return engine.try_apply(conn, Op{OpKind::lineage_op(), lineage_id, std::move(payload), 0});
}

bool emit_setting(OpLogEngine& engine, sql::Connection& conn, const std::string& key,
                  const std::optional<std::string>& value) {
  if (is_device_local_setting(key)) return true;  // nothing to record
  base::json payload = {{"op", "set"}, {"key", key}, {"value", value ? base::json(*value) : base::json(nullptr)}};
  return engine.try_apply(conn, Op{OpKind::setting_op(), std::nullopt, std::move(payload), 0});
}

bool emit_page_yjs(OpLogEngine& engine, sql::Connection& conn, const std::string& page_id,
                   const std::vector<uint8_t>& update, const std::string& content_json,
                   std::optional<int64_t> replaces) {
  base::json fields = {{"update", base64(update)}, {"content_json", content_json}};
  base::json payload = {{"op", "yjs_update"}, {"page_id", page_id}, {"fields", std::move(fields)}};
  return engine.try_apply(conn, Op{OpKind::page_yjs(), page_id, std::move(payload), 2}, replaces);
}

// ---- Superseded saves ----

base::Result<std::optional<UnsentSave>> unsent_save(sql::Connection& conn, const OpKind& kind,
                                                    const std::string& page_id, std::string_view op_name,
                                                    ReadPayload read) {
  // Through the (doc_id, hlc_ts) index, newest first; a page's unsent saves
  // are few once each takes the row of the one before.
  // A page's payload is stored as its canonical text, whose last members
  // are the sub-operation and the page: the row's own ending tells its
  // sub-operation without parsing a whole document twice per save. A row
  // that ends otherwise is not taken (its save then adds a row of its own).
  std::string tail = ",\"op\":";
  if (!base::append_json_string(tail, op_name)) return std::optional<UnsentSave>{};
  tail += ",\"page_id\":";
  if (!base::append_json_string(tail, page_id)) return std::optional<UnsentSave>{};
  tail += '}';
  QV_ASSIGN(auto st, conn.prepare_cached(
                         "SELECT rowid, CASE WHEN ?4 THEN payload_blob END FROM op_log WHERE doc_id = ?1 AND "
                         "op_kind = ?2 AND state = 'local_only' AND ciphertext IS NULL AND device_id IS NULL AND "
                         "substr(CAST(payload_blob AS BLOB), -?3) = ?5 "
                         "ORDER BY hlc_ts DESC, rowid DESC LIMIT 1"));
  QV_TRY(st.bind_all(page_id, kind.text(), static_cast<int64_t>(tail.size()), read == ReadPayload::Yes,
                     sql::BlobRef{tail.data(), tail.size()}));
  QV_ASSIGN(bool has, st.step());
  if (!has) return std::optional<UnsentSave>{};
  const sql::Row row = st.row();
  UnsentSave save;
  QV_ASSIGN(save.rowid, row.i64(0));
  if (read == ReadPayload::Yes) {
    QV_ASSIGN(auto bytes, row.blob(1));
    save.payload.assign(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  }
  return std::optional<UnsentSave>{std::move(save)};
}

}  // namespace op_log
