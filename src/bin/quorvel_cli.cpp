// quorvel-cli: the command-line companion of the desktop program. Exports,
// backs up, reports on, searches and seeds one journal file. Status 0 on
// success, 1 after "error: {}" for a failed command, 2 for a refused
// command line; reports (or, with --output -, the archive or backup itself)
// on stdout, problems and a terminal's progress on stderr.
#include <CLI/CLI.hpp>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "base/heap.hpp"
#include "base/log.hpp"
#include "base/write_all.hpp"
#include "bin/cli_open.hpp"
#include "bin/cli_progress.hpp"
#include "bin/cli_seed.hpp"
#include "export/archive.hpp"
#include "export/backup.hpp"
#include "export/cli_reports.hpp"

namespace {

namespace fs = std::filesystem;

constexpr const char* kAbout = "quorvel CLI — query, export, and back up your writing database";
constexpr const char* kTagline = "quorvel: a private, local-first journal; this tool works on its database file.";
constexpr const char* kVersion = "quorvel 0.8.3";

// What the parser prints for the application main() builds, answered for a
// lone --help before any of it is built: that building was most of such a
// run's own work. The Cli tests hold this answer and the `help`
// subcommand's, which the parser prints, to the same text.
constexpr std::string_view kTopHelp =
    "quorvel CLI — query, export, and back up your writing database\n"
    "Usage: quorvel [OPTIONS] SUBCOMMAND\n"
    "\n"
    "Options:\n"
    "  -h,--help                   Print this help message and exit\n"
    "  --version                   Print version\n"
    "  --db DB                     Path to the database file (default: ~/.local/share/app.quorvel.Quorvel/vurorov.db)\n"
    "  --passphrase-stdin          Read the passphrase of an encrypted database from the first line of standard input, "
    "without a prompt\n"
    "\n"
    "Subcommands:\n"
    "  export                      Export pages as one zip archive of md, json or txt files, one per page\n"
    "  backup                      Create a safe backup copy of the database\n"
    "  status                      Show database status: page count, word count, last written date\n"
    "  search                      Full-text search across all pages\n"
    "  seed                        Seed the database with demo content from a JSON file (for screenshots)\n"
    "  help                        Print this message or the help of the given subcommand(s)\n"
    "\n"
    "quorvel: a private, local-first journal; this tool works on its database file.\n";

std::string local_time(const char* format) {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&now, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, format, &tm);
  return buf;
}

// What every command needs to reach the journal.
struct Source {
  fs::path db;
  qcli::Passphrase passphrase = qcli::Passphrase::Prompt;
};

// "-" names standard output, as for most tools; "./-" is a file.
constexpr const char* kStdout = "-";

base::Status write_stdout(const char* data, size_t size) {
  if (const int e = base::write_all(STDOUT_FILENO, data, size))
    return base::Err{"failed to write to standard output: " + std::string(std::strerror(e))};
  return {};
}

// Archives and database files are bytes a terminal would garble.
base::Status refuse_terminal_stdout(const char* what) {
  if (::isatty(STDOUT_FILENO) == 1)
    return base::Err{std::string("refusing to write ") + what + " to a terminal; redirect standard output"};
  return {};
}

base::Status run_status(const Source& src) {
  QV_ASSIGN(qcli::Journal journal, qcli::open_database(src.db, qcli::Missing::Refuse, src.passphrase));
  QV_ASSIGN(export_::StatusFigures s, export_::get_status(journal.conn));
  std::printf("pages: %lld\nwords: ~%lld\nlast written: %s\n", static_cast<long long>(s.page_count),
              static_cast<long long>(s.word_count), s.last_written ? s.last_written->c_str() : "(none)");
  return {};
}

// A result is one line whatever the page held: line breaks read as spaces.
std::string one_line(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    out.push_back(c == '\n' || c == '\r' ? ' ' : c);
  }
  return out;
}

base::Status run_search(const Source& src, const std::string& query) {
  // A query the index would refuse is refused before the passphrase.
  QV_TRY(export_::check_query(query));
  QV_ASSIGN(qcli::Journal journal, qcli::open_database(src.db, qcli::Missing::Refuse, src.passphrase));
  QV_ASSIGN(auto results, export_::search_fts(journal.conn, query));
  if (results.empty()) {
    std::printf("no results for \"%s\"\n", query.c_str());
    return {};
  }
  for (const auto& r : results)
    std::printf("%s (page %lld) — %s\n", r.date.c_str(), static_cast<long long>(r.page_number),
                one_line(r.snippet).c_str());
  std::printf("\n%zu results\n", results.size());
  return {};
}

// The desktop program's data folder: no archive or backup goes inside it.
fs::path data_dir() { return qcli::default_db_path().parent_path(); }

// A target the write would refuse is refused before the journal is opened,
// so no passphrase is asked for a command that cannot succeed. The write
// checks it again when it makes the file.
base::Status refuse_target(const fs::path& target, const Source& src, const export_::TargetRules& rules,
                           const char* prefix) {
  if (auto st = export_::check_target(target, src.db, rules); !st.ok()) return base::Err{prefix + st.error()};
  return {};
}

base::Status run_backup(const Source& src, const std::optional<std::string>& output, bool plaintext) {
  const bool to_stdout = output && *output == kStdout;
  if (to_stdout) QV_TRY(refuse_terminal_stdout("a backup"));
  const fs::path target = output ? fs::path(*output) : fs::path("quorvel-backup-" + local_time("%Y%m%d-%H%M%S") + ".db");
  // As the engine would, an output that exists and is not empty is refused.
  const export_::TargetRules rules{data_dir(), export_::Existing::KeepUnlessEmpty};
  if (!to_stdout) QV_TRY(refuse_target(target, src, rules, "backup failed: "));
  auto opened = qcli::open_database(src.db, qcli::Missing::Refuse, src.passphrase);
  if (!opened.ok()) return base::Err{"failed to open database for backup: " + opened.error()};
  qcli::Journal& journal = *opened;
  const auto copy = plaintext ? export_::BackupCopy::Plaintext : export_::BackupCopy::Journal;
  if (to_stdout) {
    QV_ASSIGN(std::vector<uint8_t> bytes, export_::backup_bytes(journal.conn, copy, journal.encrypted));
    return write_stdout(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  }
  QV_TRY(export_::backup_staged(journal.conn, target, rules, copy));
  std::printf("backup saved to %s\n", target.c_str());
  return {};
}

// The archive goes to an anonymous memory file first (the zip writer seeks
// back), then to standard output; no copy of the writing touches a disk.
base::Status export_to_stdout(sql::Connection& conn, const export_::ExportFormat& format,
                              const std::optional<std::string>& from, const std::optional<std::string>& to,
                              const export_::ExportProgress& progress) {
  const int fd = ::memfd_create("quorvel-export", MFD_CLOEXEC);
  if (fd < 0) return base::Err{"failed to create zip file: " + std::string(std::strerror(errno))};
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  QV_TRY(export_::write_archive(conn, fd, format, from, to, progress));
  std::vector<char> chunk(1 << 16);
  for (off_t at = 0;;) {
    const ssize_t n = ::pread(fd, chunk.data(), chunk.size(), at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Err{"failed to read the archive back: " + std::string(std::strerror(errno))};
    if (n == 0) return {};
    QV_TRY(write_stdout(chunk.data(), static_cast<size_t>(n)));
    at += n;
  }
}

base::Status run_export(const Source& src, const std::string& format_name, const std::optional<std::string>& from,
                        const std::optional<std::string>& to, const std::string& output) {
  QV_ASSIGN(export_::ExportFormat format, export_::ExportFormat::from_str(format_name));
  const bool to_stdout = output == kStdout;
  if (to_stdout) QV_TRY(refuse_terminal_stdout("an archive"));
  // A named file is the user's to replace; a dated name in a folder is not.
  export_::TargetRules rules{data_dir(), export_::Existing::Replace};
  fs::path target(output);
  if (!to_stdout) {
    std::error_code ec;
    if (fs::is_directory(target, ec)) {
      target /= "quorvel-export-" + local_time("%Y-%m-%d") + ".zip";
      rules.existing = export_::Existing::Keep;
    }
    QV_TRY(refuse_target(target, src, rules, "failed to create zip file: "));
  }
  QV_ASSIGN(qcli::Journal journal, qcli::open_database(src.db, qcli::Missing::Refuse, src.passphrase));
  std::optional<qcli::Progress> shown;
  const export_::ExportProgress progress = [&](uint64_t done, uint64_t total) {
    if (!shown) shown.emplace("exporting pages", total);
    shown->update(done);
  };
  if (to_stdout) return export_to_stdout(journal.conn, format, from, to, progress);
  QV_ASSIGN(uint64_t pages, export_::export_pages(journal.conn, target, format, from, to, rules, progress));
  shown.reset();
  std::printf("exported %llu pages to %s\n", static_cast<unsigned long long>(pages), target.c_str());
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  // A lone --help or --version is answered as the parser would, before the
  // parser is built and without the exception it answers them by.
  if (argc == 2) {
    const std::string_view only = argv[1];
    if (only == "--help" || only == "-h") {
      std::fwrite(kTopHelp.data(), 1, kTopHelp.size(), stdout);
      return 0;
    }
    if (only == "--version") {
      std::printf("%s\n", kVersion);
      return 0;
    }
  }
  base::keep_freed_heap();
  // Reports are the only output; the store's log lines would mix in.
  base::log::set_level(spdlog::level::off);

  CLI::App app{kAbout, "quorvel"};
  app.footer(kTagline);
  app.set_version_flag("--version", kVersion, "Print version");
  app.require_subcommand(1);
  app.fallthrough();  // subcommands inherit it: --db may follow the subcommand
  app.failure_message(CLI::FailureMessage::help);

  std::string db;
  CLI::Option* db_option = app.add_option("--db", db, "Path to the database file (default: ~/.local/share/app.quorvel.Quorvel/vurorov.db)")
      ->type_name("DB");
  bool passphrase_stdin = false;
  app.add_flag("--passphrase-stdin", passphrase_stdin,
               "Read the passphrase of an encrypted database from the first line of standard input, without a prompt");

  auto* exp = app.add_subcommand(
      "export", "Export pages as one zip archive of md, json or txt files, one per page");
  std::string format = "md", export_output = ".";
  std::optional<std::string> from, to;
  exp->add_option("--format", format, "Output format: md, json, or txt")->type_name("FORMAT");
  exp->add_option("--from", from, "Start date (YYYY-MM-DD)")->type_name("FROM");
  exp->add_option("--to", to, "End date (YYYY-MM-DD)")->type_name("TO");
  exp->add_option("--output", export_output,
                  "Archive file to write, a folder that receives quorvel-export-YYYY-MM-DD.zip, "
                  "or - for standard output (default: .)")
      ->type_name("OUTPUT");

  auto* backup = app.add_subcommand("backup", "Create a safe backup copy of the database");
  std::optional<std::string> backup_output;
  backup->add_option("--output", backup_output, "Output file path for the backup, or - for standard output")
      ->type_name("OUTPUT");
  bool plaintext = false;
  backup->add_flag("--plaintext", plaintext, "Write an unencrypted copy of an encrypted database");

  auto* status = app.add_subcommand("status", "Show database status: page count, word count, last written date");

  auto* search = app.add_subcommand("search", "Full-text search across all pages");
  std::string query;
  search->add_option("QUERY", query, "Search query")->type_name("")->required();

  auto* seed = app.add_subcommand("seed", "Seed the database with demo content from a JSON file (for screenshots)");
  std::string seed_from;
  bool force = false;
  seed->add_option("--from", seed_from, "Path to the seed JSON file")->type_name("FROM")->required();
  seed->add_flag("--force", force, "Wipe the existing pages, trails, pins and their related rows before seeding");

  auto* help = app.add_subcommand("help", "Print this message or the help of the given subcommand(s)");
  std::string help_topic;
  help->add_option("SUBCOMMAND", help_topic, "The subcommand whose help to print")->type_name("");

  if (argc <= 1) {
    std::cerr << app.help();
    return 2;
  }
  auto formatter = app.get_formatter();
  try {
    app.parse(argc, argv);
  } catch (const CLI::RequiredError& e) {
    // The parser asks for the missing subcommand before it names what it did
    // not understand; that comes first here. A word where the subcommand
    // goes is a subcommand not understood.
    const std::vector<std::string> extras = app.remaining();
    if (!app.get_subcommands().empty() || extras.empty()) {
      app.exit(e, std::cout, std::cerr);
      return 2;
    }
    if (!extras.front().starts_with("-")) {
      std::cerr << "ERROR: quorvel: unrecognized subcommand '" << extras.front() << "'\n"
                << formatter->make_help(&app, "quorvel", CLI::AppFormatMode::Normal);
      return 2;
    }
    // The error lists its arguments from the last one back.
    app.exit(CLI::ExtrasError(app.get_name(), {extras.rbegin(), extras.rend()}), std::cout, std::cerr);
    return 2;
  } catch (const CLI::ParseError& e) {
    const int code = app.exit(e, std::cout, std::cerr);
    return code == 0 ? 0 : 2;
  }

  if (help->parsed()) {
    // The formatter, not app.help(): that one shows the help of the
    // subcommand just parsed, which is `help` itself.
    if (help_topic.empty()) {
      std::cout << formatter->make_help(&app, "quorvel", CLI::AppFormatMode::Normal);
      return 0;
    }
    for (CLI::App* sub : app.get_subcommands({})) {
      if (sub->get_name() == help_topic && sub != help) {
        std::cout << formatter->make_help(sub, "quorvel " + help_topic, CLI::AppFormatMode::Normal);
        return 0;
      }
    }
    std::cerr << "unrecognized subcommand '" << help_topic << "'\n"
              << formatter->make_help(&app, "quorvel", CLI::AppFormatMode::Normal);
    return 2;
  }

  Source src;
  src.db = db_option->count() > 0 ? fs::path(db) : qcli::default_db_path();
  src.passphrase = passphrase_stdin ? qcli::Passphrase::Stdin : qcli::Passphrase::Prompt;
  base::Status result;
  if (exp->parsed())
    result = run_export(src, format, from, to, export_output);
  else if (backup->parsed())
    result = run_backup(src, backup_output, plaintext);
  else if (status->parsed())
    result = run_status(src);
  else if (search->parsed())
    result = run_search(src, query);
  else if (seed->parsed())
    result = qcli::run_seed(src.db, seed_from, force, src.passphrase);

  std::fflush(stdout);
  if (!result.ok()) {
    std::fprintf(stderr, "error: %s\n", result.error().c_str());
    return 1;
  }
  return 0;
}
