// The first screen's reads served with the entry page: the page's own calls,
// with its arguments, answered as the commands answer them, stopping where
// the page would not ask on.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "app/app_fixture.hpp"
#include "app/desktop/launch_answers.hpp"

namespace {

using base::json;

// Compares the answers gathered for the first screen with those the commands give. The fixture
// starts a real app, gather_launch_answers runs against its dispatcher, and calls() reduces the
// result to command and argument lines whose order can be checked. The reads come in stages, root
// then start then today's page, and the settings decide where they stop. A last test, without the
// app, places such answers in an HTML page and reads them back.
class LaunchAnswers : public ::testing::Test, protected app_testing::AppFixture {
 protected:
  // A fatal failure here keeps the test body from running, so the tests may rely on a started
  // dispatcher.
  void SetUp() override { ASSERT_TRUE(start().ok()); }

  json gathered() { return json::parse(desktop::gather_launch_answers(*dispatcher)); }

  // One line per answer, such as get_setting {"key":"ui_scale"}; a command without arguments ends
  // in null because that is how a JSON null prints.
  static std::vector<std::string> calls(const json& g) {
    std::vector<std::string> out;
    for (const auto& a : g["answers"]) out.push_back(a["cmd"].get<std::string>() + " " + a["args"].dump());
    return out;
  }
};

// The order is part of the expectation, since whole lists are compared. Without completed
// onboarding these are all the reads made.
const std::vector<std::string> kRootReads = {
    R"(get_setting {"key":"try_new_shell"})",        R"(get_setting {"key":"canvas_tone"})",
    R"(get_setting {"key":"canvas_font_family"})",   R"(get_setting {"key":"canvas_font_size"})",
    R"(get_setting {"key":"ui_scale"})",             "startup_failure null",
    "check_encryption_status null",                  R"(get_setting {"key":"lock_timeout_minutes"})",
    "check_onboarding_complete null"};
// Asked after the root reads once onboarding is complete. The first two settings decide whether
// today's page follows.
const std::vector<std::string> kStartReads = {
    R"(get_setting {"key":"restore_last_page"})", R"(get_setting {"key":"last_open_page_id"})",
    "cleanup_orphan_pages null", "cleanup_empty_day_markers null", R"(get_setting {"key":"edit_earlier_pages"})"};

std::vector<std::string> joined(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST_F(LaunchAnswers, HoldTodaysPageAndItsReadsAsTheCommandsAnswerThem) {
  // Without this the gathering would end after kRootReads.
  ok("mark_onboarding_complete");
  ok("set_setting", R"({"key":"canvas_tone","value":"night"})");
  // Creates the page before gathering, so that its id and date are known and the gathered
  // get_or_create_today finds this same page.
  const json today = answer("get_or_create_today");
  const std::string id = today["page"]["id"], date = today["page"]["date"];
  const json trail = answer("create_lineage", R"({"name":"garden","mode":"discrete"})");
  const std::string lineage = trail["id"];
  // The focused lineage is what leads to the second get_pins call below, made with its id after
  // the one with null.
  ok("set_focus_lineage", json{{"pageId", id}, {"lineageId", lineage}}.dump());
  ok("update_what_matters_now", json{{"pageId", id}, {"text", "the beans"}}.dump());

  const json g = gathered();
  EXPECT_EQ(g["date"], date);
  EXPECT_EQ(calls(g), joined(joined(kRootReads, kStartReads),
                             {"get_or_create_today null", "get_lineages null", R"(get_pins {"lineageId":null})",
                              R"(get_pins {"lineageId":")" + lineage + R"("})",
                              R"(get_page_count_for_date {"date":")" + date + R"("})",
                              R"(get_focuses_for_date {"date":")" + date + R"("})"}));
  // Each value is the command's own answer to the same call.
  for (const auto& a : g["answers"]) {
    // Null arguments are sent as an empty object, the form the command call takes here.
    const std::string args = a["args"].is_null() ? "{}" : a["args"].dump();
    EXPECT_EQ(a["value"], answer(a["cmd"].get<std::string>(), args)) << a["cmd"] << " " << args;
  }
  // Index 1 is canvas_tone, the second root read; the stored value proves that settings are really
  // read and not answered with defaults.
  EXPECT_EQ(g["answers"][1]["value"], "night");
}

TEST_F(LaunchAnswers, StopWhereThePageWouldNotAskOn) {
  struct Case {
    const char* name;
    std::vector<std::pair<const char*, const char*>> settings;
    bool onboarded;
    std::vector<std::string> want;
  };
  // Order matters: both cases share one app, and the first must run before the second marks
  // onboarding complete.
  const std::vector<Case> cases = {
      {"onboarding comes first", {}, false, kRootReads},
      {"the last page is restored", {{"restore_last_page", "true"}, {"last_open_page_id", "p1"}}, true,
       joined(kRootReads, kStartReads)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.onboarded) ok("mark_onboarding_complete");
    for (const auto& [k, v] : c.settings) ok("set_setting", json{{"key", k}, {"value", v}}.dump());
    const json g = gathered();
    EXPECT_EQ(calls(g), c.want);
    // The date comes with today's page, so it stays null when that page was never asked for.
    EXPECT_TRUE(g["date"].is_null());
  }
  // Restoring with no page to restore opens today's page.
  ok("set_setting", R"({"key":"last_open_page_id","value":""})");
  const std::vector<std::string> got = calls(gathered());
  // Guards the index in the next line, which would otherwise read past the end if the gathering
  // stopped early.
  ASSERT_GT(got.size(), kRootReads.size() + kStartReads.size());
  EXPECT_EQ(got[kRootReads.size() + kStartReads.size()], "get_or_create_today null");
}

TEST(LaunchAnswersInPage, SitInADataBlockThatNothingInThemCloses) {
  const std::string page = "<html><head><title>q</title></head><body></body></html>";
  // The value holds a closing script tag of its own, which written out as it stands would end the
  // data block early.
  const std::string answers = R"({"date":null,"answers":[{"cmd":"x","args":null,"value":"</script><script>alert(1)</script>"}]})";
  const std::string out = desktop::with_launch_answers(page, answers);
  const size_t open = out.find(R"(<script type="application/json" id="quorvel-launch-answers">)");
  ASSERT_NE(open, std::string::npos);
  // Takes the first closing tag after the block opens. The tail check then shows it is the block's
  // own, directly before </head>, and the parse shows that the escaping did not alter the data.
  const size_t body = out.find('>', open) + 1, close = out.find("</script>", body);
  EXPECT_EQ(out.substr(close), "</script></head><body></body></html>");
  EXPECT_EQ(json::parse(out.substr(body, close - body)), json::parse(answers));
  // With no head to put the block in, the page comes back unchanged.
  EXPECT_EQ(desktop::with_launch_answers("<p>no head</p>", answers), "<p>no head</p>");
}

}  // namespace
