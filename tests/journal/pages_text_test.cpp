// What matters now and what shifted: the stored text, the search row, the
// operation and the wake.
#include <string>

#include "pages_fixture.hpp"

namespace {

using pages_testing::PagesTest;

// Checks the two short texts of a page, one stored exactly as received and the other trimmed or
// cleared. Each case calls mark, runs one command, then reads the page row, the search row and the
// single operation recorded since that mark. The page starts with a document and CRDT bytes, so
// the tests can also show that text updates leave both alone.
class PagesText : public PagesTest {
 protected:
  void SetUp() override {
    PagesTest::SetUp();
    insert_page("p", "2024-03-09", 1);
    // The document holds no text, so the search row exists only while one of the short texts does.
    // The mark that follows keeps this save out of the operations the tests read.
    ASSERT_EQ(ok("save_page_content", R"({"pageId":"p","contentJson":"{\"type\":\"doc\"}","yjsState":[1]})"), "null");
    mark();
  }
  std::string page(const std::string& column) { return text("SELECT " + column + " FROM pages WHERE id = 'p'"); }
  // A page with nothing to find has no row at all.
  std::string fts(const std::string& column) {
    // Keeps a missing search row apart from a row whose column is NULL or empty.
    return text("SELECT CASE WHEN EXISTS (SELECT 1 FROM pages_fts WHERE page_id = 'p') THEN (SELECT " + column +
                " FROM pages_fts WHERE page_id = 'p') ELSE '<no row>' END");
  }
  std::string last_payload() {
    auto recorded = ops();
    EXPECT_EQ(recorded.size(), 1u);
    // The page id passed to golden is one the payload doesn't contain, so "p" stays readable in
    // the comparison.
    return recorded.empty() ? "" : golden(recorded.back().payload, "\x01");
  }
};

TEST_F(PagesText, WhatMattersNowIsStoredAsReceived) {
  struct Case {
    const char* text;
    const char* indexed;
  } cases[] = {{"  spaced  ", "  spaced  "}, {"", "<no row>"}, {"plain", "plain"}};
  for (const auto& c : cases) {
    mark();
    set_now(now_ + 1000);
    const std::string arg = base::json(c.text).dump();
    ASSERT_EQ(ok("update_what_matters_now", R"({"pageId":"p","text":)" + arg + "}"), "null");
    EXPECT_EQ(page("what_matters_now"), c.text);
    EXPECT_EQ(fts("what_matters_now"), c.indexed);
    EXPECT_EQ(page("updated_at"), base::rfc3339_utc(now_));
    EXPECT_EQ(last_payload(), R"({"fields":{"text":)" + arg +
                                  R"(},"hlc_ts":<hlc>,"op":"update_what_matters_now","page_id":"p"})");
  }
  EXPECT_EQ(page("content_json"), R"({"type":"doc"})");
  EXPECT_EQ(page("hex(yjs_state)"), "01");
  // A rfind from position 0 that returns 0 is a prefix test, so the rest of the message may vary.
  EXPECT_EQ(error_of("update_what_matters_now", R"({"pageId":"p","text":null})").rfind("invalid args `text`", 0), 0u);
}

TEST_F(PagesText, WhatShiftedIsTrimmedOrCleared) {
  struct Case {
    const char* arg;  // JSON of `text`, "" to leave it out
    const char* stored;
    int64_t complete;
    const char* indexed;
    const char* recorded;
  } cases[] = {
      {R"("  moved on \n")", "moved on", 1, "moved on", R"("moved on")"},
      {R"("   ")", "<null>", 0, "<no row>", "null"},
      {R"("again")", "again", 1, "again", R"("again")"},
      {"null", "<null>", 0, "<no row>", "null"},
      {"", "<null>", 0, "<no row>", "null"},
  };
  // The last case finds the text already cleared and must still record its operation.
  for (const auto& c : cases) {
    mark();
    std::string args = R"({"pageId":"p")";
    // An empty arg leaves the key out altogether, which must act like an explicit null.
    if (*c.arg) args += std::string(R"(,"text":)") + c.arg;
    ASSERT_EQ(ok("update_what_shifted", args + "}"), "null") << c.arg;
    EXPECT_EQ(page("what_shifted"), c.stored) << c.arg;
    EXPECT_EQ(count("SELECT what_shifted_complete FROM pages WHERE id = 'p'"), c.complete) << c.arg;
    EXPECT_EQ(fts("what_shifted"), c.indexed) << c.arg;
    EXPECT_EQ(last_payload(), std::string(R"({"fields":{"text":)") + c.recorded +
                                  R"(},"hlc_ts":<hlc>,"op":"update_what_shifted","page_id":"p"})");
  }
  EXPECT_EQ(page("hex(yjs_state)"), "01");
}

}  // namespace
