// The two programs run as processes: quorvel's refusal, and quorvel-call
// driving commands by name against a data directory.
#include <gtest/gtest.h>

#include <fstream>

#include "app/cli.hpp"
#include "store/encryption.hpp"
#include "testing/support.hpp"

namespace {

namespace fs = std::filesystem;

using Outcome = testing_support::ProgramRun;

// A file that cannot be opened reads as an empty string, so a deleted file fails a comparison with
// its expected content.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Runs the program with a clean environment; HOME points into `home`.
Outcome run(const testing_support::TempDir& home, std::vector<std::string> argv, const std::string& input = "") {
  return testing_support::run_program(home.path(), home.path() / "home", std::move(argv), input);
}

TEST(QuorvelProgram, RefusesArgumentsItDoesNotUnderstandBeforeAnythingStarts) {
  testing_support::TempDir home;
  const std::string usage(cli::kUsage);
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // The message lists what was not understood: `--bogus x` reports `--bogus` alone, two unknown
  // options are both reported. The usage text comes from cli::kUsage, so rewording it needs no
  // change here.
  const std::vector<Case> cases = {
      {{"--bogus", "x"}, "quorvel: not understood: --bogus\n" + usage + "\n"},
      {{"--bogus", "--other"}, "quorvel: not understood: --bogus --other\n" + usage + "\n"},
      {{"--capture"}, "quorvel: not understood: --capture\n" + usage + "\n"},
      {{"quorvel://page/a.b"}, "quorvel: not understood: quorvel://page/a.b\n" + usage + "\n"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv = {QUORVEL_BIN};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    Outcome r = run(home, argv);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, c.message);
    EXPECT_EQ(r.out, "");
  }
  // The run helper passes this folder as HOME without creating it, so its mere existence would
  // mean the program wrote something.
  EXPECT_FALSE(fs::exists(home.path() / "home")) << "a refused launch created files";
}

// Help and version are printed and answered 0 before anything starts: the
// clean environment has no display, so a started window would fail.
TEST(QuorvelProgram, PrintsHelpAndVersionWithoutStarting) {
  testing_support::TempDir home;
  // The expected texts come from the functions in cli, so this checks that they are printed whole
  // to standard output, not how they are worded.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"--help", cli::help_text()}, {"-h", cli::help_text()}, {"--version", cli::version_text()}};
  for (const auto& [arg, text] : cases) {
    Outcome r = run(home, {QUORVEL_BIN, arg});
    EXPECT_EQ(r.status, 0) << arg << ": " << r.err;
    EXPECT_EQ(r.out, text) << arg;
    EXPECT_EQ(r.err, "") << arg;
  }
  EXPECT_FALSE(fs::exists(home.path() / "home")) << "printing help created files";
}

// Each call is a process of its own, so a value set by one and read by the next has to have
// reached the data directory.
class QuorvelCall : public ::testing::Test {
 protected:
  Outcome call(std::vector<std::string> args, const std::string& input = "") {
    std::vector<std::string> argv = {QUORVEL_CALL_BIN, "--data-dir", data.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    return run(tmp, argv, input);
  }
  // Has to stay above data: members are initialised in the order of declaration, and data is built
  // from this path.
  testing_support::TempDir tmp;
  fs::path data = tmp.path() / "journal";
};

// Status 0 puts the JSON answer and a newline on standard output, status 1 is a command that
// failed, and status 2 a call without a command.
TEST_F(QuorvelCall, DrivesCommandsByName) {
  Outcome set = call({"set_setting", R"({"key":"k","value":"v"})"});
  EXPECT_EQ(set.status, 0) << set.err;
  EXPECT_EQ(set.out, "null\n");
  Outcome get = call({"get_setting", R"({"key":"k"})"});
  EXPECT_EQ(get.status, 0) << get.err;
  EXPECT_EQ(get.out, "\"v\"\n");
  Outcome stats = call({"op_log_stats"});
  EXPECT_EQ(stats.status, 0) << stats.err;
  EXPECT_TRUE(stats.out.starts_with(R"({"total":)")) << stats.out;
  EXPECT_NE(stats.out.find(R"("backfill_complete":true)"), std::string::npos) << stats.out;

  Outcome nope = call({"nope"});
  EXPECT_EQ(nope.status, 1);
  EXPECT_EQ(nope.out, "");
  // Only the end is compared, which leaves room for other lines on standard error before the
  // message.
  EXPECT_TRUE(nope.err.ends_with("Command nope not found\n")) << nope.err;

  Outcome bad = call({"get_setting", R"({"key":1})"});
  EXPECT_EQ(bad.status, 1);
  EXPECT_TRUE(bad.err.ends_with(
      "invalid args `key` for command `get_setting`: invalid type: integer, expected a string\n"))
      << bad.err;

  Outcome usage = call({});
  EXPECT_EQ(usage.status, 2);
}

// The statistics line walks the op log at every start; the desktop's log
// file keeps it (the start-up test), a single command's run leaves it out.
TEST_F(QuorvelCall, WritesNoOpLogStatisticsLine) {
  // The first run creates the journal, so the run under test starts over one that already exists.
  ASSERT_EQ(call({"set_setting", R"({"key":"k","value":"v"})"}).status, 0);
  Outcome r = call({"get_setting", R"({"key":"k"})"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "\"v\"\n");
  EXPECT_EQ(r.err.find("op_log_stats"), std::string::npos) << r.err;
}

TEST_F(QuorvelCall, ReadsThePassphraseOfAnEncryptedJournalFromStdin) {
  fs::create_directories(data);
  {
    // SQLite leaves a new file empty until something is written; creating a table gives it
    // encrypted content. The block closes the connection before the program opens the file.
    auto conn = crypto::open_encrypted(data / "vurorov.db", "s3cret");
    ASSERT_TRUE(conn.ok()) << conn.error();
    ASSERT_TRUE(conn->exec("CREATE TABLE t (x INTEGER);").ok());
  }
  Outcome locked = call({"startup_failure"});
  // A locked journal does not fail this command: the missing passphrase is its answer, so the
  // status is 0.
  EXPECT_EQ(locked.status, 0) << locked.err;
  EXPECT_NE(locked.out.find(R"("needs_passphrase":true)"), std::string::npos) << locked.out;

  std::vector<std::string> args = {QUORVEL_CALL_BIN, "--passphrase-stdin", "--data-dir", data.string(),
                                   "startup_failure"};
  // The first line is the passphrase, whatever ends it.
  for (const char* input : {"s3cret\n", "s3cret\r\n", "s3cret", "s3cret\nmore\n"}) {
    Outcome opened = run(tmp, args, input);
    EXPECT_EQ(opened.status, 0) << input << opened.err;
    EXPECT_EQ(opened.out, "null\n") << input;
    // The passphrase must not turn up on standard error, whichever way its line ended.
    EXPECT_EQ(opened.err.find("s3cret"), std::string::npos);
  }
}

TEST_F(QuorvelCall, NeverTouchesTheKeyOfTheUsersOwnJournal) {
  // The key file is planted under HOME, away from the data directory the program is given.
  // Overwriting it and deleting it would both change what slurp reads at the end.
  const fs::path own_key = tmp.path() / "home/.local/share/app.quorvel.Quorvel/.dbkey";
  fs::create_directories(own_key.parent_path());
  std::ofstream(own_key) << "the user's own passphrase";
  ASSERT_EQ(call({"get_setting", R"({"key":"k"})"}).status, 0);
  // A passphrase for a plain journal makes the open forget the remembered key.
  std::vector<std::string> args = {QUORVEL_CALL_BIN, "--passphrase-stdin", "--data-dir", data.string(), "get_setting",
                                   R"({"key":"k"})"};
  Outcome r = run(tmp, args, "not needed\n");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(slurp(own_key), "the user's own passphrase");
}

}  // namespace
