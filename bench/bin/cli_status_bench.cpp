// bench_cli_status: `quorvel-cli status` (the built program, a fresh process
// each run) on a journal of N pages whose documents are 1-5 KB, plain and
// encrypted, beside the bare keyed open: a fresh process of this program
// that opens the file, sets the key (encrypted) and reads the schema once.
// Both read the passphrase from a pipe. Before timing, the printed page and
// word counts are compared with the documents' own count (the editor's, from
// each document's tree). A third row runs status on a copy of the plain
// journal without the kept counts, where it reads every document as each
// run did before the counts were kept. The journals are built once and kept.
//
//   bench_cli_status [--dir DIR] [--pages N] [--rounds N]
//   bench_cli_status --open DB [--key]     (the bare side, run by the above)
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
#include "export/document_text.hpp"
#include "export/markdown_writer.hpp"
#include "store/encryption.hpp"
#include "store/open.hpp"
#include "store/search.hpp"

namespace {

namespace fs = std::filesystem;
using base::json;

constexpr const char* kPassphrase = "bench status passphrase";

// The bare side: open, key, one read of the schema.
int bare_open(const char* db, bool keyed) {
  sqlite3* h = nullptr;
  if (sqlite3_open_v2(db, &h, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) return 1;
  if (keyed) {
    char line[256] = {};
    const ssize_t n = ::read(0, line, sizeof line - 1);
    size_t len = n > 0 ? static_cast<size_t>(n) : 0;
    while (len && (line[len - 1] == '\n' || line[len - 1] == '\r')) --len;
    if (sqlite3_key_v2(h, "main", line, static_cast<int>(len)) != SQLITE_OK) return 1;
  }
  const int rc = sqlite3_exec(h, "SELECT count(*) FROM sqlite_master;", nullptr, nullptr, nullptr);
  sqlite3_close_v2(h);
  return rc == SQLITE_OK ? 0 : 1;
}

// Pages of paragraphs until each document reaches its drawn size; answers
// the editor's count of all of them.
bool fill(const fs::path& path, int pages, int64_t& words) {
  auto made = bench_process::new_journal(path);
  if (!made) return false;
  sql::Connection& conn = *made;
  std::mt19937_64 rng(58);
  bench_words::Words draw(rng);
  std::uniform_int_distribution<int> size(1000, 5000), length(8, 40);
  if (!conn.exec("BEGIN").ok()) return false;
  auto st = conn.prepare(
      "INSERT INTO pages (id, date, page_number, content_json, created_at, updated_at) VALUES (?, ?, ?, ?, 'x', 'x')");
  if (!st.ok()) return false;
  words = 0;
  for (int i = 0; i < pages; ++i) {
    char id[32];
    std::snprintf(id, sizeof id, "page-%06d", i);
    json content = json::array();
    std::string doc;
    for (const int want = size(rng); doc.size() < static_cast<size_t>(want);) {
      content.push_back({{"type", "paragraph"}, {"content", json::array({bench_words::text_node(draw.sentence(length(rng)))})}});
      doc = json{{"type", "doc"}, {"content", content}}.dump();
    }
    words += export_::markdown::doc_word_count(export_::markdown::prepare_doc_text(doc));
    if (!st->reset().ok() || !st->bind_all(std::string(id), bench_words::date_text(i / 3), int64_t{i % 3 + 1}, doc).ok() ||
        !st->step().ok())
      return false;
  }
  if (!conn.exec("COMMIT").ok()) return false;
  // As the desktop program's first launch on the file does.
  auto rebuilt = search::reindex_once(conn);
  return rebuilt.ok();
}

// A fresh process of `argv` with `input` on a pipe as stdin and stdout into
// `out` (or /dev/null); true when it ended with status 0.
using bench_process::run;

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 3 && !std::strcmp(argv[1], "--open")) return bare_open(argv[2], argc >= 4 && !std::strcmp(argv[3], "--key"));

  fs::path dir = fs::temp_directory_path() / "quorvel-bench-cli-status";
  int pages = 20001, rounds = 9;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--dir")) dir = argv[i + 1];
    if (!std::strcmp(argv[i], "--pages")) pages = std::atoi(argv[i + 1]);
    if (!std::strcmp(argv[i], "--rounds")) rounds = std::atoi(argv[i + 1]);
  }
  const fs::path plain = dir / ("plain-" + std::to_string(pages) + ".db");
  const fs::path encrypted = dir / ("encrypted-" + std::to_string(pages) + ".db");
  const fs::path uncounted = dir / ("uncounted-" + std::to_string(pages) + ".db");
  const fs::path expected = dir / ("words-" + std::to_string(pages) + ".txt");
  if (!fs::exists(plain) || !fs::exists(encrypted) || !fs::exists(uncounted) || !fs::exists(expected)) {
    fs::create_directories(dir);
    for (const auto& p : {plain, encrypted, uncounted, expected}) fs::remove(p);
    std::fprintf(stderr, "building %s ...\n", plain.c_str());
    int64_t words = 0;
    if (!fill(plain, pages, words)) {
      std::fprintf(stderr, "could not build the journal\n");
      fs::remove(plain);
      return 1;
    }
    fs::copy_file(plain, encrypted);
    fs::copy_file(plain, uncounted);
    {
      auto conn = sql::Connection::open(uncounted.string());
      if (!conn.ok() || !conn->exec("DROP TRIGGER page_words_insert; DROP TRIGGER page_words_update; "
                                    "DROP TRIGGER page_words_delete; DROP TABLE page_words_total; "
                                    "DROP TABLE page_words; VACUUM;")
                              .ok()) {
        std::fprintf(stderr, "could not make the journal without counts\n");
        return 1;
      }
    }
    if (auto st = crypto::migrate_to_encrypted(encrypted, kPassphrase); !st.ok()) {
      std::fprintf(stderr, "could not encrypt the journal: %s\n", st.error().c_str());
      return 1;
    }
    FILE* f = std::fopen(expected.c_str(), "w");
    if (!f) return 1;
    std::fprintf(f, "%lld\n", static_cast<long long>(words));
    std::fclose(f);
  }
  long long words = -1;
  if (FILE* f = std::fopen(expected.c_str(), "r")) {
    if (std::fscanf(f, "%lld", &words) != 1) words = -1;
    std::fclose(f);
  }

  const std::string self = fs::canonical("/proc/self/exe").string();
  const std::string input = std::string(kPassphrase) + "\n";
  const std::string want = "pages: " + std::to_string(pages) + "\nwords: ~" + std::to_string(words) + "\n";
  bench_compare::print_header();
  bool all = true;
  enum class Side { Plain, Encrypted, Uncounted };
  for (const Side side : {Side::Plain, Side::Encrypted, Side::Uncounted}) {
    const bool keyed = side == Side::Encrypted;
    const std::string db = (side == Side::Plain ? plain : keyed ? encrypted : uncounted).string();
    std::vector<std::string> status = {QUORVEL_CLI_BIN, "--passphrase-stdin", "status", "--db", db};
    std::vector<std::string> bare = {self, "--open", db};
    if (keyed) bare.push_back("--key");
    std::string report;
    const bool checked = run(status, input, &report) && report.starts_with(want) && run(bare, input);
    if (!checked) std::fprintf(stderr, "unexpected report:\n%s\nwanted:\n%s", report.c_str(), want.c_str());
    auto f = bench_compare::compare(rounds, 1, 1, [&] { return run(status, input); }, [&] { return run(bare, input); });
    const char* name = side == Side::Plain ? "plain" : keyed ? "encrypted" : "plain, no kept counts";
    bench_compare::print_row(std::string("quorvel-cli status (process), ") + name,
                             "bare open + key + schema read (process)", std::to_string(pages) + " pages of 1-5 KB", f,
                             checked);
    all = all && f.ok && checked;
  }
  std::printf("goal: median <= 1.30x (the first two rows)\n");
  return all ? 0 : 1;
}
