// quorvel-cli: the command-line companion of the desktop program. Exports,
// backs up, reports on, searches and seeds one journal file. Status 0 on
// success, 1 after "error: {}" for a failed command, 2 for a refused
// command line; reports on stdout, problems on stderr.
#include <CLI/CLI.hpp>

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>

#include "base/log.hpp"
#include "bin/cli_open.hpp"
#include "bin/cli_seed.hpp"
#include "export/archive.hpp"
#include "export/backup.hpp"
#include "export/cli_reports.hpp"

namespace {

namespace fs = std::filesystem;

constexpr const char* kAbout = "quorvel CLI — query, export, and back up your writing database";
constexpr const char* kTagline = "quorvel: a private, local-first journal; this tool works on its database file.";
constexpr const char* kVersion = "quorvel 0.8.3";

std::string local_time(const char* format) {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&now, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, format, &tm);
  return buf;
}

base::Status run_status(const fs::path& db) {
  QV_ASSIGN(sql::Connection conn, qcli::open_database(db, qcli::Missing::Refuse));
  QV_ASSIGN(export_::StatusFigures s, export_::get_status(conn));
  std::printf("pages: %lld\nwords: ~%lld\nlast written: %s\n", static_cast<long long>(s.page_count),
              static_cast<long long>(s.word_count), s.last_written ? s.last_written->c_str() : "(none)");
  return {};
}

base::Status run_search(const fs::path& db, const std::string& query) {
  QV_ASSIGN(sql::Connection conn, qcli::open_database(db, qcli::Missing::Refuse));
  QV_ASSIGN(auto results, export_::search_fts(conn, query));
  if (results.empty()) {
    std::printf("no results for \"%s\"\n", query.c_str());
    return {};
  }
  for (const auto& r : results)
    std::printf("%s (page %lld) — %s\n", r.date.c_str(), static_cast<long long>(r.page_number), r.snippet.c_str());
  std::printf("\n%zu results\n", results.size());
  return {};
}

// The desktop program's data folder: no archive or backup goes inside it.
fs::path data_dir() { return qcli::default_db_path().parent_path(); }

base::Status run_backup(const fs::path& db, const std::optional<std::string>& output) {
  const fs::path target = output ? fs::path(*output) : fs::path("quorvel-backup-" + local_time("%Y%m%d-%H%M%S") + ".db");
  QV_TRY(export_::backup_database(db, target, data_dir()));
  std::printf("backup saved to %s\n", target.c_str());
  return {};
}

base::Status run_export(const fs::path& db, const std::string& format_name, const std::optional<std::string>& from,
                        const std::optional<std::string>& to, const std::string& output) {
  QV_ASSIGN(export_::ExportFormat format, export_::ExportFormat::from_str(format_name));
  QV_ASSIGN(sql::Connection conn, qcli::open_database(db, qcli::Missing::Refuse));
  // A named file is the user's to replace; a dated name in a folder is not.
  export_::TargetRules rules{data_dir(), export_::Existing::Replace};
  fs::path target(output);
  std::error_code ec;
  if (fs::is_directory(target, ec)) {
    target /= "quorvel-export-" + local_time("%Y-%m-%d") + ".zip";
    rules.existing = export_::Existing::Keep;
  }
  QV_ASSIGN(uint64_t pages, export_::export_pages(conn, target, format, from, to, rules));
  std::printf("exported %llu pages to %s\n", static_cast<unsigned long long>(pages), target.c_str());
  return {};
}

}  // namespace

int main(int argc, char** argv) {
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

  auto* exp = app.add_subcommand(
      "export", "Export pages as one zip archive of md, json or txt files, one per page");
  std::string format = "md", export_output = ".";
  std::optional<std::string> from, to;
  exp->add_option("--format", format, "Output format: md, json, or txt")->type_name("FORMAT");
  exp->add_option("--from", from, "Start date (YYYY-MM-DD)")->type_name("FROM");
  exp->add_option("--to", to, "End date (YYYY-MM-DD)")->type_name("TO");
  exp->add_option("--output", export_output,
                  "Archive file to write, or a folder that receives quorvel-export-YYYY-MM-DD.zip (default: .)")
      ->type_name("OUTPUT");

  auto* backup = app.add_subcommand("backup", "Create a safe backup copy of the database");
  std::optional<std::string> backup_output;
  backup->add_option("--output", backup_output, "Output file path for the backup")->type_name("OUTPUT");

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
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    const int code = app.exit(e, std::cout, std::cerr);
    return code == 0 ? 0 : 2;
  }

  if (help->parsed()) {
    // The formatter, not app.help(): that one shows the help of the
    // subcommand just parsed, which is `help` itself.
    auto formatter = app.get_formatter();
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

  const fs::path db_path = db_option->count() > 0 ? fs::path(db) : qcli::default_db_path();
  base::Status result;
  if (exp->parsed())
    result = run_export(db_path, format, from, to, export_output);
  else if (backup->parsed())
    result = run_backup(db_path, backup_output);
  else if (status->parsed())
    result = run_status(db_path);
  else if (search->parsed())
    result = run_search(db_path, query);
  else if (seed->parsed())
    result = qcli::run_seed(db_path, seed_from, force);

  std::fflush(stdout);
  if (!result.ok()) {
    std::fprintf(stderr, "error: %s\n", result.error().c_str());
    return 1;
  }
  return 0;
}
