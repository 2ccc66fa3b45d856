// Trail records and the tree: creation, listing, renaming, nesting, folding
// and deletion, with every refusal code in the order it is tested.
#include <gtest/gtest.h>

#include "trails_fixture.hpp"

namespace {

using trails_testing::TrailsTest;

// Calls the trail commands by name with JSON arguments and checks the answer or error text, the
// rows left in the database and the operations recorded. Rows are seeded by plain SQL, which
// records no operation, so ops() shows what the commands themselves did. Tests that reseed or
// compare before and after call mark() first, because ops() counts from that mark. The snapshot
// text lets a refused or failed command be compared with the state before it.
class TrailTreeTest : public TrailsTest {
 protected:
  // Everything the trail commands may move, as one text.
  std::string snapshot() {
    std::string out;
    auto guard = state->db.get()->lock();
    // In SQL, joining text with NULL gives NULL, so COALESCE puts a dash where a parent, trail or
    // source page is absent; otherwise the whole row would read as NULL. Sorting by id keeps two
    // snapshots comparable.
    for (const char* sql : {"SELECT id || '|' || name || '|' || COALESCE(parent_id, '-') FROM lineages ORDER BY id",
                            "SELECT id || '|' || COALESCE(lineage_id, '-') || '|' || updated_at FROM pages ORDER BY id",
                            "SELECT id || '|' || COALESCE(lineage_id, '-') || '|' || COALESCE(source_page_id, '-') "
                            "|| '|' || updated_at FROM shared_objects ORDER BY id"}) {
      auto rows = guard->conn().query_all<std::string>(sql, [](const sql::Row& r) { return r.text(0); });
      EXPECT_TRUE(rows.ok()) << rows.error();
      for (auto& r : *rows) out += r + "\n";
    }
    return out;
  }
};

// Several cases break two rules at once, and the answer shows which check comes first. A blank
// name for an unknown trail answers lineage_name_empty, so the name is judged before the row is
// looked up. Folding nope into nope answers cannot_fold_into_self, so the ids are compared before
// the lookup, while set_lineage_parent with the same pair looks up first and answers
// lineage_not_found.
TEST_F(TrailTreeTest, EveryRefusalInItsOrderChangesNothing) {
  trail("A");
  trail("B", "discrete", "A");
  trail("C", "continuous");
  trail("D", "continuous");
  trail("E", "continuous");
  page({.id = "pd", .lineage = "A"});
  page({.id = "pc", .date = "2024-03-02", .lineage = "E"});
  pin("pin1", "A", "pd");
  const std::string before = snapshot();
  mark();

  struct Case {
    const char* command;
    const char* args;
    const char* error;
  };
  // The seeded shapes decide the later answers: B sits under A, so A can neither move nor fold
  // into B. C has no page, so appending to it finds canonical_missing. E already holds pc, so pc
  // cannot be pointed elsewhere and pd cannot be pointed at E.
  const Case cases[] = {
      {"create_lineage", R"({"name":"name-A"})", "lineage_name_taken"},
      {"create_lineage", R"({"name":"new","parentId":"nope"})", "FOREIGN KEY constraint failed"},
      {"rename_lineage", R"({"lineageId":"nope","newName":" \t "})", "lineage_name_empty"},
      {"rename_lineage", R"({"lineageId":"nope","newName":"x"})", "lineage_not_found"},
      {"rename_lineage", R"({"lineageId":"B","newName":" name-A "})", "lineage_name_taken"},
      {"set_lineage_parent", R"({"lineageId":"nope","newParentId":"nope"})", "lineage_not_found"},
      {"set_lineage_parent", R"({"lineageId":"A","newParentId":"A"})", "cannot_self_parent"},
      {"set_lineage_parent", R"({"lineageId":"A","newParentId":""})", "parent_not_found"},
      {"set_lineage_parent", R"({"lineageId":"A","newParentId":"B"})", "cannot_move_under_descendant"},
      {"fold_lineage", R"({"sourceId":"nope","targetId":"nope"})", "cannot_fold_into_self"},
      {"fold_lineage", R"({"sourceId":"nope","targetId":"nope2"})", "lineage_not_found"},
      {"fold_lineage", R"({"sourceId":"A","targetId":"nope"})", "target_not_found"},
      {"fold_lineage", R"({"sourceId":"A","targetId":"B"})", "cannot_fold_into_descendant"},
      {"fold_lineage", R"({"sourceId":"A","targetId":"C"})", "cannot_fold_discrete_into_continuous"},
      {"fold_lineage", R"({"sourceId":"D","targetId":"C"})", "cannot_fold_continuous_into_continuous"},
      {"delete_lineage", R"({"lineageId":"A","targetLineageId":"A"})", "cannot_delete_into_self"},
      {"delete_lineage", R"({"lineageId":"A","targetLineageId":"nope"})", "FOREIGN KEY constraint failed"},
      {"set_focus_lineage", R"({"pageId":"pc","lineageId":"A"})", "cannot_repoint_continuous_canonical"},
      {"set_focus_lineage", R"({"pageId":"pc","lineageId":null})", "cannot_repoint_continuous_canonical"},
      {"set_focus_lineage", R"({"pageId":"pd","lineageId":"E"})", "continuous_trail_has_canonical_page"},
      {"set_focus_lineage", R"({"pageId":"pd","lineageId":"nope"})", "FOREIGN KEY constraint failed"},
      {"append_page_to_canonical", R"({"sourcePageId":"pd","lineageId":"A"})", "lineage_not_continuous"},
      {"append_page_to_canonical", R"({"sourcePageId":"pd","lineageId":"nope"})", "lineage_not_continuous"},
      {"append_page_to_canonical", R"({"sourcePageId":"pc","lineageId":"C"})", "source_is_continuous_canonical"},
      {"append_page_to_canonical", R"({"sourcePageId":"pd","lineageId":"C"})", "canonical_missing"},
      {"append_page_to_canonical", R"({"sourcePageId":"nope","lineageId":"E"})", "Query returned no rows"},
      {"save_trail_content", R"({"lineageId":"E","pageId":"nope","contentJson":"{}"})", "Query returned no rows"},
      {"save_tevalo_session",
       R"({"pageId":"nope","intendedMin":5,"actualSec":1,"completed":false,"startedAt":"a","endedAt":"b"})",
       "FOREIGN KEY constraint failed"},
  };
  // All cases share one set of rows without reseeding, so a refusal that left a change behind
  // could also alter the answers of the cases after it.
  for (const Case& c : cases) EXPECT_EQ(error_of(c.command, c.args), c.error) << c.command << " " << c.args;
  EXPECT_EQ(snapshot(), before);
  EXPECT_TRUE(ops().empty());
}

// Creation keeps the name exactly as sent, spaces included, turns a null mode into discrete and
// stores an unknown mode such as spiral unchanged. Names are not folded together: walks is
// accepted beside the spaced and capitalised Walks.
TEST_F(TrailTreeTest, CreateStoresAsSentAndRecordsTheOperation) {
  auto a = answer("create_lineage", R"({"name":"  Walks  ","mode":null})");
  EXPECT_EQ(a["name"], "  Walks  ");
  EXPECT_EQ(a["mode"], "discrete");
  EXPECT_TRUE(a["parent_id"].is_null());
  EXPECT_EQ(a["id"].get<std::string>().size(), 36u);
  EXPECT_EQ(a["created_at"], "2024-03-10T12:00:00.000000+00:00");
  auto b = answer("create_lineage", R"({"name":"walks","mode":"spiral","parentId":")" + a["id"].get<std::string>() +
                                        R"("})");
  EXPECT_EQ(b["mode"], "spiral");
  EXPECT_EQ(b["parent_id"], a["id"]);
  // An empty name is accepted once, and the second attempt fails as a duplicate, not as empty.
  // Renaming is stricter and refuses a blank name.
  answer("create_lineage", R"({"name":""})");
  EXPECT_EQ(error_of("create_lineage", R"({"name":""})"), "lineage_name_taken");

  auto recorded = ops();
  // Three creations succeeded; the refused duplicate added no operation.
  ASSERT_EQ(recorded.size(), 3u);
  EXPECT_EQ(recorded[0].kind, "lineage_op");
  EXPECT_EQ(recorded[0].doc_id, a["id"]);
  EXPECT_EQ(recorded[0].stream, 0);
  // The id and the clock value differ from run to run, so golden replaces them with fixed marks
  // before the payload is compared as exact text.
  EXPECT_EQ(golden(recorded[0].payload, a["id"]),
            R"({"fields":{"mode":"discrete","name":"  Walks  ","parent_id":null},"hlc_ts":<hlc>,"lineage_id":"<id>",)"
            R"("op":"create_lineage"})");

  // Renaming trims the name, and the trimmed form is what goes into both the row and the recorded
  // payload. A device that replays the operation therefore gets the same name.
  auto renamed = answer("rename_lineage", R"({"lineageId":")" + a["id"].get<std::string>() + R"(","newName":"  Walks  "})");
  EXPECT_EQ(renamed["name"], "Walks");
  auto last = ops().back();
  EXPECT_EQ(golden(last.payload, a["id"]),
            R"({"fields":{"name":"Walks"},"hlc_ts":<hlc>,"lineage_id":"<id>","op":"rename_lineage"})");
}

TEST_F(TrailTreeTest, ListingPutsLatestWrittenTrailsFirstAndEmptyTrailsLast) {
  trail("old-empty", "discrete", std::nullopt, "2024-01-01T00:00:00+00:00");
  trail("new-empty", "discrete", std::nullopt, "2024-02-01T00:00:00+00:00");
  trail("stale", "discrete", std::nullopt, "2024-03-01T00:00:00+00:00");
  trail("fresh", "discrete", std::nullopt, "2023-01-01T00:00:00+00:00");
  page({.id = "p1", .number = 1, .lineage = "stale", .updated_at = "2024-03-02T00:00:00+00:00"});
  // The latest page decides a trail's place, not its first page or its creation date. Fresh has
  // pages written on March 1 and March 5 and stale one on March 2, so fresh leads by its maximum
  // although its minimum is older and the trail itself was created a year earlier.
  page({.id = "p2", .number = 2, .lineage = "fresh", .updated_at = "2024-03-01T00:00:00+00:00"});
  page({.id = "p3", .number = 3, .lineage = "fresh", .updated_at = "2024-03-05T00:00:00+00:00"});
  std::vector<std::string> ids;
  for (auto& l : answer("get_lineages")) ids.push_back(l["id"]);
  EXPECT_EQ(ids, (std::vector<std::string>{"fresh", "stale", "new-empty", "old-empty"}));
}

TEST_F(TrailTreeTest, MovesKeepTheSubtreeAndRecordTheParent) {
  trail("root");
  trail("mid", "discrete", "root");
  trail("leaf", "discrete", "mid");
  trail("other");
  page({.id = "p", .lineage = "leaf"});
  EXPECT_EQ(answer("set_lineage_parent", R"({"lineageId":"leaf","newParentId":"root"})")["parent_id"], "root");
  EXPECT_EQ(answer("set_lineage_parent", R"({"lineageId":"mid","newParentId":"other"})")["parent_id"], "other");
  // Leaving out newParentId means top level, whereas an empty string is looked up as an id and
  // refused. Root has no parent to begin with, yet the move is still recorded as the third
  // operation.
  EXPECT_TRUE(answer("set_lineage_parent", R"({"lineageId":"root"})")["parent_id"].is_null());
  // A move changes the parent link of one trail and nothing else, so the page below keeps both its
  // trail and its updated_at.
  EXPECT_EQ(page_trail("p"), "leaf");
  EXPECT_EQ(text("SELECT updated_at FROM pages WHERE id = 'p'"), "2024-03-01T08:00:00.000000+00:00");
  auto recorded = ops();
  ASSERT_EQ(recorded.size(), 3u);
  EXPECT_EQ(golden(recorded[2].payload, "root"),
            R"({"fields":{"parent_id":null},"hlc_ts":<hlc>,"lineage_id":"<id>","op":"set_lineage_parent"})");
}

TEST_F(TrailTreeTest, AncestorWalkStopsAtItsBoundAndOnALoop) {
  // chain: t0 is the root, t<i> sits under t<i-1>.
  trail("t0");
  // Trail t<i> has i ancestors: t999 has 999 and is still accepted as a parent, t1000 has 1000 and
  // is refused. Changing the bound in the command means changing this chain's length too.
  for (int i = 1; i <= 1000; ++i) trail("t" + std::to_string(i), "discrete", "t" + std::to_string(i - 1));
  trail("x");
  EXPECT_TRUE(ok("set_lineage_parent", R"({"lineageId":"x","newParentId":"t999"})").size());  // 999 ancestors
  EXPECT_EQ(error_of("set_lineage_parent", R"({"lineageId":"x","newParentId":"t1000"})"), "ancestor_chain_too_deep");

  // A loop of parent links (as a merge of two devices' moves can leave).
  trail("loop1");
  trail("loop2", "discrete", "loop1");
  // The loop is closed by a direct update because loop1 must exist before loop2 can name it as
  // parent, and the command itself would refuse the move.
  run("UPDATE lineages SET parent_id = 'loop2' WHERE id = 'loop1'");
  trail("y");
  // Walking up from loop1 alternates between loop1 and loop2 and meets neither y nor a root, so
  // the depth bound is what ends it.
  EXPECT_EQ(error_of("set_lineage_parent", R"({"lineageId":"y","newParentId":"loop1"})"), "ancestor_chain_too_deep");
  // Here the trail being moved is itself in the loop. The walk meets loop1 one step above loop2,
  // so the descendant answer comes before the bound is reached.
  EXPECT_EQ(error_of("set_lineage_parent", R"({"lineageId":"loop1","newParentId":"loop2"})"),
            "cannot_move_under_descendant");
  EXPECT_EQ(error_of("fold_lineage", R"({"sourceId":"y","targetId":"loop2"})"), "ancestor_chain_too_deep");
}

TEST_F(TrailTreeTest, FoldMovesPagesPinsAndChildrenWithOneTombstone) {
  trail("top");
  // A continuous trail may be folded into a discrete one; the two refused pairings are those with
  // a continuous target.
  trail("src", "continuous", "top");
  trail("kid", "discrete", "src");
  trail("dst");
  page({.id = "p1", .lineage = "src"});
  page({.id = "p2", .number = 2});
  pin("open", "src");
  pin("closed", "src", std::nullopt, "closed");
  pin("orphan", "src", std::nullopt, "orphaned");
  pin("elsewhere", "dst");
  set_now(pages_testing::kNoon + pages_testing::kMinute);
  // Both trails get a stamp, so the check below can tell removing the source's stamps from
  // clearing the whole table.
  run("INSERT OR REPLACE INTO field_stamps (table_name, row_id, field, hlc_ts) VALUES "
      "('lineages', 'src', 'name', 5), ('lineages', 'dst', 'name', 5)");

  auto r = answer("fold_lineage", R"({"sourceId":"src","targetId":"dst"})");
  // The three pins on src count whatever their status, and the one already on dst does not.
  EXPECT_EQ(r.dump(), R"({"pages_moved":1,"pins_moved":3})");
  // The folded trail's field stamps go with it, as where the fold is merged.
  EXPECT_EQ(cell("SELECT group_concat(row_id) FROM field_stamps WHERE table_name = ? AND field = 'name' AND "
                 "row_id IN ('src', 'dst')",
                 "lineages"),
            "dst");
  EXPECT_EQ(page_trail("p1"), "dst");
  EXPECT_EQ(page_trail("p2"), "<null>");
  for (const char* id : {"open", "closed", "orphan"}) EXPECT_EQ(pin_trail(id), "dst") << id;
  // Children go to the folded trail's own parent, not to the target that receives its pages and
  // pins.
  EXPECT_EQ(parent_of("kid"), "top");
  EXPECT_EQ(parent_of("src"), "<none>");
  // One distinct value over the moved page and the three moved pins means the fold stamps them all
  // with a single time. The pin elsewhere was not moved and keeps its old time, so it is left out.
  EXPECT_EQ(count("SELECT COUNT(DISTINCT updated_at) FROM (SELECT updated_at FROM pages WHERE id = 'p1' "
                  "UNION ALL SELECT updated_at FROM shared_objects WHERE lineage_id = 'dst' AND id != 'elsewhere')"),
            1);
  EXPECT_EQ(cell("SELECT updated_at FROM pages WHERE id = ?", "p1"), "2024-03-10T12:01:00.000000+00:00");

  auto recorded = ops();
  // The page, the pins and the child that moved record nothing of their own. The one tombstone
  // carries the source, target and parent.
  ASSERT_EQ(recorded.size(), 1u);
  EXPECT_EQ(recorded[0].kind, "tombstone");
  EXPECT_EQ(recorded[0].doc_id, "src");
  EXPECT_EQ(recorded[0].stream, 0);
  // The second argument matches no text in the payload, so the real ids stay readable and are
  // checked too.
  EXPECT_EQ(golden(recorded[0].payload, "\x01"),
            R"({"hlc_ts":<hlc>,"op":"fold_lineage","pages_moved":1,"parent_id":"top","pins_moved":3,"source_id":"src",)"
            R"("target_id":"dst"})");

  // An empty top-level source: zero counts, its children go to top level.
  trail("bare");
  trail("bare-kid", "discrete", "bare");
  EXPECT_EQ(answer("fold_lineage", R"({"sourceId":"bare","targetId":"dst"})").dump(),
            R"({"pages_moved":0,"pins_moved":0})");
  EXPECT_EQ(parent_of("bare-kid"), "<null>");
  EXPECT_EQ(ops().size(), 2u);
}

// Without a target, pages lose their trail while pins climb to the removed trail's parent. With a
// target, both go there, even though a parent exists. Children go to the parent in either case.
TEST_F(TrailTreeTest, DeleteSendsPagesToTargetOrNowhereAndPinsToTargetOrParent) {
  struct Case {
    const char* name;
    std::optional<std::string> target;
    std::string page_after, pin_after;
  };
  const Case cases[] = {
      {"no target", std::nullopt, "<null>", "top"},
      {"target", "dst", "dst", "dst"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    run("DELETE FROM shared_objects");
    run("DELETE FROM pages");
    // Pages and pins go first and the parent links are cleared before the trails are removed, so
    // no reference is left that could make a foreign key refuse the cleanup.
    run("UPDATE lineages SET parent_id = NULL");
    run("DELETE FROM lineages");
    trail("top");
    trail("gone", "discrete", "top");
    trail("kid", "discrete", "gone");
    trail("dst");
    page({.id = "p", .lineage = "gone"});
    pin("pin", "gone");
    // Without a new mark, the second round would also see the first round's tombstone and the
    // count of one would fail.
    mark();
    const std::string args = c.target ? R"({"lineageId":"gone","targetLineageId":")" + *c.target + R"("})"
                                      : R"({"lineageId":"gone"})";
    run("INSERT OR REPLACE INTO field_stamps (table_name, row_id, field, hlc_ts) VALUES ('lineages', 'gone', "
        "'name', 5)");
    EXPECT_EQ(ok("delete_lineage", args), "null");
    EXPECT_EQ(cell("SELECT CAST(COUNT(*) AS TEXT) FROM field_stamps WHERE row_id = ?", "gone"), "0");
    EXPECT_EQ(page_trail("p"), c.page_after);
    EXPECT_EQ(pin_trail("pin"), c.pin_after);
    EXPECT_EQ(parent_of("kid"), "top");
    EXPECT_EQ(parent_of("gone"), "<none>");
    auto recorded = ops();
    ASSERT_EQ(recorded.size(), 1u);
    EXPECT_EQ(recorded[0].kind, "tombstone");
    EXPECT_EQ(recorded[0].doc_id, "gone");
    const std::string target_json = c.target ? "\"" + *c.target + "\"" : "null";
    EXPECT_EQ(golden(recorded[0].payload, "\x01"),
              R"({"hlc_ts":<hlc>,"lineage_id":"gone","op":"delete_lineage","parent_id":"top","target_lineage_id":)" +
                  target_json +
                  "}");
  }
  // In a loop of parent links (a merge can leave one) the child that is the
  // removed trail's parent gets none, never itself.
  trail("loop1");
  trail("loop2", "discrete", "loop1");
  run("UPDATE lineages SET parent_id = 'loop2' WHERE id = 'loop1'");
  mark();
  EXPECT_EQ(ok("delete_lineage", R"({"lineageId":"loop1"})"), "null");
  // Deleting loop1 hands its children to its parent, loop2, but loop2 is itself that child and
  // would become its own parent. It gets none instead, while the tombstone still names loop2 as
  // the parent that was stored.
  EXPECT_EQ(parent_of("loop2"), "<null>");
  ASSERT_EQ(ops().size(), 1u);
  EXPECT_NE(ops()[0].payload.find(R"("parent_id":"loop2")"), std::string::npos);

  // A top-level trail's pins become global; an unknown id records nothing.
  trail("solo");
  pin("solo-pin", "solo");
  mark();
  EXPECT_EQ(ok("delete_lineage", R"({"lineageId":"solo"})"), "null");
  EXPECT_EQ(pin_trail("solo-pin"), "<null>");
  mark();
  EXPECT_EQ(ok("delete_lineage", R"({"lineageId":"nope"})"), "null");
  EXPECT_TRUE(ops().empty());
}

// A failure part-way leaves no move behind.
TEST_F(TrailTreeTest, FoldAndDeleteUndoEveryMoveWhenAStatementFails) {
  trail("top");
  trail("src", "discrete", "top");
  trail("kid", "discrete", "src");
  trail("dst");
  page({.id = "p", .lineage = "src"});
  pin("pin", "src");
  // The trigger aborts the removal of a trail row but lets updates through, so pages, pins and
  // children moved before that statement have to be put back.
  run("CREATE TEMP TRIGGER refuse_delete BEFORE DELETE ON lineages BEGIN SELECT RAISE(ABORT, 'refused'); END");
  const std::string before = snapshot();
  mark();
  EXPECT_EQ(error_of("fold_lineage", R"({"sourceId":"src","targetId":"dst"})"), "refused");
  EXPECT_EQ(snapshot(), before);
  EXPECT_EQ(error_of("delete_lineage", R"({"lineageId":"src","targetLineageId":"dst"})"), "refused");
  EXPECT_EQ(error_of("delete_lineage", R"({"lineageId":"src"})"), "refused");
  EXPECT_EQ(snapshot(), before);
  EXPECT_TRUE(ops().empty());
  // RAISE(ABORT) undoes its own statement but leaves the surrounding transaction open. The command
  // must therefore roll back itself, or its earlier moves would stay pending and the next BEGIN
  // would fail.
  EXPECT_FALSE(state->db.get()->lock()->conn().in_transaction());
}

TEST_F(TrailTreeTest, APoisonedLockAnswersItsTextEverywhere) {
  try {
    // The guard is destroyed while the exception unwinds this block, and that marks the lock as
    // poisoned for later callers.
    auto guard = state->db.get()->lock();
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
  ASSERT_TRUE(state->db.get()->poisoned());
  // Folding a into itself would normally answer cannot_fold_into_self, and the ids here do not
  // exist. The poison text wins in each case, so the lock is taken before the arguments are
  // judged.
  const std::pair<const char*, const char*> calls[] = {
      {"create_lineage", R"({"name":"n"})"},
      {"get_lineages", "{}"},
      {"rename_lineage", R"({"lineageId":"a","newName":"b"})"},
      {"set_lineage_parent", R"({"lineageId":"a"})"},
      {"fold_lineage", R"({"sourceId":"a","targetId":"a"})"},
      {"delete_lineage", R"({"lineageId":"a"})"},
      {"get_lineage_path", R"({"lineageId":"a"})"},
      {"set_focus_lineage", R"({"pageId":"p"})"},
      {"get_trail_pages", R"({"lineageId":"a"})"},
      {"get_trail_page_counts", "{}"},
      {"get_trail_pin_counts", "{}"},
      {"get_canonical_trail_page", R"({"lineageId":"a"})"},
      {"append_page_to_canonical", R"({"sourcePageId":"p","lineageId":"a"})"},
      {"save_trail_content", R"({"lineageId":"a","pageId":"p","contentJson":"{}"})"},
      {"cleanup_empty_day_markers", "{}"},
      {"get_thread", R"({"limit":1,"offset":0})"},
      {"get_ground_data", "{}"},
      {"save_tevalo_session",
       R"({"pageId":"p","intendedMin":1,"actualSec":1,"completed":true,"startedAt":"a","endedAt":"b"})"},
      {"get_tevalo_sessions_for_date", R"({"date":"2024-03-01"})"},
  };
  for (const auto& [name, args] : calls) EXPECT_EQ(error_of(name, args), db::kPoisoned) << name;
}

// Writing commands wake the sync worker; reads, refusals and a delete of
// nothing do not.
TEST_F(TrailTreeTest, WritesWakeTheSyncWorker) {
  trail("A");
  trail("B");
  trail("C", "continuous");
  page({.id = "p"});
  page({.id = "can", .number = 2, .lineage = "C"});
  auto wake = run_worker();
  struct Case {
    const char* command;
    const char* args;
    bool wakes;
  };
  // The order matters, as each case works on what the previous ones left. B goes under A, which
  // makes moving A under B a refusal; B is then folded into A, A is deleted, and the second delete
  // finds nothing.
  const Case cases[] = {
      {"create_lineage", R"({"name":"new"})", true},
      {"rename_lineage", R"({"lineageId":"A","newName":"renamed"})", true},
      {"set_lineage_parent", R"({"lineageId":"B","newParentId":"A"})", true},
      {"set_lineage_parent", R"({"lineageId":"A","newParentId":"B"})", false},
      {"set_focus_lineage", R"({"pageId":"p","lineageId":"A"})", true},
      {"fold_lineage", R"({"sourceId":"B","targetId":"A"})", true},
      {"delete_lineage", R"({"lineageId":"A"})", true},
      {"delete_lineage", R"({"lineageId":"A"})", false},
      {"save_trail_content", R"({"lineageId":"C","pageId":"can","contentJson":"{}"})", true},
      {"get_lineages", "{}", false},
      {"get_thread", R"({"limit":10,"offset":0})", false},
      {"append_page_to_canonical", R"({"sourcePageId":"p","lineageId":"C"})", false},
  };
  for (const Case& c : cases) {
    // Cleared before each call, since a wake time left from an earlier case would make a read look
    // like a write.
    wake->wake_at_ms = 0;
    (void)call(c.command, c.args);
    // The clock is fixed at noon, so a write sets the wake time exactly 2000 milliseconds later
    // and a call that does not wake leaves the zero.
    EXPECT_EQ(wake->wake_at_ms.load(), c.wakes ? pages_testing::kNoon + 2000 : 0) << c.command << " " << c.args;
  }
}

// A trail a merged clash renamed ("{name} (2)") takes its own name back when
// a rename, fold or deletion here frees it, as the merge does on the other
// devices; trails on their own names never move.
TEST_F(TrailTreeTest, FreedNamesGoBackToTheTrailsThatClaimedThem) {
  struct Case {
    const char* name;
    const char* command;
    const char* args;
  } cases[] = {
      {"rename", "rename_lineage", R"({"lineageId":"held","newName":"other"})"},
      {"fold", "fold_lineage", R"({"sourceId":"held","targetId":"mine"})"},
      {"delete", "delete_lineage", R"({"lineageId":"held"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each command starts from the same three trails, because the one before has already freed the
    // name.
    run("DELETE FROM lineages");
    run("DELETE FROM field_stamps");
    // "held" claimed "work" first; "moved" claimed it later and was renamed.
    run("INSERT INTO lineages (id, name, name_claim, created_at, applied_hlc_ts) VALUES "
        "('held', 'work', 'work', 'x', 1), ('moved', 'work (2)', 'work', 'x', 2), ('mine', 'mine', 'mine', 'x', 3)");
    ok(c.command, c.args);
    // The row moved is named work (2) but its name_claim says work, so it takes that name once
    // held gives it up. In the row mine, name and claim already agree, so it stays as it is, even
    // as the target of the fold.
    EXPECT_EQ(cell("SELECT name FROM lineages WHERE id = ?", "moved"), "work");
    EXPECT_EQ(cell("SELECT name FROM lineages WHERE id = ?", "mine"), "mine");
  }
}

}  // namespace
