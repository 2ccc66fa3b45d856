// The commands that create, change, delete and settle one pin: answers,
// rows, and the operation each records.
#include "pins_fixture.hpp"

#include "journal/pin_divergence.hpp"

namespace pins_testing {
namespace {

// Both constants name one instant: 1'710'000'000 seconds after the epoch is 16:00:00 UTC on 9
// March 2024. The tests feed the number to the clock and look for the text in rows and answers, so
// the two must change together.
constexpr int64_t kT1 = 1'710'000'000'000;
constexpr const char* kT1Text = "2024-03-09T16:00:00.000000+00:00";

// Each test starts with two trails and one page on the first, so a pin may name them without
// breaking a foreign key. The base SetUp has to run first, because it starts the app that the
// inserts go through.
class PinCommandsTest : public PinsTest {
 protected:
  void SetUp() override {
    PinsTest::SetUp();
    trail("t1", "Work");
    trail("t2", "Home");
    page({.id = "pg", .lineage_id = "t1"});
  }

  // Missing values are sent as an explicit JSON null, not left out of the arguments. The page and
  // the content are the same for each pin, so tests vary only scope, kind and title. An error
  // answer fails the test inside ok().
  json create(optional<string> lineage, const string& type, optional<string> title = nullopt) {
    json args = {{"lineageId", lineage ? json(*lineage) : json(nullptr)},
                 {"sourcePageId", "pg"},
                 {"objectType", type},
                 {"content", "body"},
                 {"title", title ? json(*title) : json(nullptr)}};
    return ok("create_pin", args);
  }
};

TEST_F(PinCommandsTest, CreatePinAnswersTheRowAndRecordsItsFields) {
  // The clock is fixed before the call because both timestamps of the new row are compared with
  // kT1Text.
  set_clock(kT1);
  // This goes through app.ok rather than create() to keep the raw answer text, so that the
  // comparison below also covers key order and formatting.
  const string answer = app.ok("create_pin", R"({"sourcePageId":"pg","objectType":"note","content":"body",)"
                                             R"("lineageId":"t1","title":"T"})");
  const json pin = json::parse(answer);
  const string id = pin["id"];
  // A UUID in text form has 36 characters in groups of 8-4-4-4-12. Index 14 opens the third group
  // (8 + 1 + 4 + 1), where version 4 puts its digit.
  EXPECT_EQ(id.size(), 36u);
  EXPECT_EQ(id[14], '4');
  // The page sits on t1, yet the create answer gives source_page_lineage_id as null. The list
  // answered by get_pins is where the page's trail is filled in.
  EXPECT_EQ(answer, R"({"id":")" + id +
                        R"(","lineage_id":"t1","source_page_id":"pg","source_page_lineage_id":null,)"
                        R"("object_type":"note","title":"T","content":"body","status":"open","position":1,)"
                        R"("auto_insert":false,"diverged":false,"created_at":")" +
                        kT1Text + R"(","updated_at":")" + kT1Text + R"("})");

  // Reading the operations also moves the fixture's mark, so the later new_ops() call sees just
  // the second creation.
  auto ops = new_ops();
  ASSERT_EQ(ops.size(), 1u);
  EXPECT_EQ(ops[0].kind, "pin_op");
  EXPECT_EQ(ops[0].doc_id, id);
  // The recorded fields leave out status, auto_insert and both timestamps, although the answer has
  // them. The position is recorded as assigned.
  EXPECT_EQ(ops[0].payload.dump(), R"({"fields":{"content":"body","lineage_id":"t1","object_type":"note","position":1,)"
                                   R"("source_page_id":"pg","title":"T"},"op":"create_pin","pin_id":")" +
                                       id + R"("})");

  // Null title and scope: stored NULL, recorded as JSON null.
  const json global = create(nullopt, "note");
  EXPECT_TRUE(global["title"].is_null());
  // The position is 1 again because pins without a trail are numbered apart from those of t1.
  // Using at(0) makes an empty result throw, and so fail the test, instead of reading past the
  // end.
  EXPECT_EQ(new_ops().at(0).payload["fields"].dump(),
            R"({"content":"body","lineage_id":null,"object_type":"note","position":1,"source_page_id":"pg",)"
            R"("title":null})");
}

TEST_F(PinCommandsTest, PositionsCountPerScopeAndKindAcrossStatuses) {
  struct Step {
    optional<string> lineage;
    const char* type;
    int64_t position;
  };
  // The steps run in order and build on each other. The last one is a third note on t1 and gets 3,
  // although a board, global notes and a note on t2 were created in between.
  const Step steps[] = {
      {"t1", "note", 1}, {"t1", "note", 2},    {"t1", "board", 1}, {nullopt, "note", 1},
      {"t2", "note", 1}, {nullopt, "note", 2}, {"t1", "note", 3},
  };
  std::vector<string> ids;
  for (const auto& s : steps) {
    json pin = create(s.lineage, s.type);
    EXPECT_EQ(pin["position"], s.position) << s.type << " in " << s.lineage.value_or("global");
    ids.push_back(pin["id"]);
  }
  // Closed and orphaned pins still count; a deletion leaves a gap.
  exec("UPDATE shared_objects SET status = 'closed' WHERE id = ?", ids[6]);
  // ids[6] is the t1 note at position 3. Closing it does not free its number, so the next note
  // gets 4.
  EXPECT_EQ(create("t1", "note")["position"], 4);
  // ids[4] is the only note on t2, at position 1. Were orphaned pins skipped, the next one would
  // get 1 again.
  exec("UPDATE shared_objects SET status = 'orphaned' WHERE id = ?", ids[4]);
  EXPECT_EQ(create("t2", "note")["position"], 2);
  // ids[0] held position 1 on t1, so 2, 3 and 4 remain. The next note gets 5, where a count of the
  // rows plus one would give 4 and collide with the last pin.
  ok("delete_pin", {{"id", ids[0]}});
  EXPECT_EQ(create("t1", "note")["position"], 5);
  EXPECT_EQ(column("SELECT position FROM shared_objects WHERE id = ?", ids[1]).at(0), "2");
}

TEST_F(PinCommandsTest, CreatePinFailuresRecordNothing) {
  const json bad_page = {{"sourcePageId", "nope"}, {"objectType", "note"}, {"content", "c"}};
  EXPECT_EQ(error("create_pin", bad_page), "FOREIGN KEY constraint failed");
  json bad_trail = bad_page;
  // The page is made valid again so that the unknown trail is the only reason left for the foreign
  // key to fail.
  bad_trail["sourcePageId"] = "pg";
  bad_trail["lineageId"] = "no-trail";
  EXPECT_EQ(error("create_pin", bad_trail), "FOREIGN KEY constraint failed");
  // Only the name of the missing argument is looked for, which leaves the wording of the message
  // free to change.
  EXPECT_NE(error("create_pin", {{"sourcePageId", "pg"}, {"content", "c"}}).find("objectType"), string::npos);
  // Both sides are checked: a refused creation may leave neither an operation in the log nor a row
  // in the table.
  EXPECT_TRUE(new_ops().empty());
  EXPECT_EQ(column("SELECT COUNT(*) FROM shared_objects").at(0), "0");
}

TEST_F(PinCommandsTest, UpdatesSetTheirColumnsAndRecordEvenForUnknownIds) {
  pin({.id = "p", .lineage_id = "t1", .source_page_id = "pg", .title = "old", .position = 7});
  struct Case {
    const char* command;
    json args;
    // The order is status, title, content, lineage_id, auto_insert, with a NULL column written as
    // the word NULL.
    const char* row;     // the columns after the update
    const char* fields;  // the recorded fields
  };
  // The cases share one row that is never reset, so each expected row carries the results of the
  // cases before it and their order matters. The status is free text, as "whatever" shows. Leaving
  // the title out of update_pin_content clears it: "Ti" becomes NULL and is recorded as null.
  const Case cases[] = {
      {"update_pin_status", {{"id", "p"}, {"status", "whatever"}}, "whatever|old|c|t1|0", R"({"status":"whatever"})"},
      {"update_pin_content",
       {{"id", "p"}, {"content", "new"}, {"title", "Ti"}},
       "whatever|Ti|new|t1|0",
       R"({"content":"new","title":"Ti"})"},
      {"update_pin_content",
       {{"id", "p"}, {"content", "newer"}},
       "whatever|NULL|newer|t1|0",
       R"({"content":"newer","title":null})"},
      {"update_pin_scope", {{"id", "p"}, {"lineageId", "t2"}}, "whatever|NULL|newer|t2|0", R"({"lineage_id":"t2"})"},
      {"update_pin_scope",
       {{"id", "p"}, {"lineageId", nullptr}},
       "whatever|NULL|newer|NULL|0",
       R"({"lineage_id":null})"},
      {"update_pin_auto_insert",
       {{"id", "p"}, {"autoInsert", true}},
       "whatever|NULL|newer|NULL|1",
       R"({"auto_insert":true})"},
      {"update_pin_auto_insert",
       {{"id", "p"}, {"autoInsert", false}},
       "whatever|NULL|newer|NULL|0",
       R"({"auto_insert":false})"},
  };
  int64_t clock = kT1;
  for (const auto& c : cases) {
    SCOPED_TRACE(string(c.command) + " " + c.args.dump());
    // The clock moves by one millisecond per case, starting at kT1 + 1. A command that failed to
    // write updated_at would leave the earlier value and be caught.
    set_clock(++clock);
    EXPECT_TRUE(ok(c.command, c.args).is_null());
    // In SQL, joining NULL with || makes the whole result NULL, hence the COALESCE around the two
    // columns that can be empty.
    EXPECT_EQ(column("SELECT status || '|' || COALESCE(title, 'NULL') || '|' || content || '|' || "
                     "COALESCE(lineage_id, 'NULL') || '|' || auto_insert FROM shared_objects WHERE id = 'p'")
                  .at(0),
              c.row);
    EXPECT_EQ(text("SELECT updated_at FROM shared_objects WHERE id = 'p'"), base::rfc3339_utc(clock));
    auto ops = new_ops();
    ASSERT_EQ(ops.size(), 1u);
    // The operation carries the command's own name as "op", so the expected text can be put
    // together from the case.
    EXPECT_EQ(ops[0].payload.dump(),
              R"({"fields":)" + string(c.fields) + R"(,"op":")" + c.command + R"(","pin_id":"p"})");
  }
  EXPECT_EQ(column("SELECT position FROM shared_objects WHERE id = 'p'").at(0), "7");  // scope moves keep it
  // The loop has already read its own operations, so the empty result on the next line speaks for
  // this refused move alone.
  EXPECT_EQ(error("update_pin_scope", {{"id", "p"}, {"lineageId", "no-trail"}}), "FOREIGN KEY constraint failed");
  EXPECT_TRUE(new_ops().empty());
}

// A status write is newer than every save seen here, so it clears the
// divergence flag, as its merge does on the devices that flagged the pin.
TEST_F(PinCommandsTest, StatusWritesCarryTheDivergenceFlagAsMergedOnes) {
  struct Case {
    const char* status;
    optional<string> source;
    int diverged;
    const char* to;
    const char* want;  // status|diverged after the write
  };
  // The third case writes the status the pin already has, and the flag still goes from 1 to 0: the
  // write itself clears it, not a change of value.
  const Case cases[] = {
      {"orphaned", "pg", 0, "open", "open|0"},   // the save no longer hosts it
      {"orphaned", nullopt, 0, "open", "open|0"},  // its page went: nothing to flag
      {"open", "pg", 1, "open", "open|0"},
      {"open", "pg", 1, "done", "done|0"},
      {"orphaned", "pg", 0, "closed", "closed|0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(string(c.status) + " -> " + c.to);
    // Each case inserts the same id again, and the query at the end has no WHERE clause, so the
    // table must hold just this one pin.
    exec("DELETE FROM shared_objects");
    pin({.id = "p", .source_page_id = c.source, .status = c.status});
    exec("UPDATE shared_objects SET diverged = " + std::to_string(c.diverged));
    EXPECT_TRUE(ok("update_pin_status", {{"id", "p"}, {"status", c.to}}).is_null());
    EXPECT_EQ(text("SELECT status || '|' || diverged FROM shared_objects"), c.want);
  }
}

// A save newer than the pin flags it unless the page's stored document
// still hosts it: outermost hosting nodes only, a mention hosts nothing, and
// a text the one-pass reading cannot settle is read as a tree.
TEST_F(PinCommandsTest, PageSaveFlagsThePinsItsDocumentNoLongerHosts) {
  struct Case {
    const char* why;
    const char* doc;
    int diverged;
  };
  // Where a key is repeated the last one counts: the node that ends as a paragraph hosts p, while
  // the one whose second attrs names q does not. The text that breaks off before its closing
  // brackets hosts nothing, so the pin is flagged and the call still succeeds.
  const Case cases[] = {
      {"hosted", R"({"type":"doc","content":[{"type":"paragraph","attrs":{"pinId":"p"}}]})", 0},
      {"hosted deep", R"({"type":"doc","content":[{"type":"list","content":[{"attrs":{"pinId":"p"}}]}]})", 0},
      {"inside another pin's node",
       R"({"type":"doc","content":[{"attrs":{"pinId":"q"},"content":[{"attrs":{"pinId":"p"}}]}]})", 1},
      {"a mention", R"({"type":"doc","content":[{"type":"pinRef","attrs":{"pinId":"p"}}]})", 1},
      {"an id that is no text", R"({"type":"doc","content":[{"attrs":{"pinId":7}}]})", 1},
      {"not under content", R"({"type":"doc","other":[{"attrs":{"pinId":"p"}}]})", 1},
      {"a list at the root", R"([{"attrs":{"pinId":"p"}}])", 1},
      {"a repeated type", R"({"content":[{"type":"pinRef","type":"paragraph","attrs":{"pinId":"p"}}]})", 0},
      {"repeated attrs", R"({"content":[{"attrs":{"pinId":"p"},"attrs":{"pinId":"q"}}]})", 1},
      {"not JSON", R"({"type":"doc","content":[{"attrs":{"pinId":"p"}})", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    exec("DELETE FROM shared_objects");
    pin({.id = "p", .source_page_id = "pg"});
    // The stamp of 5 makes the save count as newer than the pin, which was inserted without a
    // clock value. Without that the document would not decide the flag.
    exec("UPDATE pages SET content_json = ?, hlc_content = 5 WHERE id = 'pg'", string(c.doc));
    {
      // The inner block gives the lock back before text() takes it again on the same thread.
      auto guard = db().lock();
      ASSERT_TRUE(guard.ok());
      auto st = commands::derive_page_pin_divergence(guard->conn(), "pg");
      ASSERT_TRUE(st.ok()) << st.error();
    }
    // text() reads the column as text, so the integer flag is cast first.
    EXPECT_EQ(text("SELECT CAST(diverged AS TEXT) FROM shared_objects"), std::to_string(c.diverged));
  }
}

TEST_F(PinCommandsTest, DeletePinRecordsATombstoneOnlyWhenARowWent) {
  pin({.id = "p", .source_page_id = "pg"});
  exec("INSERT INTO pin_refs (source_page_id, target_pin_id, created_at) VALUES ('pg', 'p', 'x')");
  // The second stamp belongs to a pin that has no row here. It must survive, which shows that the
  // deletion removes stamps by pin id and not for the whole table.
  exec("INSERT OR REPLACE INTO field_stamps (table_name, row_id, field, hlc_ts) VALUES "
       "('shared_objects', 'p', 'content', 5), ('shared_objects', 'other', 'content', 5)");
  EXPECT_TRUE(ok("delete_pin", {{"id", "p"}}).is_null());
  // Its field stamps go with it, as where the deletion is merged.
  EXPECT_EQ(column("SELECT group_concat(row_id) FROM field_stamps WHERE table_name = 'shared_objects'").at(0),
            "other");
  auto ops = new_ops();
  ASSERT_EQ(ops.size(), 1u);
  EXPECT_EQ(ops[0].kind, "tombstone");
  EXPECT_EQ(ops[0].doc_id, "p");
  EXPECT_EQ(ops[0].payload.dump(), R"({"op":"delete_pin","pin_id":"p"})");
  // RecordedOp does not carry the stream, so it is read from the log directly.
  EXPECT_EQ(column("SELECT stream_id FROM op_log WHERE op_kind = 'tombstone'").at(0), "0");
  EXPECT_EQ(column("SELECT COUNT(*) FROM pin_refs").at(0), "1");  // references stay

  // Deleting a pin again, or one that never existed, succeeds with null. It records nothing, so
  // repeated calls do not fill the log with tombstones.
  EXPECT_TRUE(ok("delete_pin", {{"id", "p"}}).is_null());
  EXPECT_TRUE(ok("delete_pin", {{"id", "never"}}).is_null());
  EXPECT_TRUE(new_ops().empty());
}

TEST_F(PinCommandsTest, ResolveDivergenceKeepsOrUpdatesLocally) {
  // This must equal the default updated_at of PinRow, since the rows below are inserted with it
  // and expected to keep it.
  const char* before = "2024-03-01T08:00:00.000000+00:00";
  set_clock(kT1);
  struct Case {
    json args;
    const char* error;  // empty: answers null
    const char* row;    // diverged|content|updated_at after the call
  };
  // The cases hold c_str() pointers into these three strings, so the strings must stay alive and
  // unchanged until the loop ends.
  const string updated = string("0|fresh|") + kT1Text;
  const string untouched = string("1|c|") + before;
  const string kept = string("0|c|") + before;
  // "keep" clears the flag without touching updated_at, and ignores new content. "update" treats
  // an absent and a null newContent alike. Actions are case-sensitive, and a failed call leaves
  // the flag set. An unknown pin is no error: it answers null and p stays as it was.
  const Case cases[] = {
      {{{"pinId", "p"}, {"action", "keep"}}, "", kept.c_str()},
      {{{"pinId", "p"}, {"action", "keep"}, {"newContent", "ignored"}}, "", kept.c_str()},
      {{{"pinId", "p"}, {"action", "update"}, {"newContent", "fresh"}}, "", updated.c_str()},
      {{{"pinId", "p"}, {"action", "update"}}, "new_content required for update", untouched.c_str()},
      {{{"pinId", "p"}, {"action", "update"}, {"newContent", nullptr}},
       "new_content required for update",
       untouched.c_str()},
      {{{"pinId", "p"}, {"action", "Keep"}}, "unknown action: Keep", untouched.c_str()},
      {{{"pinId", "p"}, {"action", ""}}, "unknown action: ", untouched.c_str()},
      {{{"pinId", "missing"}, {"action", "keep"}}, "", untouched.c_str()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.dump());
    exec("DELETE FROM shared_objects");
    pin({.id = "p", .source_page_id = "pg", .status = "orphaned"});
    exec("UPDATE shared_objects SET diverged = 1 WHERE id = 'p'");
    if (*c.error) {
      EXPECT_EQ(error("resolve_pin_divergence", c.args), c.error);
    } else {
      EXPECT_TRUE(ok("resolve_pin_divergence", c.args).is_null());
    }
    EXPECT_EQ(column("SELECT diverged || '|' || content || '|' || updated_at FROM shared_objects").at(0), c.row);
    // Settling the divergence clears only the flag; an orphaned pin stays orphaned.
    EXPECT_EQ(text("SELECT status FROM shared_objects"), "orphaned");
  }
  // new_ops() is not called inside the loop, so this one check covers all the cases, the
  // successful ones included.
  EXPECT_TRUE(new_ops().empty());
}

TEST_F(PinCommandsTest, PoisonedLockAnswersItsText) {
  // The row has to go in before the lock is poisoned, because exec() needs the lock too.
  pin({.id = "p", .source_page_id = "pg"});
  {
    auto guard = db().lock();
    try {
      // Moving the guard into the try block makes it end while the exception is unwinding, which
      // is what poisons the lock. Left outside, it would be released normally after the catch.
      auto g = std::move(guard);
      throw std::runtime_error("boom");
    } catch (const std::runtime_error&) {
    }
  }
  // The action "nope" would be refused by itself. That the lock's text comes back instead shows
  // that the lock is taken before the action is checked.
  for (const auto& [name, args] :
       std::vector<std::pair<const char*, json>>{{"update_pin_status", {{"id", "p"}, {"status", "closed"}}},
                                                 {"get_pins", json::object()},
                                                 {"resolve_pin_divergence", {{"pinId", "p"}, {"action", "nope"}}},
                                                 {"search_pages", {{"query", "x"}}}}) {
    EXPECT_EQ(error(name, args), "poisoned lock: another task failed inside") << name;
  }
}

}  // namespace
}  // namespace pins_testing
