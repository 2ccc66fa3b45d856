// bench_export: on a journal of 20,000 pages with 10 lines each, called by
// name through the dispatcher with a save dialog that answers at once:
//   backup_database_gui (to a new file) against a bare VACUUM INTO of the
//   same journal (goal at most 1.1x);
//   export_pages_gui in Markdown against the bare archive: the page query,
//   then for each page its two reads prepared afresh, the body, and a libzip
//   entry with the same settings, written by libzip to the path (goal at
//   most 1x).
// Runs alternate so both see the same state of the disk; medians compared.
//
//   bench_export [--pages N] [--runs N]
#include <stdlib.h>
#include <zip.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "app/commands.hpp"
#include "app/desktop/host.hpp"
#include "app/platform.hpp"
#include "app/startup.hpp"
#include "base/json.hpp"
#include "command/dispatch.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// A shell whose save dialog answers the path set before each call.
struct InstantDialog : desktop::Host {
  // Main keeps its own pointer to the host and must set this before each dispatch that saves a
  // file, or the command gets the previous path.
  fs::path next;
  desktop::Window* main_window() override { return nullptr; }
  void emit(std::string_view) override {}
  desktop::Shortcuts* shortcuts() override { return nullptr; }
  desktop::LoginItem* login_item() override { return nullptr; }
  std::optional<fs::path> choose_save_path(const desktop::SaveDialog&) override { return next; }
  std::optional<fs::path> choose_folder(const std::string&) override { return std::nullopt; }
  base::Status open_path(const fs::path&) override { return {}; }
};

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

// Takes a copy because sorting reorders it. An even count gives the upper of the two middle
// values, so 1, 2, 3, 4 gives 3. The list must not be empty, which main ensures by doing at least
// one timed run.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// The caller holds the database lock. A false return leaves the transaction open, and main then
// ends the program.
bool seed(sql::Connection& conn, int pages) {
  static const char* words[] = {"walked", "the", "long", "way", "round", "and", "noticed", "how", "quiet", "it was"};
  // One transaction covers all the rows, so the inserts share a single commit instead of paying
  // for one each.
  if (!conn.exec("BEGIN").ok()) return false;
  auto page = conn.prepare(
      "INSERT INTO pages (id, date, page_number, what_matters_now, what_shifted, created_at, updated_at) "
      "VALUES (?, ?, ?, ?, ?, '2024-01-01T09:00:00.000000+00:00', '2024-01-01T09:00:00.000000+00:00')");
  auto line = conn.prepare(
      "INSERT INTO lines (id, page_id, position, text, state, created_at) VALUES (?, ?, ?, ?, ?, 't')");
  if (!page.ok() || !line.ok()) return false;
  for (int p = 0; p < pages; ++p) {
    const std::string id = "page-" + std::to_string(p);
    char date[16];
    // Counts in years of 360 days, which gives each page a date of its own, so page_number can
    // stay 1 throughout. Page 400 gets 2001-02-11.
    std::snprintf(date, sizeof date, "%04d-%02d-%02d", 2000 + p / 360, 1 + (p / 30) % 12, 1 + p % 30);
    // The statement is reset before it takes the next row's values. Every third page, from page 0,
    // has a what_shifted text and the others an empty string, so both forms of the Markdown body
    // occur.
    if (!page->reset().ok() || !page->bind_all(id, std::string(date), int64_t{1}, "what matters " + id,
                                               p % 3 ? std::string() : "it shifted").ok() ||
        !page->step().ok())
      return false;
    for (int l = 1; l <= 10; ++l) {
      std::string text;
      for (int w = 0; w < 8; ++w) text += std::string(words[(p + l * 3 + w) % 10]) + " ";
      // Of a page's ten lines, 4 and 8 are open, 5 and 10 struck, and the other six settled.
      const char* state = l % 4 == 0 ? "open" : l % 5 == 0 ? "struck" : "settled";
      if (!line->reset().ok() ||
          !line->bind_all(id + "-" + std::to_string(l), id, int64_t{l}, text, std::string(state)).ok() ||
          !line->step().ok())
        return false;
    }
  }
  return conn.exec("COMMIT").ok();
}

// The bare archive, step by step as the export reads: rows first, then per
// page two statements prepared for it alone.
bool bare_export(sqlite3* db, const fs::path& target) {
  struct Row {
    std::string id, date;
    int64_t number;
  };
  std::vector<Row> rows;
  sqlite3_stmt* q = nullptr;
  sqlite3_prepare_v2(db, "SELECT id, date, page_number FROM pages WHERE 1=1 ORDER BY date, page_number", -1, &q,
                     nullptr);
  // The texts are copied into the row because SQLite's column pointers do not last past the next
  // step.
  while (sqlite3_step(q) == SQLITE_ROW)
    rows.push_back({reinterpret_cast<const char*>(sqlite3_column_text(q, 0)),
                    reinterpret_cast<const char*>(sqlite3_column_text(q, 1)), sqlite3_column_int64(q, 2)});
  sqlite3_finalize(q);

  int err = 0;
  // Truncating starts an empty archive even when the path already holds one.
  zip_t* za = zip_open(target.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  if (!za) return false;
  std::vector<std::string> bodies;
  // libzip keeps pointers into these strings until zip_close, so they must stay put: reserving a
  // place for each row stops the vector from moving them as it grows.
  bodies.reserve(rows.size());
  // A NULL column reads as an empty string, which the body below then leaves out like an empty
  // text.
  auto text = [](sqlite3_stmt* s, int i) {
    const unsigned char* t = sqlite3_column_text(s, i);
    return t ? std::string(reinterpret_cast<const char*>(t)) : std::string();
  };
  for (const Row& r : rows) {
    sqlite3_stmt* p = nullptr;
    sqlite3_prepare_v2(db,
                       "SELECT id, date, page_number, what_matters_now, what_shifted, created_at FROM pages WHERE id = ?",
                       -1, &p, nullptr);
    sqlite3_bind_text(p, 1, r.id.c_str(), -1, SQLITE_TRANSIENT);
    if (sqlite3_step(p) != SQLITE_ROW) return false;
    // Copied out before the statement is finalized, which ends the life of the column pointers.
    const std::string date = text(p, 1), wmn = text(p, 3), shifted = text(p, 4);
    const int64_t number = sqlite3_column_int64(p, 2);
    sqlite3_finalize(p);
    std::string md = "# " + date + " (page " + std::to_string(number) + ")\n\n";
    if (!wmn.empty()) md += "**what matters now:** " + wmn + "\n\n";
    md += "---\n\n";
    sqlite3_stmt* l = nullptr;
    sqlite3_prepare_v2(db, "SELECT position, text, state FROM lines WHERE page_id = ? ORDER BY position ASC", -1, &l,
                       nullptr);
    sqlite3_bind_text(l, 1, r.id.c_str(), -1, SQLITE_TRANSIENT);
    while (sqlite3_step(l) == SQLITE_ROW) {
      const std::string t = text(l, 1), state = text(l, 2);
      // A text "a" becomes "~~a~~" when struck, "a --" when open, and stays "a" in any other
      // state.
      md += state == "struck" ? "~~" + t + "~~\n" : state == "open" ? t + " --\n" : t + "\n";
    }
    sqlite3_finalize(l);
    if (!shifted.empty()) md += "\n---\n\n**what shifted:** " + shifted + "\n";
    bodies.push_back(std::move(md));
    const std::string name = r.date + "-p" + std::to_string(r.number) + ".md";
    // The last argument, 0, tells libzip not to free the buffer; it stays owned by the bodies
    // vector.
    zip_source_t* src = zip_source_buffer(za, bodies.back().data(), bodies.back().size(), 0);
    const zip_int64_t i = zip_file_add(za, name.c_str(), src, ZIP_FL_ENC_GUESS);
    if (i < 0) return false;
    zip_set_file_compression(za, static_cast<zip_uint64_t>(i), ZIP_CM_DEFLATE, 6);
    // The DOS date packs the day in the low five bits and the month above them, with years counted
    // from 1980. This is 1980-01-01 at midnight, so entries do not vary with the clock.
    zip_file_set_dostime(za, static_cast<zip_uint64_t>(i), 0, (1 << 5) | 1, 0);
    // The Unix mode sits in the upper 16 bits: a regular file, readable by all and writable by its
    // owner.
    zip_file_set_external_attributes(za, static_cast<zip_uint64_t>(i), 0, ZIP_OPSYS_UNIX, 0100644u << 16);
  }
  // Compression and writing happen here, not when entries are added, so this call must fall within
  // the timed span and run while the bodies still exist.
  return zip_close(za) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  int pages = 20000, runs = 5;
  // The bound leaves room for a value after each option. A value that is not a number reads as 0
  // and is raised to 1.
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--pages") == 0) pages = std::max(1, std::atoi(argv[++i]));
    else if (std::strcmp(argv[i], "--runs") == 0) runs = std::max(1, std::atoi(argv[++i]));
  }
  char tmpl[] = "/tmp/quorvel-bench-export-XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  const fs::path dir = tmpl;
  int rc = 0;
  {
    app::AppState state(app::fixed_platform(dir / "data"));
    app::StartupHooks hooks;
    // An empty hook, so start-up sets no backfill going through it beside the timed runs.
    hooks.start_backfill = [](db::DbRef, op_log::EngineRef) {};
    if (auto st = app::run_startup(state, hooks); !st.ok()) {
      std::fprintf(stderr, "start-up failed: %s\n", st.error().c_str());
      return 1;
    }
    auto host = std::make_shared<InstantDialog>();
    desktop::attach(state, host);
    command::Dispatcher dispatcher(app::command_table(), state, 1);
    auto db = state.db.get();
    {
      // The lock is held for seeding and the checkpoint, then released before any command is
      // dispatched.
      auto guard = db->lock();
      if (!seed(guard->conn(), pages)) {
        std::fprintf(stderr, "seeding failed: %s\n", guard->conn().errmsg().c_str());
        return 1;
      }
      (void)guard->conn().exec("PRAGMA wal_checkpoint(TRUNCATE)");
    }
    std::printf("journal: %d pages, %d lines, %.1f MB\n", pages, pages * 10,
                fs::file_size(dir / "data" / "vurorov.db") / 1e6);

    std::vector<double> ours_backup, bare_backup, ours_export, bare_export_ms;
    for (int r = -1; r < runs; ++r) {  // run -1 warms the caches
      // Each run has its own names because VACUUM INTO refuses a target that already has content.
      const fs::path a = dir / ("ours-" + std::to_string(r) + ".db"), b = dir / ("bare-" + std::to_string(r) + ".db");
      host->next = a;
      auto t0 = Clock::now();
      auto answer = dispatcher.dispatch("backup_database_gui");
      const double ours = ms_since(t0);
      if (!answer.ok()) {
        std::fprintf(stderr, "backup_database_gui: %s\n", answer.error().c_str());
        return 1;
      }
      t0 = Clock::now();
      {
        // Taking the lock counts towards the bare time.
        auto guard = db->lock();
        if (!guard->conn().execute("VACUUM INTO ?", b.string()).ok()) return 1;
      }
      const double bare = ms_since(t0);
      fs::remove(a);
      fs::remove(b);

      const fs::path za = dir / "ours.zip", zb = dir / "bare.zip";
      host->next = za;
      t0 = Clock::now();
      auto exported = dispatcher.dispatch("export_pages_gui", R"({"format":"md"})");
      const double ours_x = ms_since(t0);
      // The command answers the number of pages exported, so an incomplete export stops the
      // benchmark instead of passing as a fast one.
      if (!exported.ok() || *exported != pages) {
        std::fprintf(stderr, "export_pages_gui: %s\n", exported.ok() ? exported->dump().c_str() : exported.error().c_str());
        return 1;
      }
      t0 = Clock::now();
      {
        auto guard = db->lock();
        if (!bare_export(guard->conn().raw(), zb)) return 1;
      }
      const double bare_x = ms_since(t0);
      // Sizes are printed once, in the first timed run, before the archives are removed.
      if (r == 0)
        std::printf("archives: ours %.1f MB, bare %.1f MB\n", fs::file_size(za) / 1e6, fs::file_size(zb) / 1e6);
      fs::remove(za);
      fs::remove(zb);
      // The warm-up leaves only here, after its files have been deleted, and its times are
      // dropped.
      if (r < 0) continue;
      ours_backup.push_back(ours);
      bare_backup.push_back(bare);
      ours_export.push_back(ours_x);
      bare_export_ms.push_back(bare_x);
    }
    desktop::detach(state);
    const double ob = median(ours_backup), bb = median(bare_backup);
    const double ox = median(ours_export), bx = median(bare_export_ms);
    std::printf("backup_database_gui: median %.1f ms\nbare VACUUM INTO:    median %.1f ms\nratio: %.2fx (goal <= 1.1x)\n",
                ob, bb, ob / bb);
    std::printf("export_pages_gui md: median %.1f ms\nbare archive:        median %.1f ms\nratio: %.2fx (goal <= 1x)\n",
                ox, bx, ox / bx);
    // Exit code 2 means a goal was missed, while failures return 1. A backup at 105 ms against 100
    // passes, but an export at 101 ms against 100 does not.
    rc = (ob / bb <= 1.1 && ox / bx <= 1.0) ? 0 : 2;
  }
  // The block above has ended, so the application state is destroyed before its data folder is
  // deleted.
  fs::remove_all(dir);
  return rc;
}
