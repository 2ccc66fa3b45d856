// A test-only device: the real start-up, dispatcher, sync tick and commands
// over its own data directory, driven one JSON request per line on stdin,
// one JSON answer per line on stdout (the logs go to stderr).
//
//   {"call": NAME, "args": {...}}   -> {"ok": answer} | {"error": text}
//   {"tick": true}                  -> {"kind", "count", "changed", "message"}
//   {"clock_offset_ms": N}          -> {"ok": null}   the wall clock moves by N
//   {"status": true}                -> unsent, cursor, merge errors, held ops, last error
//   {"dump": true}                  -> {"dump": canonical rows}
//   {"ids": true}                   -> the ids of pages, pins and trails
//   {"page": ID}                    -> the page's stored yjs_state (hex) and content_json
//
// No worker thread: the test decides when each device ticks; starting the
// worker (enrolment, launch) runs the op-log backfill to its end.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <set>
#include <string>
#include <thread>

#include "app/commands.hpp"
#include "app/platform.hpp"
#include "app/startup.hpp"
#include "base/clock.hpp"
#include "command/dispatch.hpp"
#include "op_log/backfill.hpp"
#include "store/sqlite.hpp"
#include "sync/codec.hpp"
#include "sync_config/config.hpp"
#include "sync/key_store.hpp"
#include "engine/worker/worker.hpp"

namespace {

using json = nlohmann::json;

int64_t real_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Columns left out of the rows, each local to a device by design:
// created_at and updated_at are this device's times of writing or receipt,
// and a page's number is compared as its date's set of numbers, since of
// two pages claiming one number the one that arrived first keeps it (a
// number once shown does not move) and the other takes the next free one;
// the claim itself is compared. A page's clock stamps are compared as
// stamps (see "stamps"), which names the stamp that differs.
bool skipped_column(const std::string& c) {
  return c == "created_at" || c == "updated_at" || c == "page_number" || c == "hlc_content" || c == "hlc_focus" ||
         c == "hlc_shifted" || c == "hlc_lineage";
}

json cell(const sql::Row& r, int i) {
  switch (r.type(i)) {
    case sql::Type::Null:
      return nullptr;
    case sql::Type::Integer:
      return *r.i64(i);
    case sql::Type::Real:
      return *r.f64(i);
    case sql::Type::Text:
      return *r.text(i);
    case sql::Type::Blob:
      return "hex:" + sync::codec::hex_lower(*r.blob(i));
  }
  return nullptr;
}

// Every row of `query` as an object without the skipped columns, keyed by
// its first column (or listed, sorted, when `keyed` is false).
json rows(sql::Connection& c, const std::string& query, bool keyed) {
  json out = keyed ? json::object() : json::array();
  auto st = c.prepare(query);
  if (!st.ok()) return json{{"error", st.error()}};
  std::vector<std::string> list;
  for (;;) {
    auto has = st->step();
    if (!has.ok()) return json{{"error", has.error()}};
    if (!*has) break;
    const sql::Row r = st->row();
    json o = json::object();
    for (int i = keyed ? 1 : 0; i < r.column_count(); ++i) {
      const std::string name = r.column_name(i);
      if (!skipped_column(name)) o[name] = cell(r, i);
    }
    if (keyed)
      out[r.as_text(0).value_or("")] = o;
    else
      list.push_back(o.dump());
  }
  if (!keyed) {
    std::sort(list.begin(), list.end());
    for (auto& s : list) out.push_back(json::parse(s));
  }
  return out;
}

json dump(sql::Connection& c) {
  json d;
  d["pages"] = rows(c, "SELECT id, * FROM pages", true);
  // Page numbers: the set of each date's numbers.
  d["page_numbers"] = rows(c, "SELECT date, group_concat(page_number) AS numbers FROM "
                              "(SELECT date, page_number FROM pages ORDER BY date, page_number) GROUP BY date", true);
  d["lineages"] = rows(c, "SELECT id, * FROM lineages", true);
  d["pins"] = rows(c, "SELECT id, * FROM shared_objects", true);
  // The synced keys the run writes; the rest are this device's own (the
  // scale it is shown at, markers of its upkeep, its snapshot cursor).
  d["settings"] = rows(c, "SELECT key, * FROM settings WHERE key LIKE 'cv_%'", true);
  // The synced columns; the others describe this device's copy of the blob.
  d["attachments"] = rows(c, "SELECT blob_hash, filename, mime_type, size_bytes FROM attachments", false);
  d["page_refs"] = rows(c, "SELECT source_page_id, target_page_id FROM page_refs", false);
  d["pin_refs"] = rows(c, "SELECT source_page_id, target_pin_id FROM pin_refs", false);
  // The full-text rows as stored: a page has one exactly when it holds
  // something to find, on every device.
  d["fts"] = rows(c, "SELECT page_id, content, what_matters_now, what_shifted, voice_memo_transcript FROM pages_fts",
                  false);
  // Clock stamps, compared apart by the driver (it names each that differs).
  json stamps = rows(c, "SELECT 'page ' || id, hlc_content AS content, hlc_focus AS focus, hlc_shifted AS shifted, "
                        "hlc_lineage AS lineage FROM pages", true);
  const json fields =
      rows(c, "SELECT table_name || ' ' || row_id || ' ' || field, hlc_ts AS clock FROM field_stamps", true);
  for (auto it = fields.begin(); it != fields.end(); ++it) stamps[it.key()] = it.value();
  d["stamps"] = stamps;
  return d;
}

json status(sql::Connection& c) {
  auto count = [&](const char* q) -> int64_t {
    auto v = c.query_row(q, [](const sql::Row& r) { return r.i64(0); });
    return v.ok() ? *v : -1;
  };
  json s;
  s["unsent"] = count("SELECT COUNT(*) FROM op_log WHERE state IN ('local_only', 'pending_upload')");
  s["merge_errors"] = count("SELECT COUNT(*) FROM op_log WHERE merge_error IS NOT NULL");
  s["held"] = count("SELECT COUNT(*) FROM held_ops");
  s["ops"] = count("SELECT COUNT(*) FROM op_log");
  s["max_user_seq"] = count("SELECT COALESCE(MAX(user_seq), 0) FROM op_log");
  auto ids = c.query_all<std::string>("SELECT op_id FROM op_log WHERE user_seq IS NOT NULL ORDER BY op_id",
                                      [](const sql::Row& r) { return r.text(0); });
  s["op_ids"] = ids.ok() ? json(*ids) : json::array();
  auto errors = c.query_all<std::string>("SELECT merge_error FROM op_log WHERE merge_error IS NOT NULL LIMIT 5",
                                         [](const sql::Row& r) { return r.text(0); });
  s["merge_error_texts"] = errors.ok() ? json(*errors) : json::array();
  auto cfg = sync::config::load(c);
  if (cfg.ok()) {
    s["cursor"] = cfg->last_seen_user_seq;
    s["last_error"] = cfg->last_error ? json(*cfg->last_error) : json(nullptr);
    s["enabled"] = cfg->enabled;
  }
  return s;
}

// What the driver may name in its next requests.
json ids(sql::Connection& c) {
  auto list = [&](const char* q) {
    auto v = c.query_all<std::string>(q, [](const sql::Row& r) { return r.text(0); });
    return v.ok() ? json(*v) : json::array();
  };
  return {{"pages", list("SELECT id FROM pages ORDER BY id")},
          {"pins", list("SELECT id FROM shared_objects ORDER BY id")},
          // Each page's pins, and the pins no page holds, for documents that host them.
          {"page_pins", list("SELECT COALESCE(source_page_id, '') || ' ' || id FROM shared_objects ORDER BY id")},
          {"lineages", list("SELECT id FROM lineages ORDER BY id")},
          {"dates", list("SELECT DISTINCT date FROM pages ORDER BY date")}};
}

// The stored CRDT state and document of one page, for the driver's edits.
json page_state(sql::Connection& c, const std::string& id) {
  auto r = c.query_row(
      "SELECT yjs_state, content_json FROM pages WHERE id = ?",
      [](const sql::Row& row) -> base::Result<json> {
        QV_ASSIGN(auto state, row.opt_blob(0));
        QV_ASSIGN(auto doc, row.opt_text(1));
        return json{{"yjs_state", state ? json(sync::codec::hex_lower(*state)) : json(nullptr)},
                    {"content_json", doc ? json(*doc) : json(nullptr)}};
      },
      id);
  if (!r.ok()) return {{"error", r.error()}};
  return *r;
}

json tick(app::AppState& state) {
  auto db = state.db.get();
  auto engine = state.engine.get();
  std::optional<sync::keys::UserKeys> user;
  std::optional<sync::keys::DeviceKeys> device;
  {
    auto guard = db->lock();
    if (!guard.ok()) return {{"error", guard.error()}};
    auto u = sync::keys::load_user_keys(guard->conn());
    auto d = sync::keys::load_device_keys(guard->conn());
    if (!u.ok() || !d.ok() || !*u || !*d) return {{"error", "keys not configured"}};
    user = std::move(**u);
    device = std::move(**d);
  }
  const auto out = sync::worker::tick(db, *user, *device, *engine);
  const char* kind = out.kind == sync::worker::TickOutcome::Kind::Ran      ? "Ran"
                     : out.kind == sync::worker::TickOutcome::Kind::Failed ? "Failed"
                                                                           : "Skipped";
  return {{"kind", kind}, {"count", out.count}, {"changed", out.changed}, {"message", out.message}};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 || std::string(argv[1]) != "--data-dir") {
    std::fprintf(stderr, "usage: converge_device --data-dir DIR\n");
    return 2;
  }
  const std::string data_dir = argv[2];
  // Answers on the original stdout; anything else printed goes to stderr.
  FILE* answers = ::fdopen(::dup(1), "w");
  ::dup2(2, 1);
  {
    std::filesystem::path dir = std::filesystem::absolute(data_dir).lexically_normal();
    ::setenv("XDG_DATA_HOME", dir.c_str(), 1);
  }
  std::atomic<int64_t> offset{0};
  base::set_clock_for_tests([&offset] { return real_ms() + offset.load(); });

  std::thread backfill;
  app::StartupHooks hooks;
  hooks.retrieve_key = [](const std::filesystem::path&) { return std::optional<std::string>(); };
  hooks.start_backfill = [&](db::DbRef db, op_log::EngineRef engine) {
    backfill = std::thread([db, engine] {
      for (;;) {
        auto batch = op_log::backfill::run_batch(*db, *engine, op_log::backfill::kBatchSize);
        if (!batch.ok() || batch->second) return;
      }
    });
  };
  // Starting the worker runs the backfill again (as the app's spawn does),
  // here to its end; the ticks themselves come from the driver.
  hooks.spawn_worker = [](db::DbRef db, op_log::EngineRef engine, std::chrono::milliseconds,
                          std::optional<sync::worker::WorkerCallbacks>)
      -> base::Result<std::optional<sync::worker::WorkerHandle>> {
    for (;;) {
      auto batch = op_log::backfill::run_batch(*db, *engine, op_log::backfill::kBatchSize);
      if (!batch.ok() || batch->second) break;
    }
    return std::optional<sync::worker::WorkerHandle>();
  };
  app::AppState state(app::fixed_platform(data_dir));
  base::Status started = app::run_startup(state, hooks);
  if (backfill.joinable()) backfill.join();
  if (!started.ok()) {
    std::fprintf(stderr, "start-up failed: %s\n", started.error().c_str());
    return 1;
  }
  command::Dispatcher dispatcher(app::command_table(), state, 2);

  std::string line;
  while (std::getline(std::cin, line)) {
    json answer;
    auto req = json::parse(line, nullptr, false);
    if (req.is_discarded() || !req.is_object()) {
      answer = {{"error", "not a JSON object"}};
    } else if (req.contains("call")) {
      const std::string args = req.contains("args") ? req["args"].dump() : "{}";
      command::Answer a = dispatcher.dispatch(req["call"].get<std::string>(), args);
      if (a.ok())
        answer = {{"ok", json::parse(a->dump(-1, ' ', false, base::ordered_json::error_handler_t::replace))}};
      else
        answer = {{"error", a.error()}};
    } else if (req.contains("tick")) {
      answer = tick(state);
    } else if (req.contains("clock_offset_ms")) {
      offset.store(req["clock_offset_ms"].get<int64_t>());
      answer = {{"ok", nullptr}};
    } else if (req.contains("status") || req.contains("dump") || req.contains("ids") ||
               (req.contains("page") && req["page"].is_string())) {
      auto db = state.db.get();
      auto guard = db->lock();
      if (!guard.ok())
        answer = {{"error", guard.error()}};
      else
        answer = req.contains("dump")   ? json{{"dump", dump(guard->conn())}}
                 : req.contains("ids")  ? ids(guard->conn())
                 : req.contains("page") ? page_state(guard->conn(), req["page"].get<std::string>())
                                        : status(guard->conn());
    } else {
      answer = {{"error", "unknown request"}};
    }
    const std::string text = answer.dump(-1, ' ', false, json::error_handler_t::replace);
    std::fprintf(answers, "%s\n", text.c_str());
    std::fflush(answers);
  }
  return 0;
}
