// Blocks and their items, called by name through the real table.
#include <gtest/gtest.h>

#include <limits>

#include "lines_fixture.hpp"

namespace {

using lines_testing::LinesTest;

// Seeds pages, blocks and items with plain SQL, then calls the block commands by name with JSON
// arguments and checks their answers, error texts and stored rows. Rows go in from the top down,
// page before block before item, because foreign keys are enforced. List answers are folded into
// one string of ids, so a single comparison covers which blocks came back, their order and the
// items nested in them.
class Blocks : public LinesTest {
 protected:
  // Writes the row directly so that a test can choose the id and position, gaps and extremes
  // included. No name is given, so it stays null; the fixed type and creation time reappear in the
  // exact dump of a page's blocks.
  void add_block(const std::string& id, const std::string& page, int64_t position, bool shared = false) {
    exec("INSERT INTO blocks (id, page_id, block_type, position, is_shared, created_at) VALUES (?, ?, 'list', ?, ?, "
         "'2024-03-01T00:00:00+00:00')",
         id, page, position, shared);
  }
  // The state is left to the table's default, which the exact dump shows as "open". The text is
  // built from the id: "i1" holds "item i1".
  void add_item(const std::string& id, const std::string& block, int64_t position) {
    exec("INSERT INTO block_items (id, block_id, text, position, created_at) VALUES (?, ?, ?, ?, "
         "'2024-03-01T00:00:00+00:00')",
         id, block, "item " + id, position);
  }

  // "block[item item]" for each answered block.
  static std::string shape(const base::json& list) {
    std::string out;
    for (const auto& bw : list) {
      // The separator goes in only once something is written, so an empty list gives an empty
      // string.
      if (!out.empty()) out += ' ';
      out += bw["block"]["id"].get<std::string>() + "[";
      // Items i1 and i2 under block first give "first[i1 i2]"; a block without items keeps its
      // brackets, as "second[]".
      for (size_t i = 0; i < bw["items"].size(); ++i) out += (i ? " " : "") + bw["items"][i]["id"].get<std::string>();
      out += "]";
    }
    return out;
  }
  std::string blocks_of(const char* command, const std::string& page) {
    // The page id is pasted into the JSON unescaped, so it must hold no quote or backslash.
    return shape(answer(command, R"({"pageId":")" + page + R"("})"));
  }
};

TEST_F(Blocks, CreateBlockAndAddItemAppend) {
  add_page("page");
  add_page("other", "2024-03-11", 2);
  // Taken before the first command, so the zero read at the end covers every creation in this
  // test.
  auto wake = run_worker();

  base::json first = answer("create_block", R"({"pageId":"page","blockType":"todo","name":"Errands"})");
  EXPECT_EQ(first["block"]["position"], 1);
  EXPECT_EQ(first["block"]["is_shared"], false);
  EXPECT_EQ(first["block"]["block_type"], "todo");
  EXPECT_EQ(first["block"]["name"], "Errands");
  EXPECT_EQ(first["block"]["created_at"], base::rfc3339_utc(now_));
  EXPECT_EQ(first["items"], base::json::array());
  // An empty block type is accepted and takes the next position like any other.
  EXPECT_EQ(answer("create_block", R"({"pageId":"page","blockType":""})")["block"]["position"], 2);
  EXPECT_TRUE(answer("create_block", R"({"pageId":"page","blockType":"x","name":null})")["block"]["name"].is_null());
  // Positions count per page: this page starts at 1 although the other already holds three blocks.
  EXPECT_EQ(answer("create_block", R"({"pageId":"other","blockType":"x"})")["block"]["position"], 1);
  add_block("gap", "other", 5);
  // The next position is the largest plus one: with blocks at 1 and 5 it is 6, neither the free 2
  // nor the count plus one, 3.
  EXPECT_EQ(answer("create_block", R"({"pageId":"other","blockType":"x"})")["block"]["position"], 6);

  const std::string block = first["block"]["id"];
  base::json item = answer("add_block_item", R"({"blockId":")" + block + R"(","text":"milk"})");
  EXPECT_EQ(item["position"], 1);
  EXPECT_EQ(item["state"], "open");
  EXPECT_EQ(item["text"], "milk");
  EXPECT_EQ(item["block_id"], block);
  // An item at 3 in another block must not move this block's numbering: the next item here gets 2,
  // while the next in "gap" gets 4.
  add_item("far", "gap", 3);
  EXPECT_EQ(answer("add_block_item", R"({"blockId":")" + block + R"(","text":""})")["position"], 2);
  EXPECT_EQ(answer("add_block_item", R"({"blockId":"gap","text":"t"})")["position"], 4);

  // Blocks stay on the device.
  EXPECT_TRUE(ops().empty());
  EXPECT_EQ(wake->wake_at_ms.load(), 0);
}

// A block or item already at the largest position is joined there; the next
// one never wraps around to the front.
TEST_F(Blocks, AppendsNeverWrapPastTheLargestPosition) {
  add_page("page");
  const int64_t top = std::numeric_limits<int64_t>::max();
  add_block("top", "page", top);
  add_item("last", "top", top);
  // Two blocks of one page now share a position, so the schema cannot demand that page and
  // position be unique together.
  EXPECT_EQ(answer("create_block", R"({"pageId":"page","blockType":"x"})")["block"]["position"], top);
  EXPECT_EQ(answer("add_block_item", R"({"blockId":"top","text":"t"})")["position"], top);
}

TEST_F(Blocks, CreationRefusesMissingOwnersAndBadArguments) {
  add_page("page");
  struct Case {
    const char* command;
    const char* args;
    const char* error;
  };
  const std::vector<Case> cases = {
      {"create_block", R"({"pageId":"nowhere","blockType":"x"})", "FOREIGN KEY constraint failed"},
      {"create_block", R"({"pageId":"page","blockType":"x","name":3})",
       "invalid args `name` for command `create_block`: invalid type: integer, expected a string"},
      {"create_block", R"({"pageId":"page"})",
       "invalid args `blockType` for command `create_block`: command create_block missing required key blockType"},
      {"add_block_item", R"({"blockId":"nowhere","text":"t"})", "FOREIGN KEY constraint failed"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(c.command, c.args), c.error) << c.args;
  // A refused call leaves no row behind, whether the arguments or the foreign key stopped it.
  EXPECT_EQ(count("SELECT COUNT(*) FROM blocks"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM block_items"), 0);
}

TEST_F(Blocks, APagesBlocksByPositionWithTheirItems) {
  add_page("page");
  // Inserted out of order, so that insertion order cannot pass for position order.
  add_block("second", "page", 2);
  add_block("first", "page", 1);
  add_item("i3", "first", 3);
  add_item("i1", "first", 1);
  add_item("i2", "first", 2);
  EXPECT_EQ(blocks_of("get_blocks_for_page", "page"), "first[i1 i2 i3] second[]");
  // An unknown page answers an empty list, not an error.
  EXPECT_EQ(blocks_of("get_blocks_for_page", "nowhere"), "");

  command::Answer raw = call("get_blocks_for_page", R"({"pageId":"page"})");
  ASSERT_TRUE(raw.ok());
  // Comparing the printed text pins the order of the keys and the null name as well as the values.
  EXPECT_EQ((*raw)[0].dump(),
            R"({"block":{"id":"first","page_id":"page","block_type":"list","name":null,"position":1,"is_shared":false,)"
            R"("created_at":"2024-03-01T00:00:00+00:00"},"items":[)"
            R"({"id":"i1","block_id":"first","text":"item i1","state":"open","position":1,)"
            R"("created_at":"2024-03-01T00:00:00+00:00"},)"
            R"({"id":"i2","block_id":"first","text":"item i2","state":"open","position":2,)"
            R"("created_at":"2024-03-01T00:00:00+00:00"},)"
            R"({"id":"i3","block_id":"first","text":"item i3","state":"open","position":3,)"
            R"("created_at":"2024-03-01T00:00:00+00:00"}]})");
}

TEST_F(Blocks, SharedBlocksComeDownTheParentChainNearestFirst) {
  add_page("a", "2024-03-01");
  add_page("b", "2024-03-02", 1, "a");
  add_page("c", "2024-03-03", 1, "b");
  add_block("a-shared2", "a", 2, true);
  add_block("a-private", "a", 1);
  add_block("a-shared3", "a", 3, true);
  add_block("b-shared", "b", 1, true);
  add_block("c-shared", "c", 1, true);
  add_item("x", "a-shared3", 1);

  struct Case {
    const char* page;
    const char* want;
  };
  // The walk starts at the parent, so c-shared is absent for c. Nearer pages come first, then
  // position within a page: b-shared at 1, then a's blocks at 2 and 3. The unshared a-private is
  // left out.
  const std::vector<Case> chain = {
      {"c", "b-shared[] a-shared2[] a-shared3[x]"},
      {"b", "a-shared2[] a-shared3[x]"},
      {"a", ""},
      {"nowhere", ""},
  };
  for (const auto& c : chain) EXPECT_EQ(blocks_of("get_inherited_shared_blocks", c.page), c.want) << c.page;

  // A loop of parents ends: each page once, never the page itself.
  exec("UPDATE pages SET parent_id = 'c' WHERE id = 'a'");
  add_page("self", "2024-03-04");
  exec("UPDATE pages SET parent_id = 'self' WHERE id = 'self'");
  add_block("self-shared", "self", 1, true);
  add_page("below", "2024-03-05", 1, "self");
  // The parents now run a to c to b and back to a. From a the walk takes c, then b, and stops on
  // reaching a. From below it takes self once, though self is its own parent.
  const std::vector<Case> loops = {
      {"c", "b-shared[] a-shared2[] a-shared3[x]"},
      {"a", "c-shared[] b-shared[]"},
      {"self", ""},
      {"below", "self-shared[]"},
  };
  for (const auto& c : loops) EXPECT_EQ(blocks_of("get_inherited_shared_blocks", c.page), c.want) << c.page;
}

TEST_F(Blocks, UpdatesStoreAnyTextAndRefuseMissingRows) {
  add_page("page");
  add_block("b", "page", 1);
  add_item("i", "b", 1);
  struct Case {
    const char* command;
    const char* args;
    const char* check;
    const char* want;
  };
  // The cases run in order on the same rows. Promoting twice succeeds both times, and the empty
  // text and "half-done ✓" left here are the values the refusals further down expect to find
  // unchanged.
  const std::vector<Case> cases = {
      {"update_block_item_text", R"({"itemId":"i","text":""})", "SELECT text FROM block_items", ""},
      {"update_block_item_state", R"({"itemId":"i","state":"half-done ✓"})", "SELECT state FROM block_items",
       "half-done ✓"},
      {"promote_block_to_shared", R"({"blockId":"b"})", "SELECT CAST(is_shared AS TEXT) FROM blocks", "1"},
      {"promote_block_to_shared", R"({"blockId":"b"})", "SELECT CAST(is_shared AS TEXT) FROM blocks", "1"},
  };
  for (const auto& c : cases) {
    // These commands answer only null, so their effect is read back from the table.
    EXPECT_EQ(ok(c.command, c.args), "null") << c.args;
    EXPECT_EQ(text(c.check), c.want) << c.command << " " << c.args;
  }
  // An id that names no row of its own table is refused and changes nothing.
  const std::vector<Case> missing = {
      {"promote_block_to_shared", R"({"blockId":"nowhere"})", "SELECT COUNT(*) || '' FROM blocks", "1"},
      {"promote_block_to_shared", R"({"blockId":"i"})", "SELECT COUNT(*) || '' FROM blocks", "1"},
      {"update_block_item_text", R"({"itemId":"nowhere","text":"t"})", "SELECT text FROM block_items", ""},
      {"update_block_item_text", R"({"itemId":"b","text":"t"})", "SELECT text FROM block_items", ""},
      {"update_block_item_state", R"({"itemId":"nowhere","state":"s"})", "SELECT state FROM block_items",
       "half-done ✓"},
  };
  // Ids "i" and "b" do exist, but as an item and a block, so each is refused by the other kind's
  // command. The counts are joined to an empty string to be read as text.
  for (const auto& c : missing) {
    const std::string want = std::string(c.command) == "promote_block_to_shared" ? "block_not_found"
                                                                                  : "block_item_not_found";
    EXPECT_EQ(error_of(c.command, c.args), want) << c.args;
    EXPECT_EQ(text(c.check), c.want) << c.command << " " << c.args;
  }
  EXPECT_EQ(error_of("update_block_item_state", R"({"itemId":"i"})"),
            "invalid args `state` for command `update_block_item_state`: command update_block_item_state missing "
            "required key state");
  // Promoting a block to shared records no operation either.
  EXPECT_TRUE(ops().empty());
}

}  // namespace
