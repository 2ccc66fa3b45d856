/*
 * Checks the command line grammar with tables of inputs and expected results: arguments and
 * quorvel links become typed actions, and from those actions come the refusal text, the help or
 * version request and the JSON form. Some tests pass parse_args output straight into the function
 * under test, so a change in parsing can fail them as well. Percent decoding has a table of its
 * own.
 */
#include "app/cli.hpp"

#include <gtest/gtest.h>

namespace {

using cli::Action;
using K = cli::ActionKind;

// Actions are compared whole, so a kind built here without a text also demands an empty value.
Action A(K k, std::string v = {}) { return {k, std::move(v)}; }

struct ArgsCase {
  std::vector<std::string> args;
  std::vector<Action> expected;
};

// Arguments that ask for nothing give Show: none at all, --dbus-service alone, or a blank capture
// text. --capture takes one following argument unless that starts with "--"; then --capture itself
// is Unknown and the next argument is parsed on its own. Captured text keeps its outer spaces.
TEST(CliParseArgs, Grammar) {
  const std::vector<ArgsCase> cases = {
      {{}, {A(K::Show)}},
      {{"--dbus-service"}, {A(K::Show)}},
      {{"--toggle", "--hidden", "--new-page"}, {A(K::Toggle), A(K::Hidden), A(K::NewPage)}},
      {{"--capture", "hello", "world"}, {A(K::Capture, "hello"), A(K::File, "world")}},
      {{"--capture", "  spaced  "}, {A(K::Capture, "  spaced  ")}},
      {{"--capture", "   "}, {A(K::Show)}},
      {{"--capture", "\u3000\t"}, {A(K::Show)}},  // Unicode White_Space counts as blank
      {{"--capture"}, {A(K::Unknown, "--capture")}},
      {{"--capture", "--hidden"}, {A(K::Unknown, "--capture"), A(K::Hidden)}},
      {{"--capture="}, {A(K::Show)}},
      {{"--capture=  "}, {A(K::Show)}},
      {{"--capture= a b "}, {A(K::Capture, " a b ")}},
      {{"--bogus", "x"}, {A(K::Unknown, "--bogus"), A(K::File, "x")}},
      {{"--Toggle"}, {A(K::Unknown, "--Toggle")}},
      {{"quorvel://today"}, {A(K::Today)}},
      {{"quorvel://nope"}, {A(K::Unknown, "quorvel://nope")}},
      {{"QUORVEL://today"}, {A(K::File, "QUORVEL://today")}},
      {{"file:///tmp/My%20Notes.md"}, {A(K::File, "/tmp/My Notes.md")}},
      {{""}, {A(K::File, "")}},
      {{"notes.md", "-x"}, {A(K::File, "notes.md"), A(K::File, "-x")}},
  };
  for (const auto& c : cases) {
    std::string label;
    // The brackets keep blanks and argument borders visible in a failure: one empty argument
    // prints as [], while no arguments print nothing.
    for (const auto& a : c.args) label += "[" + a + "]";
    EXPECT_EQ(cli::parse_args(c.args), c.expected) << label;
  }
}

// An Unknown action carries the whole link, not just the bad part. Ids are judged after decoding,
// so %61bc passes as abc while a%2Fb is refused for its slash. In a capture link the first text
// parameter decides even when it is empty, and '+' means a space: a+b%21 becomes "a b!".
TEST(CliParseLink, Grammar) {
  // An id of 64 characters is accepted and the same id with one more is refused, which pins the
  // length limit from both sides.
  const std::string id64(64, 'a');
  const std::vector<std::pair<std::string, Action>> cases = {
      {"quorvel://today", A(K::Today)},
      {"quorvel:today", A(K::Today)},
      {"quorvel://today/", A(K::Today)},
      {"quorvel://new", A(K::NewPage)},
      {"quorvel://page/abc", A(K::Page, "abc")},
      {"quorvel:page/abc", A(K::Page, "abc")},
      {"quorvel://page/abc//", A(K::Page, "abc")},
      {"quorvel://page/%61bc", A(K::Page, "abc")},
      {"quorvel://page/A-z_9", A(K::Page, "A-z_9")},
      {"quorvel://pin/" + id64, A(K::Pin, id64)},
      {"quorvel://pin/" + id64 + "a", A(K::Unknown, "quorvel://pin/" + id64 + "a")},
      {"quorvel://page/", A(K::Unknown, "quorvel://page/")},
      {"quorvel://page/a.b", A(K::Unknown, "quorvel://page/a.b")},
      {"quorvel://page/a%2Fb", A(K::Unknown, "quorvel://page/a%2Fb")},
      {"quorvel://page/a/b", A(K::Unknown, "quorvel://page/a/b")},
      {"quorvel://page/a#b", A(K::Unknown, "quorvel://page/a#b")},
      {"quorvel://today/x", A(K::Unknown, "quorvel://today/x")},
      {"quorvel://new/x", A(K::Unknown, "quorvel://new/x")},
      {"quorvel://capture?text=a+b%21", A(K::Capture, "a b!")},
      {"quorvel://capture?x=1&text=hi", A(K::Capture, "hi")},
      {"quorvel://capture/?text=hi", A(K::Capture, "hi")},
      {"quorvel://capture?text=+%20", A(K::Unknown, "quorvel://capture?text=+%20")},
      {"quorvel://capture?text=&text=hi", A(K::Unknown, "quorvel://capture?text=&text=hi")},
      {"quorvel://capture?text", A(K::Unknown, "quorvel://capture?text")},
      {"quorvel://capture?Text=hi", A(K::Unknown, "quorvel://capture?Text=hi")},
      {"quorvel://capture", A(K::Unknown, "quorvel://capture")},
      {"quorvel://capture/x?text=a", A(K::Unknown, "quorvel://capture/x?text=a")},
      {"quorvel://today?x=1", A(K::Today)},
      {"quorvel://Today", A(K::Unknown, "quorvel://Today")},
      {"other://today", A(K::Unknown, "other://today")},
  };
  for (const auto& [link, expected] : cases) EXPECT_EQ(cli::parse_link(link), expected) << link;
}

// A '%' without two hex digits after it stays as it is and decoding goes on at the next character,
// so %%41 gives %A. Decoded bytes that are not valid UTF-8 become U+FFFD, written here as EF BF
// BD. Unlike in a capture link, '+' is left alone.
TEST(CliPercentDecode, Bytes) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"My%20Notes", "My Notes"},
      {"%C3%A9", "\xC3\xA9"},
      {"%c3%a9", "\xC3\xA9"},
      {"%FF", "\xEF\xBF\xBD"},
      {"a%E2%82", "a\xEF\xBF\xBD"},  // truncated sequence: one replacement
      {"%", "%"},
      {"%4", "%4"},
      {"%zz1", "%zz1"},
      {"%4g", "%4g"},
      {"100%", "100%"},
      {"%%41", "%A"},
      {"+", "+"},
      {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(cli::percent_decode(in), out) << in;
}

TEST(CliRefusal, MessageJoinsUnknownValues) {
  // Only Unknown actions cause a refusal; a plain file argument does not, and neither does an
  // action that stands beside an unknown one get named in the message.
  EXPECT_EQ(cli::refusal({A(K::Show), A(K::File, "x")}), std::nullopt);
  const std::string usage(cli::kUsage);
  EXPECT_EQ(cli::refusal(cli::parse_args({"--bogus", "x"})), "quorvel: not understood: --bogus\n" + usage);
  EXPECT_EQ(cli::refusal(cli::parse_args({"--bogus", "--other"})),
            "quorvel: not understood: --bogus --other\n" + usage);
  EXPECT_EQ(cli::refusal(cli::parse_args({"--capture", "--hidden"})), "quorvel: not understood: --capture\n" + usage);
  // Spelled out in full because the checks above build their expected text from kUsage itself and
  // would accept any wording.
  EXPECT_EQ(usage,
            "usage: quorvel [--toggle | --new-page | --capture <text> | --hidden] [quorvel://today | quorvel://new | "
            "quorvel://page/<id> | quorvel://pin/<id>]");
}

// The request is read from parsed actions, so text taken by --capture cannot trigger it: -h after
// --capture is captured, while --help there stays an option. Help wins even after an earlier
// --version, and both are found beside unknown options.
TEST(CliInfoRequest, HelpAndVersionWhereAnOptionStands) {
  using I = cli::Info;
  const std::vector<std::pair<std::vector<std::string>, std::optional<I>>> cases = {
      {{"--help"}, I::Help},
      {{"-h"}, I::Help},
      {{"--version"}, I::Version},
      {{"--hidden", "--help"}, I::Help},
      {{"--version", "--help"}, I::Help},
      {{"--bogus", "--version"}, I::Version},
      {{"--capture", "--help"}, I::Help},  // --capture without its text, then help
      {{"--capture", "-h"}, std::nullopt},  // the captured text
      {{"--capture=--help"}, std::nullopt},
      {{"--helpme"}, std::nullopt},
      {{"-help"}, std::nullopt},
      {{"quorvel://today"}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const auto& [args, want] : cases) {
    std::string label;
    for (const auto& a : args) label += "[" + a + "]";
    EXPECT_EQ(cli::info_request(cli::parse_args(args)), want) << label;
  }
  EXPECT_EQ(cli::version_text(), "quorvel 0.8.3\n");
  // Only the opening is fixed: the usage line and a line break. The rest of the help text may
  // change without failing here.
  EXPECT_TRUE(cli::help_text().starts_with(std::string(cli::kUsage) + "\n")) << cli::help_text();
}

// Comparing dumped text also pins the order of the keys. The actions built without a text, such as
// new-page and show, must have no value key at all.
TEST(CliActionJson, KindFirstThenValue) {
  EXPECT_EQ(cli::to_json(A(K::Capture, "hi")).dump(), R"({"kind":"capture","value":"hi"})");
  EXPECT_EQ(cli::to_json(std::vector<Action>{A(K::NewPage), A(K::Page, "p1"), A(K::Show)}).dump(),
            R"([{"kind":"new-page"},{"kind":"page","value":"p1"},{"kind":"show"}])");
  const std::vector<std::pair<K, std::string>> tags = {
      {K::Toggle, "toggle"}, {K::Show, "show"},       {K::Hidden, "hidden"}, {K::Today, "today"},
      {K::NewPage, "new-page"}, {K::Capture, "capture"}, {K::Page, "page"},     {K::Pin, "pin"},
      {K::File, "file"},     {K::Unknown, "unknown"},
  };
  for (const auto& [k, tag] : tags) EXPECT_EQ(cli::kind_tag(k), tag);
}

}  // namespace
