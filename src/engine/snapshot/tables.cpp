#include "engine/snapshot/tables.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>

#include "base/clock.hpp"
#include "base/text.hpp"
#include "journal/refs.hpp"
#include "op_log/op_log.hpp"
#include "store/search.hpp"
#include "sync/codec.hpp"
#include "engine/snapshot/join.hpp"
#include "sync/yjs/yjs.hpp"

inline namespace quorvel {
namespace sync::snapshot {
namespace {

constexpr int64_t kOneDayMs = 86'400'000;

// The log rows the merge looks things up in (tombstones, each row's
// create, the newest op of each kind, target and sub-operation, a setting's
// newest value and removal), up to the number the snapshot stands for. A
// device that starts from the snapshot merges later ops against the same
// history as the devices that read the whole log: it resurrects, refuses
// and redirects alike. Ops that share the newest (or oldest) clock all
// travel: the look-ups break that tie by value, and which one a device
// happened to receive last must not decide what the joiner sees.
constexpr std::string_view kCarriedLog = R"sql(
WITH logged AS (
  SELECT rowid AS rid, op_id, op_kind, doc_id, stream_id, payload_blob, hlc_ts, device_id, user_seq, created_at,
         CASE WHEN json_valid(CAST(payload_blob AS TEXT)) THEN CAST(payload_blob AS TEXT) END AS p
  FROM op_log
  WHERE user_seq IS NOT NULL AND user_seq <= ?1 AND stream_id != 3 AND
        op_kind IN ('page_blob', 'page_yjs', 'pin_op', 'lineage_op', 'setting_op', 'tombstone')),
keyed AS (
  SELECT *, json_extract(p, '$.op') AS op,
         COALESCE(doc_id, json_extract(p, '$.page_id'), json_extract(p, '$.pin_id'), json_extract(p, '$.lineage_id'),
                  json_extract(p, '$.key')) AS target,
         op_kind = 'setting_op' AND json_type(p, '$.value') IS NOT 'text' AS removal
  FROM logged),
ranked AS (
  SELECT *, RANK() OVER (PARTITION BY op_kind, target, op, removal ORDER BY hlc_ts DESC) AS newest,
         RANK() OVER (PARTITION BY op_kind, target, op ORDER BY hlc_ts) AS oldest
  FROM keyed)
SELECT op_id, op_kind, doc_id, stream_id, payload_blob, hlc_ts,
       COALESCE(device_id, (SELECT device_id FROM sync_state WHERE id = 1)) AS device_id, user_seq, created_at
FROM ranked
WHERE op_kind = 'tombstone' OR newest = 1 OR (oldest = 1 AND op IN ('get_or_create_today', 'create_new_page',
      'backfill_page_initial_state', 'clone_page_for_new_day'))
ORDER BY user_seq
)sql";

// A carried log row as this device stores it: a received op, nothing else.
bool log_column(std::string_view c) {
  return c == "op_id" || c == "op_kind" || c == "doc_id" || c == "stream_id" || c == "payload_blob" ||
         c == "hlc_ts" || c == "device_id" || c == "user_seq" || c == "created_at";
}

bool is_stamp_column(std::string_view table, std::string_view column) {
  if (column == "applied_hlc_ts") return true;
  if (table == "pages") {
    return column == "hlc_content" || column == "hlc_focus" || column == "hlc_shifted" || column == "hlc_lineage";
  }
  return table == "field_stamps" && column == "hlc_ts";
}

// Whether the row is one that a snapshot never carries.
bool skipped_row(std::string_view table, const base::json& row) {
  if (table != "settings") return false;
  auto key = row.find("key");
  return key != row.end() && key->is_string() && is_device_local_key(key->get_ref<const std::string&>());
}

bool skipped_column(std::string_view table, std::string_view column) {
  if (table == "op_log") return !log_column(column);
  return table == "attachments" && is_local_attachment_column(column);
}

base::Result<base::json> column_value(const sql::Row& row, int i) {
  switch (row.type(i)) {
    case sql::Type::Null:
      return base::json(nullptr);
    case sql::Type::Integer: {
      QV_ASSIGN(int64_t v, row.i64(i));
      return base::json(v);
    }
    case sql::Type::Real: {
      QV_ASSIGN(double v, row.f64(i));
      return std::isfinite(v) ? base::json(v) : base::json(nullptr);
    }
    case sql::Type::Text: {
      const auto raw = row.as_text(i);
      return base::json(base::text::lossy_utf8(raw ? *raw : std::string()));
    }
    case sql::Type::Blob: {
      QV_ASSIGN(sql::Bytes b, row.blob(i));
      return base::json{{"$b64", codec::base64_encode(b)}};
    }
  }
  return base::json(nullptr);
}

base::Status bind_value(sql::Statement& st, int i, const base::json& v) {
  if (v.is_null()) return st.bind(i, sql::null);
  if (v.is_boolean()) return st.bind(i, int64_t{v.get<bool>() ? 1 : 0});
  if (v.is_number_unsigned()) {
    const auto u = v.get<uint64_t>();
    if (u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return st.bind(i, static_cast<int64_t>(u));
    return st.bind(i, static_cast<double>(u));
  }
  if (v.is_number_integer()) return st.bind(i, v.get<int64_t>());
  if (v.is_number_float()) return st.bind(i, v.get<double>());
  if (v.is_string()) return st.bind(i, v.get_ref<const std::string&>());
  if (v.is_object()) {
    auto b = v.find("$b64");
    if (b != v.end() && b->is_string()) {
      auto bytes = codec::base64_decode(b->get_ref<const std::string&>());
      return st.bind(i, bytes.ok() ? *bytes : sql::Bytes{});
    }
  }
  return st.bind(i, v.dump(-1, ' ', false, base::json::error_handler_t::replace));
}

// A stamp the clock may take up: an integer whose physical part is not more
// than a day ahead of now (the rule received clocks pass).
std::optional<int64_t> plausible_stamp(const base::json& v, int64_t now_ms) {
  if (!v.is_number_integer() || (v.is_number_unsigned() && v.get<uint64_t>() > uint64_t(INT64_MAX))) return {};
  const int64_t ts = v.get<int64_t>();
  if (ts <= 0 || (ts >> 16) > now_ms + kOneDayMs) return {};
  return ts;
}

// Never lowers hlc_state: F4 holds across the snapshot.
base::Status raise_persisted_clock(sql::Connection& conn, int64_t packed) {
  QV_TRY(conn.execute(
      "INSERT INTO hlc_state (id, physical_ms, logical) VALUES (1, ?1, ?2) "
      "ON CONFLICT(id) DO UPDATE SET physical_ms = excluded.physical_ms, logical = excluded.logical "
      "WHERE hlc_state.physical_ms * 65536 + (hlc_state.logical & 65535) < ?3",
      packed >> 16, packed & 0xFFFF, packed));
  return {};
}

base::Result<uint64_t> apply_in_transaction(sql::Connection& conn, const Snapshot& snapshot) {
  QV_TRY(clear_placeholder_pages(conn));
  QV_TRY(conn.exec("PRAGMA defer_foreign_keys = ON;"));
  uint64_t inserted = 0;
  std::vector<std::pair<std::string, std::optional<std::string>>> pages;  // id, document
  int64_t largest = 0;
  const int64_t now = base::now_ms();

  for (const auto& table : carried_tables()) {
    auto list = snapshot.tables.find(table);
    if (list == snapshot.tables.end()) continue;
    QV_ASSIGN(std::vector<std::string> local, columns_of(conn, table));
    for (const auto& row : list->second) {
      if (skipped_row(table, row)) continue;
      std::vector<const std::string*> kept;
      for (const auto& c : local) {
        if (!skipped_column(table, c) && row.contains(c)) kept.push_back(&c);
      }
      if (kept.empty()) continue;
      std::string names, marks;
      for (const auto* c : kept) {
        names += (names.empty() ? "" : ",") + *c;
        marks += marks.empty() ? "?" : ",?";
      }
      // Whatever the record says, a carried op is a received one: never
      // uploaded as this device's, never marked for a replay.
      if (table == "op_log") {
        names += ",state,applied_at";
        marks += ",'received'," + std::to_string(now);
      }
      auto fail = [&](const std::string& msg) { return base::err(table + ": " + msg); };
      auto st = conn.prepare("INSERT OR IGNORE INTO " + table + " (" + names + ") VALUES (" + marks + ")");
      if (!st.ok()) return fail(st.error());
      for (std::size_t i = 0; i < kept.size(); ++i) {
        auto b = bind_value(*st, static_cast<int>(i + 1), row.at(*kept[i]));
        if (!b.ok()) return fail(b.error());
      }
      while (true) {
        auto more = st->step();
        if (!more.ok()) return fail(more.error());
        if (!*more) break;
      }
      if (conn.changes() == 0) continue;
      ++inserted;
      for (const auto* c : kept) {
        if (!is_stamp_column(table, *c)) continue;
        if (auto ts = plausible_stamp(row.at(*c), now)) largest = std::max(largest, *ts);
      }
      if (table == "pages") {
        auto id = row.find("id");
        auto doc = row.find("content_json");
        if (id != row.end() && id->is_string()) {
          pages.emplace_back(id->get<std::string>(), doc != row.end() && doc->is_string()
                                                         ? std::optional<std::string>(doc->get<std::string>())
                                                         : std::nullopt);
        }
      }
    }
  }

  // Pages from a snapshot are searchable and their references listed, as a
  // local save would leave them.
  for (const auto& [id, doc] : pages) {
    search::reindex_page(conn, id);
    const std::string text = doc.value_or("");
    QV_TRY(commands::refresh_page_refs(conn, id, text));
    QV_TRY(commands::refresh_pin_refs(conn, id, text));
  }
  if (largest > 0) QV_TRY(raise_persisted_clock(conn, largest));

  QV_TRY(conn.execute(
      "INSERT INTO sync_state (id, last_seen_user_seq, enabled) VALUES (1, ?1, 0) "
      "ON CONFLICT(id) DO UPDATE SET last_seen_user_seq = excluded.last_seen_user_seq",
      snapshot.user_seq));
  QV_TRY(conn.exec("COMMIT"));
  return inserted;
}

}  // namespace

const std::vector<std::string>& carried_tables() {
  static const std::vector<std::string> kTables = {"lineages",    "pages",        "shared_objects", "settings",
                                                   "attachments", "field_stamps", "op_log"};
  return kTables;
}

bool is_local_attachment_column(std::string_view c) {
  return c == "has_local" || c == "gc_swept" || c == "upload_attempts" || c == "upload_retry_at_ms";
}

bool is_device_local_key(std::string_view key) { return op_log::is_device_local_setting(key); }

base::Result<std::vector<std::string>> columns_of(sql::Connection& conn, std::string_view table) {
  // PRAGMA arguments cannot be bound; the function form takes a value.
  return conn.query_all<std::string>(
      "SELECT name FROM pragma_table_info(?1) ORDER BY cid", [](const sql::Row& r) { return r.text(0); },
      std::string(table));
}

// The fold of every CRDT update the log holds for a page up to `user_seq`,
// in log order; an update the fold refuses counts nowhere (as when the merge
// brings a page back). None when no update folds.
base::Result<std::optional<std::vector<uint8_t>>> logged_yjs_fold(sql::Connection& conn, const std::string& page_id,
                                                   int64_t user_seq) {
  QV_ASSIGN(auto updates,
            conn.query_all<std::string>(
                "SELECT json_extract(CAST(payload_blob AS TEXT), '$.fields.update') FROM op_log WHERE op_kind = "
                "'page_yjs' AND user_seq IS NOT NULL AND user_seq <= ?2 AND json_valid(CAST(payload_blob AS TEXT)) "
                "AND json_extract(CAST(payload_blob AS TEXT), '$.page_id') = ?1 AND "
                "json_type(CAST(payload_blob AS TEXT), '$.fields.update') = 'text' ORDER BY rowid",
                [](const sql::Row& r) { return r.text(0); }, page_id, user_seq));
  std::optional<std::vector<uint8_t>> state;
  for (const auto& text : updates) {
    auto update = codec::base64_decode(text);
    if (!update.ok()) continue;
    std::optional<std::span<const uint8_t>> prior;
    if (state) prior = std::span<const uint8_t>(*state);
    auto folded = yjs::apply_update(prior, *update);
    if (folded.ok()) state = std::move(*folded);
  }
  return state;
}

// The log carries a page's newest CRDT op alone, so that op carries the fold
// of all the page's updates up to the snapshot: a device that started from
// the snapshot and later brings the page back (which folds the logged
// updates) holds the same state as one that read the whole log, even when
// the newest update was made without an older concurrent one.
base::Status fold_carried_yjs(sql::Connection& conn, base::json& row, int64_t user_seq) {
  auto blob = row.find("payload_blob");
  if (blob == row.end() || !blob->is_object() || !blob->contains("$b64") || !(*blob)["$b64"].is_string())
    return {};
  auto bytes = codec::base64_decode((*blob)["$b64"].get_ref<const std::string&>());
  if (!bytes.ok()) return {};
  auto payload = base::parse_json(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
  if (!payload.ok() || !payload->is_object()) return {};
  auto page = payload->find("page_id");
  auto fields = payload->find("fields");
  if (page == payload->end() || !page->is_string() || fields == payload->end() || !fields->is_object() ||
      !fields->contains("update") || !(*fields)["update"].is_string())
    return {};
  QV_ASSIGN(auto fold, logged_yjs_fold(conn, page->get<std::string>(), user_seq));
  if (!fold) return {};
  (*fields)["update"] = codec::base64_encode(*fold);
  const std::string text = base::canonical_dump(*payload);
  (*blob)["$b64"] = codec::base64_encode(ByteView(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
  return {};
}

base::Result<Snapshot> capture(sql::Connection& conn, int64_t user_seq) {
  Snapshot s;
  s.user_seq = user_seq;
  for (const auto& table : carried_tables()) {
    const bool always = table == "lineages" || table == "pages" || table == "shared_objects" || table == "settings";
    if (!always) {
      QV_ASSIGN(auto cols, columns_of(conn, table));
      if (cols.empty()) continue;
    }
    QV_ASSIGN(sql::Statement st, conn.prepare(table == "op_log" ? std::string(kCarriedLog) : "SELECT * FROM " + table));
    if (table == "op_log") QV_TRY(st.bind(1, user_seq));
    std::vector<base::json> rows;
    while (true) {
      QV_ASSIGN(bool has, st.step());
      if (!has) break;
      const sql::Row row = st.row();
      base::json obj = base::json::object();
      for (int i = 0; i < row.column_count(); ++i) {
        const std::string name = row.column_name(i);
        if (skipped_column(table, name)) continue;
        QV_ASSIGN(obj[name], column_value(row, i));
      }
      if (skipped_row(table, obj)) continue;
      if (table == "op_log" && obj.value("op_kind", "") == "page_yjs")
        QV_TRY(fold_carried_yjs(conn, obj, user_seq));
      rows.push_back(std::move(obj));
    }
    s.tables.emplace(table, std::move(rows));
  }
  s.taken_at_ms = base::now_ms();
  return s;
}

base::Result<uint64_t> apply(sql::Connection& conn, const Snapshot& snapshot) {
  QV_ASSIGN(auto placeholders, only_placeholder_pages(conn));
  if (!placeholders) return base::err(kRefusedText);
  QV_TRY(conn.exec("BEGIN DEFERRED"));
  auto r = apply_in_transaction(conn, snapshot);
  if (!r.ok() && conn.in_transaction()) (void)conn.exec("ROLLBACK");
  return r;
}

}  // namespace sync::snapshot
}  // namespace quorvel
