// Answers written straight to text: the bytes must be those the answer's
// tree prints, for strings of every kind, for search summaries, and for the
// row through the dispatcher.
#include <climits>

#include "command/json_text.hpp"
#include "command/record_answer.hpp"
#include "journal/page_search.hpp"
#include "store/search.hpp"

#include "pins_fixture.hpp"

namespace pins_testing {
namespace {

using base::ordered_json;
using models::PageSummary;

string printed(const ordered_json& j) { return command::answer_text(j); }

string written(std::string_view s) {
  string out;
  command::json_text::put_string(out, s);
  return out;
}

TEST(AnswerText, StringsAsTheTreePrintsThem) {
  const string cases[] = {
      "",
      "plain text longer than a word",
      "\"quoted\" and back\\slash",
      string("nul\0inside", 10),
      "\b\t\n\f\r\x01\x1f\x7f",
      "na\u00efve caf\u00e9 \u4e2d\u6587 \U0001F600 \uFFFF \U0010FFFF",
      "{\"type\":\"doc\",\"content\":[{\"text\":\"a \\\"b\\\"\"}]}",
      // Not UTF-8: a lone continuation, overlong forms, a surrogate, past
      // U+10FFFF, a lead byte cut short in the middle and at the end.
      "a\x80z",
      "\xc0\x80",
      "\xc1\xbf",
      "\xe0\x80\xaf",
      "\xed\xa0\x80",
      "\xf4\x90\x80\x80",
      "\xf5\x80\x80\x80",
      "ab\xe4\xb8z",
      "long enough to be read in words \xe4\xb8",
      "\xff\xfe",
  };
  for (const auto& s : cases) EXPECT_EQ(written(s), printed(ordered_json(s))) << ordered_json(s).dump(-1, ' ', true,
                                                                                     ordered_json::error_handler_t::replace);

  // Every byte at every place of a text read in words and bytes.
  for (int b = 0; b < 256; ++b) {
    for (size_t at = 0; at < 19; ++at) {
      string s(19, 'x');
      s[at] = static_cast<char>(b);
      ASSERT_EQ(written(s), printed(ordered_json(s))) << "byte " << b << " at " << at;
    }
  }
}

TEST(AnswerText, PageSummariesAsTheirTreePrints) {
  PageSummary empty;
  PageSummary full;
  full.id = "p-\u00e9\"1\"";
  full.date = "2024-03-01";
  full.page_number = INT64_MAX;
  full.preview_lines = {"first \\ line", "", "tab\there \U0001F600"};
  full.what_matters_now = "focus\n";
  full.what_shifted = "";
  full.what_shifted_complete = true;
  full.is_open = true;
  full.parent_id = "parent";
  full.lineage_id = "trail";
  full.line_count = 42;
  full.created_at = "2024-03-01T08:00:00.000000+00:00";
  full.content_json = R"({"type":"doc","content":[{"type":"text","text":"say \"hi\"\u0001"}]})";
  full.pin_count = -3;
  full.backlink_count = INT64_MIN;
  full.updated_at = "2024-03-02T08:00:00.000000+00:00";
  PageSummary bad = full;
  bad.content_json = "cut \xe4\xb8";

  const std::vector<std::vector<PageSummary>> cases = {{}, {empty}, {full}, {full, empty, full}, {bad, full}};
  for (const auto& pages : cases) {
    string out;
    commands::put_page_summaries(out, pages);
    EXPECT_EQ(out, printed(command::answer::json_of(pages))) << pages.size() << " pages";
    if (&pages != &cases.back()) {
      EXPECT_EQ(out, command::answer::json_of(pages).dump());  // valid UTF-8: the strict printer agrees
    }
  }
}

class AnswerTextCommandTest : public PinsTest {};

TEST_F(AnswerTextCommandTest, SearchPagesTextIsItsTreeTextAndOthersPrintTheirTree) {
  json doc = {{"type", "doc"},
              {"content", json::array({json{{"type", "text"}, {"text", "coffee \"na\u00efve\" \\ tab\t"}}})}};
  page({.id = "p1", .date = "2024-03-02", .number = 1, .what_matters_now = "\u4e2d", .content_json = doc.dump()});
  page({.id = "p2", .date = "2024-03-01", .number = 1, .content_json = doc.dump()});
  exec("INSERT INTO lines (id, page_id, position, text, state, created_at) VALUES ('l1', 'p1', 1, 'one \"1\"', "
       "'settled', 'x')");
  {
    auto guard = db().lock();
    for (const char* id : {"p1", "p2"}) search::reindex_page(guard->conn(), id);
  }
  const char* calls[][2] = {
      {"search_pages", R"({"query":"coffee"})"},
      {"search_pages", R"({"query":"nothing"})"},
      {"search_pages", R"({"query":7})"},  // a bad argument fails the same way
      {"get_pins", "{}"},                  // a row without text prints its tree
  };
  for (const auto& [name, args] : calls) {
    const command::Answer tree = app.dispatcher->dispatch(name, args);
    const command::TextAnswer text = app.dispatcher->dispatch_text(name, args);
    ASSERT_EQ(text.ok(), tree.ok()) << name << " " << args;
    if (tree.ok()) {
      EXPECT_EQ(*text, tree->dump()) << name << " " << args;
    } else {
      EXPECT_EQ(text.error(), tree.error()) << name << " " << args;
    }
  }
  EXPECT_EQ(json::parse(*app.dispatcher->dispatch_text("search_pages", R"({"query":"coffee"})")).size(), 2u);
}

}  // namespace
}  // namespace pins_testing
