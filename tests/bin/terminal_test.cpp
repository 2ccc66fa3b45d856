// The programs at a real terminal (a tmux pane): the passphrase prompt of
// quorvel-cli and logwarden does not echo what is typed, Ctrl-C at the
// prompt leaves echo on, long work shows its progress, and bytes meant for a
// file are not poured onto the screen.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "bin/journal.hpp"
#include "bin/programs.hpp"
#include "testing/support.hpp"

namespace bin_test {
namespace {

// Runs each test in a shell inside its own detached tmux server, started by SetUp and reached
// through a socket in the test's temporary directory. Keystrokes go in with type and key, and what
// the user would see comes back through pane. Every step waits for text on the screen before the
// next keys are sent, because the shell and the programs run asynchronously. The typed command
// ends in a marker such as exit=$?, so waiting for exit=0 cannot be satisfied by the echoed
// command line itself, only by its result.
class Terminal : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::system("command -v tmux > /dev/null 2>&1") != 0) GTEST_SKIP() << "tmux is not installed";
    db = tmp.path() / "enc.db";
    encrypted_journal(db, "s3cret-words");
    // env -i keeps the caller's environment out of the pane, and the fixed PS1 gives the tests a
    // known "$" to wait for.
    const std::string shell = "env -i HOME=" + tmp.path().string() + " PATH=/usr/bin:/bin TZ=UTC TERM=xterm PS1='$ ' sh";
    ASSERT_EQ(tmux("new-session -d -s t -x 160 -y 40 -c " + tmp.path().string() + " \"" + shell + "\""), 0);
  }
  // Runs even when SetUp skipped or failed, so there may be no server to kill and the result is
  // ignored.
  void TearDown() override {
    if (!socket().empty()) (void)tmux("kill-server");
  }
  std::string socket() const { return (tmp.path() / "tmux.sock").string(); }
  int tmux(const std::string& args) {
    return std::system(("tmux -S " + socket() + " -f /dev/null " + args + " > /dev/null 2>&1").c_str());
  }
  std::string output(const std::string& command) {
    std::string out;
    FILE* p = ::popen(command.c_str(), "r");
    if (!p) return out;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
    return out;
  }
  std::string pane() { return output("tmux -S " + socket() + " capture-pane -p -t t"); }
  // The trailing newline has to go, as it would split the stty command built from this name in
  // two.
  std::string pane_tty() {
    std::string tty = output("tmux -S " + socket() + " display-message -p -t t '#{pane_tty}'");
    while (!tty.empty() && tty.back() == '\n') tty.pop_back();
    return tty;
  }
  // Waits until the pane shows `text`.
  bool wait_for(const std::string& text) {
    // Sleeps add up to at most 200 x 50 ms = 10 s, plus the time the captures take.
    for (int n = 0; n < 200; ++n) {
      if (pane().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }
  // The single quotes keep $?, > and ; from the shell that launches tmux, so the pane's shell
  // interprets them; text must therefore contain no single quote. -l sends the characters
  // literally instead of looking up key names.
  void type(const std::string& text) { ASSERT_EQ(tmux("send-keys -t t -l '" + text + "'"), 0); }
  void key(const std::string& name) { ASSERT_EQ(tmux("send-keys -t t " + name), 0); }
  bool echo_on() {
    const std::string flags = output("stty -F " + pane_tty() + " -a");
    // The spaces matter: " echo " does not match echoe or -echo, and "-echo " does not match
    // -echonl. Empty output counts as echo off.
    return flags.find(" echo ") != std::string::npos && flags.find("-echo ") == std::string::npos;
  }

  testing_support::TempDir tmp;
  fs::path db;
};

TEST_F(Terminal, TypedPassphraseIsNotEchoed) {
  ASSERT_TRUE(wait_for("$"));
  type(std::string(QUORVEL_CLI_BIN) + " --db " + db.string() + " status; echo exit=$?");
  key("Enter");
  ASSERT_TRUE(wait_for("database is encrypted. passphrase:")) << pane();
  // Echo must already be off once the prompt is visible, or keys typed at once would show.
  EXPECT_FALSE(echo_on()) << "echo is on while the passphrase is read";
  type("s3cret-words");
  key("Enter");
  ASSERT_TRUE(wait_for("exit=0")) << pane();
  const std::string shown = pane();
  // The prompt is followed directly by a line break and the status, leaving no room for typed
  // characters or masks.
  EXPECT_NE(shown.find("database is encrypted. passphrase:\npages: 0\nwords: ~0\nlast written: (none)\nexit=0"),
            std::string::npos)
      << shown;
  EXPECT_EQ(shown.find("s3cret"), std::string::npos) << shown;
  EXPECT_TRUE(echo_on());
}

TEST_F(Terminal, CtrlCAtThePromptLeavesEchoOn) {
  ASSERT_TRUE(wait_for("$"));
  type(std::string(QUORVEL_CLI_BIN) + " --db " + db.string() + " status");
  key("Enter");
  ASSERT_TRUE(wait_for("database is encrypted. passphrase:")) << pane();
  EXPECT_FALSE(echo_on());
  type("half");
  key("C-c");
  const fs::path flags = tmp.path() / "stty.txt";
  // Typed as a command in the same pane, so it sees the settings the interrupted program left
  // behind. The marker prints after stty exits, when the file is complete.
  type("stty -a > " + flags.string() + "; echo stty=$?");
  key("Enter");
  ASSERT_TRUE(wait_for("stty=0")) << pane();
  const std::string text = slurp(flags);
  EXPECT_NE(text.find(" echo "), std::string::npos) << text;
  EXPECT_EQ(text.find("-echo "), std::string::npos) << text;
  EXPECT_EQ(pane().find("half"), std::string::npos) << pane();
}

TEST_F(Terminal, LogwardenAsksAsQuorvelCliDoes) {
  ASSERT_TRUE(wait_for("$"));
  // Standard output goes into the pipe, so the prompt must reach the terminal another way. $? is
  // the status of tail, which leaves the health line to show that logwarden opened the journal.
  type(std::string(LOGWARDEN_BIN) + " " + db.string() + " | tail -1; echo exit=$?");
  key("Enter");
  ASSERT_TRUE(wait_for("database is encrypted. passphrase:")) << pane();
  EXPECT_FALSE(echo_on()) << "echo is on while the passphrase is read";
  type("s3cret-words");
  key("Enter");
  ASSERT_TRUE(wait_for("exit=0")) << pane();
  const std::string shown = pane();
  EXPECT_NE(shown.find("database is encrypted. passphrase:\nhealth: ok\nexit=0"), std::string::npos) << shown;
  EXPECT_EQ(shown.find("s3cret"), std::string::npos) << shown;
  EXPECT_TRUE(echo_on());
}

TEST_F(Terminal, LongWorkShowsProgress) {
  std::string seed = R"({"pages":[)";
  // Every page after the first gets a leading comma, and the number makes each date distinct:
  // "-0d", "-1d", up to "-19999d".
  for (int n = 0; n < 20000; ++n)
    seed += (n ? R"(,{"date":"-)" : R"({"date":"-)") + std::to_string(n) + R"(d","content":"a page"})";
  seed += "]}";
  const fs::path seed_file = tmp.path() / "seed.json", big = tmp.path() / "big.db";
  spit(seed_file, seed);
  const std::string cli = std::string(QUORVEL_CLI_BIN) + " ";
  ASSERT_TRUE(wait_for("$"));
  // With standard output discarded, progress seen in the pane cannot have come through it.
  type(cli + "seed --from " + seed_file.string() + " --db " + big.string() + " > /dev/null; echo seeded=$?");
  key("Enter");
  ASSERT_TRUE(wait_for("seeded=0")) << pane();
  EXPECT_NE(pane().find("seeding pages: 100% (20000/20000), done.\nseeded=0"), std::string::npos) << pane();
  // clear removes the seeding output first, so the pane shows just this command's.
  type("clear; " + cli + "export --db " + big.string() + " --output " + (tmp.path() / "big.zip").string() +
       " > /dev/null; echo exported=$?");
  key("Enter");
  ASSERT_TRUE(wait_for("exported=0")) << pane();
  EXPECT_NE(pane().find("exporting pages: 100% (20000/20000), done.\nexported=0"), std::string::npos) << pane();

  // "-" is standard output, here the terminal itself: refused.
  type("clear; " + cli + "export --db " + big.string() + " --output -; echo streamed=$?");
  key("Enter");
  ASSERT_TRUE(wait_for("streamed=1")) << pane();
  EXPECT_NE(pane().find("error: refusing to write an archive to a terminal; redirect standard output\nstreamed=1"),
            std::string::npos)
      << pane();
}

}  // namespace
}  // namespace bin_test
