// Page and pin reference rows rebuilt from a document, and the backlinks
// read from them.
#include "journal/refs.hpp"

#include "pins_fixture.hpp"

namespace pins_testing {
namespace {

// Runs the page and pin reference tables through a full cycle: documents are built as JSON
// strings, both tables are rebuilt from them under one database lock, and the rows are read back
// directly or through the backlink queries. The fixture seeds a continuous trail and three pages
// whose update times put them in the order b, c, a, which matches neither their ids nor their
// numbers. The first test covers which mentions become rows and when rows are replaced, the second
// how rows turn into answers. Pages must be rebuilt before their backlinks are asked for.
class RefsTest : public PinsTest {
 protected:
  void SetUp() override {
    PinsTest::SetUp();
    trail("cont", "Continuous", nullopt, "continuous");
    page({.id = "a",
          .updated_at = "2024-03-01T10:00:00.000000+00:00",
          .what_matters_now = "focus a",
          .lineage_id = "cont"});
    page({.id = "b", .number = 2, .updated_at = "2024-03-01T12:00:00.000000+00:00"});
    page({.id = "c", .number = 3, .updated_at = "2024-03-01T11:00:00.000000+00:00"});
  }

  // Both refreshes must succeed even for a document that cannot be read, so such a document counts
  // as a no-op, not an error. A failed ASSERT leaves just this helper; the calling test goes on.
  // The lock is released on return, before the test runs its queries.
  void rebuild(const string& page_id, const string& doc) {
    auto guard = db().lock();
    auto pages = commands::refresh_page_refs(guard->conn(), page_id, doc);
    ASSERT_TRUE(pages.ok()) << pages.error();
    auto pins = commands::refresh_pin_refs(guard->conn(), page_id, doc);
    ASSERT_TRUE(pins.ok()) << pins.error();
  }

  std::vector<string> page_refs(const string& source) {
    return column("SELECT target_page_id FROM page_refs WHERE source_page_id = ? ORDER BY 1", source);
  }
  std::vector<string> pin_refs(const string& source) {
    return column("SELECT target_pin_id FROM pin_refs WHERE source_page_id = ? ORDER BY 1", source);
  }
};

// The builders join strings without escaping, so ids passed in must hold no quotes or backslashes.
string doc_of(const string& nodes) { return R"({"type":"doc","content":[)" + nodes + "]}"; }
string page_ref(const string& target) {
  return R"({"type":"pageRef","attrs":{"targetId":")" + target + R"(","label":"x"}})";
}
string pin_ref(const string& target) { return R"({"type":"pinRef","attrs":{"pinId":")" + target + R"("}})"; }

TEST_F(RefsTest, RowsFollowTheDocumentAtEverySave) {
  // The clock takes milliseconds since the epoch: 1,710,000,000 s is 2024-03-09T16:00:00Z, the
  // stamp expected below.
  set_clock(1'710'000'000'000);
  // Mentions at any depth, repeated ones once, odd attributes ignored, and
  // a pin host (not a pinRef) is no mention.
  rebuild("a", doc_of(page_ref("b") + "," + page_ref("b") + "," + page_ref("a") + "," +
                      R"({"type":"bulletList","content":[{"type":"listItem","content":[{"type":"paragraph",)"
                      R"("content":[)" +
                      page_ref("ghost") + "," + pin_ref("p1") + "]}]}]}," + R"({"type":"blockquote","content":[)" +
                      pin_ref("p1") + "," + pin_ref("p1") + "]}," +
                      R"({"type":"pinRef","attrs":{"pinId":""}},{"type":"pinRef","attrs":{"pinId":7}},)"
                      R"({"type":"pinRef"},{"type":"pageRef","attrs":{"targetId":""}},)"
                      R"({"type":"pageRef","attrs":"b"},{"type":"paragraph","attrs":{"pinId":"host"}},)"
                      R"({"type":"pageRef","attrs":{"targetId":"c"},"content":[)" +
                      pin_ref("inside") + "]}"));
  // A page may mention itself, and "ghost" gets a row though no such page exists. Node "c" counts
  // along with the pin nested inside it.
  EXPECT_EQ(page_refs("a"), (std::vector<string>{"a", "b", "c", "ghost"}));
  EXPECT_EQ(pin_refs("a"), (std::vector<string>{"inside", "p1"}));
  // UNION drops duplicates across both tables, so a single result shows that they share one stamp.
  EXPECT_EQ(column("SELECT DISTINCT created_at FROM page_refs UNION SELECT created_at FROM pin_refs"),
            (std::vector<string>{"2024-03-09T16:00:00.000000+00:00"}));

  // An edit replaces the set, every row stamped anew.
  set_clock(1'710'000'060'000);
  rebuild("a", doc_of(page_ref("c") + "," + pin_ref("p2")));
  EXPECT_EQ(page_refs("a"), (std::vector<string>{"c"}));
  EXPECT_EQ(pin_refs("a"), (std::vector<string>{"p2"}));
  EXPECT_EQ(text("SELECT created_at FROM page_refs"), "2024-03-09T16:01:00.000000+00:00");

  // Unreadable documents leave the rows; one without mentions clears them.
  for (const string& bad : {string("{"), std::string(129, '[') + std::string(129, ']')}) {
    // The second document is well-formed JSON, 129 arrays deep; it is refused for its depth, not
    // its syntax.
    rebuild("a", bad);
    EXPECT_EQ(page_refs("a"), (std::vector<string>{"c"}));
    EXPECT_EQ(pin_refs("a"), (std::vector<string>{"p2"}));
  }
  // Page b gets its row before a is cleared, so the last check can show that the clearing is
  // limited to one source page.
  rebuild("b", doc_of(page_ref("c")));
  rebuild("a", doc_of(R"({"type":"paragraph"})"));
  EXPECT_TRUE(page_refs("a").empty());
  EXPECT_TRUE(pin_refs("a").empty());
  EXPECT_EQ(page_refs("b"), (std::vector<string>{"c"}));  // other pages' rows stay
}

TEST_F(RefsTest, BacklinksListTheMentioningPagesLatestFirst) {
  rebuild("a",
          doc_of(page_ref("c") + "," + page_ref("c") + "," + page_ref("c") + "," + page_ref("a") + "," + pin_ref("p")));
  rebuild("b", doc_of(page_ref("c") + "," + pin_ref("p")));
  rebuild("c", doc_of(page_ref("gone-page")));

  // Page b was updated at 12:00 and a at 10:00, so b leads. The three mentions of c in a give one
  // entry. The whole string is compared, which also fixes the key order.
  EXPECT_EQ(app.ok("get_backlinks_for_page", R"({"targetPageId":"c"})"),
            R"([{"page_id":"b","date":"2024-03-01","page_number":2,"what_matters_now":null,"lineage_id":null,)"
            R"("lineage_mode":null},{"page_id":"a","date":"2024-03-01","page_number":1,)"
            R"("what_matters_now":"focus a","lineage_id":"cont","lineage_mode":"continuous"}])");
  EXPECT_EQ(field_of(ok("get_backlinks_for_page", {{"targetPageId", "a"}}), "page_id"),
            (std::vector<string>{"a"}));  // a page that mentions itself
  EXPECT_EQ(field_of(ok("get_backlinks_for_pin", {{"pinId", "p"}}), "page_id"), (std::vector<string>{"b", "a"}));
  EXPECT_EQ(field_of(ok("get_backlinks_for_page", {{"targetPageId", "gone-page"}}), "page_id"),
            (std::vector<string>{"c"}));
  EXPECT_TRUE(ok("get_backlinks_for_pin", {{"pinId", "nobody"}}).empty());

  // A deleted mentioning page leaves its rows but drops out of the answer;
  // a missing trail row gives a null mode.
  exec("DELETE FROM pages WHERE id = 'b'");
  // The trail is unset before its row is deleted, and foreign keys are then switched off just long
  // enough to store a trail id that has no row.
  exec("UPDATE pages SET lineage_id = NULL WHERE id = 'a'");
  exec("DELETE FROM lineages");
  exec("PRAGMA foreign_keys = OFF");
  exec("UPDATE pages SET lineage_id = 'vanished' WHERE id = 'a'");
  exec("PRAGMA foreign_keys = ON");
  // The row from b still exists, so its absence from the answer below comes from the missing page.
  EXPECT_EQ(column("SELECT COUNT(*) FROM page_refs WHERE source_page_id = 'b'").at(0), "1");
  const json rows = ok("get_backlinks_for_page", {{"targetPageId", "c"}});
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["lineage_id"], "vanished");
  EXPECT_TRUE(rows[0]["lineage_mode"].is_null());
  EXPECT_NE(error("get_backlinks_for_page", {{"pageId", "c"}}).find("targetPageId"), string::npos);
}

}  // namespace
}  // namespace pins_testing
