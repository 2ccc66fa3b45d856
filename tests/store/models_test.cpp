/*
 * Pins down how the store's records are read from SQLite rows, written as JSON and parsed from
 * client text. The row tests open the schema through MemDb, insert rows with plain SQL and compare
 * exact JSON strings or error texts, so key names, key order and null handling are all part of the
 * contract. Most tests are tables of cases whose results were flattened to strings, by read_one or
 * a local lambda, so that success and failure compare alike. The closing part works on types
 * instead of rows: it walks a record's declared fields at compile time and holds them against what
 * to_json() writes.
 */
#include "store/models.hpp"

#include <gtest/gtest.h>

#include <cctype>

#include "store/open.hpp"

namespace {

// The full schema in memory, locked for the test's lifetime.
class MemDb {
 public:
  // The lock is taken here and held until destruction, so tests reach the connection through
  // conn() and take no lock of their own. Each test builds its own MemDb and starts from the bare
  // schema.
  MemDb() : db_(*db::init_placeholder()), guard_(*db_->lock()) {}
  sql::Connection& conn() { return guard_.conn(); }

  // Takes one statement or several separated by semicolons. ASSERT_TRUE needs a function returning
  // void and leaves just this function: after a failure the test is marked failed but its next
  // lines still run.
  void exec(const std::string& sql) {
    auto st = conn().exec(sql);
    ASSERT_TRUE(st.ok()) << sql << ": " << st.error();
  }

 private:
  // Declaration order matters: db_ is initialised first because the guard is obtained from it, and
  // destroyed last so that the guard lets go of the lock while the database handle is still held.
  db::DbRef db_;
  db::Db::Guard guard_;
};

// Folds both outcomes into one string, so a failing read can sit in the same table as golden JSON.
// A NULL is_shared, for instance, comes back as "error: Invalid column type Null at index: 5,
// name: is_shared". The query should match a single row, since one record is read.
template <class F>
std::string read_one(sql::Connection& c, const std::string& sql, F reader) {
  auto r = c.query_row(sql, reader);
  if (!r.ok()) return "error: " + r.error();
  return r->to_json().dump();
}

// The JSON of the row that insert_minimal_page writes with its default arguments. That insert
// names five columns, so the true is_open and the two false flags come from the schema's defaults;
// changing one of those defaults breaks this text. There is no yjs_state key, because an unset one
// is left out instead of being written as null.
constexpr const char* kMinimalPage =
    R"({"id":"p1","date":"2024-05-01","page_number":1,"context":null,"what_matters_now":null,)"
    R"("what_shifted":null,"what_shifted_complete":false,"what_shifted_edited":false,"voice_memo_path":null,)"
    R"("voice_memo_transcript":null,"created_at":"2024-05-01T08:00:00+00:00",)"
    R"("updated_at":"2024-05-01T09:00:00+00:00","parent_id":null,"is_open":true,"lineage_id":null,)"
    R"("content_json":null})";

// The date is fixed, and the schema refuses two pages with the same date and page number, so a
// test inserting several pages must give each its own number as well as its own id.
void insert_minimal_page(MemDb& db, const std::string& id = "p1", int number = 1,
                         const std::string& created = "2024-05-01T08:00:00+00:00") {
  auto n = db.conn().execute(
      "INSERT INTO pages (id, date, page_number, created_at, updated_at) VALUES (?, '2024-05-01', ?, ?, "
      "'2024-05-01T09:00:00+00:00')",
      id, number, created);
  ASSERT_TRUE(n.ok()) << n.error();
}

}  // namespace

// Reads the same page before and after it gains yjs_state. Absence must drop the key altogether,
// unlike the other optional fields, which stay as null.
TEST(Models, PageKeepsSixteenKeysWithoutCrdtStateAndGainsItAsSeventeenth) {
  MemDb db;
  insert_minimal_page(db);
  auto page = models::query_page_by_id(db.conn(), "p1");
  ASSERT_TRUE(page.ok()) << page.error();
  EXPECT_EQ(page->to_json().size(), 16u);
  EXPECT_EQ(page->to_json().dump(), kMinimalPage);

  // The blob literal holds the bytes 01, 02 and FF, which must come out as the numbers 1, 2 and
  // 255. A byte above 127 is included so that a signed reading would show up as -1.
  db.exec("UPDATE pages SET yjs_state = X'0102FF' WHERE id = 'p1'");
  page = models::query_page_by_id(db.conn(), "p1");
  ASSERT_TRUE(page.ok()) << page.error();
  std::string with_state = kMinimalPage;
  // The last character of the golden text is the closing brace, so inserting at size() - 1 puts
  // the new pair inside the object, after the existing keys. That also fixes yjs_state as the
  // final key.
  with_state.insert(with_state.size() - 1, R"(,"yjs_state":[1,2,255])");
  EXPECT_EQ(page->to_json().size(), 17u);
  EXPECT_EQ(page->to_json().dump(), with_state);
}

// Gives every optional column a value except yjs_state, so a reader that mixed up two columns or
// dropped one would change the text.
TEST(Models, PageWithEveryColumnSet) {
  MemDb db;
  db.exec("INSERT INTO lineages (id, name, created_at) VALUES ('L1', 'Work', 't0')");
  // The lineage and the page p0 go in first so that lineage_id and parent_id of p2 name rows that
  // exist.
  insert_minimal_page(db, "p0", 1);
  // what_shifted_complete is stored as 7 and must read as true, so the flag is not a comparison
  // with 1. The quotes in the transcript and in content_json must come back escaped: content_json
  // stays a string and is not unfolded into a nested object.
  db.exec(
      "INSERT INTO pages (id, date, page_number, context, what_matters_now, what_shifted, what_shifted_complete, "
      "what_shifted_edited, voice_memo_path, voice_memo_transcript, created_at, updated_at, parent_id, is_open, "
      "lineage_id, content_json) VALUES ('p2', '2024-05-02', 3, 'ctx', 'focus', 'shift', 7, 1, 'memo.m4a', "
      "'said \"hi\"', 'c', 'u', 'p0', 0, 'L1', '{\"type\":\"doc\"}')");
  EXPECT_EQ(read_one(db.conn(), "SELECT * FROM pages WHERE id = 'p2'", models::Page::from_row),
            R"({"id":"p2","date":"2024-05-02","page_number":3,"context":"ctx","what_matters_now":"focus",)"
            R"("what_shifted":"shift","what_shifted_complete":true,"what_shifted_edited":true,)"
            R"("voice_memo_path":"memo.m4a","voice_memo_transcript":"said \"hi\"","created_at":"c",)"
            R"("updated_at":"u","parent_id":"p0","is_open":false,"lineage_id":"L1",)"
            R"("content_json":"{\"type\":\"doc\"}"})");
}

// Runs Page::from_row over differently shaped result sets of one stored row. Fields are taken in a
// fixed order and the first problem ends the read: with just id, date and page_number selected,
// the answer names context, the next field wanted, and not the others that are absent too.
TEST(Models, PageRowFailsOnWrongTypesButCrdtStateNeverFails) {
  // The index in an error counts result columns from zero, so is_open, fourteenth in the list, is
  // reported as 13. In the last case yjs_state holds text instead of a blob; that counts as
  // absent, and the JSON equals the minimal page without the key.
  struct Case {
    const char* select;
    const char* want;  // error text, or "" for success
  } cases[] = {
      {"SELECT * FROM pages", ""},
      // The columns are found by name, whatever their position.
      {"SELECT content_json, lineage_id, is_open, parent_id, updated_at, created_at, voice_memo_transcript, "
       "voice_memo_path, what_shifted_edited, what_shifted_complete, what_shifted, what_matters_now, context, "
       "page_number, date, id FROM pages",
       ""},
      {"SELECT id, date, page_number, context, what_matters_now, what_shifted, what_shifted_complete, "
       "what_shifted_edited, voice_memo_path, voice_memo_transcript, created_at, updated_at, parent_id, "
       "NULL AS is_open, lineage_id, content_json FROM pages",
       "Invalid column type Null at index: 13, name: is_open"},
      {"SELECT *, 'x' AS page_number FROM pages", ""},  // first column of that name wins
      {"SELECT id, date, 'one' AS page_number FROM pages", "Invalid column type Text at index: 2, name: page_number"},
      {"SELECT id, date, page_number FROM pages", "Invalid column name: context"},
      {"SELECT id, date, page_number, context, what_matters_now, what_shifted, what_shifted_complete, "
       "what_shifted_edited, voice_memo_path, voice_memo_transcript, created_at, updated_at, parent_id, "
       "is_open, lineage_id, content_json, 'text' AS yjs_state FROM pages",
       ""},
  };
  MemDb db;
  insert_minimal_page(db);
  for (const auto& c : cases) {
    auto page = db.conn().query_row(c.select, models::Page::from_row);
    // An empty want has the terminator as its first character, so this test is false exactly for
    // the cases that must succeed.
    if (*c.want) {
      ASSERT_FALSE(page.ok()) << c.select;
      EXPECT_EQ(page.error(), c.want) << c.select;
    } else {
      ASSERT_TRUE(page.ok()) << c.select << ": " << page.error();
      EXPECT_EQ(page->to_json().dump(), kMinimalPage) << c.select;
    }
  }
}

// Here the NULL is really stored, not made up by the SELECT as in the table above. The UPDATE goes
// through, so the column itself accepts NULL and it is the reader that refuses it; the error
// surfaces through query_page_by_id unchanged.
TEST(Models, StoredNullIsOpenFailsTheRead) {
  MemDb db;
  insert_minimal_page(db);
  db.exec("UPDATE pages SET is_open = NULL");
  auto page = models::query_page_by_id(db.conn(), "p1");
  ASSERT_FALSE(page.ok());
  EXPECT_EQ(page.error(), "Invalid column type Null at index: 13, name: is_open");
}

// Covers the lookups that return one record, with a hit and a miss for each.
TEST(Models, SingleRowQueries) {
  MemDb db;
  db.exec("INSERT INTO lineages (id, name, created_at) VALUES ('L1', 'Work', 't0')");
  // The three pages are arranged so that just one rule picks "early". It is inserted after "late"
  // and has the higher page number, so neither insertion order nor number would choose it; "other"
  // is older still but belongs to no lineage, so ignoring the lineage would choose that one
  // instead.
  insert_minimal_page(db, "late", 1, "2024-05-03T00:00:00+00:00");
  insert_minimal_page(db, "early", 2, "2024-05-01T00:00:00+00:00");
  insert_minimal_page(db, "other", 3, "2024-04-01T00:00:00+00:00");
  db.exec("UPDATE pages SET lineage_id = 'L1' WHERE id IN ('late', 'early')");
  db.exec(
      "INSERT INTO lines (id, page_id, position, text, created_at) VALUES ('l1', 'early', 1, 'first', 't');"
      "INSERT INTO session_markers (id, page_id, timestamp) VALUES ('m1', 'early', 't')");

  auto first = models::query_first_page_of_lineage(db.conn(), "L1");
  ASSERT_TRUE(first.ok()) << first.error();
  EXPECT_EQ(first->id, "early");
  auto line = models::query_line_by_id(db.conn(), "l1");
  ASSERT_TRUE(line.ok()) << line.error();
  EXPECT_EQ(line->text, "first");
  auto marker = models::query_session_marker_by_id(db.conn(), "m1");
  ASSERT_TRUE(marker.ok()) << marker.error();
  EXPECT_EQ(marker->page_id, "early");

  // No match is an error with a fixed text, not an empty success, and the text is the same for the
  // four lookups. Callers can therefore tell "not there" from other failures by comparing it.
  EXPECT_EQ(models::query_page_by_id(db.conn(), "nope").error(), "Query returned no rows");
  EXPECT_EQ(models::query_first_page_of_lineage(db.conn(), "L2").error(), "Query returned no rows");
  EXPECT_EQ(models::query_line_by_id(db.conn(), "nope").error(), "Query returned no rows");
  EXPECT_EQ(models::query_session_marker_by_id(db.conn(), "nope").error(), "Query returned no rows");
}

// One golden text per row reader, with optional columns seen both filled and NULL for lines,
// markers and lineages.
TEST(Models, RowReadersProduceGoldenJson) {
  MemDb db;
  insert_minimal_page(db);
  // Rows that are referred to come before those that refer to them: block b1 before its item,
  // lineage L1 before its child L2. In line l1 the flags differ from one another (5, 0, 1) so that
  // a swap shows, and the 5 must read as true.
  db.exec(
      "INSERT INTO lines (id, page_id, position, text, state, margin_mark, is_commitment, commitment_confirmed, "
      "commitment_closed, commitment_context, pause_duration_ms, created_at) VALUES "
      "('l1', 'p1', 2, 'call mum', 'open', 1, 5, 0, 1, 'family', 1200, 't1'),"
      "('l2', 'p1', 3, '', 'settled', 0, 0, 0, 0, NULL, NULL, 't2');"
      "INSERT INTO session_markers (id, page_id, timestamp, label) VALUES ('m1', 'p1', 't3', 'evening'),"
      "('m2', 'p1', 't4', NULL);"
      "INSERT INTO blocks (id, page_id, block_type, name, position, is_shared, created_at) VALUES "
      "('b1', 'p1', 'list', NULL, 0, 1, 't5');"
      "INSERT INTO block_items (id, block_id, text, state, position, created_at) VALUES "
      "('i1', 'b1', 'milk', 'done', 4, 't6');"
      "INSERT INTO lineages (id, name, created_at, mode, parent_id) VALUES ('L1', 'Work', 't7', 'continuous', NULL),"
      "('L2', 'Sub', 't8', 'discrete', 'L1');"
      "INSERT INTO tevalo_sessions (id, page_id, intended_min, actual_sec, completed, started_at, ended_at) VALUES "
      "('s1', 'p1', 25, 1490, 1, 't9', 't10')");

  // got is filled while the array is being built, so the queries have all run before the first
  // comparison. Rows must therefore be inserted above this point.
  struct Case {
    std::string got;
    const char* want;
  } cases[] = {
      {read_one(db.conn(), "SELECT * FROM lines WHERE id = 'l1'", models::Line::from_row),
       R"({"id":"l1","page_id":"p1","position":2,"text":"call mum","state":"open","margin_mark":true,)"
       R"("is_commitment":true,"commitment_confirmed":false,"commitment_closed":true,)"
       R"("commitment_context":"family","pause_duration_ms":1200,"created_at":"t1"})"},
      {read_one(db.conn(), "SELECT * FROM lines WHERE id = 'l2'", models::Line::from_row),
       R"({"id":"l2","page_id":"p1","position":3,"text":"","state":"settled","margin_mark":false,)"
       R"("is_commitment":false,"commitment_confirmed":false,"commitment_closed":false,)"
       R"("commitment_context":null,"pause_duration_ms":null,"created_at":"t2"})"},
      {read_one(db.conn(), "SELECT * FROM session_markers WHERE id = 'm1'",
                                       models::SessionMarker::from_row),
       R"({"id":"m1","page_id":"p1","timestamp":"t3","label":"evening"})"},
      {read_one(db.conn(), "SELECT * FROM session_markers WHERE id = 'm2'",
                                       models::SessionMarker::from_row),
       R"({"id":"m2","page_id":"p1","timestamp":"t4","label":null})"},
      {read_one(db.conn(), "SELECT * FROM blocks", models::Block::from_row),
       R"({"id":"b1","page_id":"p1","block_type":"list","name":null,"position":0,"is_shared":true,)"
       R"("created_at":"t5"})"},
      {read_one(db.conn(), "SELECT * FROM block_items", models::BlockItem::from_row),
       R"({"id":"i1","block_id":"b1","text":"milk","state":"done","position":4,"created_at":"t6"})"},
      {read_one(db.conn(), "SELECT * FROM lineages WHERE id = 'L1'", models::Lineage::from_row),
       R"({"id":"L1","name":"Work","created_at":"t7","mode":"continuous","parent_id":null})"},
      {read_one(db.conn(), "SELECT * FROM lineages WHERE id = 'L2'", models::Lineage::from_row),
       R"({"id":"L2","name":"Sub","created_at":"t8","mode":"discrete","parent_id":"L1"})"},
      {read_one(db.conn(), "SELECT * FROM tevalo_sessions",
                                       models::TevaloSession::from_row),
       R"({"id":"s1","page_id":"p1","intended_min":25,"actual_sec":1490,"completed":true,"started_at":"t9",)"
       R"("ended_at":"t10"})"},
      // A NULL in a plain flag column fails like any other required field.
      {read_one(db.conn(), "SELECT id, page_id, block_type, name, position, NULL AS is_shared, "
                                          "created_at FROM blocks",
                               models::Block::from_row),
       "error: Invalid column type Null at index: 5, name: is_shared"},
  };
  // EXPECT_EQ rather than an assertion, so one wrong record does not hide the results of the rest.
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

// Compares the two ways of reading a pin. from_row leaves source_page_lineage_id null even when
// the result set has that column; from_row_joined takes it from there. Both run over the same
// joined query, so the difference between L1 and null comes from the reader alone.
TEST(Models, PinReaders) {
  MemDb db;
  insert_minimal_page(db);
  // pin1 has no lineage of its own but its source page is moved into L1, so the joined value can
  // come from nowhere but the page. old_pins lacks diverged, which must read as false, and its
  // untyped auto_insert holds the text 'yes', which must also read as false instead of failing.
  db.exec(
      "INSERT INTO lineages (id, name, created_at) VALUES ('L1', 'Work', 't');"
      "UPDATE pages SET lineage_id = 'L1';"
      "INSERT INTO shared_objects (id, lineage_id, source_page_id, object_type, title, content, status, position, "
      "auto_insert, created_at, updated_at, diverged) VALUES "
      "('pin1', NULL, 'p1', 'list', 'Groceries', '{}', 'open', 2, 1, 'c', 'u', 1);"
      // A table as it was before `diverged` existed, with a damaged flag.
      "CREATE TABLE old_pins (id TEXT, lineage_id TEXT, source_page_id TEXT, object_type TEXT, title TEXT, "
      "content TEXT, status TEXT, position INTEGER, auto_insert, created_at TEXT, updated_at TEXT);"
      "INSERT INTO old_pins VALUES ('pin2', 'L1', NULL, 'note', NULL, 'x', 'done', 0, 'yes', 'c', 'u')");

  // The alias is needed because s.* already carries the pin's own lineage_id. LEFT JOIN keeps pins
  // whose source page is NULL or gone, with a NULL in the joined column.
  constexpr const char* kJoined =
      "SELECT s.*, p.lineage_id AS source_page_lineage_id FROM shared_objects s "
      "LEFT JOIN pages p ON p.id = s.source_page_id";
  // The joined column is read leniently: left out of the SELECT altogether, or holding the integer
  // 5, it gives null. A NULL content, by contrast, ends the read with an error, as content is
  // required.
  struct Case {
    std::string got;
    const char* want;
  } cases[] = {
      {read_one(db.conn(), kJoined, models::Pin::from_row),
       R"({"id":"pin1","lineage_id":null,"source_page_id":"p1","source_page_lineage_id":null,)"
       R"("object_type":"list","title":"Groceries","content":"{}","status":"open","position":2,)"
       R"("auto_insert":true,"diverged":true,"created_at":"c","updated_at":"u"})"},
      {read_one(db.conn(), kJoined, models::Pin::from_row_joined),
       R"({"id":"pin1","lineage_id":null,"source_page_id":"p1","source_page_lineage_id":"L1",)"
       R"("object_type":"list","title":"Groceries","content":"{}","status":"open","position":2,)"
       R"("auto_insert":true,"diverged":true,"created_at":"c","updated_at":"u"})"},
      {read_one(db.conn(), "SELECT * FROM old_pins", models::Pin::from_row_joined),
       R"({"id":"pin2","lineage_id":"L1","source_page_id":null,"source_page_lineage_id":null,)"
       R"("object_type":"note","title":null,"content":"x","status":"done","position":0,)"
       R"("auto_insert":false,"diverged":false,"created_at":"c","updated_at":"u"})"},
      {read_one(db.conn(), "SELECT *, 5 AS source_page_lineage_id FROM old_pins",
                             models::Pin::from_row_joined),
       R"({"id":"pin2","lineage_id":"L1","source_page_id":null,"source_page_lineage_id":null,)"
       R"("object_type":"note","title":null,"content":"x","status":"done","position":0,)"
       R"("auto_insert":false,"diverged":false,"created_at":"c","updated_at":"u"})"},
      {read_one(db.conn(), "SELECT id, lineage_id, source_page_id, object_type, title, NULL AS content "
                                        "FROM old_pins",
                             models::Pin::from_row),
       "error: Invalid column type Null at index: 5, name: content"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

// Writes JSON from records filled in by hand, without a database. This covers the composite and
// summary types, which no row reader above produces.
TEST(Models, BuiltRecordsProduceGoldenJson) {
  // Only required fields are set, by name; the optionals and flags left alone must show up as null
  // and false in the bundle's text.
  models::Page page;
  page.id = "p1";
  page.date = "d";
  page.page_number = 1;
  page.created_at = "c";
  page.updated_at = "u";
  page.is_open = true;
  models::Line line;
  line.id = "l1";
  line.page_id = "p1";
  line.position = 1;
  line.text = "t";
  line.state = "settled";
  line.created_at = "c";
  // From here records are filled by position, so the values follow the order in which the members
  // are declared. Inserting or moving a member shifts these values and needs the same change here.
  models::Block block{"b1", "p1", "list", "Todo", 0, false, "c"};
  models::BlockItem item{"i1", "b1", "x", "open", 1, "c"};

  // line_count, pin_count and backlink_count get 2, 3 and 4, and the two flags differ, so
  // exchanged neighbours would show in the text.
  models::PageSummary summary{"p1", "d", 2, {"one", "two"}, "focus", std::nullopt, true, false, std::nullopt,
                              "L1", 2, "c", std::nullopt, 3, 4, "u"};
  // The marker list is empty on purpose: it must be written as [] and not as null or left out.
  models::PageWithLines bundle{page, {line}, {}};
  models::BlockWithItems with_items{block, {item}};
  models::PinRefRow pin_ref{"pin1", std::nullopt, "body", "u", "Work", "L1"};
  models::MentionRow mention{"p1", "d", 1, "focus", std::nullopt, std::nullopt};
  models::FoldResult fold{3, 0};
  models::GroundData ground{"2024-01-01", 9, {"2024-01-01", "2024-01-02"}, {{"2024-01-02", "moved", std::nullopt}}};
  // A journal with nothing written yet: the date is null, the count 0, and both lists are empty
  // arrays.
  models::GroundData empty_ground{};
  // A negative pause is written as it stands, with no clamping to zero.
  models::SaveLineInput input{"a", "settled", -5};

  struct Case {
    std::string got;
    const char* want;
  } cases[] = {
      {summary.to_json().dump(),
       R"({"id":"p1","date":"d","page_number":2,"preview_lines":["one","two"],"what_matters_now":"focus",)"
       R"("what_shifted":null,"what_shifted_complete":true,"is_open":false,"parent_id":null,"lineage_id":"L1",)"
       R"("line_count":2,"created_at":"c","content_json":null,"pin_count":3,"backlink_count":4,"updated_at":"u"})"},
      {bundle.to_json().dump(),
       R"({"page":{"id":"p1","date":"d","page_number":1,"context":null,"what_matters_now":null,)"
       R"("what_shifted":null,"what_shifted_complete":false,"what_shifted_edited":false,"voice_memo_path":null,)"
       R"("voice_memo_transcript":null,"created_at":"c","updated_at":"u","parent_id":null,"is_open":true,)"
       R"("lineage_id":null,"content_json":null},"lines":[{"id":"l1","page_id":"p1","position":1,"text":"t",)"
       R"("state":"settled","margin_mark":false,"is_commitment":false,"commitment_confirmed":false,)"
       R"("commitment_closed":false,"commitment_context":null,"pause_duration_ms":null,"created_at":"c"}],)"
       R"("session_markers":[]})"},
      {with_items.to_json().dump(),
       R"({"block":{"id":"b1","page_id":"p1","block_type":"list","name":"Todo","position":0,"is_shared":false,)"
       R"("created_at":"c"},"items":[{"id":"i1","block_id":"b1","text":"x","state":"open","position":1,)"
       R"("created_at":"c"}]})"},
      {pin_ref.to_json().dump(),
       R"({"id":"pin1","title":null,"content":"body","updated_at":"u","scope_label":"Work","lineage_id":"L1"})"},
      {mention.to_json().dump(),
       R"({"page_id":"p1","date":"d","page_number":1,"what_matters_now":"focus","lineage_id":null,)"
       R"("lineage_mode":null})"},
      {fold.to_json().dump(), R"({"pages_moved":3,"pins_moved":0})"},
      {ground.to_json().dump(),
       R"({"first_write_date":"2024-01-01","total_pages":9,"writing_dates":["2024-01-01","2024-01-02"],)"
       R"("recent_shifts":[{"date":"2024-01-02","text":"moved","what_matters_now":null}]})"},
      {empty_ground.to_json().dump(),
       R"({"first_write_date":null,"total_pages":0,"writing_dates":[],"recent_shifts":[]})"},
      {input.to_json().dump(), R"({"text":"a","state":"settled","pause_duration_ms":-5})"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

// Feeds the same inputs to both readers of SaveLineInput, from_text on raw text and from_json on a
// parsed value, and expects the same result or error from each. An object may leave
// pause_duration_ms out and may carry unknown keys, such as pauseDurationMs, which are ignored; an
// array must have exactly three elements, so ["a","settled"] fails while a trailing null is fine.
TEST(Models, SaveLineInputReading) {
  constexpr const char* kTextOnly = "text only";  // a parsed value cannot hold a repeated key
  // The numeric cases mark the limits of a signed 64-bit integer: 9223372036854775807 is accepted
  // and one more is out of range. 2.0 is refused although its value is whole, because the way the
  // number is written decides its type. When several fields are absent, text is reported before
  // state.
  struct Case {
    const char* json;
    const char* want;  // "text|state|pause" or the error text
    const char* note = "";
  } cases[] = {
      {R"({"text": "a", "state": "settled"})", "a|settled|none"},
      {R"({"text": "a", "state": "settled", "pause_duration_ms": null})", "a|settled|none"},
      {R"({"state": "open", "pause_duration_ms": 90, "text": ""})", "|open|90"},
      {R"({"text": "a", "state": "s", "pause_duration_ms": -7})", "a|s|-7"},
      {R"({"text": "a", "state": "s", "pause_duration_ms": 9223372036854775807})", "a|s|9223372036854775807"},
      {R"({"text": "a", "state": "s", "pauseDurationMs": 5, "extra": {"deep": [1, {"x": null}]}})", "a|s|none"},
      {R"(["a", "settled", 1200])", "a|settled|1200"},
      {R"(["a", "settled", null])", "a|settled|none"},
      {R"({})", "missing field `text`"},
      {R"({"state": "s"})", "missing field `text`"},
      {R"({"text": "a"})", "missing field `state`"},
      {R"({"text": "a", "state": "s", "pause_duration_ms": 1.5})", "invalid type: floating point, expected i64"},
      {R"({"text": "a", "state": "s", "pause_duration_ms": 2.0})", "invalid type: floating point, expected i64"},
      {R"({"text": "a", "state": "s", "pause_duration_ms": 1e20})", "invalid type: floating point, expected i64"},
      {R"({"text": "a", "state": "s", "pause_duration_ms": 9223372036854775808})",
       "invalid value: integer out of range, expected i64"},
      {R"({"text": "a", "state": "s", "pause_duration_ms": "90"})", R"(invalid type: string, expected i64)"},
      {R"({"text": "a", "state": "s", "pause_duration_ms": true})", "invalid type: boolean, expected i64"},
      {R"({"text": 1, "state": "s"})", "invalid type: integer, expected a string"},
      {R"({"text": null, "state": "s"})", "invalid type: null, expected a string"},
      {R"({"text": "a", "state": ["s"]})", "invalid type: sequence, expected a string"},
      {R"({"text": "a", "state": {}})", "invalid type: map, expected a string"},
      {R"(["a", "settled"])", "invalid length 2, expected struct SaveLineInput with 3 elements"},
      {R"([])", "invalid length 0, expected struct SaveLineInput with 3 elements"},
      {R"(["a", "s", 1, 2])", "invalid length 4, expected struct SaveLineInput with 3 elements"},
      {R"([1, "s", 1])", "invalid type: integer, expected a string"},
      {R"("a\"b")", R"(invalid type: string, expected struct SaveLineInput)"},
      {R"(-3)", "invalid type: integer, expected struct SaveLineInput"},
      {R"(null)", "invalid type: null, expected struct SaveLineInput"},
      {R"({"text": "a", "text": "b", "state": "s"})", "duplicate field `text`", kTextOnly},
      {R"({"text": "a", "state": "s", "pause_duration_ms": null, "pause_duration_ms": 3})",
       "duplicate field `pause_duration_ms`", kTextOnly},
      // Members are taken in order: the first problem met is the one answered.
      {R"({"text": 1, "text": "b", "state": "s"})", "invalid type: integer, expected a string", kTextOnly},
  };
  // Joins a record as text, state and pause with bars between them, so
  // {"text":"","state":"open","pause_duration_ms":90} shows as "|open|90". An absent pause and a
  // null one both become "none".
  auto show = [](const base::Result<models::SaveLineInput>& r) -> std::string {
    if (!r.ok()) return r.error();
    return r->text + "|" + r->state + "|" +
           (r->pause_duration_ms ? std::to_string(*r->pause_duration_ms) : std::string("none"));
  };
  for (const auto& c : cases) {
    EXPECT_EQ(show(models::SaveLineInput::from_text(c.json)), c.want) << c.json;
    // Compares pointers, not characters. This works because the marked cases store the very
    // pointer held in kTextOnly, while the others keep the default empty note. For a marked case
    // just the text reader is checked, as parsing into a value has already merged the repeated
    // keys.
    if (c.note == kTextOnly) continue;
    auto parsed = base::parse_json(c.json);
    ASSERT_TRUE(parsed.ok()) << c.json;
    EXPECT_EQ(show(models::SaveLineInput::from_json(*parsed)), c.want) << c.json;
  }
}

// Problems in the JSON itself are answered before any question of fields. The 200 nested arrays
// sit under the unknown key x and are well formed, yet depth still counts there and passes the
// limit of 128.
TEST(Models, SaveLineInputFromTextRefusesBadJson) {
  std::string deep = R"({"text": "a", "state": "s", "x": )" + std::string(200, '[') + std::string(200, ']') + "}";
  EXPECT_EQ(models::SaveLineInput::from_text(deep).error(), "json nesting deeper than 128");
  // Three ways to be malformed: no input at all, input that stops in the middle of an object, and
  // extra characters after a complete one.
  for (const char* bad : {"", R"({"text": "a",)", R"({"text": "a", "state": "s"} x)"}) {
    auto r = models::SaveLineInput::from_text(bad);
    ASSERT_FALSE(r.ok()) << bad;
    // rfind with position 0 can match at the very start or not at all, so this is a prefix test.
    // The byte offset that follows is left open.
    EXPECT_EQ(r.error().rfind("malformed JSON at byte ", 0), 0u) << r.error();
  }
}

namespace {

// The shape each record declares for the page, checked against what its
// to_json() writes: the same keys in the same order, each value of the
// declared type. A default record writes every optional as null; the
// omitted-when-absent keys are left out.
std::string kind_of(const base::ordered_json& v) {
  // Names the JSON kind in the words the declared types use. Integers and floating-point numbers
  // both count as "number", and whatever passes the earlier tests is taken as an object.
  if (v.is_null()) return "null";
  if (v.is_boolean()) return "boolean";
  if (v.is_number()) return "number";
  if (v.is_string()) return "string";
  if (v.is_array()) return "array";
  return "object";
}

// Decides from the spelling of a declared type whether a value of that kind may appear. "number |
// null" admits null by its ending and a number by its beginning; "string[]" admits an array but
// not a string, because the bar after the word is part of the match; an object needs a named type,
// recognised by its capital letter.
bool type_admits(const std::string& ts, const std::string& kind) {
  if (kind == "null") return ts.ends_with(" | null");
  if (kind == "array") return ts.ends_with("[]");
  // isupper is defined for values of unsigned char, so the cast guards against a negative char.
  // The emptiness test must come before ts[0] is looked at.
  if (kind == "object") return !ts.empty() && std::isupper(static_cast<unsigned char>(ts[0]));
  return ts == kind || ts.starts_with(kind + " |");
}

// T must be default constructible and offer to_json() and a static ts_fields() tuple. std::apply
// unpacks that tuple and the comma fold runs the inner lambda once per field, in declared order;
// each field can have its own member type, which is why M is worked out inside the lambda.
template <class T>
void expect_shape_matches_json(const char* label) {
  base::ts::Decls d;
  std::vector<std::string> declared;
  std::string problems;
  const base::ordered_json j = T{}.to_json();
  std::apply(
      [&](const auto&... f) {
        (
            [&] {
              using M = std::remove_cvref_t<decltype(T{}.*(f.member))>;
              auto it = j.find(f.key);
              // A key that is not written is accepted only when its field is marked as omitted
              // when absent. The return leaves the inner lambda alone, so the fold goes on to the
              // next field, and the key stays out of declared so that the later list comparison
              // still holds.
              if (it == j.end()) {
                if (!f.omitted_when_absent) problems += std::string(" missing ") + f.key;
                return;
              }
              declared.push_back(f.key);
              std::string ts = base::ts::name<M>(d);
              if (!type_admits(ts, kind_of(*it)))
                problems += std::string(" ") + f.key + " is " + kind_of(*it) + " not " + ts;
            }(),
            ...);
      },
      T::ts_fields());
  // ordered_json yields keys in the order they were written, so comparing the two lists catches a
  // changed order as well as a key that to_json() writes but the type does not declare.
  std::vector<std::string> written;
  for (auto it = j.begin(); it != j.end(); ++it) written.push_back(it.key());
  EXPECT_EQ(written, declared) << label;
  EXPECT_EQ(problems, "") << label;
}

}  // namespace

// The types are listed by hand, so a new record type is checked only after a line for it is added
// here.
TEST(Models, DeclaredPageShapesMatchTheirJson) {
  expect_shape_matches_json<models::Page>("Page");
  expect_shape_matches_json<models::PageSummary>("PageSummary");
  expect_shape_matches_json<models::Line>("Line");
  expect_shape_matches_json<models::SessionMarker>("SessionMarker");
  expect_shape_matches_json<models::PageWithLines>("PageWithLines");
  expect_shape_matches_json<models::Block>("Block");
  expect_shape_matches_json<models::BlockItem>("BlockItem");
  expect_shape_matches_json<models::BlockWithItems>("BlockWithItems");
  expect_shape_matches_json<models::Lineage>("Lineage");
  expect_shape_matches_json<models::Pin>("Pin");
  expect_shape_matches_json<models::PinRefRow>("PinRefRow");
  expect_shape_matches_json<models::MentionRow>("MentionRow");
  expect_shape_matches_json<models::TevaloSession>("TevaloSession");
  expect_shape_matches_json<models::FoldResult>("FoldResult");
  expect_shape_matches_json<models::ShiftEntry>("ShiftEntry");
  expect_shape_matches_json<models::GroundData>("GroundData");
  expect_shape_matches_json<models::SaveLineInput>("SaveLineInput");

  // A record with its omitted key present writes it where declared.
  models::Page p;
  // The default Page above leaves this key out, so its value has to be checked separately. back()
  // is the last value in the object, which tests both the contents and the place of yjs_state.
  p.yjs_state = std::vector<uint8_t>{1};
  EXPECT_EQ(p.to_json().back(), base::ordered_json::array({1}));
}
