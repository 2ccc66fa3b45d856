// The operations a run of page commands records, in order: kinds, streams,
// document ids, payload bytes and strictly increasing clock values.
#include <string>

#include "pages_fixture.hpp"

namespace {

using pages_testing::kMinute;
using pages_testing::PagesTest;

// Runs nine page commands against one journal and compares what they recorded with a table written
// in the same order. The ids of the pages made along the way feed both the later commands and the
// wanted rows, so a command added, dropped or moved needs the same change in the table. Ids and
// clock values differ from run to run, so both sides are reduced to placeholders before the
// payloads are compared.
class PagesOps : public PagesTest {};

TEST_F(PagesOps, ASequenceOfPageCommands) {
  const std::string today = answer("get_or_create_today")["page"]["id"];
  const std::string other = answer("create_new_page", R"({"date":"2024-03-01"})")["page"]["id"];
  const std::string doc = R"({"type":"doc","content":[{"type":"paragraph","content":[{"type":"text","text":"hi"}]}]})";
  // Dumping the text as a JSON string gives a quoted, escaped literal, which fits both the command
  // arguments and the wanted payloads.
  const std::string doc_arg = base::json(doc).dump();
  ok("save_page_content", R"({"pageId":")" + today + R"(","contentJson":)" + doc_arg + "}");
  // The bytes 104 and 105 are "hi", hence "aGk=" in the wanted update. Having bytes makes this a
  // page_yjs operation, so the page_blob save before it keeps its own row.
  ok("save_page_content", R"({"pageId":")" + today + R"(","contentJson":)" + doc_arg + R"(,"yjsState":[104,105]})");
  ok("update_what_matters_now", R"({"pageId":")" + today + R"(","text":"focus"})");
  ok("update_what_shifted", R"({"pageId":")" + today + R"(","text":" done "})");
  const std::string clone =
      answer("clone_page_for_new_day", R"({"sourcePageId":")" + today + R"(","targetDate":"2024-03-11"})")["page"]["id"];
  ok("delete_focus", R"({"pageId":")" + clone + R"("})");
  set_now(now_ + 20 * kMinute);  // the other page is old enough now
  EXPECT_EQ(answer("cleanup_orphan_pages"), 1);

  struct Want {
    const char* kind;
    int64_t stream;
    std::string doc_id;
    std::string payload;
  } want[] = {
      {"page_blob", 1, today,
       R"({"fields":{"date":"2024-03-10","is_open":true,"page_number":1},"hlc_ts":<hlc>,"op":"get_or_create_today","page_id":"T"})"},
      {"page_blob", 1, other,
       R"({"fields":{"date":"2024-03-01","page_number":1},"hlc_ts":<hlc>,"op":"create_new_page","page_id":"O"})"},
      {"page_blob", 1, today,
       R"({"fields":{"content_json":)" + doc_arg + R"(},"hlc_ts":<hlc>,"op":"save_page_content","page_id":"T"})"},
      {"page_yjs", 2, today,
       R"({"fields":{"content_json":)" + doc_arg + R"(,"update":"aGk="},"hlc_ts":<hlc>,"op":"yjs_update","page_id":"T"})"},
      {"page_blob", 1, today,
       R"({"fields":{"text":"focus"},"hlc_ts":<hlc>,"op":"update_what_matters_now","page_id":"T"})"},
      {"page_blob", 1, today,
       R"({"fields":{"text":"done"},"hlc_ts":<hlc>,"op":"update_what_shifted","page_id":"T"})"},
      {"page_blob", 1, clone,
       R"({"fields":{"content_json":)" + base::json(base::canonical_dump(base::json::parse(doc))).dump() +
           R"(,"lineage_id":null,"page_number":1,"source_page_id":"T","target_date":"2024-03-11",)"
           R"("what_matters_now":"focus"},)"
           R"("hlc_ts":<hlc>,"op":"clone_page_for_new_day","page_id":"C"})"},
      {"tombstone", 1, clone, R"({"hlc_ts":<hlc>,"op":"delete_page","page_id":"C"})"},
      {"tombstone", 1, other, R"({"hlc_ts":<hlc>,"op":"cleanup_orphan_page","page_id":"O"})"},
  };
  auto recorded = ops();
  // The loop indexes the table by the recorded position, so a differing count has to stop the test
  // here.
  ASSERT_EQ(recorded.size(), std::size(want));
  int64_t last = 0;
  for (size_t i = 0; i < recorded.size(); ++i) {
    const auto& r = recorded[i];
    // One pass per page id, because the clone's payload names two pages. All ids end up alike, so
    // doc_id is what tells the pages apart.
    std::string payload = golden(golden(golden(r.payload, today), other), clone);
    EXPECT_EQ(r.kind, want[i].kind) << i;
    EXPECT_EQ(r.stream, want[i].stream) << i;
    EXPECT_EQ(r.doc_id, want[i].doc_id) << i;
    std::string expected = want[i].payload;
    // The quotes belong to the match, three characters in all, so a bare T inside other text is
    // left alone.
    for (std::string placeholder : {"\"T\"", "\"O\"", "\"C\""})
      for (size_t at; (at = expected.find(placeholder)) != std::string::npos;) expected.replace(at, 3, "\"<id>\"");
    EXPECT_EQ(payload, expected) << i;
    // Equal clock values fail too: each operation must be later than the one before.
    EXPECT_GT(r.hlc, last) << i;
    last = r.hlc;
  }
}

}  // namespace
