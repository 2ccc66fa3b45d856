// The merge entry and the pin, trail, setting, tombstone and attachment
// kinds. Every gate compares clock values, so all devices that see the same
// operations, in any order, end with the same rows.

#include "engine/merge/merge.hpp"

#include <filesystem>

#include "attachments/store.hpp"
#include "base/clock.hpp"
#include "base/log.hpp"
#include "journal/page_delete.hpp"
#include "journal/trails.hpp"
#include "journal/page_gc.hpp"
#include "journal/document.hpp"
#include "op_log/op_log.hpp"
#include "sync/codec.hpp"
#include "engine/merge/parts.hpp"
#include "sync/primitives.hpp"
#include "sync/wire/attachment_blob.hpp"

inline namespace quorvel {
namespace sync::merge {

std::shared_ptr<spdlog::logger> logger() { return base::log::get("quorvel_lib::sync::merge"); }

namespace {

std::string sub_op(const base::json& p) {
  auto it = p.find("op");
  return it != p.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// A gated update that changed nothing: the row is newer, or not here yet.
// A row a logged tombstone removed answers NotApplied: it never comes back.
MergeOutcome stale_or_missing(sql::Connection& conn, const char* table, const std::string& id,
                              std::span<const TombstonePath> tombstones) {
  const std::string sql = std::string("SELECT applied_hlc_ts FROM ") + table + " WHERE id = ?";
  auto r = conn.query_row(sql, [](const sql::Row& row) { return row.i64(0); }, id);
  if (r.ok()) return MergeOutcome::NotApplied;
  if (deleted_after(conn, tombstones, id, INT64_MIN)) return MergeOutcome::NotApplied;
  logger()->warn("merge: {} op for unknown id={} \xE2\x80\x94 create op may have been missed", table, id);
  return MergeOutcome::Malformed;
}

// One field of a pin or trail behind its own strict gate. Column names come
// from the fixed calls below.
base::Result<bool> write_field(sql::Connection& conn, const char* table, const std::string& id, const char* column,
                               const base::json& value, int64_t hlc, const std::string* now) {
  QV_ASSIGN(std::optional<int64_t> stamp, field_stamp(conn, table, id, column));
  if (!stamp || *stamp > hlc) return false;
  std::string sql = std::string("UPDATE ") + table + " SET " + column + " = ?, applied_hlc_ts = MAX(applied_hlc_ts, ?)";
  if (now) sql += ", updated_at = ?";
  sql += " WHERE id = ?";
  // Two devices can write one clock value: the smaller value (as text) then
  // wins on every device, so an equal clock with a greater value stays out.
  if (*stamp == hlc)
    sql += std::string(" AND CAST(COALESCE(?1, '') AS TEXT) < CAST(COALESCE(") + column + ", '') AS TEXT)";
  int64_t changed = 0;
  auto bind_value = [&](auto&&... rest) -> base::Result<int64_t> {
    if (value.is_string()) return conn.execute(sql, value.get<std::string>(), rest...);
    if (value.is_boolean()) return conn.execute(sql, int64_t{value.get<bool>() ? 1 : 0}, rest...);
    if (value.is_number_integer()) return conn.execute(sql, value.get<int64_t>(), rest...);
    return conn.execute(sql, sql::null, rest...);
  };
  if (now) {
    QV_ASSIGN(changed, bind_value(hlc, *now, id));
  } else {
    QV_ASSIGN(changed, bind_value(hlc, id));
  }
  if (changed == 0) return false;
  QV_TRY(set_field_stamp(conn, table, id, column, hlc));
  return true;
}

base::json json_text_or_null(const OptText& v) { return v ? base::json(*v) : base::json(nullptr); }

// ---- Pins ----

// The trail, and its clock, of a trail write of the pin's source page newer
// than the pin's create: where the pin came first that write moved it with
// the page (and a trail removal since moved it on, as it moves pins). A
// page removed here answers from the log: where the pin came first, the
// write moved it before the removal released it, or after (as a released
// pin of the page).
base::Result<std::optional<std::pair<OptText, int64_t>>> newer_page_trail(sql::Connection& conn,
                                                                          const std::string& page_id, int64_t hlc,
                                                                          bool page_here) {
  using Found = std::optional<std::pair<OptText, int64_t>>;
  const std::string p = kPayloadText;
  int64_t stamp = 0;
  if (page_here) {
    QV_ASSIGN(stamp, conn.query_row("SELECT hlc_lineage FROM pages WHERE id = ?",
                                    [](const sql::Row& row) { return row.i64(0); }, page_id));
  } else {
    QV_ASSIGN(stamp, conn.query_row("SELECT COALESCE(MAX(hlc_ts), 0) FROM op_log WHERE op_kind = 'page_blob' AND "
                                    "json_extract(" + p + ", '$.op') = 'set_focus_lineage' AND json_extract(" + p +
                                        ", '$.page_id') = ?",
                                    [](const sql::Row& row) { return row.i64(0); }, page_id));
  }
  if (stamp <= hlc) return Found{};
  // Of two writes with one clock the smaller trail stands, as the page's gate keeps it.
  auto logged = conn.query_row(
      "SELECT CASE WHEN json_type(" + p + ", '$.fields.lineage_id') = 'text' THEN json_extract(" + p +
          ", '$.fields.lineage_id') END AS v FROM op_log WHERE op_kind = 'page_blob' AND json_extract(" + p +
          ", '$.op') = 'set_focus_lineage' AND json_extract(" + p + ", '$.page_id') = ? AND hlc_ts = ? "
          "ORDER BY COALESCE(v, '') ASC LIMIT 1",
      [](const sql::Row& row) { return row.opt_text(0); }, page_id, stamp);
  if (!logged.ok()) {
    if (logged.error() == sql::kNoRows) return Found{};
    return logged.take_error();
  }
  return Found{std::make_pair(redirect_trail(conn, *logged, TrailUse::Pin), stamp)};
}

base::Result<MergeOutcome> create_pin(sql::Connection& conn, const std::string& pin_id, const base::json& f,
                                      int64_t hlc, const std::string& now) {
  const std::string* object_type = req_string(f, "object_type");
  const std::string* content = req_string(f, "content");
  if (!object_type || !content) return MergeOutcome::Malformed;
  if (deleted_after(conn, kPinTombstones, pin_id, hlc)) return MergeOutcome::NotApplied;
  OptText status = opt_string(f, "status");
  if (!status) status = "open";
  const bool auto_insert = f.contains("auto_insert") && f["auto_insert"].is_boolean() && f["auto_insert"].get<bool>();
  int64_t position = 0;
  if (auto it = f.find("position"); it != f.end() && it->is_number_integer() &&
                                    !(it->is_number_unsigned() && it->get<uint64_t>() > INT64_MAX))
    position = it->get<int64_t>();
  const OptText lineage = redirect_trail(conn, opt_string(f, "lineage_id"), TrailUse::Pin);
  OptText source = opt_string(f, "source_page_id");
  int64_t status_stamp = hlc;
  bool check_hosting = false;
  bool moves_with_page = false;
  const OptText created_on = source;
  if (source) {
    QV_ASSIGN(bool page_here, conn.query_row("SELECT EXISTS(SELECT 1 FROM pages WHERE id = ?)",
                                             [](const sql::Row& row) { return row.flag(0); }, *source));
    const std::optional<int64_t> removed = std::max(user_delete_hlc(conn, *source), gc_tombstone_hlc(conn, *source));
    if (!page_here && removed) {
      // A source page removed meanwhile leaves the pin as its deletion left
      // the pins it held: without a source, and orphaned (at the deletion's
      // clock) unless closed or created after the deletion.
      source.reset();
      if (*status != "closed" && *removed > hlc) {
        status = "orphaned";
        status_stamp = *removed;
      }
    }
    check_hosting = page_here;
    moves_with_page = page_here || removed;
  }
  QV_ASSIGN(int64_t inserted,
            conn.execute("INSERT OR IGNORE INTO shared_objects (id, lineage_id, source_page_id, object_type, title, "
                         "content, status, auto_insert, position, created_at, updated_at, applied_hlc_ts) "
                         "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                         pin_id, lineage, source, *object_type, opt_string(f, "title"), *content, *status,
                         int64_t{auto_insert ? 1 : 0}, position, now, now, hlc));
  if (inserted > 0) {
    for (const char* field :
         {"lineage_id", "source_page_id", "object_type", "title", "content", "auto_insert", "position"})
      QV_TRY(set_field_stamp(conn, "shared_objects", pin_id, field, hlc));
    QV_TRY(set_field_stamp(conn, "shared_objects", pin_id, "status", status_stamp));
    if (moves_with_page) {
      QV_ASSIGN(auto moved, newer_page_trail(conn, *created_on, hlc, check_hosting));
      if (moved) {
        QV_TRY(conn.execute("UPDATE shared_objects SET lineage_id = ?, applied_hlc_ts = MAX(applied_hlc_ts, ?) "
                            "WHERE id = ?",
                            moved->first, moved->second, pin_id));
        QV_TRY(set_field_stamp(conn, "shared_objects", pin_id, "lineage_id", moved->second));
      }
    }
    // A newer save of the source page that does not host the pin was merged
    // (or written) here before the pin arrived: flagged as where it came first.
    if (check_hosting) QV_TRY(commands::derive_pin_divergence(conn, pin_id));
  }
  rearm_swept_attachments_of_row(conn, "SELECT content FROM shared_objects WHERE id = ?", pin_id);
  return MergeOutcome::Applied;
}

}  // namespace

const std::string* req_string(const base::json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return nullptr;
  return &it->get_ref<const std::string&>();
}

OptText opt_string(const base::json& obj, const char* key) {
  const std::string* s = req_string(obj, key);
  return s ? OptText(*s) : std::nullopt;
}

const base::json& fields_of(const base::json& payload) {
  static const base::json empty = base::json::object();
  auto it = payload.find("fields");
  if (it == payload.end() || !it->is_object()) return empty;
  return *it;
}

base::Result<OptText> lineage_parent(sql::Connection& conn, const std::string& lineage_id) {
  auto r = conn.query_row("SELECT parent_id FROM lineages WHERE id = ?",
                          [](const sql::Row& row) { return row.opt_text(0); }, lineage_id);
  if (!r.ok()) {
    if (r.error() == sql::kNoRows) return OptText{};
    return r.take_error();
  }
  return *r;
}

base::Result<MergeOutcome> merge_pin_op(sql::Connection& conn, const base::json& p, int64_t hlc) {
  const std::string op = sub_op(p);
  const std::string now = base::rfc3339_now();
  if (op == "reorder_pins") {
    auto ids = p.find("ids");
    if (ids == p.end() || !ids->is_array()) return MergeOutcome::Malformed;
    bool any = false;
    // Positions 1..n, as the writer's own reorder gives them; the zero-based
    // index would leave the writer and every other device a step apart.
    int64_t index = 1;
    for (const auto& id : *ids) {
      if (id.is_string()) {
        QV_ASSIGN(bool changed,
                  write_field(conn, "shared_objects", id.get<std::string>(), "position", base::json(index), hlc, &now));
        any = any || changed;
      }
      ++index;
    }
    return ids->empty() || any ? MergeOutcome::Applied : MergeOutcome::NotApplied;
  }
  const std::string* id = req_string(p, "pin_id");
  if (!id) return MergeOutcome::Malformed;
  const base::json& f = fields_of(p);
  if (op == "create_pin" || op == "backfill_create_pin") return create_pin(conn, *id, f, hlc, now);

  bool changed = false;
  if (op == "update_pin_scope") {
    const OptText lineage = redirect_trail(conn, opt_string(f, "lineage_id"), TrailUse::Pin);
    QV_ASSIGN(changed, write_field(conn, "shared_objects", *id, "lineage_id", json_text_or_null(lineage), hlc, &now));
  } else if (op == "update_pin_status") {
    const std::string* status = req_string(f, "status");
    if (!status) return MergeOutcome::Malformed;
    QV_ASSIGN(changed, write_field(conn, "shared_objects", *id, "status", base::json(*status), hlc, &now));
    // The flag follows the status write as on every other device.
    if (changed) QV_TRY(commands::derive_pin_divergence(conn, *id));
  } else if (op == "update_pin_content") {
    const OptText content = opt_string(f, "content");
    const OptText title = opt_string(f, "title");
    if (content) {
      QV_ASSIGN(bool c, write_field(conn, "shared_objects", *id, "content", base::json(*content), hlc, &now));
      changed = changed || c;
      if (c) rearm_swept_attachments(conn, *content);
    }
    if (title) {
      QV_ASSIGN(bool t, write_field(conn, "shared_objects", *id, "title", base::json(*title), hlc, &now));
      changed = changed || t;
    }
    if (!content && !title) {
      // Nothing to write; still tells an unknown pin from a known one.
      QV_ASSIGN(auto stamp, field_stamp(conn, "shared_objects", *id, "content"));
      if (stamp && *stamp < hlc) {
        QV_TRY(conn.execute("UPDATE shared_objects SET updated_at = ?, applied_hlc_ts = MAX(applied_hlc_ts, ?) "
                            "WHERE id = ?",
                            now, hlc, *id));
        changed = true;
      }
    }
  } else if (op == "update_pin_auto_insert") {
    auto it = f.find("auto_insert");
    if (it == f.end() || !it->is_boolean()) return MergeOutcome::Malformed;
    QV_ASSIGN(changed, write_field(conn, "shared_objects", *id, "auto_insert", *it, hlc, &now));
  } else {
    return MergeOutcome::UnknownSubOp;
  }
  if (changed) return MergeOutcome::Applied;
  return stale_or_missing(conn, "shared_objects", *id, kPinTombstones);
}

// ---- Trails ----

namespace {

// A parent redirected through a removed trail may come back to the trail
// itself; like the lift of a removal, it then has none.
OptText own_parent(const std::string& id, OptText parent) {
  if (parent && *parent == id) return std::nullopt;
  return parent;
}

}  // namespace

base::Result<MergeOutcome> merge_lineage_op(sql::Connection& conn, const base::json& p, int64_t hlc) {
  const std::string op = sub_op(p);
  const std::string* id = req_string(p, "lineage_id");
  if (!id) return MergeOutcome::Malformed;
  const base::json& f = fields_of(p);
  if (op == "create_lineage" || op == "backfill_create_lineage") {
    const std::string* name = req_string(f, "name");
    if (!name) return MergeOutcome::Malformed;
    if (deleted_after(conn, kTrailTombstones, *id, hlc)) return MergeOutcome::NotApplied;
    QV_ASSIGN(bool exists, conn.query_row("SELECT EXISTS(SELECT 1 FROM lineages WHERE id = ?)",
                                          [](const sql::Row& row) { return row.flag(0); }, *id));
    if (exists) return MergeOutcome::Applied;
    OptText mode = opt_string(f, "mode");
    const OptText parent = own_parent(*id, redirect_trail(conn, opt_string(f, "parent_id"), TrailUse::ChildTrail));
    // Inserted aside (names are unique), then every name settled from the
    // claims, so the order trails arrive in plays no part.
    QV_TRY(conn.execute(
        "INSERT INTO lineages (id, name, name_claim, created_at, mode, parent_id, applied_hlc_ts) "
        "VALUES (?1, char(1) || ?1, ?2, ?3, ?4, ?5, ?6)",
        *id, *name, base::rfc3339_now(), mode.value_or("discrete"), parent, hlc));
    for (const char* field : {"name", "mode", "parent_id"}) QV_TRY(set_field_stamp(conn, "lineages", *id, field, hlc));
    // The names stand settled after every write, so a claim no other trail
    // is named settles as itself and moves no other name: the settling,
    // which reads and sorts every trail, is needed only on a clash.
    QV_ASSIGN(bool clash, conn.query_row("SELECT EXISTS(SELECT 1 FROM lineages WHERE name = ? AND id != ?)",
                                         [](const sql::Row& row) { return row.flag(0); }, *name, *id));
    if (clash) {
      QV_TRY(commands::settle_trail_names(conn));
    } else {
      QV_TRY(conn.execute("UPDATE lineages SET name = ? WHERE id = ?", *name, *id));
    }
    return MergeOutcome::Applied;
  }
  bool changed = false;
  if (op == "rename_lineage") {
    const std::string* name = req_string(f, "name");
    if (!name) return MergeOutcome::Malformed;
    QV_ASSIGN(std::optional<int64_t> stamp, field_stamp(conn, "lineages", *id, "name"));
    auto claim = conn.query_row("SELECT COALESCE(name_claim, name) FROM lineages WHERE id = ?",
                                [](const sql::Row& row) { return row.text(0); }, *id);
    // Two renames can carry one clock value: the greater name wins the tie
    // on every device (an equal clock with a smaller one stays out).
    if (stamp && claim.ok() && (*stamp < hlc || (*stamp == hlc && *name > *claim))) {
      QV_TRY(conn.execute("UPDATE lineages SET name_claim = ?, applied_hlc_ts = MAX(applied_hlc_ts, ?) WHERE id = ?",
                          *name, hlc, *id));
      QV_TRY(set_field_stamp(conn, "lineages", *id, "name", hlc));
      QV_TRY(commands::settle_trail_names(conn));
      changed = true;
    }
  } else if (op == "set_lineage_parent") {
    const OptText parent = own_parent(*id, redirect_trail(conn, opt_string(f, "parent_id"), TrailUse::ChildTrail));
    QV_ASSIGN(changed, write_field(conn, "lineages", *id, "parent_id", json_text_or_null(parent), hlc, nullptr));
  } else {
    return MergeOutcome::UnknownSubOp;
  }
  if (changed) return MergeOutcome::Applied;
  return stale_or_missing(conn, "lineages", *id, kTrailTombstones);
}

// ---- Settings ----

base::Result<MergeOutcome> merge_setting(sql::Connection& conn, const base::json& p, int64_t hlc) {
  if (sub_op(p) != "set") return MergeOutcome::UnknownSubOp;
  const std::string* key = req_string(p, "key");
  if (!key) return MergeOutcome::Malformed;
  if (op_log::is_device_local_setting(*key)) return MergeOutcome::NotApplied;
  if (const std::string* value = req_string(p, "value")) {
    QV_ASSIGN(bool exists, conn.query_row("SELECT EXISTS(SELECT 1 FROM settings WHERE key = ?)",
                                          [](const sql::Row& row) { return row.flag(0); }, *key));
    if (!exists) {
      // A newer removal already ran here: this older value must stay gone.
      const std::string sql = std::string("SELECT MAX(hlc_ts) FROM op_log WHERE op_kind = 'setting_op' AND "
                                          "json_extract(") + kPayloadText + ", '$.key') = ? AND COALESCE(json_type(" +
                              kPayloadText + ", '$.value'), 'null') != 'text'";
      auto removed = conn.query_row(sql, [](const sql::Row& row) { return row.opt_i64(0); }, *key);
      if (removed.ok() && *removed && **removed > hlc) return MergeOutcome::NotApplied;
    }
    QV_ASSIGN(int64_t changed,
              conn.execute("INSERT INTO settings (key, value, applied_hlc_ts) VALUES (?, ?, ?) ON CONFLICT(key) DO "
                           "UPDATE SET value = excluded.value, applied_hlc_ts = excluded.applied_hlc_ts "
                           "WHERE excluded.applied_hlc_ts > settings.applied_hlc_ts OR "
                           // Two devices can write one clock value: the smaller
                           // value then wins on every device.
                           "(excluded.applied_hlc_ts = settings.applied_hlc_ts AND excluded.value < settings.value)",
                           *key, *value, hlc));
    return changed > 0 ? MergeOutcome::Applied : MergeOutcome::NotApplied;
  }
  QV_ASSIGN(int64_t gone, conn.execute("DELETE FROM settings WHERE key = ? AND applied_hlc_ts < ?", *key, hlc));
  if (gone > 0) return MergeOutcome::Applied;
  auto left = conn.query_row("SELECT COUNT(*) FROM settings WHERE key = ?",
                             [](const sql::Row& row) { return row.i64(0); }, *key);
  return left.ok() && *left > 0 ? MergeOutcome::NotApplied : MergeOutcome::Applied;
}

// ---- Tombstones ----

namespace {

// The pins of the page an earlier removal here already released (or that
// came after it, without a source) take this removal as the devices that
// still held the page do: orphaned at its clock unless closed or written
// later. Otherwise the order a removal and a pin create arrive in decides
// the pin's status.
base::Status orphan_released_pins(sql::Connection& conn, const std::string& page_id, int64_t hlc) {
  QV_ASSIGN(auto pins, pins_created_on(conn, page_id));
  for (const auto& id : pins) {
    QV_ASSIGN(int64_t changed,
              conn.execute("UPDATE shared_objects SET status = 'orphaned' WHERE id = ?1 AND source_page_id IS NULL AND "
                           "status != 'closed' AND COALESCE((SELECT hlc_ts FROM field_stamps WHERE table_name = "
                           "'shared_objects' AND row_id = ?1 AND field = 'status'), applied_hlc_ts) < ?2",
                           id, hlc));
    if (changed > 0) QV_TRY(set_field_stamp(conn, "shared_objects", id, "status", hlc));
  }
  return {};
}

base::Status delete_page_fully(sql::Connection& conn, const std::string& page_id, int64_t hlc) {
  QV_ASSIGN(auto sp, sql::Savepoint::begin(conn, "merge_page_delete"));
  QV_TRY(conn.execute("UPDATE pages SET parent_id = NULL WHERE parent_id = ?", page_id));
  QV_ASSIGN(auto held, conn.query_all<std::string>("SELECT id FROM shared_objects WHERE source_page_id = ?",
                                                   [](const sql::Row& row) { return row.text(0); }, page_id));
  // The deletion orphans the page's pins as a status write at its clock: a
  // pin whose status was written later (on a device that had not seen the
  // deletion) keeps it and only loses its source, wherever the two meet.
  QV_TRY(conn.execute(
      "UPDATE shared_objects SET source_page_id = NULL WHERE source_page_id = ?1 AND status != 'closed' AND "
      "COALESCE((SELECT hlc_ts FROM field_stamps WHERE table_name = 'shared_objects' AND row_id = "
      "shared_objects.id AND field = 'status'), applied_hlc_ts) >= ?2",
      page_id, hlc));
  QV_ASSIGN(auto released, conn.query_all<std::string>(
                               "SELECT id FROM shared_objects WHERE source_page_id = ? AND status != 'closed'",
                               [](const sql::Row& row) { return row.text(0); }, page_id));
  QV_TRY(commands::delete_page_rows(conn, page_id));
  for (const auto& id : released) QV_TRY(set_field_stamp(conn, "shared_objects", id, "status", hlc));
  QV_TRY(orphan_released_pins(conn, page_id, hlc));
  // Without a page there is no document to differ from.
  for (const auto& id : held) QV_TRY(commands::derive_pin_divergence(conn, id));
  QV_TRY(sp.commit());
  return {};
}

// Blank and untrailed, ignoring when it was last touched.
base::Result<bool> holds_nothing(sql::Connection& conn, const std::string& page_id) {
  struct Row {
    OptText focus, shifted, lineage, doc;
    bool lines = false;
  };
  QV_ASSIGN(Row r, conn.query_row("SELECT what_matters_now, what_shifted, lineage_id, content_json, "
                                  "EXISTS(SELECT 1 FROM lines WHERE page_id = pages.id) FROM pages WHERE id = ?",
                                  [](const sql::Row& row) -> base::Result<Row> {
                                    Row out;
                                    QV_ASSIGN(out.focus, row.opt_text(0));
                                    QV_ASSIGN(out.shifted, row.opt_text(1));
                                    QV_ASSIGN(out.lineage, row.opt_text(2));
                                    QV_ASSIGN(out.doc, row.opt_text(3));
                                    QV_ASSIGN(out.lines, row.flag(4));
                                    return out;
                                  },
                                  page_id));
  auto blank = [](const OptText& t) { return !t || t->find_first_not_of(" \t\r\n\f\v") == std::string::npos; };
  return blank(r.focus) && blank(r.shifted) && !r.lineage && !r.lines && commands::is_page_empty(r.doc);
}

// A pin or trail removal wins over every field edit; only a newer create
// (the row made again) keeps the row.
bool create_is_newer(sql::Connection& conn, const char* kind, const char* path, const std::string& id, int64_t hlc) {
  auto create = newest_create_hlc(conn, kind, path, id);
  return create && *create > hlc;
}

// Moves every row still naming the trail, then deletes it, all or nothing.
// The parent the writer lifted the removed trail's children to, when its
// tombstone records it; older tombstones fall back on the row here.
base::Result<OptText> removed_trail_parent(sql::Connection& conn, const base::json& p, const std::string& id) {
  auto it = p.find("parent_id");
  if (it != p.end()) {
    if (it->is_string()) return OptText(it->get<std::string>());
    if (it->is_null()) return OptText();
  }
  return lineage_parent(conn, id);
}

base::Status remove_trail(sql::Connection& conn, const std::string& id, const OptText& page_target,
                          const OptText& pin_target, const OptText& child_target) {
  QV_ASSIGN(auto sp, sql::Savepoint::begin(conn, "merge_trail_remove"));
  QV_TRY(conn.execute("UPDATE pages SET lineage_id = ? WHERE lineage_id = ?", page_target, id));
  QV_TRY(conn.execute("UPDATE shared_objects SET lineage_id = ? WHERE lineage_id = ?", pin_target, id));
  // Never a trail's own parent: the writer lifts its children the same way.
  QV_TRY(conn.execute("UPDATE lineages SET parent_id = NULLIF(?1, id) WHERE parent_id = ?2", child_target, id));
  QV_TRY(conn.execute("DELETE FROM field_stamps WHERE table_name = 'lineages' AND row_id = ?", id));
  QV_TRY(conn.execute("DELETE FROM lineages WHERE id = ?", id));
  // Its name is free: a trail a clash renamed may take its own back.
  QV_TRY(commands::settle_trail_names(conn));
  QV_TRY(sp.commit());
  return {};
}

}  // namespace

base::Result<MergeOutcome> merge_tombstone(sql::Connection& conn, const base::json& p, int64_t hlc) {
  const std::string op = sub_op(p);
  if (op == "delete_pin") {
    const std::string* id = req_string(p, "pin_id");
    if (!id) return MergeOutcome::Malformed;
    if (create_is_newer(conn, "pin_op", "$.pin_id", *id, hlc)) return MergeOutcome::NotApplied;
    QV_TRY(conn.execute("DELETE FROM field_stamps WHERE table_name = 'shared_objects' AND row_id = ?", *id));
    QV_TRY(conn.execute("DELETE FROM shared_objects WHERE id = ?", *id));
    return MergeOutcome::Applied;
  }
  if (op == "delete_page") {
    const std::string* id = req_string(p, "page_id");
    if (!id) return MergeOutcome::Malformed;
    if (!row_is_stalable(conn, "pages", *id, hlc)) return MergeOutcome::NotApplied;
    QV_TRY(delete_page_fully(conn, *id, hlc));
    return MergeOutcome::Applied;
  }
  if (op == "cleanup_orphan_page") {
    const std::string* id = req_string(p, "page_id");
    if (!id) return MergeOutcome::Malformed;
    QV_ASSIGN(bool exists, conn.query_row("SELECT EXISTS(SELECT 1 FROM pages WHERE id = ?)",
                                          [](const sql::Row& row) { return row.flag(0); }, *id));
    if (!exists) {
      QV_TRY(orphan_released_pins(conn, *id, hlc));
      return MergeOutcome::Applied;
    }
    QV_ASSIGN(bool eligible, commands::page_is_gc_eligible(conn, *id));
    if (!eligible) {
      QV_ASSIGN(bool blank, holds_nothing(conn, *id));
      // Blank but touched too recently here: try again on a later replay.
      if (blank) return MergeOutcome::Malformed;
      logger()->info("sync merge: GC tombstone for page {} refused \xE2\x80\x94 local row is not GC garbage, the "
                     "emptiness guess is disproven",
                     *id);
      return MergeOutcome::NotApplied;
    }
    if (row_is_stalable(conn, "pages", *id, hlc)) QV_TRY(delete_page_fully(conn, *id, hlc));
    return MergeOutcome::Applied;
  }
  if (op == "fold_lineage") {
    const std::string* source = req_string(p, "source_id");
    const std::string* target = req_string(p, "target_id");
    if (!source || !target) return MergeOutcome::Malformed;
    if (create_is_newer(conn, "lineage_op", "$.lineage_id", *source, hlc)) return MergeOutcome::NotApplied;
    QV_ASSIGN(bool here, conn.query_row("SELECT EXISTS(SELECT 1 FROM lineages WHERE id = ?)",
                                        [](const sql::Row& row) { return row.flag(0); }, *source));
    if (!here) {
      QV_TRY(follow_newest_removal(conn, *source));
      return MergeOutcome::Applied;
    }
    QV_ASSIGN(OptText parent, removed_trail_parent(conn, p, *source));
    // A target removed here since may lead back to the source (two devices
    // folded each into the other): the walk then goes on past the source.
    const OptText to = redirect_trail(conn, *target, TrailUse::Page, nullptr, source);
    const OptText to_pin = redirect_trail(conn, *target, TrailUse::Pin, nullptr, source);
    const OptText children = redirect_trail(conn, parent, TrailUse::ChildTrail, nullptr, source);
    QV_TRY(remove_trail(conn, *source, to, to_pin, children == OptText(*source) ? std::nullopt : children));
    return MergeOutcome::Applied;
  }
  if (op == "delete_lineage") {
    const std::string* id = req_string(p, "lineage_id");
    if (!id) return MergeOutcome::Malformed;
    if (create_is_newer(conn, "lineage_op", "$.lineage_id", *id, hlc)) return MergeOutcome::NotApplied;
    QV_ASSIGN(bool here, conn.query_row("SELECT EXISTS(SELECT 1 FROM lineages WHERE id = ?)",
                                        [](const sql::Row& row) { return row.flag(0); }, *id));
    if (!here) {
      QV_TRY(follow_newest_removal(conn, *id));
      return MergeOutcome::Applied;
    }
    const OptText target = opt_string(p, "target_lineage_id");
    QV_ASSIGN(OptText parent, removed_trail_parent(conn, p, *id));
    const OptText pages_to = redirect_trail(conn, target, TrailUse::Page, nullptr, id);
    const OptText pins_to = redirect_trail(conn, target ? target : parent, TrailUse::Pin, nullptr, id);
    const OptText children = redirect_trail(conn, parent, TrailUse::ChildTrail, nullptr, id);
    QV_TRY(remove_trail(conn, *id, pages_to, pins_to, children));
    return MergeOutcome::Applied;
  }
  return MergeOutcome::UnknownSubOp;
}

// ---- Attachments ----

namespace {

}  // namespace

base::Result<MergeOutcome> merge_attachment_blob(sql::Connection& conn, std::span<const uint8_t> payload,
                                                 const base::json&) {
  namespace ab = sync::wire::attachment_blob;
  auto parsed = ab::AttachmentBlobPayload::from_slice(
      std::string_view(reinterpret_cast<const char*>(payload.data()), payload.size()));
  if (!parsed.ok()) return MergeOutcome::Malformed;
  const ab::AttachmentBlobPayload& a = *parsed;
  // The hash names a file under blobs/: nothing else may reach the path.
  if (!attachments::store::is_blob_hash(a.blob_hash)) {
    logger()->warn("attachment_blob: blob_hash is not 64 lower-case hex digits, treating as malformed");
    return MergeOutcome::Malformed;
  }
  const std::string now = base::rfc3339_now();
  if (a.revoked.value_or(false) && a.object_key) {
    QV_TRY(conn.execute("UPDATE attachments SET sync = 0, object_key = NULL, object_epoch = NULL "
                        "WHERE blob_hash = ? AND object_key = ?",
                        a.blob_hash, *a.object_key));
    return MergeOutcome::Applied;
  }
  const std::string filename = a.filename && !a.filename->empty() ? *a.filename : a.blob_hash;
  if (!a.chunks_b64.empty()) {
    auto bytes = ab::reassemble(a);
    if (!bytes.ok()) {
      logger()->warn("attachment_blob reassemble failed: {}", bytes.error());
      return MergeOutcome::Malformed;
    }
    const std::string digest = sync::codec::hex_lower(sync::primitives::sha256(*bytes));
    if (digest != a.blob_hash) {
      logger()->warn("attachment_blob hash mismatch: expected {} got {}", a.blob_hash, digest);
      return MergeOutcome::Malformed;
    }
    const std::string path = conn.main_path();
    if (!path.empty()) {
      const std::filesystem::path root = std::filesystem::path(path).parent_path();
      if (root.empty()) return base::Err{"db path has no parent"};
      if (auto st = attachments::store::write_blob(root, a.blob_hash, *bytes); !st.ok()) {
        logger()->warn("attachment_blob write failed: {}", st.error());
        return base::Err{"blob write: " + st.error()};
      }
    }
    QV_TRY(conn.execute("INSERT INTO attachments (blob_hash, filename, mime_type, size_bytes, sync, has_local, "
                        "created_at, last_seen_at) VALUES (?, ?, ?, ?, 1, 1, ?, ?) ON CONFLICT(blob_hash) DO UPDATE "
                        "SET has_local = 1, last_seen_at = excluded.last_seen_at",
                        a.blob_hash, filename, a.mime_type, a.size_bytes, now, now));
    return MergeOutcome::Applied;
  }
  if (a.size_bytes != 0) {
    const std::optional<int64_t> epoch = a.object_key ? std::optional<int64_t>(a.object_epoch.value_or(0)) : std::nullopt;
    QV_TRY(conn.execute(
        "INSERT INTO attachments (blob_hash, filename, mime_type, size_bytes, sync, has_local, created_at, "
        "last_seen_at, object_key, object_epoch) VALUES (?1, ?2, ?3, ?4, 1, 0, ?5, ?5, ?6, ?7) "
        "ON CONFLICT(blob_hash) DO UPDATE SET last_seen_at = excluded.last_seen_at, "
        "sync = CASE WHEN attachments.object_key IS NULL AND excluded.object_key IS NOT NULL THEN 1 "
        "ELSE attachments.sync END, "
        "object_epoch = CASE WHEN attachments.object_key IS NULL THEN excluded.object_epoch "
        "ELSE attachments.object_epoch END, "
        "object_key = COALESCE(attachments.object_key, excluded.object_key)",
        a.blob_hash, filename, a.mime_type, a.size_bytes, now, a.object_key, epoch));
    return MergeOutcome::Applied;
  }
  logger()->warn("attachment_blob reference with size_bytes == 0, treating as malformed");
  return MergeOutcome::Malformed;
}

// ---- Entry ----

MergeResult apply(sql::Connection& conn, std::string_view kind, std::span<const uint8_t> payload) {
  auto parsed = base::parse_json(std::string_view(reinterpret_cast<const char*>(payload.data()), payload.size()));
  if (!parsed.ok()) {
    logger()->warn("merge: payload JSON parse failed (op_kind={}): {}", kind, parsed.error());
    return MergeOutcome::Malformed;
  }
  return apply(conn, kind, payload, *parsed);
}

MergeResult apply(sql::Connection& conn, std::string_view kind, std::span<const uint8_t> payload,
                  const base::json& p) {
  static constexpr std::string_view kKinds[] = {"pin_op",   "lineage_op", "setting_op",     "page_blob",
                                                "page_yjs", "tombstone",  "attachment_blob"};
  if (std::find(std::begin(kKinds), std::end(kKinds), kind) == std::end(kKinds)) return MergeOutcome::UnknownKind;
  if (!p.is_object()) return MergeOutcome::Malformed;
  const int64_t hlc = clock_of(p);

  // The op's statements stand or fall together: a failure leaves nothing
  // half-applied for the replay to meet.
  auto sp = sql::Savepoint::begin(conn, "merge_op");
  if (!sp.ok()) return MergeError{sp.error()};
  base::Result<MergeOutcome> r = MergeOutcome::UnknownKind;
  if (kind == "pin_op") r = merge_pin_op(conn, p, hlc);
  else if (kind == "lineage_op") r = merge_lineage_op(conn, p, hlc);
  else if (kind == "setting_op") r = merge_setting(conn, p, hlc);
  else if (kind == "page_blob") r = merge_page_blob(conn, p, hlc);
  else if (kind == "page_yjs") r = merge_page_yjs(conn, p, hlc);
  else if (kind == "tombstone") r = merge_tombstone(conn, p, hlc);
  else r = merge_attachment_blob(conn, payload, p);
  if (!r.ok()) {
    sp->rollback();
    return MergeError{r.error()};
  }
  if (auto st = sp->commit(); !st.ok()) return MergeError{st.error()};
  return *r;
}

namespace {

// Whether an operation leaves the held-back flags to later: it reads none
// of them, and what it writes of the rows they are worked out from it keeps
// up itself (a page write holds its own upkeep back too). Every other kind
// has them worked out first, and so has a page's trail write, which also
// stamps the page's pins.
bool keeps_upkeep_held(std::string_view kind, const base::json& p) {
  if (kind == "page_blob") return sub_op(p) != "set_focus_lineage";
  return kind == "page_yjs" || kind == "setting_op";
}

}  // namespace

MergeResult apply(sql::Connection& conn, std::string_view kind, std::span<const uint8_t> payload,
                  const base::json& p, DeferredUpkeep* deferred) {
  if (!deferred) return apply(conn, kind, payload, p);
  if (!deferred->empty() && !(p.is_object() && keeps_upkeep_held(kind, p))) deferred->flush_flags(conn);
  HeldUpkeep scope(deferred);
  return apply(conn, kind, payload, p);
}

}  // namespace sync::merge
}  // namespace quorvel
