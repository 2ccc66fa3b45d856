// quorvel-cli run as a process: its command line and exit statuses, the
// default journal path, the reports, the backup and the export, and opening
// encrypted journals with a passphrase piped in.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "bin/journal.hpp"
#include "store/encryption.hpp"
#include "bin/programs.hpp"
#include "testing/support.hpp"

namespace bin_test {
namespace {

// Compared byte for byte, spacing included. Asked for, it is standard output with status 0; after
// a command line that was not understood it follows the error on standard error, with status 2. A
// new option or subcommand has to be added here as well.
const std::string kTopHelp =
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

// Starts with a line break, which makes the blank line above the closing sentence. It must stay
// defined before the help texts below: they append it while they are being initialised, and that
// happens in order of definition.
const std::string kFooter = "\nquorvel: a private, local-first journal; this tool works on its database file.\n";

const std::string kExportHelp =
    "Export pages as one zip archive of md, json or txt files, one per page\n"
    "Usage: quorvel export [OPTIONS]\n"
    "\n"
    "Options:\n"
    "  -h,--help                   Print this help message and exit\n"
    "  --format FORMAT             Output format: md, json, or txt\n"
    "  --from FROM                 Start date (YYYY-MM-DD)\n"
    "  --to TO                     End date (YYYY-MM-DD)\n"
    "  --output OUTPUT             Archive file to write, a folder that receives quorvel-export-YYYY-MM-DD.zip, "
    "or - for standard output (default: .)\n" +
    kFooter;

// --from is marked REQUIRED here, and "seed" alone is answered with "--from is required" followed
// by this text.
const std::string kSeedHelp =
    "Seed the database with demo content from a JSON file (for screenshots)\n"
    "Usage: quorvel seed [OPTIONS]\n"
    "\n"
    "Options:\n"
    "  -h,--help                   Print this help message and exit\n"
    "  --from FROM REQUIRED        Path to the seed JSON file\n"
    "  --force                     Wipe the existing pages, trails, pins and their related rows before seeding\n" +
    kFooter;

// The one subcommand with a positional argument, hence the extra section above the options.
const std::string kSearchHelp =
    "Full-text search across all pages\n"
    "Usage: quorvel search [OPTIONS] QUERY\n"
    "\n"
    "Positionals:\n"
    "  QUERY REQUIRED              Search query\n"
    "\n"
    "Options:\n"
    "  -h,--help                   Print this help message and exit\n" +
    kFooter;

const std::string kBackupHelp =
    "Create a safe backup copy of the database\n"
    "Usage: quorvel backup [OPTIONS]\n"
    "\n"
    "Options:\n"
    "  -h,--help                   Print this help message and exit\n"
    "  --output OUTPUT             Output file path for the backup, or - for standard output\n"
    "  --plaintext                 Write an unencrypted copy of an encrypted database\n" +
    kFooter;

const std::string kStatusHelp =
    "Show database status: page count, word count, last written date\n"
    "Usage: quorvel status [OPTIONS]\n"
    "\n"
    "Options:\n"
    "  -h,--help                   Print this help message and exit\n" +
    kFooter;

// Ends without a line break. The program ends the line itself once it has read the passphrase,
// even if the input had no line break, so the expected error output is this text plus "\n".
const std::string kPrompt = "database is encrypted. passphrase: ";

// Fixture that runs the program in a folder of its own. A test sets the fields env, tz, umask or
// bounded, and later calls of cli() in that test carry them into the child process; each test
// starts again from the defaults.
class Cli : public ::testing::Test {
 protected:
  // Copies the fixture's fields into an Invocation and runs it. With no input given, the child's
  // standard input is at end of file, so a passphrase prompt cannot wait for a terminal.
  Outcome cli(std::vector<std::string> args, std::optional<std::string> input = std::nullopt) {
    Invocation inv;
    inv.argv = {QUORVEL_CLI_BIN};
    inv.argv.insert(inv.argv.end(), args.begin(), args.end());
    inv.input = std::move(input);
    inv.cwd = work;
    inv.home = home.string();
    inv.env = env;
    inv.tz = tz;
    inv.umask = umask;
    inv.bounded = bounded;
    return run(tmp.path(), inv);
  }
  // Every entry under the folder, for "nothing was created".
  std::vector<std::string> entries(const fs::path& dir) {
    std::vector<std::string> out;
    // Relative paths, folders included, sorted because the iteration order is not fixed. A nested
    // file therefore shows up twice over: as "dir" and as "dir/name".
    for (auto& e : fs::recursive_directory_iterator(dir)) out.push_back(fs::relative(e.path(), dir).string());
    std::sort(out.begin(), out.end());
    return out;
  }
  // The program runs inside work, so it has to exist first. home starts out empty, which is what
  // lets a test claim that nothing was created there.
  void SetUp() override {
    fs::create_directories(work);
    fs::create_directories(home);
  }

  // Must stay the first field: the paths below are built from it, and fields are initialised in
  // the order they are declared.
  testing_support::TempDir tmp;
  fs::path work = tmp.path() / "work";
  fs::path home = tmp.path() / "home";
  fs::path journal = tmp.path() / "journal.db";
  std::vector<std::string> env;
  std::string tz = "UTC";
  // Hides the system call of the same name inside the tests: "umask = 0" there sets the mask for
  // the child and leaves that of the test process alone.
  std::optional<mode_t> umask;
  bool bounded = false;
};

// Help that was asked for goes to standard output with status 0 and nothing on standard error. A
// refusal is the reverse: status 2, empty standard output, and the reason followed by a help text
// on standard error.
TEST_F(Cli, CommandLineRefusalsHelpAndVersion) {
  struct Case {
    std::vector<std::string> args;
    Outcome want;
  };
  // The help shown after a refusal belongs to the level that was reached: "--bogus" alone brings
  // the top text, "status --bogus" that of status. This holds even for --db, a top-level option:
  // "status --db" without a value still shows the help of status.
  const std::vector<Case> cases = {
      {{}, {2, "", kTopHelp}},
      {{"--help"}, {0, kTopHelp, ""}},
      {{"-h"}, {0, kTopHelp, ""}},
      {{"help"}, {0, kTopHelp, ""}},
      {{"--version"}, {0, "quorvel 0.8.3\n", ""}},
      {{"export", "--help"}, {0, kExportHelp, ""}},
      {{"help", "export"}, {0, kExportHelp, ""}},
      {{"help", "seed"}, {0, kSeedHelp, ""}},
      {{"search", "--help"}, {0, kSearchHelp, ""}},
      {{"backup", "--help"}, {0, kBackupHelp, ""}},
      {{"help", "status"}, {0, kStatusHelp, ""}},
      {{"help", "nope"}, {2, "", "unrecognized subcommand 'nope'\n" + kTopHelp}},
      // What was not understood is named before the missing subcommand.
      {{"--bogus"}, {2, "", "ERROR: quorvel: The following argument was not expected: --bogus\n" + kTopHelp}},
      {{"--db", "x.db", "--bogus", "-x"},
       {2, "", "ERROR: quorvel: The following arguments were not expected: --bogus -x\n" + kTopHelp}},
      {{"nope"}, {2, "", "ERROR: quorvel: unrecognized subcommand 'nope'\n" + kTopHelp}},
      {{"frobnicate", "--db", "x.db"}, {2, "", "ERROR: quorvel: unrecognized subcommand 'frobnicate'\n" + kTopHelp}},
      {{"--db", "x.db"}, {2, "", "ERROR: RequiredError: A subcommand is required\n" + kTopHelp}},
      {{"--db"}, {2, "", "ERROR: ArgumentMismatch: --db: 1 required DB missing\n" + kTopHelp}},
      {{"status", "--bogus"},
       {2, "", "ERROR: quorvel: The following argument was not expected: --bogus\n" + kStatusHelp}},
      {{"status", "extra"}, {2, "", "ERROR: quorvel: The following argument was not expected: extra\n" + kStatusHelp}},
      {{"status", "--db"}, {2, "", "ERROR: ArgumentMismatch: --db: 1 required DB missing\n" + kStatusHelp}},
      {{"seed"}, {2, "", "ERROR: RequiredError: --from is required\n" + kSeedHelp}},
      {{"seed", "--from"}, {2, "", "ERROR: ArgumentMismatch: --from: 1 required FROM missing\n" + kSeedHelp}},
      {{"search"}, {2, "", "ERROR: RequiredError: QUERY is required\n" + kSearchHelp}},
      {{"export", "--format"}, {2, "", "ERROR: ArgumentMismatch: --format: 1 required FORMAT missing\n" + kExportHelp}},
      {{"backup", "--output"}, {2, "", "ERROR: ArgumentMismatch: --output: 1 required OUTPUT missing\n" + kBackupHelp}},
  };
  for (const auto& c : cases) {
    std::string label;
    for (auto& a : c.args) label += a + " ";
    EXPECT_EQ(cli(c.args), c.want) << label;
  }
  EXPECT_TRUE(entries(work).size() <= 3) << "only the capture files";
  EXPECT_TRUE(entries(home).empty());
}

TEST_F(Cli, DbWorksOnEitherSideOfTheSubcommand) {
  {
    // The inner scope closes the connection before the program opens the same file.
    auto conn = new_journal(journal);
    add_page(conn, "p1", "2024-03-02");
  }
  // The page has no text, so it counts as one page with no words.
  const Outcome want{0, "pages: 1\nwords: ~0\nlast written: 2024-03-02\n", ""};
  EXPECT_EQ(cli({"--db", journal.string(), "status"}), want);
  EXPECT_EQ(cli({"status", "--db", journal.string()}), want);
  EXPECT_EQ(cli({"status", "--db=" + journal.string()}), want);
  EXPECT_EQ(cli({"search", "--db", journal.string(), "nothing"}), (Outcome{0, "no results for \"nothing\"\n", ""}));
}

// The path is read off the error message: status on a missing journal names the file it looked
// for. An absolute XDG_DATA_HOME wins, a relative one is ignored in favour of the home folder, and
// with neither the path starts at the current folder.
TEST_F(Cli, DefaultPathFollowsTheDesktopDataDirectory) {
  struct Case {
    std::vector<std::string> env;
    bool with_home;
    std::string path;
  };
  const std::string xdg = (tmp.path() / "xdg").string();
  const std::vector<Case> cases = {
      {{"XDG_DATA_HOME=" + xdg}, true, xdg + "/app.quorvel.Quorvel/vurorov.db"},
      {{}, true, home.string() + "/.local/share/app.quorvel.Quorvel/vurorov.db"},
      {{"XDG_DATA_HOME=relative"}, true, home.string() + "/.local/share/app.quorvel.Quorvel/vurorov.db"},
      {{}, false, "./app.quorvel.Quorvel/vurorov.db"},
  };
  for (const auto& c : cases) {
    env = c.env;
    // Built by hand because cli() always sets a home folder, and the last case needs a run without
    // one.
    Invocation inv;
    inv.argv = {QUORVEL_CLI_BIN, "status"};
    inv.cwd = work;
    inv.env = c.env;
    if (c.with_home) inv.home = home.string();
    EXPECT_EQ(run(tmp.path(), inv), (Outcome{1, "", "error: no database at " + c.path + "\n"})) << c.path;
  }
  EXPECT_TRUE(entries(home).empty()) << "a read-only command made a journal";
  EXPECT_FALSE(fs::exists(work / "app.quorvel.Quorvel"));

  // seed is the one command that creates it: folders 0700, the file 0600, full schema.
  spit(work / "seed.json", "{}");
  // Again without a home folder, so the default path falls inside work, where the file can be
  // examined below.
  Invocation inv;
  inv.argv = {QUORVEL_CLI_BIN, "seed", "--from", "seed.json"};
  inv.cwd = work;
  const Outcome seeded = run(tmp.path(), inv);
  EXPECT_EQ(seeded, (Outcome{0, "seeded 0 trail(s)\nseeded 0 page(s)\nseeded 0 pin(s)\n\ndone. Open quorvel to see the seeded content.\n", ""}));
  const fs::path made = work / "app.quorvel.Quorvel/vurorov.db";
  struct stat st {};
  ASSERT_EQ(::stat(made.parent_path().c_str(), &st), 0);
  // The folder gets its execute bits for the owner alone, so other users cannot reach the files
  // inside it whatever their own modes are.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(made.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto conn = open_plain(made);
  // One name each from the operation log, the search index and the attachments: a count of 3 means
  // seed laid down these parts of the schema too, not just the pages it writes.
  EXPECT_EQ(count(conn, "SELECT COUNT(*) FROM sqlite_master WHERE name IN ('op_log','pages_fts','attachments')"), 3);
  // WAL mode is recorded in the database file, so a new connection sees what seed chose.
  auto mode = conn.query_row("PRAGMA journal_mode", [](const sql::Row& r) { return r.text(0); });
  EXPECT_EQ(mode.ok() ? *mode : "", "wal");
  // The same invocation with only the arguments changed: without --db, status must find the
  // journal that seed has just made.
  inv.argv = {QUORVEL_CLI_BIN, "status"};
  EXPECT_EQ(run(tmp.path(), inv), (Outcome{0, "pages: 0\nwords: ~0\nlast written: (none)\n", ""}));
}

TEST_F(Cli, ReadOnlyCommandsNeverCreateAMissingJournal) {
  const fs::path missing = tmp.path() / "no/such/dir/vurorov.db";
  const std::string m = missing.string();
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // The export format is judged before the journal is looked for, so "pdf" is what gets reported
  // although the file is missing too. "PDF " comes back as "pdf ": lower-cased, but with its blank
  // kept.
  const std::vector<Case> cases = {
      {{"status", "--db", m}, "error: no database at " + m + "\n"},
      {{"search", "--db", m, "x"}, "error: no database at " + m + "\n"},
      {{"export", "--db", m}, "error: no database at " + m + "\n"},
      {{"export", "--format", "pdf", "--db", m}, "error: unknown export format: pdf\n"},
      {{"export", "--format", "PDF ", "--db", m}, "error: unknown export format: pdf \n"},
      {{"backup", "--db", m, "--output", "copy.db"},
       "error: failed to open database for backup: no database at " + m + "\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(cli(c.args), (Outcome{1, "", c.err})) << c.args[0];
  // "no" is the topmost missing folder of the path, so its absence shows that not even a parent
  // folder was made.
  EXPECT_FALSE(fs::exists(tmp.path() / "no"));
  EXPECT_FALSE(fs::exists(work / "copy.db"));
}

TEST_F(Cli, StatusFigures) {
  struct Case {
    std::string name;
    // Receives an open connection to a new journal and adds the rows the case is about.
    std::function<void(sql::Connection&)> fill;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"empty", [](sql::Connection&) {}, "pages: 0\nwords: ~0\nlast written: (none)\n"},
      {"words split at spaces only",
       [](sql::Connection& c) {
         add_page(c, "p", "2024-01-05");
         add_line(c, "l1", "p", 1, "a b");
         add_line(c, "l2", "p", 2, "  ");
         add_line(c, "l3", "p", 3, "x  y");
         // There is no space in this text, so it is one word; the tab and the line break do not
         // split it.
         add_line(c, "l4", "p", 4, "tab\tand\nbreak");
       },
       "pages: 1\nwords: ~6\nlast written: 2024-01-05\n"},
      {"words of a page written in the editor",
       [](sql::Connection& c) {
         // The editor's document holds three words in two paragraphs and the separate line below
         // adds two: ~5 shows that both sources are counted.
         add_page(c, "p", "2024-01-05", 1,
                  R"({"type":"doc","content":[{"type":"paragraph","content":[{"type":"text","text":"one two"}]},)"
                  R"({"type":"paragraph","content":[{"type":"text","text":"three"}]}]})");
         add_line(c, "l1", "p", 1, "a b");
       },
       "pages: 1\nwords: ~5\nlast written: 2024-01-05\n"},
      {"last written",
       [](sql::Connection& c) {
         // The later date goes in first, so the answer must be the greatest date and not that of
         // the row added last.
         add_page(c, "a", "2024-11-30");
         add_page(c, "b", "2024-01-05");
       },
       "pages: 2\nwords: ~0\nlast written: 2024-11-30\n"},
  };
  for (const auto& c : cases) {
    const fs::path db = tmp.path() / (c.name + ".db");
    {
      auto conn = new_journal(db);
      c.fill(conn);
    }
    // Taken after the inner scope has closed the filling connection, so a difference found
    // afterwards can only come from the status run.
    const std::string before = slurp(db);
    EXPECT_EQ(cli({"status", "--db", db.string()}), (Outcome{0, c.out, ""})) << c.name;
    EXPECT_EQ(slurp(db), before) << "status changed the file";
  }
}

TEST_F(Cli, SearchResults) {
  {
    auto conn = new_journal(journal);
    // Page n holds "apple" and n filler words: shorter pages rank first.
    for (int n = 0; n < 51; ++n) {
      const std::string id = "p" + std::to_string(n);
      // The page number is n + 1, which lets each result line below be traced back to its page
      // although the dates are the same.
      add_page(conn, id, "2024-02-01", n + 1);
      std::string text = "apple";
      for (int k = 0; k < n; ++k) text += " filler";
      add_fts(conn, id, text);
    }
    add_page(conn, "solo", "2024-03-01");
    add_fts(conn, "solo", "one quiet pear");
    add_page(conn, "lines", "2024-03-03");
    add_fts(conn, "lines", "first line\nripe plum\r\nthird\rend");
  }
  const std::string db = journal.string();
  EXPECT_EQ(cli({"search", "--db", db, "kiwi"}), (Outcome{0, "no results for \"kiwi\"\n", ""}));
  EXPECT_EQ(cli({"search", "--db", db, "pear"}), (Outcome{0, "2024-03-01 (page 1) — one quiet >>>pear<<<\n\n1 results\n", ""}));
  // One result, one line: the page's line breaks read as spaces.
  EXPECT_EQ(cli({"search", "--db", db, "plum"}),
            (Outcome{0, "2024-03-03 (page 1) — first line ripe >>>plum<<< third end\n\n1 results\n", ""}));
  std::string want;
  // 51 pages match but 50 are listed. The one left out is n = 50, the longest and so the lowest in
  // rank, and the closing count is of the lines shown.
  for (int n = 0; n < 50; ++n) {
    std::string snippet = ">>>apple<<<";
    // A snippet holds at most 32 words: "apple" and 31 fillers. The page with n = 31 fits exactly
    // and has no dots; from n = 32 on the text is cut and "..." follows.
    for (int k = 0; k < std::min(n, 31); ++k) snippet += " filler";
    if (n > 31) snippet += "...";
    want += "2024-02-01 (page " + std::to_string(n + 1) + ") — " + snippet + "\n";
  }
  want += "\n50 results\n";
  EXPECT_EQ(cli({"search", "--db", db, "apple"}), (Outcome{0, want, ""}));
  // An unbalanced quote is an error of the query with status 1, whereas a search that finds
  // nothing is a success with status 0.
  EXPECT_EQ(cli({"search", "--db", db, "\"apple"}), (Outcome{1, "", "error: unterminated string\n"}));
  EXPECT_EQ(cli({"search", "--db", db, "apple OR'"}).status, 1);
}

TEST_F(Cli, BackupCopies) {
  {
    auto conn = new_journal(journal);
    add_page(conn, "p1", "2024-03-02");
  }
  const std::string db = journal.string();

  // Twice within one second without --output: the second run fails, the first copy stays.
  for (int attempt = 0;; ++attempt) {
    // Only a second boundary between the two runs leads to another attempt, so five in a row would
    // mean something else is wrong.
    ASSERT_LT(attempt, 5);
    const Outcome first = cli({"backup", "--db", db});
    ASSERT_EQ(first.status, 0) << first.err;
    ASSERT_TRUE(first.out.starts_with("backup saved to quorvel-backup-")) << first.out;
    // "backup saved to " is 16 characters. Taking 17 off the length drops that prefix and the line
    // break at the end, leaving the bare file name.
    const std::string name = first.out.substr(16, first.out.size() - 17);
    const std::string copy = slurp(work / name);
    const Outcome second = cli({"backup", "--db", db});
    if (second.status == 0) {  // the clock passed a second boundary in between
      // Both copies are cleared away so that the next attempt starts without any dated backup in
      // the folder.
      for (auto& e : fs::directory_iterator(work))
        if (e.path().filename().string().starts_with("quorvel-backup-")) fs::remove(e.path());
      continue;
    }
    // The names are dated to the second, so the second run meets the first one's file and has to
    // fail rather than overwrite it.
    EXPECT_EQ(second, (Outcome{1, "", "error: backup failed: output file already exists\n"}));
    EXPECT_EQ(slurp(work / name), copy);
    auto conn = open_plain(work / name);
    EXPECT_EQ(count(conn, "SELECT COUNT(*) FROM pages"), 1);
    break;
  }

  // The apostrophe and the blank matter: a path pasted unescaped into an SQL string would end at
  // the apostrophe.
  EXPECT_EQ(cli({"backup", "--db", db, "--output", "it's here.db"}), (Outcome{0, "backup saved to it's here.db\n", ""}));
  {
    auto conn = open_plain(work / "it's here.db");
    EXPECT_EQ(count(conn, "SELECT COUNT(*) FROM pages"), 1);
  }

  // "-" is standard output, never a file of that name.
  const Outcome streamed = cli({"backup", "--db", db, "--output", "-"});
  ASSERT_EQ(streamed.status, 0) << streamed.err;
  // The usual "backup saved to" line must not appear on either stream: standard output carries the
  // database bytes, and one extra line there would spoil the copy.
  EXPECT_EQ(streamed.err, "");
  // Saved outside work, so that work shows only what the program itself wrote.
  spit(tmp.path() / "streamed.db", streamed.out);
  {
    auto conn = open_plain(tmp.path() / "streamed.db");
    EXPECT_EQ(count(conn, "SELECT COUNT(*) FROM pages"), 1);
  }
  EXPECT_FALSE(fs::exists(work / "-"));
}

// The backup of an encrypted journal asks for its passphrase and keeps its
// key; an unencrypted copy is written only when asked for by name.
TEST_F(Cli, EncryptedJournalBackups) {
  const std::string pass = "s3cret words";
  encrypted_journal(journal, pass);
  {
    // Opened with the key to add one page, then closed by the scope before the first backup runs.
    auto conn = crypto::open_encrypted(journal, pass);
    ASSERT_TRUE(conn.ok()) << conn.error();
    add_page(*conn, "p1", "2024-03-02");
  }
  const std::string db = journal.string();
  // The most permissive mask: the 0600 checked below must come from the program, not from a mask
  // that happened to hide the other bits.
  umask = 0;
  enum class Copy { File, Streamed };
  // How the copy must open: with the journal's passphrase, or as an ordinary SQLite file.
  enum class Reads { WithKey, Plain };
  struct Case {
    std::string name;               // of the file, or of the case when streamed
    std::vector<std::string> args;  // besides backup --db
    Copy copy;
    Reads reads;
    Outcome want;                   // a streamed copy aside
  };
  // With --passphrase-stdin the same input is piped in, but standard error has to stay empty
  // instead of holding this.
  const std::string prompted = kPrompt + "\n";
  const std::vector<Case> cases = {
      {"keyed.db", {"--output", "keyed.db"}, Copy::File, Reads::WithKey, {0, "backup saved to keyed.db\n", prompted}},
      {"plain.db", {"--output", "plain.db", "--plaintext"}, Copy::File, Reads::Plain,
       {0, "backup saved to plain.db\n", prompted}},
      {"script.db", {"--passphrase-stdin", "--output", "script.db"}, Copy::File, Reads::WithKey,
       {0, "backup saved to script.db\n", ""}},
      {"keyed stdout", {"--passphrase-stdin", "--output", "-"}, Copy::Streamed, Reads::WithKey, {0, "", ""}},
      {"plain stdout", {"--passphrase-stdin", "--output", "-", "--plaintext"}, Copy::Streamed, Reads::Plain,
       {0, "", ""}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"backup", "--db", db};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Outcome got = cli(args, pass + "\n");
    fs::path copy = work / c.name;
    if (c.copy == Copy::Streamed) {
      copy = tmp.path() / c.name;
      // A streamed copy becomes a file so that it can be opened like the others. Its bytes are
      // then cleared from the outcome, which leaves the status and the error text to be compared.
      spit(copy, got.out);
      got.out.clear();
    }
    EXPECT_EQ(got, c.want) << c.name;
    // Only part of the passphrase is searched for, so a partial echo is caught as well.
    EXPECT_EQ(got.err.find("s3cret"), std::string::npos) << c.name;
    if (c.copy == Copy::File) {
      struct stat st {};
      ASSERT_EQ(::stat(copy.c_str(), &st), 0) << c.name;
      EXPECT_EQ(st.st_mode & 07777, 0600u) << c.name;
    }
    // An unencrypted SQLite file begins with these 16 bytes, the last of them a NUL. The explicit
    // length keeps that NUL, which a plain string literal would lose.
    const bool plain_header = slurp(copy).starts_with(std::string("SQLite format 3\0", 16));
    EXPECT_EQ(plain_header, c.reads == Reads::Plain) << c.name;
    // Read back through SQLCipher itself, as another program would.
    auto conn = c.reads == Reads::WithKey ? crypto::open_encrypted(copy, pass) : crypto::open_unencrypted(copy);
    ASSERT_TRUE(conn.ok()) << c.name << ": " << conn.error();
    EXPECT_EQ(count(*conn, "SELECT COUNT(*) FROM pages"), 1) << c.name;
    if (c.reads == Reads::WithKey) {
      // The copy opened with the right words above; it must also refuse other words, or the first
      // result would say nothing about the key.
      EXPECT_FALSE(crypto::open_encrypted(copy, "other words").ok()) << c.name;
    }
  }
  // The streamed runs add no file here, and no temporary file is left beside the three named
  // copies.
  EXPECT_EQ(entries(work), (std::vector<std::string>{"keyed.db", "plain.db", "script.db"}));

  // Without the passphrase nothing is written.
  EXPECT_EQ(cli({"backup", "--db", db, "--output", "none.db"}),
            (Outcome{1, "", prompted + "error: failed to open database for backup: wrong passphrase or corrupt "
                                       "database: file is not a database\n"}));
  EXPECT_FALSE(fs::exists(work / "none.db"));
  // After the successful backups and the failed one, the source still opens with its own
  // passphrase and holds its page.
  auto still = crypto::open_encrypted(journal, pass);
  ASSERT_TRUE(still.ok()) << still.error();
  EXPECT_EQ(count(*still, "SELECT COUNT(*) FROM pages"), 1);
}

TEST_F(Cli, ExportArchives) {
  {
    auto conn = new_journal(journal);
    add_page(conn, "a", "2024-01-31");
    add_page(conn, "b", "2024-02-01");
    // Two pages on one date, told apart by their page number: the listing below has to name them
    // p1 and p2.
    add_page(conn, "c", "2024-02-15", 1);
    add_page(conn, "d", "2024-02-15", 2);
    add_page(conn, "e", "2024-02-29");
    add_page(conn, "f", "2024-03-01");
  }
  const std::string db = journal.string();
  // The program takes the date in its own time zone. The fixture sets that to UTC, so the expected
  // name is computed for UTC as well.
  const std::string name = "quorvel-export-" + local_date("UTC") + ".zip";
  EXPECT_EQ(cli({"export", "--db", db}), (Outcome{0, "exported 6 pages to ./" + name + "\n", ""}));
  EXPECT_TRUE(fs::is_regular_file(work / name));

  fs::create_directories(work / "out");
  // An existing folder as output receives the dated name inside it, and the format is accepted in
  // upper case.
  EXPECT_EQ(cli({"export", "--db", db, "--output", "out", "--format", "TXT"}),
            (Outcome{0, "exported 6 pages to out/" + name + "\n", ""}));

  // Both ends of the range count: February 1 and 29 are in, while January 31 and March 1, a day
  // outside on either side, are not. That leaves 4 of the 6 pages.
  const Outcome ranged = cli({"export", "--db", db, "--from", "2024-02-01", "--to", "2024-02-29", "--output", "feb.zip"});
  EXPECT_EQ(ranged, (Outcome{0, "exported 4 pages to feb.zip\n", ""}));
  const fs::path listing = tmp.path() / "listing";
  // zipinfo -1 prints the bare names in the order the archive stores them, so this checks the
  // order of the pages too.
  ASSERT_EQ(std::system(("zipinfo -1 " + (work / "feb.zip").string() + " > " + listing.string()).c_str()), 0);
  EXPECT_EQ(slurp(listing), "2024-02-01-p1.md\n2024-02-15-p1.md\n2024-02-15-p2.md\n2024-02-29-p1.md\n");

  // "-" is standard output: the same archive, and nothing else there.
  const Outcome streamed = cli({"export", "--db", db, "--output", "-"});
  ASSERT_EQ(streamed.status, 0) << streamed.err;
  EXPECT_EQ(streamed.err, "");
  // Equal to the archive written earlier in this test, so the bytes may not depend on the moment
  // of the export.
  EXPECT_EQ(streamed.out, slurp(work / name));
  EXPECT_FALSE(fs::exists(work / "-"));
}

// The journal's own files and the desktop's data folder are never an export's
// or a backup's target, by any path; nothing is touched.
TEST_F(Cli, TheJournalIsNeverATarget) {
  {
    auto conn = new_journal(journal);
    add_page(conn, "p1", "2024-03-02");
  }
  // The app's data folder under this home, although the journal in use lies elsewhere: the folder
  // is off limits whichever journal --db names.
  const fs::path data = home / ".local/share/app.quorvel.Quorvel";
  fs::create_directories(data);
  // A bystander file in that folder. It is also named as a target below and must still be the only
  // entry at the end.
  spit(data / ".window-state.json", "{}");
  // SQLite keeps a journal's write-ahead log and its shared memory under these two names. Neither
  // file exists here, so the refusal has to go by the name.
  const std::string db = journal.string(), wal = db + "-wal", shm = db + "-shm";
  const std::string own = " is the journal's own file\n", inside = " is inside the app's data folder\n";
  const std::string zip = "error: failed to create zip file: ", backup = "error: backup failed: ";
  // Given a folder, export adds its dated file name first, and the refusal names that full path.
  const std::string dated = (data / ("quorvel-export-" + local_date("UTC") + ".zip")).string();
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // "../journal.db", seen from work, is the journal under another spelling. It must be recognised
  // as the same file, and the message repeats the path as it was typed.
  const std::vector<Case> cases = {
      {{"export", "--output", db}, zip + db + own},
      {{"export", "--output", "../journal.db"}, zip + "../journal.db" + own},
      {{"export", "--output", wal}, zip + wal + own},
      {{"export", "--output", data.string()}, zip + dated + inside},
      {{"export", "--output", (data / ".window-state.json").string()},
       zip + (data / ".window-state.json").string() + inside},
      {{"backup", "--output", db}, backup + db + own},
      {{"backup", "--output", wal}, backup + wal + own},
      {{"backup", "--output", shm}, backup + shm + own},
      {{"backup", "--output", (data / "copy.db").string()}, backup + (data / "copy.db").string() + inside},
  };
  const std::string bytes = slurp(journal);
  for (const auto& c : cases) {
    std::vector<std::string> args = c.args;
    // --db goes at the end, so c.args[2] in the failure message is still the refused output.
    args.insert(args.end(), {"--db", db});
    EXPECT_EQ(cli(args), (Outcome{1, "", c.err})) << c.args[0] << " " << c.args[2];
  }
  EXPECT_EQ(slurp(journal), bytes);
  // The refused runs must not leave the companion files either.
  EXPECT_FALSE(fs::exists(wal));
  EXPECT_FALSE(fs::exists(shm));
  EXPECT_EQ(entries(data), std::vector<std::string>{".window-state.json"});
  EXPECT_TRUE(entries(work).empty());
  EXPECT_EQ(cli({"status", "--db", db}), (Outcome{0, "pages: 1\nwords: ~0\nlast written: 2024-03-02\n", ""}));
}

// Archives and backups are 0600 whatever the mask; a named archive file is
// replaced whole, a dated one in a folder never is.
TEST_F(Cli, ArchivesAndBackupsArePrivateAndWhole) {
  {
    auto conn = new_journal(journal);
    add_page(conn, "p1", "2024-03-02");
  }
  const std::string db = journal.string();
  umask = 0;
  spit(work / "old.zip", "old");
  // The file being replaced is readable by others, so the 0600 below shows that its old mode is
  // not carried over.
  ASSERT_EQ(::chmod((work / "old.zip").c_str(), 0644), 0);
  EXPECT_EQ(cli({"export", "--db", db, "--output", "old.zip"}), (Outcome{0, "exported 1 pages to old.zip\n", ""}));
  EXPECT_EQ(cli({"export", "--db", db, "--output", "new.zip"}), (Outcome{0, "exported 1 pages to new.zip\n", ""}));
  EXPECT_EQ(cli({"backup", "--db", db, "--output", "copy.db"}), (Outcome{0, "backup saved to copy.db\n", ""}));
  for (const char* name : {"old.zip", "new.zip", "copy.db"}) {
    struct stat st {};
    ASSERT_EQ(::stat((work / name).c_str(), &st), 0) << name;
    EXPECT_EQ(st.st_mode & 07777, 0600u) << name;
  }
  // One export replaced a file and the other made a new one, and the bytes must agree: nothing of
  // the old content survives.
  EXPECT_EQ(slurp(work / "old.zip"), slurp(work / "new.zip"));

  const std::string dated = "quorvel-export-" + local_date("UTC") + ".zip";
  // Here the program picked the name, not the user, so a file already using it is kept and the
  // export fails.
  spit(work / dated, "mine");
  EXPECT_EQ(cli({"export", "--db", db}),
            (Outcome{1, "", "error: failed to create zip file: ./" + dated + " already exists\n"}));
  EXPECT_EQ(slurp(work / dated), "mine");
  // Besides the checked names there is nothing, so the failed export also took its temporary files
  // away.
  EXPECT_EQ(entries(work), (std::vector<std::string>{"copy.db", "new.zip", "old.zip", dated}));
}

// Only a regular file is written: a pipe or a device is refused at once.
TEST_F(Cli, TargetsThatAreNoFileAreRefusedAtOnce) {
  { new_journal(journal); }
  // Opening a pipe for writing waits until something opens it for reading, and nothing here does.
  // The refusal must come before such an open.
  ASSERT_EQ(::mkfifo((work / "pipe").c_str(), 0600), 0);
  // Set because a run that did open the pipe might never end.
  bounded = true;
  const std::string db = journal.string();
  EXPECT_EQ(cli({"export", "--db", db, "--output", "pipe"}),
            (Outcome{1, "", "error: failed to create zip file: pipe is not a regular file\n"}));
  EXPECT_EQ(cli({"backup", "--db", db, "--output", "pipe"}),
            (Outcome{1, "", "error: backup failed: pipe is not a regular file\n"}));
  EXPECT_EQ(cli({"export", "--db", db, "--output", "/dev/null"}),
            (Outcome{1, "", "error: failed to create zip file: /dev/null is not a regular file\n"}));
  // The pipe is still there under its name, and no temporary file stands beside it.
  EXPECT_EQ(entries(work), std::vector<std::string>{"pipe"});
}

TEST_F(Cli, PassphrasesPipedIn) {
  struct Case {
    std::string name;
    std::string set;                   // the journal's passphrase
    std::optional<std::string> typed;  // stdin; nullopt: at end of file
    Outcome want;
  };
  const std::string ok = "pages: 0\nwords: ~0\nlast written: (none)\n";
  const std::string wrong = kPrompt + "\nerror: wrong passphrase or corrupt database: file is not a database\n";
  // Blanks around "s3cret" do not keep the journal from opening, yet a journal set with "pass "
  // opens too. Trimming the input and using nothing else would therefore fail one of the two rows.
  // End of file behaves like a wrong passphrase, and what follows the first line is never tried.
  const std::vector<Case> cases = {
      {"right", "s3cret", "s3cret\n", {0, ok, kPrompt + "\n"}},
      {"no line break", "s3cret", "s3cret", {0, ok, kPrompt + "\n"}},
      {"crlf", "s3cret", "s3cret\r\n", {0, ok, kPrompt + "\n"}},
      {"padded", "s3cret", "  s3cret \t\n", {0, ok, kPrompt + "\n"}},
      {"quote", "it's \"q\"", "it's \"q\"\n", {0, ok, kPrompt + "\n"}},
      {"trailing blank kept", "pass ", "pass \n", {0, ok, kPrompt + "\n"}},
      {"wrong", "s3cret", "nope\n", {1, "", wrong}},
      {"end of file", "s3cret", std::nullopt, {1, "", wrong}},
      {"only one line is read", "s3cret", "nope\ns3cret\n", {1, "", wrong}},
      {"nul", "s3cret", std::string("a\0b\n", 4),
       {1, "", kPrompt + "\nerror: failed to set encryption key: passphrase must not contain U+0000\n"}},
  };
  for (const auto& c : cases) {
    // Numbered by the case's position, so each case gets a journal of its own. The reference c
    // must point into the vector for this subtraction to work.
    const fs::path db = tmp.path() / (std::to_string(&c - cases.data()) + ".db");
    encrypted_journal(db, c.set);
    const Outcome got = cli({"status", "--db", db.string()}, c.typed);
    EXPECT_EQ(got, c.want) << c.name;
    if (c.typed) {
      // The passphrase that was set must not be in the error output. "pass " with its blank does
      // not occur in the prompt either, where "pass" runs on into "passphrase".
      EXPECT_EQ(got.err.find(c.set), std::string::npos) << c.name << ": the passphrase was echoed";
    }
  }

  // For scripts: the passphrase from stdin and no prompt.
  const fs::path enc = tmp.path() / "script.db";
  encrypted_journal(enc, "s3cret");
  EXPECT_EQ(cli({"--passphrase-stdin", "status", "--db", enc.string()}, "s3cret\n"), (Outcome{0, ok, ""}));
  // The option is given after the subcommand this time, and a wrong passphrase is reported without
  // the prompt in front.
  EXPECT_EQ(cli({"status", "--passphrase-stdin", "--db", enc.string()}, "nope\n"),
            (Outcome{1, "", "error: wrong passphrase or corrupt database: file is not a database\n"}));

  // Files that are no journal at all are named so, without a prompt.
  struct NotJournal {
    std::string name;
    std::string bytes;
    std::string err;
  };
  // A correct 16-byte SQLite header and 4080 bytes of filler make 4096 in all. The header marks it
  // as an unencrypted file, so the failure comes from opening it and no passphrase is asked for.
  std::string damaged = std::string("SQLite format 3\0", 16) + std::string(4080, '\x7f');
  const std::vector<NotJournal> others = {
      {"text of whole pages", std::string(4096, 'x'), "error: not a quorvel journal\n"},
      {"short text", "notes\n", "error: not a quorvel journal\n"},
      {"damaged plain file", damaged, "error: failed to open database: file is not a database\n"},
  };
  for (const auto& o : others) {
    spit(journal, o.bytes);
    // Input is piped in although none should be needed: had the program prompted, the prompt would
    // stand in front of the expected error.
    EXPECT_EQ(cli({"status", "--db", journal.string()}, "anything\n"), (Outcome{1, "", o.err})) << o.name;
    // A file that is not a journal must be left exactly as it was found.
    EXPECT_EQ(slurp(journal), o.bytes) << o.name;
  }
}

// A command whose output or query would be refused says so without asking
// for the passphrase first, and the journal stays closed; an output or a
// query it takes still asks.
TEST_F(Cli, ARefusedOutputOrQueryIsNamedBeforeThePrompt) {
  encrypted_journal(journal, "s3cret");
  const std::string db = journal.string();
  const fs::path data = home / ".local/share/app.quorvel.Quorvel";
  fs::create_directories(data);
  spit(work / "full.db", "not empty");
  const std::string dated = "quorvel-export-" + local_date("UTC") + ".zip";
  fs::create_directories(work / "dir");
  // Takes the name export would choose inside this folder, so giving the folder as output has to
  // be refused.
  spit(work / "dir" / dated, "mine");
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const std::vector<Case> cases = {
      {{"export", "--output", db}, "error: failed to create zip file: " + db + " is the journal's own file\n"},
      {{"export", "--output", "dir"}, "error: failed to create zip file: dir/" + dated + " already exists\n"},
      {{"export", "--output", "/dev/null"}, "error: failed to create zip file: /dev/null is not a regular file\n"},
      {{"export", "--output", data.string()},
       "error: failed to create zip file: " + (data / dated).string() + " is inside the app's data folder\n"},
      {{"backup", "--output", "full.db"}, "error: backup failed: output file already exists\n"},
      {{"backup", "--output", db + "-wal"}, "error: backup failed: " + db + "-wal is the journal's own file\n"},
      {{"backup", "--output", (data / "copy.db").string()},
       "error: backup failed: " + (data / "copy.db").string() + " is inside the app's data folder\n"},
  };
  // One "a" and 64 times "b" are already 65 terms, and the " OR c" added below makes 66, past the
  // limit of 64.
  std::string many = "a";
  for (int i = 0; i < 64; ++i) many += " b";
  const std::vector<Case> queries = {
      {{"search", "\"apple"}, "error: unterminated string\n"},
      {{"search", "apple OR'"}, "error: fts5: syntax error near \"'\"\n"},
      {{"search", "nowhere:apple"}, "error: no such column: nowhere\n"},
      {{"search", many + " OR c"}, "error: the query holds more than 64 terms\n"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"--db", db});
    // The right passphrase is piped in, so the journal could have been opened. The expected error
    // has no prompt before it, which shows that the refusal came first.
    EXPECT_EQ(cli(args, "s3cret\n"), (Outcome{1, "", c.err})) << c.args[0] << " " << c.args[2];
  }
  for (const auto& c : queries) {
    // The same check for queries: syntax, column names and the number of terms are all judged
    // before the passphrase is asked for.
    EXPECT_EQ(cli({"search", "--db", db, c.args[1]}, "s3cret\n"), (Outcome{1, "", c.err})) << c.args[1];
  }
  // The files that were in the way are still the only entries; no refused command wrote anything.
  EXPECT_EQ(entries(work), (std::vector<std::string>{"dir", "dir/" + dated, "full.db"}));
  EXPECT_TRUE(entries(data).empty());
  EXPECT_FALSE(fs::exists(db + "-wal"));

  // The counterpart to the refusals: an acceptable output or query does bring the prompt, then the
  // normal result.
  EXPECT_EQ(cli({"backup", "--db", db, "--output", "copy.db"}, "s3cret\n"),
            (Outcome{0, "backup saved to copy.db\n", kPrompt + "\n"}));
  EXPECT_EQ(cli({"export", "--db", db, "--output", "new.zip"}, "s3cret\n"),
            (Outcome{0, "exported 0 pages to new.zip\n", kPrompt + "\n"}));
  EXPECT_EQ(cli({"search", "--db", db, "apple OR pear"}, "s3cret\n"),
            (Outcome{0, "no results for \"apple OR pear\"\n", kPrompt + "\n"}));
}

// The passphrase is set through the app's own call program and then typed into this one, so both
// must treat the blank at its end alike.
TEST_F(Cli, TrailingBlankPassphraseSetByTheApp) {
  const fs::path data = tmp.path() / "app";
  Invocation inv;
  // Another binary than the one cli() runs, so the invocation is built by hand. The blank before
  // the closing quote in the JSON belongs to the passphrase.
  inv.argv = {QUORVEL_CALL_BIN, "--data-dir", data.string(), "setup_encryption", R"({"passphrase":"passphrase "})"};
  inv.home = home.string();
  const Outcome set = run(tmp.path(), inv);
  ASSERT_EQ(set.status, 0) << set.err;
  const Outcome got = cli({"status", "--db", (data / "vurorov.db").string()}, "passphrase \n");
  EXPECT_EQ(got, (Outcome{0, "pages: 0\nwords: ~0\nlast written: (none)\n", kPrompt + "\n"}));
  // Trimmed, it is another passphrase.
  EXPECT_EQ(cli({"status", "--db", (data / "vurorov.db").string()}, "passphrase\n").status, 1);
}

}  // namespace
}  // namespace bin_test
