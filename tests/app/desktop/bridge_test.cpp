// The bridge's wire: token check, reply texts, the script's markers, and
// the log file that holds early lines.
#include <gtest/gtest.h>

#include <fstream>

#include "app/desktop/bridge.hpp"
#include "app/desktop/log_file.hpp"
#include "base/log.hpp"
#include "testing/support.hpp"

namespace {

// Checks the text that passes between page and program, and the log sink that starts before its
// file is known. A token is generated, compared and written into the bridge script, and a
// command's answer becomes one JSON reply holding either a value or an error. The log test runs
// the sink through its required order: installed first, opened later, flushed before reading.
TEST(Bridge, TokenMustMatchExactly) {
  const std::string t = desktop::new_token();
  EXPECT_EQ(t.size(), 32u);
  EXPECT_NE(t, desktop::new_token());
  EXPECT_TRUE(desktop::token_matches(t, t));
  EXPECT_FALSE(desktop::token_matches(t, t.substr(1)));
  // Changes just the last of the 32 characters, choosing a or b so that it surely differs; a
  // comparison that stopped early would miss it.
  EXPECT_FALSE(desktop::token_matches(t, t.substr(0, 31) + (t[31] == 'a' ? "b" : "a")));
  EXPECT_FALSE(desktop::token_matches("", ""));
}

TEST(Bridge, RepliesCarryTheValueOrTheOneErrorString) {
  // ordered_json keeps insertion order, so b stays ahead of a in the reply.
  base::ordered_json v;
  v["b"] = 1;
  v["a"] = "é";
  EXPECT_EQ(desktop::reply_text(command::Answer(v)), R"({"ok":true,"value":{"b":1,"a":"é"}})");
  EXPECT_EQ(desktop::reply_text(command::Answer(base::ordered_json(nullptr))), R"({"ok":true,"value":null})");
  EXPECT_EQ(desktop::reply_text(command::Answer(base::Err{"page \"x\" not found"})),
            R"({"ok":false,"error":"page \"x\" not found"})");
  // A code goes beside the error when the failure has one.
  EXPECT_EQ(desktop::reply_text(
                command::Answer(base::Err{"relay returned 410 pair_token_expired: gone", "pair_token_expired"})),
            R"({"ok":false,"error":"relay returned 410 pair_token_expired: gone","code":"pair_token_expired"})");
  // Answers that carry text share the same error shape, code included.
  EXPECT_EQ(desktop::reply_text(command::TextAnswer(base::Err{"t", "c"})), R"({"ok":false,"error":"t","code":"c"})");
}

TEST(Bridge, ScriptGetsItsTokenAndVersion) {
  EXPECT_EQ(desktop::bridge_script("a='@TOKEN@';b='@TOKEN@';v='@VERSION@'", "t0"), "a='t0';b='t0';v='0.8.3'");
}

TEST(LogFile, LinesBeforeTheFileIsNamedAreWrittenToIt) {
  testing_support::TempDir dir;
  auto sink = desktop::add_logging();
  // No file is open yet, so the sink has to hold this line until open() names one.
  base::log::get("quorvel_lib")->info("before the data directory");
  const auto path = desktop::log_file_path(dir.path());
  ASSERT_TRUE(sink->open(path).ok());
  base::log::get("quorvel_lib")->info("after it");
  base::log::get("quorvel_lib")->debug("not at info");
  // Pushes buffered lines out before the file is read back.
  base::log::get("quorvel_lib")->flush();
  std::ifstream in(path);
  const std::string text{std::istreambuf_iterator<char>(in), {}};
  EXPECT_NE(text.find("before the data directory"), std::string::npos);
  EXPECT_NE(text.find("after it"), std::string::npos);
  EXPECT_EQ(text.find("not at info"), std::string::npos);
  // Held lines must come ahead of later ones, so the file reads in the order things happened.
  EXPECT_LT(text.find("before"), text.find("after it"));
}

}  // namespace
