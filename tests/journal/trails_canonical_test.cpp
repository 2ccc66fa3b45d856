// Pages on trails, the canonical page of a continuous trail and its merge,
// trail content saves and the day-marker cleanup.
#include <gtest/gtest.h>

#include "journal/day_markers.hpp"
#include "trails_fixture.hpp"

namespace {

using trails_testing::TrailsTest;

// Exercises how pages live on trails: joining and leaving one, finding the canonical page of a
// continuous trail, merging another page into it, saving its content, and removing empty day
// markers. Most tests seed rows through the fixture, run a command, then check the answer, the
// tables behind it and the recorded operations. Merge and cleanup write documents back with sorted
// keys, whereas a content save keeps the text as received, so the expected strings differ in key
// order. The marker rules are also tested on bare JSON, without a database.
constexpr const char* kHi = R"({"type":"doc","content":[{"type":"paragraph","content":[{"type":"text","text":"hi"}]}]})";
// Text made of spaces alone, which a merge treats like an empty document.
constexpr const char* kBlank = R"({"type":"doc","content":[{"type":"paragraph","content":[{"type":"text","text":"  "}]}]})";
// Today under the fixture's clock and time zone.
constexpr const char* kToday = "2024-03-10";

class CanonicalTest : public TrailsTest {
 protected:
  // Gives "<null>" for a page without content, so checks for an untouched empty page compare
  // against that text.
  std::string doc_of(const std::string& id) { return cell("SELECT content_json FROM pages WHERE id = ?", id); }
};

TEST_F(CanonicalTest, PagesJoinTrailsWithTheirPinsAndContinuousTrailsTakeOnePage) {
  trail("disc");
  trail("cont", "continuous");
  page({.id = "p", .lineage = "disc"});
  page({.id = "q", .number = 2});
  // The pin is closed, which shows that a page's move carries along pins that are no longer open.
  pin("pin", "disc", "p", "closed");

  EXPECT_EQ(ok("set_focus_lineage", R"({"pageId":"p","lineageId":"cont"})"), "null");
  EXPECT_EQ(page_trail("p"), "cont");
  EXPECT_EQ(pin_trail("pin"), "cont");
  EXPECT_EQ(cell("SELECT updated_at FROM pages WHERE id = ?", "p"), "2024-03-10T12:00:00.000000+00:00");
  // The page alone on its continuous trail may be set there again.
  EXPECT_EQ(ok("set_focus_lineage", R"({"pageId":"p","lineageId":"cont"})"), "null");
  // Page p already holds the continuous trail, so q is turned away. Page p itself passed the same
  // check above because the occupant is the page being set.
  EXPECT_EQ(error_of("set_focus_lineage", R"({"pageId":"q","lineageId":"cont"})"),
            "continuous_trail_has_canonical_page");
  ok("set_focus_lineage", R"({"pageId":"q","lineageId":"disc"})");
  // Leaving out lineageId takes the page off its trail.
  ok("set_focus_lineage", R"({"pageId":"q"})");
  EXPECT_EQ(page_trail("q"), "<null>");
  // An unknown page is refused and records nothing.
  EXPECT_EQ(error_of("set_focus_lineage", R"({"pageId":"nope","lineageId":"disc"})"), "page_not_found");

  auto recorded = ops();
  // Four of the six calls succeeded: p onto cont twice, q onto disc, and q off again. Setting the
  // same trail a second time is still recorded; the two refusals are not.
  ASSERT_EQ(recorded.size(), 4u);
  EXPECT_EQ(recorded[0].kind, "page_blob");
  EXPECT_EQ(recorded[0].stream, 1);
  EXPECT_EQ(golden(recorded[0].payload, "\x01"),
            R"({"fields":{"lineage_id":"cont"},"hlc_ts":<hlc>,"op":"set_focus_lineage","page_id":"p"})");
  // Clearing is recorded as an explicit null for lineage_id, not as a missing field.
  EXPECT_EQ(golden(recorded[3].payload, "\x01"),
            R"({"fields":{"lineage_id":null},"hlc_ts":<hlc>,"op":"set_focus_lineage","page_id":"q"})");
  // The page row itself also gets a nonzero clock value for its trail field.
  EXPECT_EQ(count("SELECT hlc_lineage > 0 FROM pages WHERE id = 'p'"), 1);
}

TEST_F(CanonicalTest, CanonicalPageIsTheEarliestCreatedPageOfAContinuousTrail) {
  trail("disc");
  trail("cont", "continuous");
  trail("empty", "continuous");
  // Gives the disc trail a page, so its null answer below comes from the trail not being
  // continuous rather than from being empty.
  page({.id = "d", .lineage = "disc"});
  // The later page is inserted first and has the lower number, so neither insertion order nor page
  // number could produce the expected answer.
  page({.id = "late", .number = 2, .lineage = "cont", .created_at = "2024-03-02T00:00:00+00:00"});
  page({.id = "early", .number = 3, .lineage = "cont", .created_at = "2024-03-01T00:00:00+00:00"});
  for (const char* id : {"nope", "disc", "empty"})
    EXPECT_EQ(ok("get_canonical_trail_page", std::string(R"({"lineageId":")") + id + "\"}"), "null") << id;
  EXPECT_EQ(answer("get_canonical_trail_page", R"({"lineageId":"cont"})")["page"]["id"], "early");
}

TEST_F(CanonicalTest, MergeAppendsUnderTodaysMarkerAndDeletesTheSource) {
  trail("cont", "continuous");
  trail("disc");
  // The canonical page starts without content, so the first merge has to create the document as
  // well as append to it.
  page({.id = "can", .lineage = "cont", .what_matters_now = "keep"});
  page({.id = "s1", .number = 2, .lineage = "disc", .content = kHi, .what_matters_now = " focus "});
  // The line break inside this JSON is absent from the merged result, because the nodes are parsed
  // and written out again.
  page({.id = "s2", .number = 3, .content = R"({"type":"doc","content":[{"type":"image","attrs":{"pinId":"x"}},
        {"type":"paragraph","content":[{"type":"text","text":"more"}]}]})"});
  // One pin is open on another trail, the other closed and on none; both must end up on the
  // canonical page and its trail.
  pin("pin-open", "disc", "s1");
  pin("pin-closed", std::nullopt, "s1", "closed");
  // Rows in four tables that refer to the source page. They must go with it, or they would be left
  // naming a page that no longer exists.
  run("INSERT INTO lines (id, page_id, position, text, created_at) VALUES ('l1', 's1', 0, 't', 'x')");
  run("INSERT INTO session_markers (id, page_id, timestamp) VALUES ('m1', 's1', 'x')");
  run("INSERT INTO tevalo_sessions (id, page_id, intended_min, actual_sec, started_at, ended_at) "
      "VALUES ('t1', 's1', 5, 5, 'a', 'b')");
  run("INSERT INTO pages_fts (page_id, content) VALUES ('s1', 'hi')");

  auto bundle = answer("append_page_to_canonical", R"({"sourcePageId":"s1","lineageId":"cont"})");
  // The marker carries today's date and the source's focus text with its spaces intact. Keys come
  // out in alphabetical order.
  const std::string first =
      R"({"content":[{"attrs":{"date":"2024-03-10","whatMatters":" focus "},"type":"dayMarker"},)"
      R"({"content":[{"text":"hi","type":"text"}],"type":"paragraph"}],"type":"doc"})";
  EXPECT_EQ(bundle["page"]["content_json"], first);
  EXPECT_EQ(bundle["page"]["updated_at"], "2024-03-10T12:00:00.000000+00:00");
  EXPECT_EQ(cell("SELECT id FROM pages WHERE id = ?", "s1"), "<none>");
  EXPECT_EQ(cell("SELECT source_page_id || ' ' || lineage_id FROM shared_objects WHERE id = ?", "pin-open"), "can cont");
  EXPECT_EQ(cell("SELECT source_page_id || ' ' || lineage_id FROM shared_objects WHERE id = ?", "pin-closed"),
            "can cont");
  for (const char* table : {"lines", "session_markers", "tevalo_sessions", "pages_fts"})
    EXPECT_EQ(count(std::string("SELECT COUNT(*) FROM ") + table + " WHERE page_id = 's1'"), 0) << table;
  // The canonical page is indexed again with the merged text but keeps its own focus, "keep"; the
  // source's focus lives on in the marker.
  EXPECT_EQ(cell("SELECT content || '|' || what_matters_now FROM pages_fts WHERE page_id = ?", "can"), "hi|keep");

  // A second merge the same day adds no marker; its nodes follow.
  bundle = answer("append_page_to_canonical", R"({"sourcePageId":"s2","lineageId":"cont"})");
  // Cuts the closing brackets off the first result and appends the new nodes, so the earlier
  // content must match exactly. The newest marker already has today's date, hence no second one.
  EXPECT_EQ(bundle["page"]["content_json"],
            first.substr(0, first.size() - std::string(R"(],"type":"doc"})").size()) +
                R"(,{"attrs":{"pinId":"x"},"type":"image"},{"content":[{"text":"more","type":"text"}],)"
                R"("type":"paragraph"}],"type":"doc"})");
  // Neither merge records an operation.
  EXPECT_TRUE(ops().empty());
  // The canonical page merged into its own trail is answered unchanged.
  EXPECT_EQ(answer("append_page_to_canonical", R"({"sourcePageId":"can","lineageId":"cont"})")["page"]["content_json"],
            bundle["page"]["content_json"]);
}

TEST_F(CanonicalTest, MergeAddsAMarkerAfterAnEarlierDayAndNothingForAnEmptySource) {
  trail("cont", "continuous");
  const std::string old_day =
      R"({"type":"doc","content":[{"type":"dayMarker","attrs":{"whatMatters":"w","date":"2024-03-01"}}]})";
  page({.id = "can", .lineage = "cont", .content = old_day});
  page({.id = "blank", .number = 2, .content = kBlank});
  page({.id = "full", .number = 3, .content = kHi});
  pin("pin", std::nullopt, "blank");

  // A blank source adds no marker and no nodes, yet it is still deleted and its pin moved.
  answer("append_page_to_canonical", R"({"sourcePageId":"blank","lineageId":"cont"})");
  const std::string normalised =
      R"({"content":[{"attrs":{"date":"2024-03-01","whatMatters":"w"},"type":"dayMarker"}],"type":"doc"})";
  // The canonical document is rewritten even when nothing is appended: same content, keys now
  // sorted.
  EXPECT_EQ(doc_of("can"), normalised);
  EXPECT_EQ(cell("SELECT id FROM pages WHERE id = ?", "blank"), "<none>");
  EXPECT_EQ(pin_trail("pin"), "cont");

  // The last marker is from 2024-03-01, not today, so a new one dated 2024-03-10 goes in before
  // the text. The source has no focus, which gives an empty whatMatters.
  answer("append_page_to_canonical", R"({"sourcePageId":"full","lineageId":"cont"})");
  EXPECT_EQ(doc_of("can"),
            R"({"content":[{"attrs":{"date":"2024-03-01","whatMatters":"w"},"type":"dayMarker"},)"
            R"({"attrs":{"date":"2024-03-10","whatMatters":""},"type":"dayMarker"},)"
            R"({"content":[{"text":"hi","type":"text"}],"type":"paragraph"}],"type":"doc"})");
}

TEST_F(CanonicalTest, MergeRollsBackWhenAChildPageStillNamesTheSource) {
  trail("cont", "continuous");
  page({.id = "can", .lineage = "cont"});
  page({.id = "src", .number = 2, .content = kHi});
  page({.id = "child", .number = 3});
  // The child's reference makes the database refuse to delete the source, so the merge fails after
  // it has started.
  run("UPDATE pages SET parent_id = 'src' WHERE id = 'child'");
  pin("pin", std::nullopt, "src");
  run("INSERT INTO lines (id, page_id, position, text, created_at) VALUES ('l1', 'src', 0, 't', 'x')");

  EXPECT_EQ(error_of("append_page_to_canonical", R"({"sourcePageId":"src","lineageId":"cont"})"),
            "FOREIGN KEY constraint failed");
  // Content, pin and line are all as before, so a failed merge leaves no half-moved page behind.
  EXPECT_EQ(doc_of("can"), "<null>");
  EXPECT_EQ(cell("SELECT source_page_id FROM shared_objects WHERE id = ?", "pin"), "src");
  EXPECT_EQ(count("SELECT COUNT(*) FROM lines WHERE page_id = 'src'"), 1);
  EXPECT_EQ(page_trail("src"), "<null>");
  // A transaction left open would stay on the shared connection and disturb the next command.
  EXPECT_FALSE(state->db.get()->lock()->conn().in_transaction());
}

// A document too deep to read is refused rather than dropped with its page.
TEST_F(CanonicalTest, MergeRefusesADocumentTooDeepToRead) {
  trail("cont", "continuous");
  page({.id = "can", .lineage = "cont"});
  std::string deep = R"({"type":"doc","content":[)";
  // Each pass opens an object and an array, so 200 passes nest about 400 levels deep. The brackets
  // are closed in matching number below, which leaves depth as the sole reason for refusal.
  for (int i = 0; i < 200; ++i) deep += R"({"type":"x","content":[)";
  deep += R"({"type":"text","text":"t"})";
  for (int i = 0; i < 200; ++i) deep += "]}";
  deep += "]}";
  page({.id = "src", .number = 2, .content = deep});
  EXPECT_EQ(error_of("append_page_to_canonical", R"({"sourcePageId":"src","lineageId":"cont"})"),
            "page document nests too deeply to merge");
  // The source keeps its exact text and the canonical page stays empty.
  EXPECT_EQ(doc_of("src"), deep);
  EXPECT_EQ(doc_of("can"), "<null>");
}

TEST_F(CanonicalTest, TrailContentSaveStoresTheDocumentAndRecordsItWithTheTrail) {
  trail("cont", "continuous");
  page({.id = "can", .lineage = "cont"});
  // Seeds a state blob that the save must leave as it is.
  run("UPDATE pages SET yjs_state = x'0102' WHERE id = 'can'");
  auto wake = run_worker();

  // Saves the same document twice. Unchanged content is not skipped: two operations are expected
  // below.
  for (int i = 0; i < 2; ++i) {
    // contentJson is a string holding a document, so dump() is used to quote and escape it.
    EXPECT_EQ(ok("save_trail_content", std::string(R"({"lineageId":"cont","pageId":"can","contentJson":)") +
                                           base::json(kHi).dump() + "}"),
              "null");
  }
  // The stored text equals the input byte for byte, with its original key order.
  EXPECT_EQ(doc_of("can"), kHi);
  EXPECT_EQ(cell("SELECT hex(yjs_state) FROM pages WHERE id = ?", "can"), "0102");
  EXPECT_EQ(cell("SELECT content FROM pages_fts WHERE page_id = ?", "can"), "hi");
  auto recorded = ops();
  ASSERT_EQ(recorded.size(), 2u);
  EXPECT_EQ(recorded[0].kind, "page_blob");
  // The payload names the trail beside the document, though the save did not change the trail.
  EXPECT_EQ(golden(recorded[0].payload, "\x01"),
            R"({"fields":{"content_json":)" + base::json(kHi).dump() +
                R"(,"lineage_id":"cont"},"hlc_ts":<hlc>,"op":"save_trail_content","page_id":"can"})");
  EXPECT_EQ(count("SELECT hlc_content > 0 FROM pages WHERE id = 'can'"), 1);

  // A changed pin cache is recorded after the page operation.
  pin("hosted", "cont", "can");
  // From here ops() leaves out the two operations recorded above.
  mark();
  // A paragraph carrying the pin's id in its attributes hosts that pin, so its text "new" changes
  // what is cached for the pin.
  const std::string hosting =
      R"({"type":"doc","content":[{"type":"paragraph","attrs":{"pinId":"hosted"},"content":[{"type":"text","text":"new"}]}]})";
  ok("save_trail_content", R"({"lineageId":"cont","pageId":"can","contentJson":)" + base::json(hosting).dump() + "}");
  recorded = ops();
  ASSERT_EQ(recorded.size(), 2u);
  EXPECT_EQ(recorded[0].kind, "page_blob");
  EXPECT_EQ(recorded[1].kind, "pin_op");
  EXPECT_EQ(recorded[1].doc_id, "hosted");

  // A document that is not JSON is stored as received.
  ok("save_trail_content", R"({"lineageId":"cont","pageId":"can","contentJson":"not json"})");
  // Text that cannot be parsed is kept rather than refused; what it loses is its search row.
  EXPECT_EQ(doc_of("can"), "not json");
  // Nothing to find in it: the page has no search row.
  EXPECT_EQ(cell("SELECT content FROM pages_fts WHERE page_id = ?", "can"), "<none>");
}

// Checks the removal rule on documents in memory, with today's date passed in as an argument.
TEST(DayMarkers, EmptyMarkersGoExceptTodaysAndNestedOnes) {
  auto marker = [](const char* date) { return base::json{{"type", "dayMarker"}, {"attrs", {{"date", date}}}}; };
  // The extra level of braces makes content an array holding one text node instead of an object.
  auto para = [](const char* text) {
    return base::json{{"type", "paragraph"}, {"content", {{{"type", "text"}, {"text", text}}}}};
  };
  const base::json image = {{"type", "localImage"}};
  const base::json no_attrs = {{"type", "dayMarker"}};
  // The number has the same digits as today's date, but a date that is not a string does not
  // protect the marker.
  const base::json numeric_date = {{"type", "dayMarker"}, {"attrs", {{"date", 20240310}}}};
  const base::json nested = {{"type", "blockquote"}, {"content", {marker("2024-03-01")}}};
  struct Case {
    const char* name;
    base::json content;
    base::json expected;
  };
  // A marker is kept by text between it and the next marker. With markers for the 1st and 2nd
  // followed by "x", the text belongs to the 2nd and the 1st goes. Images and white space do not
  // count as text, but text nested inside a list does.
  const Case cases[] = {
      {"today's stays when bare", {marker(kToday)}, {marker(kToday)}},
      {"the first of two in a row goes",
       {marker("2024-03-01"), marker("2024-03-02"), para("x")},
       {marker("2024-03-02"), para("x")}},
      {"a trailing marker goes", {para("x"), marker("2024-03-01")}, {para("x")}},
      {"an image-only section's marker goes, the image stays",
       {marker("2024-03-01"), para("a"), marker("2024-03-02"), image},
       {marker("2024-03-01"), para("a"), image}},
      {"white space is no text", {marker("2024-03-01"), para(" \n ")}, {para(" \n ")}},
      {"markers without a usable date are never today's", {no_attrs, numeric_date}, base::json::array()},
      {"a nested marker is left alone", {nested}, {nested}},
      {"deep text keeps the marker",
       {marker("2024-03-01"), {{"type", "list"}, {"content", {para("deep")}}}},
       {marker("2024-03-01"), {{"type", "list"}, {"content", {para("deep")}}}}},
  };
  for (const Case& c : cases) {
    base::json doc = {{"type", "doc"}, {"content", c.content}};
    // Edits the document in place and returns how many markers it removed.
    const int64_t removed = commands::clean_empty_markers_in_doc(doc, kToday);
    EXPECT_EQ(doc["content"], c.expected) << c.name;
    // Markers are the one thing removed, so the returned number must equal the drop in length:
    // three nodes down to two gives 1.
    EXPECT_EQ(removed, static_cast<int64_t>(c.content.size() - c.expected.size())) << c.name;
  }
  // A document without a content array is accepted and gives zero.
  base::json no_content = {{"type", "doc"}};
  EXPECT_EQ(commands::clean_empty_markers_in_doc(no_content, kToday), 0);
}

TEST_F(CanonicalTest, CleanupRewritesOnlyContinuousTrailsPages) {
  trail("cont", "continuous");
  trail("disc");
  // An empty marker from an earlier day, which may go, followed by today's, which must stay.
  const std::string doc = R"({"type":"doc","content":[{"type":"dayMarker","attrs":{"date":"2024-03-01"}},)"
                          R"({"type":"dayMarker","attrs":{"date":"2024-03-10"}}]})";
  page({.id = "c1", .lineage = "cont", .content = doc});
  page({.id = "c2", .number = 2, .lineage = "cont", .content = "not json"});
  page({.id = "d", .number = 3, .lineage = "disc", .content = doc});
  // This page is on no trail at all, so it is left alone just like the one on disc.
  page({.id = "n", .number = 4, .content = doc});
  // The unreadable page c2 does not stop the run.
  EXPECT_EQ(ok("cleanup_empty_day_markers"), "1");
  EXPECT_EQ(doc_of("c1"), R"({"content":[{"attrs":{"date":"2024-03-10"},"type":"dayMarker"}],"type":"doc"})");
  EXPECT_EQ(cell("SELECT updated_at FROM pages WHERE id = ?", "c1"), "2024-03-10T12:00:00.000000+00:00");
  // The rewritten page keeps its word count (a marker holds none).
  EXPECT_EQ(cell("SELECT CAST(words AS TEXT) FROM page_words WHERE page_id = ?", "c1"), "0");
  // Compared with the original text, so even a rewrite that merely sorted the keys would show.
  for (const char* id : {"d", "n"}) EXPECT_EQ(doc_of(id), doc) << id;
  EXPECT_EQ(doc_of("c2"), "not json");
  // A second run finds nothing more to remove, as today's marker is the one left on c1.
  EXPECT_EQ(ok("cleanup_empty_day_markers"), "0");
  // Neither run records an operation, although c1 was rewritten.
  EXPECT_TRUE(ops().empty());
}

}  // namespace
