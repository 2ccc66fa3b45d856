// Pin lists (scope chain, order, source trail), carry-forward pins, and the
// transactional renumbering of one list.
#include <limits>

#include "journal/pin_order.hpp"
#include "pins_fixture.hpp"

namespace pins_testing {
namespace {

// Commands that list pins are checked by the ids they return, in order. The page "loose" lies on
// no trail, so pins made from it can stand for those without a source trail.
class PinOrderTest : public PinsTest {
 protected:
  // root <- child <- grandchild, and a sibling of child.
  void SetUp() override {
    PinsTest::SetUp();
    trail("root", "Root");
    trail("child", "Child", "root");
    trail("grand", "Grand", "child");
    trail("sib", "Sibling", "root");
    page({.id = "on-child", .lineage_id = "child"});
    page({.id = "loose", .number = 2});
  }

  // Keeps the order of the answer, so comparing with a vector checks the sorting and the selection
  // at once.
  std::vector<string> ids_of(std::string_view command, const json& args) { return field_of(ok(command, args), "id"); }
};

TEST_F(PinOrderTest, GetPinsCoversTheTrailChainInOneOrder) {
  pin({.id = "root-note-1", .lineage_id = "root", .position = 1});
  pin({.id = "child-note-2", .lineage_id = "child", .source_page_id = "on-child", .position = 2});
  pin({.id = "child-board-9", .lineage_id = "child", .object_type = "board", .position = 9});
  // Shares position 1 with root-note-1 but was created a day later, so it comes second of the two.
  // Position outranks the depth of the trail: both stand before child-note-2.
  pin({.id = "grand-note-1", .lineage_id = "grand", .position = 1, .created_at = "2024-03-02T00:00:00.000000+00:00"});
  // Appears in none of the lists below, since a sibling is not on the way from child or grand up
  // to the root.
  pin({.id = "sib-note-1", .lineage_id = "sib"});
  pin({.id = "global-note-1", .source_page_id = "loose"});
  // Orphaned pins are still listed. This one comes before the global note at the same position
  // because boards sort ahead of notes.
  pin({.id = "global-board-1", .object_type = "board", .status = "orphaned"});

  struct Case {
    json lineage;
    std::vector<string> ids;
  };
  // A trail's list holds its own pins and those of its ancestors, never the global ones, which
  // only a null lineage returns. An empty string is not null: it is looked up as a trail id and
  // finds nothing.
  const Case cases[] = {
      {nullptr, {"global-board-1", "global-note-1"}},
      {"root", {"root-note-1"}},
      {"child", {"child-board-9", "root-note-1", "child-note-2"}},
      {"grand", {"child-board-9", "root-note-1", "grand-note-1", "child-note-2"}},
      {"no-such-trail", {}},
      {"", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lineage.dump());
    EXPECT_EQ(ids_of("get_pins", {{"lineageId", c.lineage}}), c.ids);
  }
  EXPECT_EQ(ids_of("get_pins", json::object()), cases[0].ids);  // absent is null

  // The source page's trail rides along; null without a source page.
  const json pins = ok("get_pins", {{"lineageId", "child"}});
  // The order is child-board-9, root-note-1, child-note-2, and only the last has a source page.
  EXPECT_EQ(field_of(pins, "source_page_lineage_id"), (std::vector<string>{"null", "null", "child"}));
}

TEST_F(PinOrderTest, TrailChainEndsOnACycle) {
  trail("a", "A");
  trail("b", "B", "a");
  // The loop is closed by an update because b has to name a as its parent before a can name b.
  exec("UPDATE lineages SET parent_id = 'b' WHERE id = 'a'");
  trail("self", "Self");
  exec("UPDATE lineages SET parent_id = 'self' WHERE id = 'self'");
  // The guard is held to the end of the test, so all trails are inserted above it and the loop
  // uses no fixture helper that locks.
  auto guard = db().lock();
  struct Case {
    const char* start;
    std::vector<string> chain;
  };
  // The chain starts with the given id even when no such trail exists. It stops before repeating
  // an id: from a it goes to b, whose parent a has been seen, giving a, b.
  const Case cases[] = {
      {"grand", {"grand", "child", "root"}},
      {"sib", {"sib", "root"}},
      {"missing", {"missing"}},
      {"a", {"a", "b"}},
      {"b", {"b", "a"}},
      {"self", {"self"}},
  };
  for (const auto& c : cases) {
    auto chain = commands::trail_chain(guard->conn(), c.start);
    ASSERT_TRUE(chain.ok()) << chain.error();
    EXPECT_EQ(*chain, c.chain) << c.start;
  }
}

TEST_F(PinOrderTest, CarryForwardPinsAreTheTrailsOwnFlaggedOnes) {
  // The closed pin has position 1 and so comes before this one at 2. Closed pins are still carried
  // forward, but orphaned ones are not, and neither are flagged pins of the parent trail or the
  // global scope.
  pin({.id = "own-open", .lineage_id = "child", .position = 2, .auto_insert = true});
  pin({.id = "own-closed", .lineage_id = "child", .status = "closed", .position = 1, .auto_insert = true});
  pin({.id = "own-orphaned", .lineage_id = "child", .status = "orphaned", .auto_insert = true});
  pin({.id = "own-unflagged", .lineage_id = "child"});
  pin({.id = "parent-flagged", .lineage_id = "root", .auto_insert = true});
  pin({.id = "global-flagged", .auto_insert = true});

  EXPECT_EQ(ids_of("get_carry_forward_pins", {{"lineageId", "child"}}),
            (std::vector<string>{"own-closed", "own-open"}));
  EXPECT_TRUE(ok("get_carry_forward_pins", {{"lineageId", "nothing"}}).empty());
  // Here null is refused, while get_pins takes it to mean the global pins.
  EXPECT_NE(error("get_carry_forward_pins", {{"lineageId", nullptr}}).find("lineageId"), string::npos);
}

TEST_F(PinOrderTest, ReorderNumbersExactlyTheListedIds) {
  // All four start at 9, a number the call below cannot assign, so a pin left out of the list is
  // known by its unchanged 9.
  for (const char* id : {"a", "b", "c", "d"}) pin({.id = id, .lineage_id = "root", .position = 9});
  pin({.id = "g", .object_type = "board", .position = 5});
  base::set_clock_for_tests([] { return int64_t{1'710'000'000'000}; });

  // Each id gets its place in the list: c 1, g 2, a 3, missing 4, c again 5. The unknown id uses
  // up a number without an error, and the later entry for c wins. The global board g is numbered
  // with the others, so the ids need not share a scope or kind. Five ids are just allowed, as five
  // pins exist.
  EXPECT_TRUE(ok("reorder_pins", {{"ids", {"c", "g", "a", "missing", "c"}}}).is_null());
  EXPECT_EQ(column("SELECT id || ':' || position FROM shared_objects ORDER BY id"),
            (std::vector<string>{"a:3", "b:9", "c:5", "d:9", "g:2"}));
  EXPECT_EQ(column("SELECT DISTINCT updated_at FROM shared_objects WHERE id IN ('a', 'c', 'g')"),
            (std::vector<string>{"2024-03-09T16:00:00.000000+00:00"}));

  auto ops = new_ops();
  ASSERT_EQ(ops.size(), 1u);
  EXPECT_EQ(ops[0].kind, "pin_op");
  EXPECT_FALSE(ops[0].doc_id.has_value());
  // The list is recorded as it was sent, with the repeated and the unknown id, as one operation
  // for the whole call.
  EXPECT_EQ(ops[0].payload.dump(), R"({"ids":["c","g","a","missing","c"],"op":"reorder_pins"})");

  // An empty list moves nothing but still records its operation.
  EXPECT_TRUE(ok("reorder_pins", {{"ids", json::array()}}).is_null());
  ops = new_ops();
  ASSERT_EQ(ops.size(), 1u);
  EXPECT_EQ(ops[0].payload.dump(), R"({"ids":[],"op":"reorder_pins"})");
  // One entry that is no text refuses the list as a whole.
  EXPECT_NE(error("reorder_pins", {{"ids", {"a", 1}}}).find("ids"), string::npos);
}

// No real list names more pins than the journal holds; a longer one is
// refused before any position moves or any operation goes out.
TEST_F(PinOrderTest, ReorderTakesNoLongerListThanThePinsHeld) {
  for (const char* id : {"a", "b", "c"}) pin({.id = id, .position = 9});
  struct Case {
    json ids;
    const char* error;  // empty: accepted
  };
  // The length of the list is compared with the number of pins, not with the number of different
  // ids. So a three times passes with three pins held, while c, b, a, a is refused although each
  // id exists.
  const Case cases[] = {
      {{"c", "b", "a"}, ""},
      {{"a", "a", "a"}, ""},
      {{"c", "b", "a", "a"}, "too many pin ids: 4 given, the journal holds 3 pins"},
      {json(std::vector<string>(100000, "a")), "too many pin ids: 100000 given, the journal holds 3 pins"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ids.size());
    // Resetting to 9 lets the refused cases show that no position moved, whatever an accepted case
    // before them assigned.
    exec("UPDATE shared_objects SET position = 9");
    if (*c.error) {
      EXPECT_EQ(error("reorder_pins", {{"ids", c.ids}}), c.error);
      EXPECT_EQ(column("SELECT DISTINCT position FROM shared_objects"), (std::vector<string>{"9"}));
      EXPECT_TRUE(new_ops().empty());
    } else {
      EXPECT_TRUE(ok("reorder_pins", {{"ids", c.ids}}).is_null());
      // This also moves the mark past the accepted operation, which the empty checks of the
      // refused cases rely on.
      EXPECT_EQ(new_ops().size(), 1u);
    }
  }
}

// A received pin may sit at the largest position; a new pin of its list
// goes after it, not around to the front.
TEST_F(PinOrderTest, ANewPinNeverWrapsPastTheLargestPosition) {
  // One more than this does not fit in int64_t, so the usual next number cannot be given.
  pin({.id = "top", .lineage_id = "root", .position = std::numeric_limits<int64_t>::max()});
  const json made = ok("create_pin", {{"lineageId", "root"}, {"sourcePageId", "loose"}, {"objectType", "note"},
                                      {"content", "c"}});
  EXPECT_EQ(made["position"], std::numeric_limits<int64_t>::max());
  // Both pins now share the largest position, and the later created_at puts the new one last.
  EXPECT_EQ(ids_of("get_pins", {{"lineageId", "root"}}).back(), made["id"].get<string>());
}

TEST_F(PinOrderTest, ReorderRollsEverythingBackOnAFailure) {
  for (const char* id : {"a", "b", "c"}) pin({.id = id, .position = 7});
  // The trigger refuses only c, the last id in the list, so a and b have already been given new
  // positions when the failure comes. Finding 7 on all three afterwards proves that those updates
  // were undone.
  exec(
      "CREATE TRIGGER refuse_c BEFORE UPDATE OF position ON shared_objects WHEN NEW.id = 'c' "
      "BEGIN SELECT RAISE(ABORT, 'no reordering c'); END");

  EXPECT_EQ(error("reorder_pins", {{"ids", {"a", "b", "c"}}}), "no reordering c");
  EXPECT_EQ(column("SELECT position FROM shared_objects ORDER BY id"), (std::vector<string>{"7", "7", "7"}));
  EXPECT_TRUE(new_ops().empty());

  {
    // A transaction left open would stay on this connection and get in the way of the next command
    // that begins one.
    auto guard = db().lock();
    EXPECT_FALSE(guard->conn().in_transaction());
  }
  EXPECT_TRUE(ok("reorder_pins", {{"ids", {"b", "a"}}}).is_null());
  // Read in id order: a was listed second, b first, and c was not listed, so the trigger did not
  // fire.
  EXPECT_EQ(column("SELECT position FROM shared_objects ORDER BY id"), (std::vector<string>{"2", "1", "7"}));
}

}  // namespace
}  // namespace pins_testing
