// Pin caches refreshed from a saved document: the cache texts, the list of
// changes, the status moves, and the operations recorded for them.
#include <set>

#include "journal/pin_cache.hpp"
#include "pins_fixture.hpp"

namespace pins_testing {
namespace {

// Follows pins through page saves: a document is refreshed against stored pin rows, and the tests
// read back the returned changes, the cached content and title, and the status, source page and
// time stamp. A returned change means content or title differed; a pin can also move between open
// and orphaned without one. The later tests turn such changes into operations, first by handing a
// list to the emitter and then through a whole page save. Fixed clock values show which rows a
// refresh wrote.
constexpr int64_t kT1 = 1'710'000'000'000;  // 2024-03-09T16:00:00Z
constexpr const char* kT1Text = "2024-03-09T16:00:00.000000+00:00";
// One minute after kT1, so a row written by a second refresh would show a different stamp.
constexpr int64_t kT2 = 1'710'000'060'000;
// The stamp a pin row has before a refresh; finding it afterwards proves that the row was not
// written.
constexpr const char* kOld = "2024-03-01T08:00:00.000000+00:00";

class PinCacheTest : public PinsTest {
 protected:
  void SetUp() override {
    PinsTest::SetUp();
    page({.id = "pg"});
    page({.id = "other", .number = 2});
  }

  // A failed refresh is reported here before the empty list is returned, so tests that expect no
  // changes can't pass on an error.
  std::vector<commands::PinCacheChange> refresh(const string& doc, const string& page_id = "pg") {
    auto guard = db().lock();
    auto r = commands::refresh_pin_caches(guard->conn(), page_id, doc);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error());
    return r.ok() ? *r : std::vector<commands::PinCacheChange>{};
  }

  // status|source_page_id|updated_at
  string state_of(const string& pin_id) {
    // In SQL, joining text with NULL gives NULL, so without COALESCE a pin with no source page
    // would lose its status and stamp as well.
    return column(
               "SELECT status || '|' || COALESCE(source_page_id, 'NULL') || '|' || updated_at FROM "
               "shared_objects WHERE id = ?",
               pin_id)
        .at(0);
  }
};

// Names the three title states apart. Recorded operations can't do that, since a title not given
// and a cleared one are both written there as null.
string title_text(const commands::CacheTitle& t) {
  if (std::holds_alternative<commands::TitleNotGiven>(t)) return "<not given>";
  if (std::holds_alternative<commands::TitleCleared>(t)) return "<cleared>";
  return std::get<string>(t);
}

// The editor writes "type" first; caches come back with sorted keys.
constexpr const char* kDoc = R"({"type":"doc","content":[
  {"type":"paragraph","attrs":{"pinId":"p1","blockTitle":"  Groceries "},"content":[{"type":"text","text":"milk"}]},
  {"type":"heading","attrs":{"pinId":"p2","level":2},"content":[{"type":"text","text":"first"}]},
  {"type":"bulletList","content":[{"type":"listItem","attrs":{"pinId":"p2","blockTitle":"ignored"},
    "content":[{"type":"paragraph","attrs":{"pinId":"p3"},"content":[{"type":"text","text":"inner"}]}]}]},
  {"type":"paragraph","content":[{"type":"pinRef","attrs":{"pinId":"p4","label":"x"}}]},
  {"type":"paragraph","attrs":{"pinId":"p6"},"content":[{"type":"text","text":"closed one"}]},
  {"type":"paragraph","attrs":{"pinId":"ghost"}}
]})";

// Covers one save with every kind of pin at once: hosted by one node, hosted by two, nested inside
// another host, merely mentioned, closed, taken from another page, and unknown to the table.
TEST_F(PinCacheTest, CachesStatusMovesAndChangesOfOneSave) {
  pin({.id = "p1", .source_page_id = "pg", .title = "old title", .content = "old"});
  pin({.id = "p2", .source_page_id = "pg", .title = "kept", .status = "orphaned"});
  pin({.id = "p3", .source_page_id = "pg"});  // nested in p2's host: not hosted
  pin({.id = "p4", .source_page_id = "pg"});  // only mentioned by a pinRef
  pin({.id = "p5", .source_page_id = "pg", .status = "closed"});
  pin({.id = "p6", .source_page_id = "other", .status = "closed"});
  pin({.id = "p7", .source_page_id = "other"});  // another page's pin
  set_clock(kT1);

  auto changes = refresh(kDoc);

  // Only hosted pins that have a row can be reported: p1, p2 and p6. The orphaned p3 and p4 change
  // status but keep their caches, so they are not in the list.
  ASSERT_EQ(changes.size(), 3u);
  EXPECT_EQ(changes[0].pin_id, "p1");
  // The cached content keeps the blanks around the block title; only the title reported separately
  // is trimmed.
  EXPECT_EQ(changes[0].content,
            R"({"attrs":{"blockTitle":"  Groceries ","pinId":"p1"},"content":[{"text":"milk","type":"text"}],)"
            R"("type":"paragraph"})");
  EXPECT_EQ(title_text(changes[0].title), "Groceries");
  EXPECT_EQ(changes[1].pin_id, "p2");
  // Two nodes host p2, so its cache is a doc node wrapping both in document order. The nested p3
  // stays inside as part of that content.
  EXPECT_EQ(changes[1].content,
            R"({"content":[{"attrs":{"level":2,"pinId":"p2"},"content":[{"text":"first","type":"text"}],)"
            R"("type":"heading"},{"attrs":{"blockTitle":"ignored","pinId":"p2"},"content":[{"attrs":{"pinId":"p3"},)"
            R"("content":[{"text":"inner","type":"text"}],"type":"paragraph"}],"type":"listItem"}],"type":"doc"})");
  // The first host decides the title. It has no blockTitle, so the second host's "ignored" is not
  // used and the stored "kept" survives.
  EXPECT_EQ(title_text(changes[1].title), "<not given>");
  EXPECT_EQ(changes[2].pin_id, "p6");
  EXPECT_EQ(title_text(changes[2].title), "<not given>");

  // Pins orphaned by this save get the new stamp too, so they share this ending with the hosted
  // ones.
  const string hosted = string("|pg|") + kT1Text;
  EXPECT_EQ(state_of("p1"), "open" + hosted);
  EXPECT_EQ(state_of("p2"), "open" + hosted);  // re-opened
  EXPECT_EQ(state_of("p3"), "orphaned" + hosted);
  EXPECT_EQ(state_of("p4"), "orphaned" + hosted);
  // Orphaning applies to open pins only; a closed pin that is no longer hosted is left as it was.
  EXPECT_EQ(state_of("p5"), string("closed|pg|") + kOld);
  EXPECT_EQ(state_of("p6"), "closed" + hosted);  // its source moved here
  EXPECT_EQ(state_of("p7"), string("open|other|") + kOld);
  EXPECT_EQ(text("SELECT title FROM shared_objects WHERE id = 'p1'"), "Groceries");
  EXPECT_EQ(text("SELECT title FROM shared_objects WHERE id = 'p2'"), "kept");
  EXPECT_EQ(text("SELECT content FROM shared_objects WHERE id = 'p2'"), changes[1].content);
  EXPECT_EQ(column("SELECT COUNT(*) FROM shared_objects").at(0), "7");  // ghost made no row

  // The same document again: no change, and no hosted pin is touched.
  set_clock(kT2);
  // The clock has moved to kT2, so the kT1 stamps checked below prove that nothing was written,
  // not even for the pins already orphaned.
  EXPECT_TRUE(refresh(kDoc).empty());
  EXPECT_EQ(state_of("p1"), "open" + hosted);
  EXPECT_EQ(state_of("p3"), "orphaned" + hosted);
}

TEST_F(PinCacheTest, TitleStatesAndWhatCountsAsChanged) {
  const string stale = "stale";
  struct Case {
    const char* name;
    const char* attrs_extra;  // appended to {"pinId":"p"
    optional<string> stored_title;
    bool same_content;
    bool changed;
    const char* title;
    optional<string> title_after;
  };
  const Case cases[] = {
      {"absent, same content", "", "t", true, false, "<not given>", "t"},
      {"absent, new content", "", "t", false, true, "<not given>", "t"},
      {"blank clears", R"(,"blockTitle":" \t ")", "t", true, true, "<cleared>", nullopt},
      {"cleared equals NULL", R"(,"blockTitle":"")", nullopt, true, false, "<cleared>", nullopt},
      {"not a string clears", R"(,"blockTitle":5)", "t", true, true, "<cleared>", nullopt},
      {"trimmed text same", R"(,"blockTitle":"\u00a0t ")", "t", true, false, "t", "t"},
      {"text over NULL", R"(,"blockTitle":"t")", nullopt, true, true, "t", "t"},
      {"other text", R"(,"blockTitle":"u")", "t", true, true, "u", "u"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case inserts the same pin id again, so the previous row has to go first.
    exec("DELETE FROM shared_objects");
    const string node = string(R"({"type":"paragraph","attrs":{"pinId":"p")") + c.attrs_extra + "}}";
    // Caches hold the canonical dump with sorted keys. Storing the node as typed, with "type"
    // first, would make every case look changed.
    const string cached = base::canonical_dump(json::parse(node));
    pin({.id = "p", .source_page_id = "pg", .title = c.stored_title, .content = c.same_content ? cached : stale});
    auto changes = refresh(R"({"type":"doc","content":[)" + node + "]}");
    ASSERT_EQ(changes.size(), c.changed ? 1u : 0u);
    if (c.changed) {
      EXPECT_EQ(title_text(changes[0].title), c.title);
    }
    EXPECT_EQ(text("SELECT title FROM shared_objects WHERE id = 'p'"), c.title_after);
    // Holds for changed and unchanged cases alike: after a refresh the row has the content of its
    // host.
    EXPECT_EQ(text("SELECT content FROM shared_objects WHERE id = 'p'"), cached);
  }
}

TEST_F(PinCacheTest, DocumentsThatHostNothing) {
  pin({.id = "open", .source_page_id = "pg"});
  pin({.id = "closed", .source_page_id = "pg", .status = "closed"});
  pin({.id = "gone", .source_page_id = "pg", .status = "orphaned"});
  set_clock(kT1);

  // Unreadable documents touch no pin at all.
  string deep = std::string(129, '[') + std::string(129, ']');
  // An unreadable document must not be taken for one without hosts, because that would orphan the
  // page's open pins.
  for (const string& doc : {string("not json"), string("{\"type\":"), deep}) {
    EXPECT_TRUE(refresh(doc).empty());
    EXPECT_EQ(state_of("open"), string("open|pg|") + kOld);
  }

  // A document with no host orphans only this page's open pins.
  EXPECT_TRUE(refresh(R"({"type":"doc","content":[{"type":"paragraph"}]})").empty());
  EXPECT_EQ(state_of("open"), string("orphaned|pg|") + kT1Text);
  EXPECT_EQ(state_of("closed"), string("closed|pg|") + kOld);
  EXPECT_EQ(state_of("gone"), string("orphaned|pg|") + kOld);
  EXPECT_EQ(text("SELECT content FROM shared_objects WHERE id = 'open'"), "c");  // cache frozen

  // Hosting it again with an unchanged cache re-opens it with no change.
  const string node = R"({"attrs":{"pinId":"open"},"type":"paragraph"})";
  // The node is written with its keys already sorted, so it equals the canonical form and only the
  // status is left to change.
  exec("UPDATE shared_objects SET content = ? WHERE id = 'open'", node);
  EXPECT_TRUE(refresh(R"({"type":"doc","content":[)" + node + "]}").empty());
  EXPECT_EQ(state_of("open"), string("open|pg|") + kT1Text);
}

TEST_F(PinCacheTest, EmptyPinIdIsAPinIdAndAnotherPageTakesThePinOver) {
  pin({.id = "", .source_page_id = "pg"});
  pin({.id = "moving", .source_page_id = "pg"});
  auto changes = refresh(R"({"type":"doc","content":[{"type":"p","attrs":{"pinId":""}}]})");
  // A host counts by having a pinId, even an empty one, so the empty id is matched to its row like
  // any other.
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes[0].pin_id, "");
  // This test never sets the clock, so only the status and source page are compared and the stamp
  // is cut off.
  EXPECT_EQ(state_of("moving").substr(0, 12), "orphaned|pg|");

  // Hosted on another page: the source follows, and saves of the first page
  // no longer orphan it.
  exec("UPDATE shared_objects SET status = 'open' WHERE id = 'moving'");
  // The pin is open again at this point, so the next save of "pg" could orphan it if the source
  // page had not moved to "other".
  refresh(R"({"type":"doc","content":[{"type":"p","attrs":{"pinId":"moving"}}]})", "other");
  EXPECT_EQ(state_of("moving").substr(0, 11), "open|other|");
  refresh(R"({"type":"doc","content":[]})", "pg");
  EXPECT_EQ(state_of("moving").substr(0, 11), "open|other|");
}

TEST_F(PinCacheTest, FailingStatementEndsTheRefreshWithItsText) {
  pin({.id = "p1", .source_page_id = "pg"});
  // The document below differs from the stored cache, so the refresh has to update p1 and runs
  // into this trigger.
  exec(
      "CREATE TRIGGER refuse BEFORE UPDATE ON shared_objects WHEN NEW.id = 'p1' "
      "BEGIN SELECT RAISE(ABORT, 'refused here'); END");
  auto guard = db().lock();
  // Calls the function directly because the refresh helper treats an error as a test failure.
  auto r = commands::refresh_pin_caches(guard->conn(), "pg",
                                        R"({"type":"doc","content":[{"type":"p","attrs":{"pinId":"p1"}}]})");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "refused here");
}

TEST_F(PinCacheTest, ChangesAreRecordedAsUpdatePinContent) {
  std::vector<commands::PinCacheChange> changes = {
      {"a", "{}", commands::TitleNotGiven{}},
      {"b", "x", commands::TitleCleared{}},
      {"c", "y", string("Title")},
  };
  {
    // The block ends the lock before the operations are read back.
    auto guard = db().lock();
    commands::emit_pin_cache_changes(engine(), guard->conn(), changes);
  }
  auto ops = new_ops();
  ASSERT_EQ(ops.size(), 3u);
  // One operation per change, in list order, each filed under its pin's id.
  const char* expected[] = {
      R"({"fields":{"content":"{}","title":null},"op":"update_pin_content","pin_id":"a"})",
      R"({"fields":{"content":"x","title":null},"op":"update_pin_content","pin_id":"b"})",
      R"({"fields":{"content":"y","title":"Title"},"op":"update_pin_content","pin_id":"c"})",
  };
  for (size_t i = 0; i < ops.size(); ++i) {
    EXPECT_EQ(ops[i].kind, "pin_op");
    EXPECT_EQ(ops[i].doc_id, changes[i].pin_id);
    EXPECT_EQ(ops[i].payload.dump(), expected[i]);
  }
}

TEST_F(PinCacheTest, PageSaveRecordsThePageOperationBeforeItsPinOperations) {
  pin({.id = "p1", .source_page_id = "pg"});
  pin({.id = "p2", .source_page_id = "pg"});
  const string doc =
      R"({"type":"doc","content":[{"type":"p","attrs":{"pinId":"p1"}},{"type":"p","attrs":{"pinId":"p2"}}]})";
  ok("save_page_content", {{"pageId", "pg"}, {"contentJson", doc}});
  auto ops = new_ops();
  // One page operation comes first, then one for each pin, whose stored content the new document
  // replaces.
  ASSERT_EQ(ops.size(), 3u);
  EXPECT_EQ(ops[0].kind, "page_blob");
  EXPECT_EQ(ops[0].payload["op"], "save_page_content");
  EXPECT_EQ(ops[1].payload["op"], "update_pin_content");
  EXPECT_EQ(ops[2].payload["op"], "update_pin_content");
  // Compared as a set, so the test doesn't depend on which pin is recorded first.
  EXPECT_EQ((std::set<string>{ops[1].doc_id.value_or(""), ops[2].doc_id.value_or("")}), (std::set<string>{"p1", "p2"}));

  // Saving the unchanged document records the page operation only.
  ok("save_page_content", {{"pageId", "pg"}, {"contentJson", doc}});
  // new_ops returns only what was recorded since its last call, so the first save's pin operations
  // are not counted again.
  ops = new_ops();
  ASSERT_EQ(ops.size(), 1u);
  EXPECT_EQ(ops[0].kind, "page_blob");
}

}  // namespace
}  // namespace pins_testing
