// bench_logwarden: logwarden (the built program, run as a process) on a
// synced journal of 20,000 pages and 200,000 ops, a fifth of them received,
// beside the floor: reading every page document and every page-op payload
// once through the C API. The journal is built once and kept.
//
//   bench_logwarden [--dir DIR] [--pages N] [--rounds N]
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>

#include "base/json.hpp"
#include "common/compare.hpp"
#include "common/process.hpp"
#include "common/words.hpp"
#include "store/open.hpp"

namespace {

namespace fs = std::filesystem;
using base::json;

// Ten ops per page, in clock order; the last carries the stored document.
bool fill(const fs::path& path, int pages) {
  auto made = bench_process::new_journal(path);
  if (!made) return false;
  sql::Connection& conn = *made;
  // The fixed seed makes the drawn text and paragraph counts repeat, so a journal rebuilt with the
  // same page count gets the same content.
  std::mt19937_64 rng(20);
  bench_words::Words words(rng);
  std::uniform_int_distribution<int> paragraphs(2, 8), length(15, 45);
  if (!conn.exec("BEGIN").ok()) return false;
  auto page_st = conn.prepare(
      "INSERT INTO pages (id, date, page_number, content_json, created_at, updated_at, applied_hlc_ts) "
      "VALUES (?, ?, 1, ?, 'x', 'x', ?)");
  auto pin_st = conn.prepare(
      "INSERT INTO shared_objects (id, source_page_id, object_type, content, created_at, updated_at) "
      "VALUES (?, ?, 'note', 'c', 'x', 'x')");
  auto op_st = conn.prepare(
      "INSERT INTO op_log (op_id, op_kind, doc_id, payload_blob, hlc_ts, state, applied_at, created_at) "
      "VALUES (?, ?, ?, ?, ?, ?, 0, 0)");
  if (!page_st.ok() || !pin_st.ok() || !op_st.ok()) return false;
  // Both counters run on across pages: op_n numbers the ops from 1, and hlc rises before each
  // insert, so every op has a later clock value than the one before it.
  int64_t op_n = 0, hlc = int64_t{1} << 40;
  for (int i = 0; i < pages; ++i) {
    char id[32], pin[32];
    std::snprintf(id, sizeof id, "page-%06d", i);
    std::snprintf(pin, sizeof pin, "pin-%06d", i);
    json content = json::array();
    // Holds every stage of the growing document: docs[k] has k + 1 paragraphs, and the last entry
    // is the finished one. At least two paragraphs are drawn, so back() is valid, and the
    // references taken below hold only while nothing more is pushed.
    std::vector<std::string> docs;
    for (int n = paragraphs(rng); n > 0; --n) {
      content.push_back({{"type", "paragraph"}, {"content", json::array({bench_words::text_node(words.sentence(length(rng)))})}});
      docs.push_back(json{{"type", "doc"}, {"content", content}}.dump());
    }
    const std::string& final_doc = docs.back();
    // Clamps to the finished document when the page is short. With 2 paragraphs, stages 0 to 3
    // give docs 0, 1, 1, 1; with 8 they give 1 to 4 paragraphs, and only the tenth op brings all
    // 8.
    auto doc_at = [&](size_t k) -> const std::string& { return docs[std::min(k, docs.size() - 1)]; };
    const std::string page_id = id;
    auto op = [&](const char* kind, const json& payload) {
      ++op_n;
      // With ten ops per page, the received ones are always a page's fifth and tenth: the pin op
      // and the closing page_yjs op. Adding, removing or reordering ops below changes which kinds
      // arrive as received.
      const bool received = op_n % 5 == 0;
      const std::string text = payload.dump();
      char op_id[32];
      std::snprintf(op_id, sizeof op_id, "op-%08lld", static_cast<long long>(op_n));
      // Received ops keep a NULL doc_id. Among the committed ones, the setting op names neither
      // page nor pin, so it falls back to the id of the page being filled.
      std::optional<std::string> doc;
      if (!received) doc = payload.contains("page_id") ? payload["page_id"].get<std::string>()
                                                       : payload.value("pin_id", page_id);
      if (!op_st->reset().ok()) return false;
      // The blob points into text, which stays in scope until the step on the same row has run.
      return op_st->bind_all(std::string(op_id), std::string(kind), doc, sql::BlobRef{text.data(), text.size()},
                             hlc += 65536, std::string(received ? "received" : "committed"))
                 .ok() &&
             op_st->step().ok();
    };
    auto save = [&](const std::string& d) {
      return json{{"fields", {{"content_json", d}}}, {"hlc_ts", hlc}, {"op", "save_page_content"}, {"page_id", page_id}};
    };
    auto focus = json{{"fields", {{"what_matters_now", words.sentence(6)}}}, {"hlc_ts", hlc}, {"op", "update_what_matters_now"}, {"page_id", page_id}};
    // The && chain fixes the order: each payload is built and inserted only after the previous op
    // succeeded, and the first failure stops the page.
    bool ok = op("page_blob", {{"fields", {{"date", bench_words::date_text(i)}, {"page_number", 1}}}, {"op", "create_new_page"}, {"page_id", page_id}}) &&
              op("page_blob", focus) && op("page_blob", save(doc_at(0))) && op("page_blob", save(doc_at(1))) &&
              op("pin_op", {{"fields", {{"content", "c"}, {"object_type", "note"}}}, {"op", "create_pin"}, {"pin_id", pin}}) &&
              op("page_blob", focus) && op("page_blob", save(doc_at(2))) &&
              op("setting_op", {{"key", "k" + std::to_string(i % 50)}, {"op", "set"}, {"value", "v"}}) &&
              op("page_blob", save(doc_at(3))) &&
              op("page_yjs", {{"fields", {{"content_json", final_doc}, {"update", "AAECAwQFBgcICQ=="}}}, {"op", "save_trail_content"}, {"page_id", page_id}});
    if (!ok) return false;
    // Stored after the ops, so hlc is now the tenth op's clock value: for the first page, 2^40 +
    // 10 * 65536. The document is likewise the one that op carries; the two must stay in step for
    // the replay to report no divergence.
    if (!page_st->reset().ok() || !page_st->bind_all(page_id, bench_words::date_text(i), final_doc, hlc).ok() ||
        !page_st->step().ok())
      return false;
    if (!pin_st->reset().ok() || !pin_st->bind_all(std::string(pin), page_id).ok() || !pin_st->step().ok()) return false;
  }
  return conn.exec("COMMIT").ok();
}

// The built program; true when it answered "health: ok" with status 0.
bool run_logwarden(const fs::path& db, std::string* report = nullptr) {
  return bench_process::run({LOGWARDEN_BIN, db.string()}, "", report);
}

// The floor: every page document and page-op payload read once.
bool floor_read(const fs::path& db, size_t& bytes) {
  // A new connection for each call means no run starts with SQLite's page cache filled by an
  // earlier one.
  sqlite3* h = nullptr;
  if (sqlite3_open_v2(db.c_str(), &h, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) return false;
  bytes = 0;
  // The second query takes eight of each page's ten ops, leaving out the pin and setting ops.
  for (const char* q : {"SELECT content_json FROM pages",
                        "SELECT payload_blob FROM op_log WHERE op_kind IN ('page_blob', 'page_yjs')"}) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(h, q, -1, &st, nullptr) != SQLITE_OK) return false;
    while (sqlite3_step(st) == SQLITE_ROW) {
      const void* p = sqlite3_column_blob(st, 0);
      const int n = sqlite3_column_bytes(st, 0);
      // Adds the length plus the value of the last byte, so the sum depends on the content read
      // and is not a plain byte count: 3 bytes ending in 'c' (99) add 102. NULL and empty values
      // add nothing.
      if (p && n > 0) bytes += static_cast<size_t>(n) + static_cast<const unsigned char*>(p)[n - 1];
    }
    sqlite3_finalize(st);
  }
  sqlite3_close_v2(h);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  fs::path dir = fs::temp_directory_path() / "quorvel-bench-logwarden";
  int pages = 20000, rounds = 7;
  // Options are read as flag and value pairs, so a last flag without a value is ignored and an
  // unknown flag is skipped along with its value.
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--dir")) dir = argv[i + 1];
    if (!std::strcmp(argv[i], "--pages")) pages = std::atoi(argv[i + 1]);
    if (!std::strcmp(argv[i], "--rounds")) rounds = std::atoi(argv[i + 1]);
  }
  // The page count is in the name, so journals of different sizes can share a folder. Existence is
  // the only test for reuse: after a change to fill, the old file must be deleted or another --dir
  // given.
  const fs::path db = dir / ("synced-" + std::to_string(pages) + ".db");
  if (!fs::exists(db)) {
    fs::create_directories(dir);
    std::fprintf(stderr, "building %s ...\n", db.c_str());
    if (!fill(db, pages)) {
      std::fprintf(stderr, "could not build the journal\n");
      // A half-built file left here would pass the existence test on the next run and be measured
      // as if complete.
      fs::remove(db);
      return 1;
    }
  }
  std::string report;
  const bool healthy = run_logwarden(db, &report);
  // Including the page count means a replay that skipped pages fails the check, even if it found
  // no divergence.
  const std::string want = "content replay: " + std::to_string(pages) + " pages compared, 0 divergences";
  const bool checked = healthy && report.find(want) != std::string::npos;
  if (!checked) std::fprintf(stderr, "unexpected report:\n%s\n", report.c_str());

  size_t bytes = 0;
  // One call per side in each round after a single warm-up of both. The timed runs pass no report,
  // so only the run above has its text checked.
  auto f = bench_compare::compare(rounds, 1, 1, [&] { return run_logwarden(db); }, [&] { return floor_read(db, bytes); });
  bench_compare::print_header();
  bench_compare::print_row("logwarden (process, whole audit)", "read page docs + page-op payloads",
                           std::to_string(pages) + " pages, " + std::to_string(pages * 10) + " ops", f, checked);
  std::printf("goal: median <= 3.00x\n");
  // A failed check still prints its row but makes the exit status 1; missing the printed goal does
  // not.
  return f.ok && checked ? 0 : 1;
}
