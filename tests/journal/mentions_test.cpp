// Mention lookups: pins and pages by id, and the two picker searches.
#include "journal/mentions.hpp"

#include "base/text.hpp"
#include "pins_fixture.hpp"
#include "store/open.hpp"

namespace pins_testing {
namespace {

// The minute is padded to two digits so that, for 0 to 59, comparing the stamps as text gives time
// order. stamp(2) is "2024-03-01T08:02:00...", which sorts below stamp(10); unpadded, "8:2" would
// sort above "8:10" and the newest-first expectations would fail.
string stamp(int minute) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "2024-03-01T08:%02d:00.000000+00:00", minute);
  return buf;
}

// Every test starts with the same small trail tree: root has the children child and sib, and grand
// sits under child. That gives an ancestor line of three plus one sibling branch to keep out of
// it.
class MentionsTest : public PinsTest {
 protected:
  // The base fixture runs first because trail() writes into what it sets up. The third argument
  // names the parent, so a parent is stored before the trails that point at it.
  void SetUp() override {
    PinsTest::SetUp();
    trail("root", "Root");
    trail("child", "Child", "root");
    trail("grand", "Grand", "child");
    trail("sib", "Sibling", "root");
  }

  // Returns ids in the order of the answer, so each comparison checks the sorting as well as the
  // matches. A null lineage means no trail filter at all, which differs from an empty string; the
  // trail test below shows both.
  std::vector<string> pin_search(const string& query, int64_t limit, json lineage = nullptr) {
    return field_of(ok("search_pins_for_mention", {{"query", query}, {"limit", limit}, {"lineageId", lineage}}), "id");
  }
  // Pages have no trail argument to narrow the search, and their answers carry the id under
  // "page_id" where pins use "id".
  std::vector<string> page_search(const string& query, int64_t limit) {
    return field_of(ok("search_pages_for_mention", {{"query", query}, {"limit", limit}}), "page_id");
  }
};

TEST_F(MentionsTest, PinForReferenceAnswersAnyStatusWithItsScopeLabel) {
  page({.id = "pg"});
  // Orphaned on purpose: the searches leave such a pin out, yet the lookup by id must still answer
  // it. Its label is the trail's name, "Child", and not the trail's id.
  pin({.id = "p", .lineage_id = "child", .title = "T", .content = "{}", .status = "orphaned", .updated_at = stamp(2)});
  pin({.id = "g", .content = "x", .updated_at = stamp(1)});
  // Compared as raw text, so the order of the keys is part of what is checked. The lookups below
  // go through parsed JSON, where order plays no part.
  EXPECT_EQ(app.ok("get_pin_for_reference", R"({"pinId":"p"})"),
            R"({"id":"p","title":"T","content":"{}","updated_at":"2024-03-01T08:02:00.000000+00:00",)"
            R"("scope_label":"Child","lineage_id":"child"})");
  EXPECT_EQ(ok("get_pin_for_reference", {{"pinId", "g"}})["scope_label"], "global");
  EXPECT_TRUE(ok("get_pin_for_reference", {{"pinId", "nope"}}).is_null());
  EXPECT_TRUE(ok("get_pin_for_reference", {{"pinId", " p"}}).is_null());  // ids are not trimmed

  // A trail row that is gone: "global", with the stored trail id kept.
  exec("PRAGMA foreign_keys = OFF");
  // Foreign keys are off around this update because no lineages row is called 'vanished'. The
  // status moves from orphaned to closed in the same step, since the searches at the end could not
  // return an orphaned pin.
  exec("UPDATE shared_objects SET lineage_id = 'vanished', status = 'closed' WHERE id = 'p'");
  exec("PRAGMA foreign_keys = ON");
  const json row = ok("get_pin_for_reference", {{"pinId", "p"}});
  EXPECT_EQ(row["scope_label"], "global");
  EXPECT_EQ(row["lineage_id"], "vanished");
  // p has left child, so only the global pin g remains for that trail.
  EXPECT_EQ(pin_search("", 0, "child"), (std::vector<string>{"g"}));
  // The trail asked for matches the id stored on the pin even with no lineages row behind it. p
  // comes first because its stamp is minute 2 against minute 1 for g.
  EXPECT_EQ(pin_search("", 0, "vanished"), (std::vector<string>{"p", "g"}));
}

TEST_F(MentionsTest, PinSearchMatchesTitleOrCachedContentWithLike) {
  // Stored as the pin's content just as it stands, so the search sees the JSON text: "milk" is
  // found inside it, and so is the node type "paragraph".
  const string para = R"({"type":"paragraph","content":[{"type":"text","text":"buy milk"}]})";
  pin({.id = "plan", .title = "Plan B", .content = "x", .updated_at = stamp(5)});
  pin({.id = "accent", .title = "caf\u00e9 notes", .content = "x", .updated_at = stamp(4)});
  pin({.id = "para", .content = para, .updated_at = stamp(3)});
  pin({.id = "closed", .title = "milk run", .content = "x", .status = "closed", .updated_at = stamp(2)});
  // Has the newest stamp of all and a title that fits "pl_n" and "%". If orphaned pins were
  // searched, it would head both of those answers.
  pin({.id = "orphan", .title = "Plan C", .content = "x", .status = "orphaned", .updated_at = stamp(9)});
  pin({.id = "pct", .title = "100% done", .content = "x", .updated_at = stamp(1)});

  struct Case {
    const char* query;
    std::vector<string> ids;
  };
  // The query goes into LIKE with its own % and _ still acting as wildcards: "0%d" becomes "%0%d%"
  // and finds "100% done". The query is not lower-cased beyond ASCII either, for otherwise the
  // capital É would find "café notes"; the page search below differs in this.
  const Case cases[] = {
      {"pl_n", {"plan"}},            // underscore is a wildcard, ASCII case ignored
      {"  PLAN b\t", {"plan"}},      // trimmed
      {"\u00c9", {}},                // É: only ASCII letters fold in LIKE
      {"\u00e9", {"accent"}},        // é
      {"paragraph", {"para"}},       // words of the cached JSON match too
      {"milk", {"para", "closed"}},  // latest updated first; closed pins too
      {"%", {"plan", "accent", "para", "closed", "pct"}},
      {"0%d", {"pct"}},
      {"nothing", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(pin_search(c.query, 50), c.ids) << c.query;
}

// An empty or blank query lists pins instead of matching nothing, and untitled pins belong to that
// list, so half of the pins here have no title.
TEST_F(MentionsTest, PinSearchLimitAndEmptyQuery) {
  for (int i = 0; i < 60; ++i) {
    char id[8];
    std::snprintf(id, sizeof id, "p%02d", i);
    pin({.id = id, .title = i % 2 ? optional<string>("t") : nullopt, .updated_at = stamp(i)});
  }
  // Shares the newest stamp with p59. Both the count of 60 and p59 in first place therefore depend
  // on orphaned pins being left out.
  pin({.id = "orphan", .status = "orphaned", .updated_at = stamp(59)});
  struct Case {
    const char* query;
    int64_t limit;
    size_t count;
  };
  // Zero and negative limits mean 50. A positive limit is taken as given and is not cut to 50: 500
  // returns all 60 pins, while 7 and 1 return just that many.
  const Case cases[] = {{"  ", 0, 50}, {"", -3, 50}, {"", 500, 60}, {"", 7, 7}, {"", 1, 1}};
  for (const auto& c : cases) {
    auto ids = pin_search(c.query, c.limit);
    EXPECT_EQ(ids.size(), c.count) << c.limit;
    EXPECT_EQ(ids.at(0), "p59");
  }
  // The fallback to 50 is for a limit that was sent. Leaving the argument out is an error that
  // names it.
  EXPECT_NE(error("search_pins_for_mention", {{"query", ""}}).find("limit"), string::npos);
}

// One pin on each trail and one on none, with stamps rising down the list, so the expected answers
// read from the newest to the global pin.
TEST_F(MentionsTest, PinSearchWithATrailTakesGlobalPinsAndTheAncestors) {
  pin({.id = "global", .updated_at = stamp(1)});
  pin({.id = "root", .lineage_id = "root", .updated_at = stamp(2)});
  pin({.id = "child", .lineage_id = "child", .updated_at = stamp(3)});
  pin({.id = "grand", .lineage_id = "grand", .updated_at = stamp(4)});
  pin({.id = "sib", .lineage_id = "sib", .updated_at = stamp(5)});
  struct Case {
    json lineage;
    std::vector<string> ids;
  };
  // Null turns the filter off and returns all five pins. Any string turns it on, even "" or an
  // unknown id; those have no ancestors to add, so the global pin alone is left.
  const Case cases[] = {
      {nullptr, {"sib", "grand", "child", "root", "global"}},
      {"child", {"child", "root", "global"}},  // not the sibling, not the grandchild
      {"grand", {"grand", "child", "root", "global"}},
      {"sib", {"sib", "root", "global"}},
      {"unknown", {"global"}},
      {"", {"global"}},
  };
  for (const auto& c : cases) EXPECT_EQ(pin_search("", 0, c.lineage), c.ids) << c.lineage.dump();

  // A cycle in the stored links still ends the walk.
  exec("UPDATE lineages SET parent_id = 'grand' WHERE id = 'root'");
  // Now child leads to root, root to grand, and grand back to child. The walk from child takes in
  // each of the three once and stops. sib hangs off the loop and is no ancestor, so it stays out.
  EXPECT_EQ(pin_search("", 0, "child"), (std::vector<string>{"grand", "child", "root", "global"}));
}

// The page lookup adds the mode of the page's trail, which is why a trail with an explicit
// "continuous" mode is made here.
TEST_F(MentionsTest, PageForMentionAnswersAnyPageById) {
  trail("c", "Cont", nullopt, "continuous");
  page({.id = "pg", .date = "2023-12-31", .number = 4, .lineage_id = "c"});
  page({.id = "blank"});
  EXPECT_EQ(app.ok("get_page_for_mention", R"({"pageId":"pg"})"),
            R"({"page_id":"pg","date":"2023-12-31","page_number":4,"what_matters_now":null,"lineage_id":"c",)"
            R"("lineage_mode":"continuous"})");
  // A page with neither focus line nor trail is still answered, so the lookup must not depend on a
  // trail being found.
  EXPECT_EQ(ok("get_page_for_mention", {{"pageId", "blank"}})["page_id"], "blank");
  EXPECT_TRUE(ok("get_page_for_mention", {{"pageId", "none"}}).is_null());
}

TEST_F(MentionsTest, PageSearchLooksAtFocusAndTrailNameOnly) {
  // The capital É in the name matters: the two "été" queries below come back empty because of it.
  trail("proj", "Project \u00c9t\u00e9");
  page({.id = "focus", .number = 1, .updated_at = stamp(6), .what_matters_now = "Ship the Plan B draft"});
  page({.id = "accent", .number = 2, .updated_at = stamp(5), .what_matters_now = "r\u00e9sum\u00e9 d\u00c9j\u00e0"});
  page({.id = "trail1", .number = 3, .updated_at = stamp(4), .what_matters_now = "unrelated", .lineage_id = "proj"});
  page({.id = "trail2", .number = 4, .updated_at = stamp(3), .lineage_id = "proj"});
  // The word "plan" sits only in the document here. That "pl_n" and "PLAN" return just the focus
  // page shows that page documents are not searched.
  page({.id = "doc-only",
        .number = 5,
        .updated_at = stamp(2),
        .content_json = R"({"type":"doc","content":[{"type":"text","text":"plan"}]})"});
  page({.id = "bare", .number = 6, .updated_at = stamp(1)});

  struct Case {
    const char* query;
    std::vector<string> ids;
  };
  // The two sides are folded differently. The query is lower-cased in full, the stored text only
  // from A to Z, so a stored capital É cannot be reached by either spelling, while "RÉSUMÉ" does
  // reach the stored "résumé".
  const Case cases[] = {
      {"pl_n", {"focus"}},
      {"  PLAN ", {"focus"}},
      {"project", {"trail1", "trail2"}},  // every page of the trail
      {"\u00c9t\u00e9", {}},              // lower-cased to "été"; stored "Été" is not folded
      {"\u00e9t\u00e9", {}},
      {"R\u00c9SUM\u00c9", {"accent"}},  // query fully lower-cased: "résumé"
      {"d\u00c9j\u00e0", {}},            // "déjà" does not meet stored "dÉjà"
      {"unrelated", {"trail1"}},
      {"", {"focus", "accent", "trail1", "trail2", "doc-only", "bare"}},
  };
  for (const auto& c : cases) EXPECT_EQ(page_search(c.query, 50), c.ids) << c.query;
  // A query of one space counts as empty, and the limit then keeps the two newest pages.
  EXPECT_EQ(page_search(" ", 2), (std::vector<string>{"focus", "accent"}));
  EXPECT_EQ(page_search("", 0).size(), 6u);
  EXPECT_EQ(page_search("", -3).size(), 6u);
}

// With 55 pages the fallback of 50 shows up as a cut, and 500 shows that a larger limit is
// honoured. The newest page, p54, must survive the cut.
TEST_F(MentionsTest, PageSearchLimitsMeanFiftyWhenNotPositive) {
  for (int i = 0; i < 55; ++i) page({.id = "p" + std::to_string(i), .number = i + 1, .updated_at = stamp(i)});
  EXPECT_EQ(page_search("", 0).size(), 50u);
  EXPECT_EQ(page_search("", -3).size(), 50u);
  EXPECT_EQ(page_search("", 500).size(), 55u);
  EXPECT_EQ(page_search("", 0).at(0), "p54");
}

// The picker reads focus lines through their three-letter index when a query
// names few of them; whatever road it takes, it answers what reading every
// page newest first answers, also after focus lines change and pages go.
TEST_F(MentionsTest, PageSearchAnswersAsAFullReadWouldWhicheverRoadItTakes) {
  trail("garden", "Garden plot");
  trail("ideas", "The idea box");
  // The rules for the focus line run in order and the later ones win. About 200 pages keep a
  // "common" line, six become "Rare Orchid" and five "100% sure_thing"; pages matched by no rule
  // have no focus line.
  for (int i = 0; i < 260; ++i) {
    // Enough "common" lines to pass the index's cut-off, a few rare ones.
    optional<string> focus;
    if (i % 5 != 4) focus = "a common line " + std::to_string(i);
    if (i % 50 == 7) focus = "Rare Orchid " + std::to_string(i);
    if (i % 61 == 3) focus = "100% sure_thing";
    optional<string> lineage;
    // The second trail rule overrides the first where both apply, so pages 0, 117 and 234 end up
    // on "ideas".
    if (i % 9 == 0) lineage = "garden";
    if (i % 13 == 0) lineage = "ideas";
    // The fraction runs from .100000 to .100259 and always has six digits, so text order follows i
    // and no two pages tie. Ties would let the two sides of the comparison differ in order without
    // either being wrong.
    page({.id = "p" + std::to_string(i),
          .date = "2024-02-" + std::to_string(10 + i % 18),
          .number = i + 1,
          .updated_at = "2024-03-01T08:00:00." + std::to_string(100000 + i) + "+00:00",
          .what_matters_now = focus,
          .lineage_id = lineage});
  }
  // Focus lines rewritten, cleared and set after the insert, pages removed.
  exec("UPDATE pages SET what_matters_now = 'an orchid in the plot' WHERE id IN ('p10', 'p11')");
  exec("UPDATE pages SET what_matters_now = NULL WHERE id = 'p57'");
  exec("UPDATE pages SET what_matters_now = '' WHERE id = 'p107'");
  // p157 had its insert-time line and p11 one that was just rewritten, so deletion is tried on
  // both. Of the orchid lines p7, p10, p207 and p257 are left, and "rare orchid 1" now finds
  // nothing, as p107 was blanked.
  exec("DELETE FROM pages WHERE id IN ('p157', 'p11')");

  // The mix matters: "or" is shorter than three letters, "common" names many lines, "zzqxv" none,
  // "e box" only a trail name, and "plot" both a trail name and a rewritten focus line. Others
  // carry wildcards or outer spaces.
  const char* queries[] = {"orchid", "ORCHID", "rare orchid 1", "common", "a common line 2", "garden",
                           "the idea",  "plot",  "100%",          "0%s",    "sure_thing",      "ure_th",
                           "or",        "zzqxv", "line 25",       "e box",  " idea  "};
  for (const char* q : queries) {
    string pattern = base::text::to_lower(string(q));
    // Trims as the search does: " idea  " gives a = 1 and b = 4, so four characters, "idea". This
    // needs a query that is not all spaces, since both finds would otherwise return npos; a new
    // entry in the list must keep to that.
    const size_t a = pattern.find_first_not_of(' '), b = pattern.find_last_not_of(' ');
    pattern = "%" + pattern.substr(a, b - a + 1) + "%";
    // The yardstick reads every page without the index. The left join keeps pages that have no
    // trail, and the limit equals the one passed to page_search, so for "common" the choice of the
    // thirty newest is compared too.
    const auto want = column(
        "SELECT p.id FROM pages p LEFT JOIN lineages l ON l.id = p.lineage_id"
        " WHERE lower(COALESCE(p.what_matters_now, '')) LIKE ?1 OR lower(COALESCE(l.name, '')) LIKE ?1"
        " ORDER BY p.updated_at DESC LIMIT 30",
        pattern);
    EXPECT_EQ(page_search(q, 30), want) << q;
  }
  // The index holds one row for each page with a focus line, and only those.
  EXPECT_EQ(column("SELECT c0 || '=' || c1 FROM pages_focus_trigram_content ORDER BY c0"),
            column("SELECT id || '=' || what_matters_now FROM pages"
                   " WHERE what_matters_now IS NOT NULL AND what_matters_now != '' ORDER BY id"));
}

// A journal written before the index existed gets it filled on its next open.
TEST_F(MentionsTest, PageSearchIndexIsFilledForAJournalWrittenBeforeIt) {
  // Written while the triggers are still there, so its index row vanishes with the table below. It
  // must come back from the pages table alone.
  page({.id = "old", .updated_at = stamp(1), .what_matters_now = "an heirloom tomato"});
  for (const char* drop : {"DROP TRIGGER pages_focus_trigram_insert", "DROP TRIGGER pages_focus_trigram_update",
                           "DROP TRIGGER pages_focus_trigram_delete", "DROP TABLE pages_focus_trigram"})
    exec(drop);
  // Saved with no triggers and no index in place, so nothing but the migration can make it
  // searchable. Despite its id it has the later stamp and is expected first.
  page({.id = "older", .number = 2, .updated_at = stamp(2), .what_matters_now = "tomato seeds"});
  {
    // The guard lives in its own block so that the lock is released before page_search goes
    // through the commands again.
    auto guard = db().lock();
    ASSERT_TRUE(guard.ok());
    // Running the migrations on the open journal plays the part of the next open: they must
    // recreate the index table and fill it from the pages already stored.
    auto st = db::run_migrations(guard->conn());
    ASSERT_TRUE(st.ok()) << st.error();
  }
  EXPECT_EQ(page_search("tomato", 10), (std::vector<string>{"older", "old"}));
  EXPECT_EQ(column("SELECT c0 FROM pages_focus_trigram_content ORDER BY c0"), (std::vector<string>{"old", "older"}));
}

}  // namespace
}  // namespace pins_testing
