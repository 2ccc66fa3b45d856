// bench_page_save: save_page_content of a 50 KB document hosting 20 pins,
// called by name through the dispatcher with durable writes, each save
// changing one unpinned paragraph as typing does. Compared, interleaved in
// one run:
//  - against the floor apart, as a harness written apart from this one
//    measures it: the same page write on a copy of the journal of its own
//    (so its WAL, and the checkpoints that drain it, hold its pages alone),
//    its full-text row deleted by the rowid it kept from its insert, one
//    commit; 200 and 20,000 pages, plain and encrypted (goal: at most 2x).
//    The bare write below shares our journal: a checkpoint its commit
//    crosses copies pages our saves wrote too, and it finds its full-text
//    row through the index; both make our ratio to it read lower;
//  - against the bare write of the same page: one transaction of the
//    UPDATE, the full-text delete (rows found through the index) and insert,
//    and one commit, on our journal; 200 and 20,000 pages, plain and
//    encrypted;
//  - against the bare write of every row the save must write: the same
//    page write plus the operation row with the same payload, the clock row
//    and the page's clock stamps, the read and rewrite of each hosted pin,
//    the orphaning statement and both reference tables, one commit (no
//    goal: it shows how much of the first ratio is the rows themselves);
//  - the same save on the 20,000-page journal against the 200-page one
//    (goal: at most 1.2x);
//  - the database pages the connection writes for 20 saves against 20 bare
//    writes (SQLite's own count; steady where the disk's timing is not);
//  - with --growth DIR, how much the journal file grows over 500 saves of
//    one-word edits, CRDT saves (the editor's whole state, from DIR: node
//    tests/node/yjs_growth.mjs DIR 250) and content saves alternating:
//    with sync off (goal: at most 5 MB; beside it, every save's row kept as
//    before saves took each other's place), and with sync on, every save
//    sealed and acknowledged before the next and each upload pass
//    compacting what the previous pull passed (goal: at most what is
//    unacknowledged plus a document per page); and as saves received from
//    another device, each stored as the pull stores it, kept whole (as
//    before received saves were compacted) and compacted by the upload
//    pass's compaction through the cursor. The relay is not run: the
//    acknowledgement and the receipt are the passes' own statements.
// Before timing, both sides write the same document once and the page row
// and its full-text row they leave are compared.
//
//   bench_page_save [--keep DIR] [--rounds N] [--calls N] [--plain-only] [--growth DIR] [--growth-only]
//                   [--checkpoints] [--floor-only] [--saves-only N]
//
// --checkpoints runs each first comparison once more with the WAL's
// checkpoints counted and timed per side (the side whose commit crosses
// 1,000 frames pays for one).
// --floor-only runs the first comparison against the floor apart only;
// --saves-only N runs N of our saves on the 200-page plain journal, for a
// profiler.
// --keep DIR keeps the filled journals in DIR between runs.
#include <sqlite3.h>
#include <stdlib.h>

#include <chrono>
#include <ctime>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/compare.hpp"
#include "common/journal.hpp"
#include "journal/pin_cache.hpp"
#include "base/clock.hpp"
#include "journal/refs.hpp"
#include "sync_config/config.hpp"
#include "engine/pass/passes.hpp"

namespace {

using base::json;

constexpr int kPins = 20;
constexpr size_t kTargetBytes = 50 * 1024;
constexpr const char* kDate = "2030-01-01";

json paragraph(const std::string& text, const char* pin_id = nullptr) {
  json p = {{"type", "paragraph"}, {"content", json::array({{{"type", "text"}, {"text", text}}})}};
  if (pin_id) p["attrs"] = {{"pinId", pin_id}, {"blockId", std::string("blk") + pin_id}};
  return p;
}

std::string pin_id(int i) { return "bench-pin-" + std::to_string(i); }

// The editor's document: pinned paragraphs spread among plain ones, a few
// references, and the first paragraph carrying the changing text, with
// `typed` letters more in it (so each save of the timed stream is a letter
// longer than the one before, as typing makes it, and no row of it keeps
// its size).
std::string document(int edit, int typed = 0) {
  static const std::string words =
      "the morning walk went long and the plan for the week changed twice before coffee was done ";
  json content = json::array();
  size_t size = 0;
  for (int i = 0; size < kTargetBytes; ++i) {
    const bool pinned = i % 10 == 3 && i / 10 < kPins;
    std::string text =
        words + words + (i == 0 ? "edit " + std::to_string(edit) + std::string(static_cast<size_t>(typed), 'x')
                                : std::to_string(i));
    const std::string pin = pinned ? pin_id(i / 10) : std::string();
    json p = paragraph(text, pinned ? pin.c_str() : nullptr);
    if (i % 25 == 7)
      p["content"].push_back({{"type", "pageRef"}, {"attrs", {{"targetId", "page-" + std::to_string(i)}}}});
    size += p.dump().size();
    content.push_back(std::move(p));
  }
  return json{{"type", "doc"}, {"content", content}}.dump();
}

// One journal with its page under edit and the documents to save.
struct Journal {
  std::string label;
  bench_journal::App app;
  std::string page_id;
  int next = 0;
  int64_t fts_rowid = 0;
};

constexpr int kDocs = 16;
std::vector<std::string> docs, texts, args_text;

// What a save writes beyond the page row, worked out before timing.
struct Rows {
  std::vector<std::pair<std::string, std::string>> pins;  // id, cache text
  std::vector<std::string> page_refs, pin_refs;
};
std::vector<Rows> rows_of;

Rows rows_for(const std::string& doc_text) {
  const json doc = json::parse(doc_text);
  Rows r;
  commands::HostingMap map;
  commands::collect_pin_nodes(doc, map);
  for (const auto& [id, nodes] : map) r.pins.emplace_back(id, base::canonical_dump(nodes.front()));
  std::set<std::string> targets;
  commands::collect_page_ref_targets(doc, targets);
  r.page_refs.assign(targets.begin(), targets.end());
  targets.clear();
  commands::collect_pin_ref_targets(doc, targets);
  r.pin_refs.assign(targets.begin(), targets.end());
  return r;
}

// `copy_as` names a fresh copy of the filled journal to start instead, so
// a side writes a journal (and a WAL) of its own.
std::optional<Journal> open_journal(const std::filesystem::path& root, int pages, bool encrypted,
                                    const char* copy_as = nullptr) {
  auto dir = bench_journal::prepare(root, pages, encrypted);
  if (!dir) return std::nullopt;
  if (copy_as) {
    const auto copy = root / (std::string(copy_as) + "-" + dir->filename().string());
    std::error_code ec;
    std::filesystem::remove_all(copy, ec);
    std::filesystem::create_directories(copy, ec);
    // The source is closed and checkpointed: its database file is the journal.
    std::filesystem::copy_file(*dir / db::kDbFileName, copy / db::kDbFileName, ec);
    if (ec) return std::nullopt;
    dir = copy;
  }
  auto app = bench_journal::start(*dir, encrypted);
  if (!app) return std::nullopt;
  Journal j{bench_journal::label(pages, encrypted), std::move(*app), {}, 0, 0};
  auto guard = j.app.db().lock();
  if (!guard.ok()) return std::nullopt;
  sql::Connection& conn = guard->conn();
  auto id = conn.query_row("SELECT id FROM pages WHERE date = ? AND page_number = 1",
                           [](const sql::Row& r) { return r.text(0); }, kDate);
  if (!id.ok()) {
    const auto stamp = "2030-01-01T08:00:00.000000+00:00";
    if (!conn.execute("INSERT INTO pages (id, date, page_number, created_at, updated_at) VALUES (?, ?, 1, ?, ?)",
                      "bench-page", kDate, stamp, stamp)
             .ok())
      return std::nullopt;
    id = std::string("bench-page");
  }
  j.page_id = *id;
  for (int i = 0; i < kPins; ++i)
    if (!conn.execute("INSERT OR IGNORE INTO shared_objects (id, source_page_id, object_type, content, created_at, "
                      "updated_at) VALUES (?, ?, 'block', '', 't', 't')",
                      pin_id(i), j.page_id)
             .ok())
      return std::nullopt;
  return j;
}

std::string args_for(const Journal& j, int doc) {
  std::string out = args_text[static_cast<size_t>(doc)];
  out.replace(out.find("PAGE_ID"), 7, j.page_id);
  return out;
}

bool save(Journal& j) {
  const int doc = j.next++ % kDocs;
  auto a = j.app.call("save_page_content", args_for(j, doc));
  if (!a.ok()) std::fprintf(stderr, "save_page_content: %s\n", a.error().c_str());
  return a.ok();
}

// The least work that stores the same page row and search row.
bool bare_write(Journal& j, int doc) {
  auto guard = j.app.db().lock();
  if (!guard.ok()) return false;
  sql::Connection& conn = guard->conn();
  bool good = conn.exec("BEGIN").ok() &&
              conn.execute("UPDATE pages SET content_json = ?, updated_at = ? WHERE id = ?",
                           docs[static_cast<size_t>(doc)], "2030-01-01T09:00:00.000000+00:00", j.page_id)
                  .ok() &&
              conn.execute(search::kDeletePageRows, j.page_id).ok() &&
              conn.execute("INSERT INTO pages_fts (page_id, content, what_matters_now, what_shifted, "
                           "voice_memo_transcript) VALUES (?, ?, NULL, NULL, NULL)",
                           j.page_id, texts[static_cast<size_t>(doc)])
                  .ok() &&
              conn.exec("COMMIT").ok();
  if (!good) {
    if (conn.in_transaction()) (void)conn.exec("ROLLBACK");
    std::fprintf(stderr, "bare write failed\n");
  }
  return good;
}

bool bare(Journal& j) { return bare_write(j, j.next++ % kDocs); }

// The floor as a harness apart from this one writes it: its own copy of the
// journal, so its WAL and its checkpoints hold its own pages only; the
// full-text row deleted by the rowid it was given when it was inserted (no
// lookup), the search text extracted beforehand, one commit.
struct Floor {
  Journal j;
  int64_t fts_rowid = 0;
};

bool floor_write(Floor& f, int doc) {
  auto guard = f.j.app.db().lock();
  if (!guard.ok()) return false;
  sql::Connection& conn = guard->conn();
  bool good = conn.exec("BEGIN").ok() &&
              conn.execute("UPDATE pages SET content_json = ?, updated_at = ? WHERE id = ?",
                           docs[static_cast<size_t>(doc)], "2030-01-01T09:00:00.000000+00:00", f.j.page_id)
                  .ok() &&
              (f.fts_rowid == 0 || conn.execute("DELETE FROM pages_fts WHERE rowid = ?", f.fts_rowid).ok()) &&
              conn.execute("INSERT INTO pages_fts (page_id, content, what_matters_now, what_shifted, "
                           "voice_memo_transcript) VALUES (?, ?, NULL, NULL, NULL)",
                           f.j.page_id, texts[static_cast<size_t>(doc)])
                  .ok();
  if (good) f.fts_rowid = sqlite3_last_insert_rowid(conn.raw());
  good = good && conn.exec("COMMIT").ok();
  if (!good) {
    if (conn.in_transaction()) (void)conn.exec("ROLLBACK");
    std::fprintf(stderr, "floor write failed\n");
  }
  return good;
}

bool floor_side(Floor& f) { return floor_write(f, f.j.next++ % kDocs); }

std::optional<Floor> open_floor(const std::filesystem::path& root, int pages, bool encrypted) {
  auto j = open_journal(root, pages, encrypted, "floor");
  if (!j) return std::nullopt;
  Floor f{std::move(*j), 0};
  // The page's one full-text row, if it has one, is the floor's to replace.
  auto guard = f.j.app.db().lock();
  if (!guard.ok()) return std::nullopt;
  auto ids = guard->conn().query_all<int64_t>("SELECT id FROM pages_fts_content WHERE c0 = ?",
                                              [](const sql::Row& r) { return r.i64(0); }, f.j.page_id);
  if (!ids.ok() || ids->size() > 1) return std::nullopt;
  if (!ids->empty()) f.fts_rowid = ids->front();
  return f;
}

// The least work that writes every row the save writes, in one commit.
bool rows_write(Journal& j, int doc) {
  auto guard = j.app.db().lock();
  if (!guard.ok()) return false;
  sql::Connection& conn = guard->conn();
  const size_t d = static_cast<size_t>(doc);
  const Rows& rows = rows_of[d];
  const std::string now = "2030-01-01T09:00:00.000000+00:00";
  const int64_t stamp = (int64_t{1} << 50) + ++j.fts_rowid;
  std::string payload = "{\"fields\":{\"content_json\":";
  base::append_json_string(payload, docs[d]);
  payload += "},\"hlc_ts\":" + std::to_string(stamp) + ",\"op\":\"save_page_content\",\"page_id\":";
  base::append_json_string(payload, j.page_id);
  payload += "}";
  bool good = conn.exec("BEGIN").ok() &&
              conn.execute("UPDATE pages SET content_json = ?, updated_at = ? WHERE id = ?", docs[d], now, j.page_id)
                  .ok() &&
              conn.execute(search::kDeletePageRows, j.page_id).ok() &&
              conn.execute("INSERT INTO pages_fts (page_id, content, what_matters_now, what_shifted, "
                           "voice_memo_transcript) VALUES (?, ?, NULL, NULL, NULL)",
                           j.page_id, texts[d])
                  .ok();
  for (const auto& [id, content] : rows.pins) {
    good = good &&
           conn.query_row("SELECT content, title FROM shared_objects WHERE id = ?",
                          [](const sql::Row& r) { return r.opt_text(0); }, id)
               .ok() &&
           conn.execute("UPDATE shared_objects SET content = ?, source_page_id = ?, updated_at = ? WHERE id = ?",
                        content, j.page_id, now, id)
               .ok();
  }
  std::string orphan =
      "UPDATE shared_objects SET status = 'orphaned', updated_at = ? WHERE source_page_id = ? AND status = 'open' "
      "AND id NOT IN (";
  for (size_t i = 0; i < rows.pins.size(); ++i) orphan += i ? ",?" : "?";
  orphan += ")";
  if (good) {
    auto st = conn.prepare_cached(orphan);
    good = st.ok() && st->bind(1, now).ok() && st->bind(2, j.page_id).ok();
    for (size_t i = 0; good && i < rows.pins.size(); ++i)
      good = st->bind(static_cast<int>(i) + 3, rows.pins[i].first).ok();
    good = good && st->step().ok();
  }
  good = good &&
         conn.execute("DELETE FROM page_refs WHERE source_page_id = ?", j.page_id).ok() &&
         conn.execute("DELETE FROM pin_refs WHERE source_page_id = ?", j.page_id).ok();
  for (const auto& target : rows.page_refs)
    good = good && conn.execute("INSERT OR IGNORE INTO page_refs (source_page_id, target_page_id, created_at) "
                                "VALUES (?, ?, ?)",
                                j.page_id, target, now)
                       .ok();
  for (const auto& target : rows.pin_refs)
    good = good && conn.execute("INSERT OR IGNORE INTO pin_refs (source_page_id, target_pin_id, created_at) "
                                "VALUES (?, ?, ?)",
                                j.page_id, target, now)
                       .ok();
  good = good &&
         conn.execute("INSERT INTO hlc_state (id, physical_ms, logical) VALUES (1, ?, 0) ON CONFLICT(id) DO UPDATE "
                      "SET physical_ms = excluded.physical_ms, logical = excluded.logical",
                      stamp >> 16)
             .ok() &&
         conn.execute("INSERT INTO op_log (op_id, op_kind, doc_id, stream_id, payload_blob, hlc_ts, state, "
                      "applied_at, created_at, epoch) VALUES (?, 'page_blob', ?, 1, ?, ?, 'local_only', 0, 0, 0)",
                      base::uuid_v4(), j.page_id, sql::BlobRef{payload.data(), payload.size()},
                      stamp)
             .ok() &&
         conn.execute("UPDATE pages SET applied_hlc_ts = MAX(applied_hlc_ts, ?1), hlc_content = MAX(hlc_content, ?1) "
                      "WHERE id = ?2",
                      stamp, j.page_id)
             .ok() &&
         conn.exec("COMMIT").ok();
  if (!good) {
    if (conn.in_transaction()) (void)conn.exec("ROLLBACK");
    std::fprintf(stderr, "rows write failed\n");
  }
  return good;
}

bool rows(Journal& j) { return rows_write(j, j.next++ % kDocs); }

// Database pages this journal's connection wrote since the last call.
int pages_written(Journal& j) {
  auto guard = j.app.db().lock();
  if (!guard.ok()) return -1;
  int current = 0, highest = 0;
  if (sqlite3_db_status(guard->conn().raw(), SQLITE_DBSTATUS_CACHE_WRITE, &current, &highest, 1) != SQLITE_OK)
    return -1;
  return current;
}

template <class F>
int pages_for(Journal& j, int calls, F&& f) {
  pages_written(j);
  for (int i = 0; i < calls; ++i)
    if (!f()) return -1;
  return pages_written(j);
}

// The page's document and the text of its full-text rows.
std::string written(Journal& j) {
  auto guard = j.app.db().lock();
  if (!guard.ok()) return "<lock>";
  auto row = guard->conn().query_row(
      "SELECT content_json || '|' || (SELECT group_concat(content, '|') FROM pages_fts WHERE rowid IN "
      "(SELECT id FROM pages_fts_content WHERE c0 = ?1)) FROM pages WHERE id = ?1",
      [](const sql::Row& r) { return r.text(0); }, j.page_id);
  return row.ok() ? *row : "<" + row.error() + ">";
}

bool same_answers(Journal& j) {
  auto a = j.app.call("save_page_content", args_for(j, 0));
  if (!a.ok()) return false;
  const std::string ours = written(j);
  if (!bare_write(j, 0)) return false;
  return written(j) == ours;
}

// Ours and the floor, each on its own journal, leave the same page and
// search rows for the same document.
bool same_as_floor(Journal& j, Floor& f) {
  auto a = j.app.call("save_page_content", args_for(j, 1));
  if (!a.ok() || !floor_write(f, 1)) return false;
  return written(j) == written(f.j);
}

// The calling thread's CPU time per call (the save runs on it): what the
// two sides cost beside the disk's waits, which a loaded machine stretches.
template <class F>
bool cpu_calls(int calls, F& f, double& ms_per_call) {
  timespec a{}, b{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &a);
  for (int i = 0; i < calls; ++i)
    if (!f()) return false;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &b);
  ms_per_call = (static_cast<double>(b.tv_sec - a.tv_sec) * 1e3 + static_cast<double>(b.tv_nsec - a.tv_nsec) / 1e6) /
                calls;
  return true;
}

// ---- Checkpoints ----

// The WAL's checkpoints, which the side whose commit crosses the threshold
// pays for: the same rule as SQLite's automatic one (1,000 frames), counted
// and timed per side.
struct Checkpoints {
  int side = 0;
  int count[2] = {0, 0};
  double ms[2] = {0, 0};
};

int checkpoint_hook(void* arg, sqlite3* db, const char* name, int frames) {
  auto* c = static_cast<Checkpoints*>(arg);
  if (frames < 1000) return SQLITE_OK;
  const auto t0 = bench_compare::Clock::now();
  sqlite3_wal_checkpoint_v2(db, name, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
  c->ms[c->side] += std::chrono::duration<double, std::milli>(bench_compare::Clock::now() - t0).count();
  ++c->count[c->side];
  return SQLITE_OK;
}

// ---- Growth ----

int64_t file_bytes(Journal& j) {
  auto guard = j.app.db().lock();
  if (!guard.ok()) return -1;
  auto n = guard->conn().query_row("SELECT page_count * page_size FROM pragma_page_count(), pragma_page_size()",
                                   [](const sql::Row& r) { return r.i64(0); });
  return n.ok() ? *n : -1;
}

std::optional<std::vector<uint8_t>> read_file(const std::filesystem::path& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return std::nullopt;
  std::vector<uint8_t> out;
  uint8_t buf[65536];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) out.insert(out.end(), buf, buf + n);
  std::fclose(f);
  return out;
}

// What the upload pass does to a page's ops when the relay takes them at
// once: compaction through the last pull's cursor, the seal stored in the
// row, then the acknowledgement; the pull passes them afterwards.
bool sent_and_acknowledged(Journal& j, int64_t& seq, int64_t& pulled) {
  auto guard = j.app.db().lock();
  if (!guard.ok()) return false;
  sql::Connection& conn = guard->conn();
  if (!sync::upload::compact_sent_saves(conn, pulled).ok()) return false;
  auto ids = conn.query_all<std::string>("SELECT op_id FROM op_log WHERE state = 'local_only' ORDER BY hlc_ts",
                                         [](const sql::Row& r) { return r.text(0); });
  if (!ids.ok()) return false;
  for (const auto& id : *ids) {
    if (!conn.execute("UPDATE op_log SET ciphertext = zeroblob(length(payload_blob) + 56) WHERE op_id = ?", id).ok() ||
        !conn.execute("UPDATE op_log SET state = 'committed', user_seq = ? WHERE op_id = ?", ++seq,
                      id)
             .ok())
      return false;
  }
  if (!sync::config::set_last_seen_user_seq(conn, seq).ok()) return false;
  pulled = seq;
  return true;
}

// A stream of saves received from another device: each save's row as the
// pull stores it (received, the other device's, its sealed copy, the next
// sequence number, the cursor past it), the page as its merge leaves it;
// then the upload pass's compaction, or none (as before received saves were
// compacted).
bool received_from_another(Journal& j, int64_t& seq, bool compact) {
  auto guard = j.app.db().lock();
  if (!guard.ok()) return false;
  sql::Connection& conn = guard->conn();
  if (compact && !sync::upload::compact_sent_saves(conn, seq).ok()) return false;
  auto ids = conn.query_all<std::string>("SELECT op_id FROM op_log WHERE state = 'local_only' ORDER BY hlc_ts",
                                         [](const sql::Row& r) { return r.text(0); });
  if (!ids.ok()) return false;
  for (const auto& id : *ids) {
    if (!conn.execute("UPDATE op_log SET state = 'received', device_id = '00000000-0000-4000-8000-0000000000bb', "
                      "ciphertext = zeroblob(length(payload_blob) + 56), user_seq = ? WHERE op_id = ?",
                      ++seq, id)
             .ok())
      return false;
  }
  return sync::config::set_last_seen_user_seq(conn, seq).ok();
}

int64_t log_bytes(Journal& j) {
  auto guard = j.app.db().lock();
  if (!guard.ok()) return -1;
  auto n = guard->conn().query_row(
      "SELECT COALESCE(SUM(length(payload_blob) + COALESCE(length(ciphertext), 0)), 0) FROM op_log",
      [](const sql::Row& r) { return r.i64(0); });
  return n.ok() ? *n : -1;
}

struct Growth {
  int64_t file = 0, log = 0;
};

// 500 saves, CRDT and content alternating (bare: the same page and search
// rows written bare, no log); answers the growth of the file and of the
// log's bytes.
// kept: every save's row stays, as when no save took another's place (each
// row is marked sealed, so none is replaceable).
enum class Received { no, kept_whole, compacted };

std::optional<Growth> growth(const std::filesystem::path& root, const std::filesystem::path& data, bool sync_on,
                             bool bare_rows, bool kept, Received received = Received::no) {
  auto j = open_journal(root, 200, false);
  if (!j) return std::nullopt;
  const int64_t before = file_bytes(*j), log_before = log_bytes(*j);
  if (bare_rows) {
    for (int i = 0; i < 500; ++i)
      if (!bare_write(*j, i % kDocs)) return std::nullopt;
    return Growth{file_bytes(*j) - before, log_bytes(*j) - log_before};
  }
  int64_t seq = 0, pulled = 0;
  for (int i = 0; i < 500; ++i) {
    json args = {{"pageId", j->page_id}, {"contentJson", document(1000 + i)}};
    if (i % 2 == 0) {
      auto state = read_file(data / ("state-" + std::to_string(i / 2) + ".bin"));
      if (!state) {
        std::fprintf(stderr, "no %s/state-%d.bin: run node tests/node/yjs_growth.mjs %s 250\n", data.c_str(), i / 2,
                     data.c_str());
        return std::nullopt;
      }
      args["yjsState"] = *state;
    }
    auto a = j->app.call("save_page_content", args.dump());
    if (!a.ok()) {
      std::fprintf(stderr, "save_page_content: %s\n", a.error().c_str());
      return std::nullopt;
    }
    if (received != Received::no) {
      if (!received_from_another(*j, seq, received == Received::compacted)) return std::nullopt;
    } else if (sync_on && !sent_and_acknowledged(*j, seq, pulled)) {
      return std::nullopt;
    }
    if (kept) {
      auto guard = j->app.db().lock();
      if (!guard.ok() ||
          !guard->conn().exec("UPDATE op_log SET ciphertext = x'' WHERE state = 'local_only' AND ciphertext IS NULL").ok())
        return std::nullopt;
    }
  }
  return Growth{file_bytes(*j) - before, log_bytes(*j) - log_before};
}

}  // namespace

int main(int argc, char** argv) {
  std::string keep;
  int rounds = 9, calls = 8;
  bool plain_only = false, growth_only = false, checkpoints = false, floor_only = false;
  int saves_only = 0;
  std::string growth_data;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--keep") == 0 && i + 1 < argc) keep = argv[++i];
    else if (std::strcmp(argv[i], "--rounds") == 0 && i + 1 < argc) rounds = std::max(1, std::atoi(argv[++i]));
    else if (std::strcmp(argv[i], "--calls") == 0 && i + 1 < argc) calls = std::max(1, std::atoi(argv[++i]));
    else if (std::strcmp(argv[i], "--plain-only") == 0) plain_only = true;
    else if (std::strcmp(argv[i], "--growth") == 0 && i + 1 < argc) growth_data = argv[++i];
    else if (std::strcmp(argv[i], "--growth-only") == 0) growth_only = true;
    else if (std::strcmp(argv[i], "--checkpoints") == 0) checkpoints = true;
    else if (std::strcmp(argv[i], "--floor-only") == 0) floor_only = true;
    else if (std::strcmp(argv[i], "--saves-only") == 0 && i + 1 < argc) saves_only = std::max(1, std::atoi(argv[++i]));
  }
  char tmpl[] = "/tmp/quorvel-bench-XXXXXX";
  if (keep.empty() && !mkdtemp(tmpl)) return 1;
  const std::filesystem::path root = keep.empty() ? std::filesystem::path(tmpl) : std::filesystem::path(keep);

  for (int i = 0; i < kDocs; ++i) {
    docs.push_back(document(i, i));
    texts.push_back(search::extract_search_text(json::parse(docs.back())).value_or(""));
    rows_of.push_back(rows_for(docs.back()));
    args_text.push_back(json{{"pageId", "PAGE_ID"}, {"contentJson", docs.back()}}.dump());
  }
  std::printf("document: %zu bytes, %d pins; %d rounds of %d calls a side\n", docs[0].size(), kPins, rounds, calls);
  int rc = 0;
  if (!growth_data.empty()) {
    struct Run {
      const char* name;
      bool sync_on, bare, kept;
      Received received = Received::no;
    } runs[] = {{"bare page and search rows, no log", false, true, false},
                {"sync off, every save's row kept", false, false, true},
                {"sync off", false, false, false},
                {"sync on, all acknowledged", true, false, false},
                {"received from another device, kept whole (before)", true, false, false, Received::kept_whole},
                {"received from another device, compacted", true, false, false, Received::compacted}};
    for (const Run& r : runs) {
      // A journal of its own: the timed ones below stay as they were.
      const auto dir = root / "growth";
      std::filesystem::remove_all(dir);
      auto grown = growth(dir, growth_data, r.sync_on, r.bare, r.kept, r.received);
      if (!grown) return 1;
      const double mb = static_cast<double>(grown->file) / 1e6;
      std::printf("journal growth, 500 saves of a 50 KB page, %s: file %.2f MB, log %.2f MB%s\n", r.name, mb,
                  static_cast<double>(grown->log) / 1e6,
                  r.bare || r.kept || r.received == Received::kept_whole ? ""
                  : r.sync_on ? " (goal: a document per page)"
                              : " (goal: file at most 5 MB)");
      if (!r.sync_on && !r.bare && !r.kept && mb > 5.0) rc = 1;
      std::filesystem::remove_all(dir);
    }
  }
  if (growth_only) {
    if (keep.empty()) std::filesystem::remove_all(root);
    return rc;
  }
  if (saves_only) {
    // Our saves alone, for a profiler.
    auto j = open_journal(root, 200, false, "profile");
    if (!j) return 1;
    for (int i = 0; i < saves_only; ++i)
      if (!save(*j)) return 1;
    return 0;
  }
  bench_compare::print_header();

  for (bool encrypted : {false, true}) {
    if (encrypted && plain_only) break;
    auto small = open_journal(root, 200, encrypted);
    auto large = open_journal(root, 20000, encrypted);
    auto small_floor = open_floor(root, 200, encrypted);
    auto large_floor = open_floor(root, 20000, encrypted);
    if (!small || !large || !small_floor || !large_floor) return 1;
    for (auto [j, fl] : {std::pair{&*small, &*small_floor}, std::pair{&*large, &*large_floor}}) {
      {
        const bool equal = same_as_floor(*j, *fl);
        auto f = bench_compare::compare(rounds, calls, 2, [&] { return save(*j); }, [&] { return floor_side(*fl); });
        bench_compare::print_row("save_page_content (dispatcher)", "floor apart: own journal, FTS by rowid", j->label,
                                 f, equal);
        if (!equal) rc = 1;
        auto c = bench_compare::compare_timed([](int n, auto& call, double& ms) { return cpu_calls(n, call, ms); },
                                              rounds, calls, 2, [&] { return save(*j); },
                                              [&] { return floor_side(*fl); });
        bench_compare::print_row("save_page_content, thread CPU time", "floor apart, thread CPU time", j->label, c,
                                 false);
        const int ours_pages = pages_for(*j, 20, [&] { return save(*j); });
        const int floor_pages = pages_for(fl->j, 20, [&] { return floor_side(*fl); });
        std::printf("%-44s %-40s %-22s %9d %9d pages written for 20 calls\n", "save_page_content (dispatcher)",
                    "floor apart: own journal, FTS by rowid", j->label.c_str(), ours_pages, floor_pages);
      }
      if (floor_only) continue;
      const bool equal = same_answers(*j);
      auto f = bench_compare::compare(rounds, calls, 2, [&] { return save(*j); }, [&] { return bare(*j); });
      bench_compare::print_row("save_page_content (dispatcher)", "bare write, one commit", j->label, f, equal);
      if (!equal) rc = 1;
      auto g = bench_compare::compare(rounds, calls, 2, [&] { return save(*j); }, [&] { return rows(*j); });
      bench_compare::print_row("save_page_content (dispatcher)", "bare write of all its rows", j->label, g, false);
      if (checkpoints) {
        Checkpoints c;
        {
          auto guard = j->app.db().lock();
          if (guard.ok()) sqlite3_wal_hook(guard->conn().raw(), checkpoint_hook, &c);
        }
        auto h = bench_compare::compare(
            rounds, calls, 2, [&] { return c.side = 0, save(*j); }, [&] { return c.side = 1, bare(*j); });
        bench_compare::print_row("save_page_content, checkpoints timed", "bare write, one commit", j->label, h, false);
        std::printf("  checkpoints: ours %d (%.1f ms), bare %d (%.1f ms) over %d calls a side\n", c.count[0], c.ms[0],
                    c.count[1], c.ms[1], (rounds + 2) * calls);
        auto guard = j->app.db().lock();
        if (guard.ok()) sqlite3_wal_autocheckpoint(guard->conn().raw(), 1000);
      }
      const int ours_pages = pages_for(*j, 20, [&] { return save(*j); });
      const int bare_pages = pages_for(*j, 20, [&] { return bare(*j); });
      std::printf("%-44s %-40s %-22s %9d %9d pages written for 20 calls\n", "save_page_content (dispatcher)",
                  "bare write, one commit", j->label.c_str(), ours_pages, bare_pages);
    }
    if (floor_only) continue;
    auto f = bench_compare::compare(rounds, calls, 2, [&] { return save(*large); }, [&] { return save(*small); });
    bench_compare::print_row("save_page_content at 20,000 pages", "the same save at 200 pages",
                             encrypted ? "20,000 vs 200, encrypted" : "20,000 vs 200, plain", f, false);
  }
  if (keep.empty()) std::filesystem::remove_all(root);
  return rc;
}
