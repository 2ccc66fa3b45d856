// quorvel-cli seed run as a process: the seed file's strict reading, date
// tokens, documents and search rows, pins, refusals, and the --force wipe.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "bin/journal.hpp"
#include "bin/programs.hpp"
#include "testing/support.hpp"

namespace bin_test {
namespace {

// Runs `quorvel-cli seed` on seed files written by the tests, compares the exit status and both
// output streams, and then opens the journal to check the rows. The fixture's `tz` and `input` are
// set before a call to seed(), which hands them to the child. The failure tests pin down the
// stages of a run: the file is read and checked first, the journal is opened or made next, and the
// wipe and the inserts then succeed or fail together. A failed run exits with 1 and prints nothing
// on stdout.
const std::string kDone = "\ndone. Open quorvel to see the seeded content.\n";

// The whole stdout of a successful run. The count lines appear even for zero, and the newline that
// opens kDone makes the blank line after them.
std::string seeded(int trails, int pages, int pins) {
  return "seeded " + std::to_string(trails) + " trail(s)\nseeded " + std::to_string(pages) + " page(s)\nseeded " +
         std::to_string(pins) + " pin(s)\n" + kDone;
}

class Seed : public ::testing::Test {
 protected:
  // Overwrites seed.json on each call but leaves `db` alone, so a second call meets the journal
  // the first one left. A test that needs a fresh journal removes it itself.
  Outcome seed(const std::string& json, std::vector<std::string> extra = {}) {
    spit(tmp.path() / "seed.json", json);
    Invocation inv;
    inv.argv = {QUORVEL_CLI_BIN, "seed", "--from", (tmp.path() / "seed.json").string(), "--db", db.string()};
    inv.argv.insert(inv.argv.end(), extra.begin(), extra.end());
    inv.cwd = tmp.path();
    inv.tz = tz;
    inv.input = input;
    return run(tmp.path(), inv);
  }
  // A run that reads the seed from `from`; ended after a while should it wait.
  Outcome seed_from(const fs::path& from) {
    // A run that hangs is ended by SIGALRM and comes back as 128 + 14 = 142, so it shows as a
    // mismatch with the expected status 1 and does not block the suite.
    Invocation inv;
    inv.argv = {QUORVEL_CLI_BIN, "seed", "--from", from.string(), "--db", db.string()};
    inv.cwd = tmp.path();
    inv.bounded = true;
    return run(tmp.path(), inv);
  }
  // Gives the first column of each row as text, with "NULL" for a null, so numbers are compared as
  // strings such as "2". A failed query marks the test as failed and returns an empty list; ASSERT
  // cannot be used in a function that returns a value.
  std::vector<std::string> column(const std::string& sql) {
    auto conn = open_plain(db);
    auto rows = conn.query_all<std::string>(sql, [](const sql::Row& r) -> base::Result<std::string> {
      return r.as_text(0).value_or("NULL");
    });
    EXPECT_TRUE(rows.ok()) << rows.error();
    return rows.ok() ? *rows : std::vector<std::string>{};
  }
  testing_support::TempDir tmp;
  fs::path db = tmp.path() / "j.db";
  // Both the zone of the child and the one its date tokens are resolved in; a test that changes it
  // must pass the same value to local_date.
  std::string tz = "UTC";
  std::optional<std::string> input;  // stdin; nullopt: at end of file
};

// Runs that end before any row is written: the seed file is read first.
TEST_F(Seed, BadSeedFilesTouchNothing) {
  // `err` leaves out the final newline, which the loop below adds.
  struct Case {
    std::string json;
    std::string err;
  };
  const std::string p = "error: failed to parse seed JSON: ";
  // Positions count from 1 and point at the start of the offending value or of the repeated key; a
  // missing field is reported at the opening brace of its object. Columns count characters, not
  // bytes: in the "é" case `tru` starts at column 27, though it is the 28th byte. In the nested
  // case `{"x":` takes five columns, so column 133 is the 128th bracket, the 129th level with the
  // outer object: 128 levels are accepted. The bare run of brackets fails sooner, on its type.
  const std::vector<Case> cases = {
      {R"({"pages":[{"date":"today","date":"-1d","content":"x"}]})", p + "duplicate field `date` at line 1 column 27"},
      {"{\"trails\":[],\n \"trails\":[]}", p + "duplicate field `trails` at line 2 column 2"},
      {R"({"pages":[{"date":5,"content":"x"}]})", p + "invalid type for field `date`: expected a string, found an integer at line 1 column 19"},
      {R"({"pages":[{"date":"today","page_number":"2","content":"x"}]})",
       p + "invalid type for field `page_number`: expected an integer, found a string at line 1 column 41"},
      {R"({"pages":[{"date":"today","page_number":1.5,"content":"x"}]})",
       p + "invalid type for field `page_number`: expected an integer, found a number at line 1 column 41"},
      {R"({"pages":[{"date":"today","page_number":null,"content":"x"}]})",
       p + "invalid type for field `page_number`: expected an integer, found null at line 1 column 41"},
      {R"({"trails":[{"slug":"a","name":"A","mode":null}]})",
       p + "invalid type for field `mode`: expected a string, found null at line 1 column 42"},
      {R"({"pins":[{"page_date":"today","label":"x","id":7}]})",
       p + "invalid type for field `id`: expected a string or null, found an integer at line 1 column 48"},
      {R"({"pages":{}})", p + "invalid type for field `pages`: expected an array, found an object at line 1 column 10"},
      {R"({"pages":["x"]})", p + "invalid type for an element of `pages`: expected an object, found a string at line 1 column 11"},
      {R"({"trails":[{"slug":"a"}]})", p + "missing field `name` at line 1 column 12"},
      {R"({"pages":[{"content":"x"}]})", p + "missing field `date` at line 1 column 11"},
      {R"({"pages":[{"date":"today","doc":{"a":1,"a":2}}]})", p + "duplicate field `a` at line 1 column 40"},
      {"[]", p + "invalid type: expected a seed object, found an array at line 1 column 1"},
      {"", p + "unexpected end of input at line 1 column 1"},
      {"{} x", p + "trailing characters at line 1 column 4"},
      {R"({"pages":[{"date":"é","x":tru}]})", p + "expected a value at line 1 column 27"},
      {"{\"pages\":[{\"date\":\"a\nb\"}]}", p + "control character in a string at line 1 column 21"},
      {std::string(200, '[') , p + "invalid type: expected a seed object, found an array at line 1 column 1"},
      {"{\"x\":" + std::string(200, '['), p + "recursion limit exceeded at line 1 column 133"},
      {"{\"pages\":[{\"date\":\"\xff\"}]}", p + "the file is not valid UTF-8"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(seed(c.json), (Outcome{1, "", c.err + "\n"})) << c.json;
    // Shows that the file is parsed before the journal is opened, since opening would have made
    // it.
    EXPECT_FALSE(fs::exists(db)) << c.json;
  }
  // Built by hand because seed() would write the file that has to be absent here.
  Invocation inv;
  inv.argv = {QUORVEL_CLI_BIN, "seed", "--from", (tmp.path() / "absent.json").string(), "--db", db.string()};
  EXPECT_EQ(run(tmp.path(), inv),
            (Outcome{1, "", "error: failed to read " + (tmp.path() / "absent.json").string() + ": No such file or directory\n"}));
  EXPECT_FALSE(fs::exists(db));
}

TEST_F(Seed, SeedsTrailsPagesAndPins) {
  // Duplicate keys under "unknown" are let through, while inside a page's `doc` they are an error,
  // as the test before shows. In a token -Nd the number may carry its own sign: "-+2d" is N = 2,
  // two days ago, and "--2d" is N = -2, two days ahead. "-0d" is today once more and needs page
  // number 3, as 1 and 2 are taken.
  const std::string json = R"({
    "unknown": {"anything": [1, 2, {"a": 1, "a": 2}]},
    "trails": [
      {"slug": "kid", "name": "Kid", "parent": "dad"},
      {"slug": "dad", "name": "Dad", "mode": "continuous", "parent": null},
      {"slug": "son", "name": "Son", "parent": "dad", "extra": true}
    ],
    "pages": [
      {"date": " today ", "content": "  A\n\n\n\nB line\nstill B\n\n   \n\n", "trail": "son", "what_matters_now": "focus"},
      {"date": "today", "page_number": 2, "doc": {"type": "doc", "content": [{"type": "paragraph", "content": [{"text": "one", "type": "text"}, {"type": "text", "text": "two", "content": "not walked"}]}]}, "content": "ignored"},
      {"date": "2024-03-01", "content": "\n\n  \n\n", "doc": null, "what_matters_now": null},
      {"date": "2024-3-5", "content": "short date"},
      {"date": "-1d", "content": "yesterday"},
      {"date": "-+2d", "content": "two days ago"},
      {"date": "--2d", "content": "two days ahead"},
      {"date": "-0d", "page_number": 3, "content": "today again"}
    ],
    "pins": [
      {"page_date": "nowhere", "label": "lost \"one\""},
      {"page_date": "today", "label": "first", "trail": "dad"},
      {"page_date": "2024-03-01", "label": "second", "kind": "task", "id": "pin-2", "content": "c", "trail": "nope"},
      {"page_date": "-1d", "label": "third", "id": null, "content": null}
    ]
  })";
  const Outcome got = seed(json);
  // A pin whose page is not found costs a warning, not the run: four pins are given, three are
  // seeded and the status stays 0. The unknown trail "nope" on a pin gives no warning and leaves
  // the pin without a trail, whereas on a page it is an error.
  EXPECT_EQ(got, (Outcome{0, seeded(3, 8, 3), "warning: pin \"lost \\\"one\\\"\" references unseeded page \"nowhere\"\n"}));

  // A parent named only later is no parent.
  EXPECT_EQ(column("SELECT name || ':' || mode || ':' || COALESCE((SELECT name FROM lineages p WHERE p.id = l.parent_id), '-') "
                   "FROM lineages l ORDER BY rowid"),
            (std::vector<std::string>{"Kid:discrete:-", "Dad:continuous:-", "Son:discrete:Dad"}));

  const std::string today = local_date("UTC");
  const std::string yesterday = local_date("UTC", -1);
  // Pages go in in file order, so ordering by rowid follows the list above. "2024-3-5" is stored
  // as written, without padding, and a page with no number gets 1.
  EXPECT_EQ(column("SELECT date || ' p' || page_number FROM pages ORDER BY rowid"),
            (std::vector<std::string>{today + " p1", today + " p2", "2024-03-01 p1", "2024-3-5 p1", yesterday + " p1",
                                      local_date("UTC", -2) + " p1", local_date("UTC", 2) + " p1", today + " p3"}));
  // Blank lines split plain content into paragraphs, a single newline stays inside one, and pieces
  // of nothing but blanks are dropped; content that is all blank gives an empty document. A `doc`
  // wins over `content` and is written out again with its keys in alphabetical order.
  EXPECT_EQ(column("SELECT content_json FROM pages ORDER BY rowid LIMIT 3"),
            (std::vector<std::string>{
                R"({"content":[{"content":[{"text":"A","type":"text"}],"type":"paragraph"},{"content":[{"text":"B line\nstill B","type":"text"}],"type":"paragraph"}],"type":"doc"})",
                R"({"content":[{"content":[{"text":"one","type":"text"},{"content":"not walked","text":"two","type":"text"}],"type":"paragraph"}],"type":"doc"})",
                R"({"content":[],"type":"doc"})"}));
  EXPECT_EQ(column("SELECT COALESCE(what_matters_now, 'NULL') || ':' || COALESCE((SELECT name FROM lineages WHERE id = lineage_id), '-') "
                   "FROM pages ORDER BY rowid LIMIT 3"),
            (std::vector<std::string>{"focus:Son", "NULL:-", "NULL:-"}));
  // The search text of plain content is the trimmed original, its run of four newlines included,
  // not the paragraphs joined again. For a `doc` it is the text nodes, one per line; the "content"
  // inside a text node is left out. A page without text still has its search row.
  EXPECT_EQ(column("SELECT f.content || '|' || f.what_matters_now || '|' || f.what_shifted || '|' || f.voice_memo_transcript "
                   "FROM pages_fts f JOIN pages p ON p.id = f.page_id ORDER BY p.rowid LIMIT 3"),
            (std::vector<std::string>{"A\n\n\n\nB line\nstill B|focus||", "one\ntwo|||", "|||"}));

  // Pins find pages by the date as written (" today " is another string);
  // positions have no gaps.
  EXPECT_EQ(column("SELECT s.title || ':' || s.object_type || ':' || s.position || ':' || s.content || ':' || "
                   "COALESCE((SELECT name FROM lineages WHERE id = s.lineage_id), '-') || ':' || s.status || ':' || "
                   "(SELECT date || ' p' || page_number FROM pages WHERE id = s.source_page_id) FROM shared_objects s ORDER BY position"),
            (std::vector<std::string>{"first:note:0::Dad:open:" + today + " p2", "second:task:1:c:-:open:2024-03-01 p1",
                                      "third:note:2::-:open:" + yesterday + " p1"}));
  EXPECT_EQ(column("SELECT id FROM shared_objects WHERE title = 'second'"), std::vector<std::string>{"pin-2"});
  // No operations, no clock values.
  EXPECT_EQ(column("SELECT COUNT(*) FROM op_log"), std::vector<std::string>{"0"});
  EXPECT_EQ(column("SELECT COUNT(*) FROM pages WHERE applied_hlc_ts <> 0"), std::vector<std::string>{"0"});
}

TEST_F(Seed, PinWithTheResolvedDateIsSkipped) {
  // The page is known under "today", the string in the file, and not under the date it resolves
  // to, so the pin's real date finds nothing.
  EXPECT_EQ(seed(R"({"pages":[{"date":"today","content":"x"}],"pins":[{"page_date":")" + local_date("UTC") +
                 R"(","label":"p"}]})"),
            (Outcome{0, seeded(0, 1, 0), "warning: pin \"p\" references unseeded page \"" + local_date("UTC") + "\"\n"}));
}

TEST_F(Seed, PinGoesToTheLaterPageOfTheSameDateString) {
  // Both pages are written as "today" and the later one takes over the string, so the pin lands on
  // page 2. The page numbers must differ, as date and number together are unique.
  EXPECT_EQ(seed(R"({"pages":[{"date":"today","content":"x"},{"date":"today","page_number":2,"content":"y"}],)"
                 R"("pins":[{"page_date":"today","label":"p"}]})"),
            (Outcome{0, seeded(0, 2, 1), ""}));
  EXPECT_EQ(column("SELECT p.page_number FROM shared_objects s JOIN pages p ON p.id = s.source_page_id"),
            std::vector<std::string>{"2"});
}

TEST_F(Seed, DatesAreLocal) {
  // A zone where the local date is not the UTC date right now.
  std::time_t now = std::time(nullptr);
  std::tm utc{};
  ::gmtime_r(&now, &utc);
  // In a TZ string the sign is reversed: "<+14>-14" is 14 hours ahead of UTC and "<-12>+12" is 12
  // hours behind. At 12:00 UTC the first is at 02:00 the next day; at 11:59 UTC the second is at
  // 23:59 the day before. So one of the two has another date at whatever hour the test runs.
  tz = utc.tm_hour >= 12 ? "<+14>-14" : "<-12>+12";
  ASSERT_NE(local_date(tz), local_date("UTC"));
  EXPECT_EQ(seed(R"({"pages":[{"date":"today","content":"a"},{"date":"-1d","content":"b"}]})"), (Outcome{0, seeded(0, 2, 0), ""}));
  EXPECT_EQ(column("SELECT date FROM pages ORDER BY rowid"),
            (std::vector<std::string>{local_date(tz), local_date(tz, -1)}));
}

// Runs that fail leave the journal as it was: what the file says is checked
// before the journal is opened, and the rows go in as one transaction.
TEST_F(Seed, FailuresLeaveTheJournalAsItWas) {
  struct Case {
    std::string json;
    std::string err;
    bool opened;  // false: failed before the journal was made
  };
  const std::string t1 = R"({"slug":"a","name":"A"})";
  const std::string pg = R"({"date":"2024-01-01","content":"x"})";
  // A number too big for 64 bits is no number at all, hence "unrecognized". -9223372036854775808
  // still fits, but its negation does not, hence "out of range"; 3000000 days back, over 8200
  // years, is also out of range. Cases that end in a UNIQUE error need the tables and so are
  // marked as opened; an unknown trail is found from the file alone. Names are quoted with escapes
  // in messages, so a newline in one shows as \n.
  const std::vector<Case> cases = {
      {R"({"trails":[)" + t1 + R"(,{"slug":"b","name":"A"}]})",
       "error: failed to insert trail b: UNIQUE constraint failed: lineages.name\n", true},
      {R"({"pages":[)" + pg + R"(,{"date":"Today","content":"x"}]})",
       "error: unrecognized date token: \"Today\" (expected today / -Nd / YYYY-MM-DD)\n", false},
      {R"({"pages":[{"date":" -3D ","content":"x"}]})",
       "error: unrecognized date token: \"-3D\" (expected today / -Nd / YYYY-MM-DD)\n", false},
      {R"({"pages":[{"date":"-d","content":"x"}]})",
       "error: unrecognized date token: \"-d\" (expected today / -Nd / YYYY-MM-DD)\n", false},
      {R"({"pages":[{"date":"-99999999999999999999d","content":"x"}]})",
       "error: unrecognized date token: \"-99999999999999999999d\" (expected today / -Nd / YYYY-MM-DD)\n", false},
      {R"({"pages":[{"date":"2024-02-30","content":"x"}]})",
       "error: unrecognized date token: \"2024-02-30\" (expected today / -Nd / YYYY-MM-DD)\n", false},
      {R"({"pages":[)" + pg + R"(,{"date":"--9223372036854775808d","content":"x"}]})",
       "error: date token \"--9223372036854775808d\" is out of range\n", false},
      {R"({"pages":[{"date":"-9223372036854775807d","content":"x"}]})",
       "error: date token \"-9223372036854775807d\" is out of range\n", false},
      {R"({"pages":[{"date":"-3000000d","content":"x"}]})", "error: date token \"-3000000d\" is out of range\n",
       false},
      {R"({"pages":[{"date":"today","trail":"x\ny","content":"x"}]})",
       "error: page references unknown trail \"x\\ny\"\n", false},
      {R"({"pages":[{"date":" today","doc":null}]})",
       "error: page for  today has neither `content` nor `doc`\n", false},
      {R"({"pages":[)" + pg + "," + pg + "]}",
       "error: failed to insert page for 2024-01-01: UNIQUE constraint failed: pages.date, pages.page_number\n", true},
      {R"({"pages":[)" + pg + R"(],"pins":[{"page_date":"2024-01-01","label":"a","id":"same"},{"page_date":"2024-01-01","label":"b\"","id":"same"}]})",
       "error: failed to insert pin \"b\\\"\": UNIQUE constraint failed: shared_objects.id\n", true},
  };
  for (const auto& c : cases) {
    // An earlier case may have made the journal, which would spoil the check that this one did
    // not.
    fs::remove(db);
    EXPECT_EQ(seed(c.json), (Outcome{1, "", c.err})) << c.json;
    ASSERT_EQ(fs::exists(db), c.opened) << c.json;
    if (!c.opened) continue;
    auto conn = open_plain(db);
    // In the opened cases a good row goes in before the failing one, so zero counts show a
    // rollback and not merely an insert that was refused.
    EXPECT_EQ(count(conn, "SELECT COUNT(*) FROM lineages"), 0) << c.json;
    EXPECT_EQ(count(conn, "SELECT COUNT(*) FROM pages"), 0) << c.json;
    EXPECT_EQ(count(conn, "SELECT COUNT(*) FROM shared_objects"), 0) << c.json;
  }
}

// The seed is read only from a regular file of bounded size: a pipe, a
// device or a folder is refused at once, before the journal is made.
TEST_F(Seed, OnlyARegularSeedFileIsRead) {
  const fs::path pipe = tmp.path() / "pipe.json", big = tmp.path() / "big.json";
  // A plain open of a pipe for reading blocks until a writer comes, and none does here; the seed
  // must be refused without that wait.
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  spit(big, "");
  // 64 << 20 is 67108864 bytes, exactly 64 MiB, so this file is one byte over the limit.
  fs::resize_file(big, (64u << 20) + 1);  // sparse: nothing is written
  struct Case {
    fs::path from;
    std::string why;
  } cases[] = {
      {pipe, "not a regular file"},
      {"/dev/zero", "not a regular file"},
      {tmp.path(), "not a regular file"},
      {big, "the file is larger than 64 MiB"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(seed_from(c.from), (Outcome{1, "", "error: failed to read " + c.from.string() + ": " + c.why + "\n"}))
        << c.from;
    EXPECT_FALSE(fs::exists(db)) << c.from;
  }
}

// A journal that already holds pages, with rows in every table that refers to them.
void fill(sql::Connection& conn) {
  // Rows come after the ones they refer to. This leaves two lineages, two pages and one row in
  // each other table of kTables.
  exec(conn, R"sql(
INSERT INTO lineages (id, name, created_at) VALUES ('t1', 'Trail', 'x');
INSERT INTO lineages (id, name, created_at, parent_id) VALUES ('t2', 'Child', 'x', 't1');
INSERT INTO pages (id, date, page_number, created_at, updated_at, lineage_id) VALUES ('p1', '2024-01-01', 1, 'x', 'x', 't1');
INSERT INTO pages (id, date, page_number, created_at, updated_at, parent_id) VALUES ('p2', '2024-01-02', 1, 'x', 'x', 'p1');
INSERT INTO lines (id, page_id, position, text, created_at) VALUES ('l1', 'p1', 1, 'a', 'x');
INSERT INTO blocks (id, page_id, block_type, position, created_at) VALUES ('b1', 'p1', 'list', 0, 'x');
INSERT INTO block_items (id, block_id, text, position, created_at) VALUES ('bi1', 'b1', 'i', 0, 'x');
INSERT INTO session_markers (id, page_id, timestamp) VALUES ('m1', 'p2', 'x');
INSERT INTO tevalo_sessions (id, page_id, intended_min, actual_sec, started_at, ended_at) VALUES ('s1', 'p2', 5, 300, 'x', 'y');
INSERT INTO shared_objects (id, lineage_id, source_page_id, object_type, content, created_at, updated_at) VALUES ('o1', 't1', 'p1', 'note', 'c', 'x', 'x');
INSERT INTO page_refs (source_page_id, target_page_id, created_at) VALUES ('p1', 'p2', 'x');
INSERT INTO pin_refs (source_page_id, target_pin_id, created_at) VALUES ('p2', 'o1', 'x');
INSERT INTO pages_fts (page_id, content, what_matters_now, what_shifted, voice_memo_transcript) VALUES ('p1', 'a', '', '', '');
INSERT INTO settings (key, value) VALUES ('kept', 'yes');
)sql");
}

// The order fixes the positions in the result of counts(), and
// RefusesAJournalWithPagesUnlessForced spells out such a list: a table added or moved here has to
// be moved there too.
const char* kTables[] = {"lineages", "pages", "lines", "blocks", "block_items", "session_markers", "tevalo_sessions",
                         "shared_objects", "page_refs", "pin_refs", "pages_fts", "settings"};

std::vector<int64_t> counts(const fs::path& db) {
  auto conn = open_plain(db);
  std::vector<int64_t> out;
  for (const char* t : kTables) out.push_back(count(conn, std::string("SELECT COUNT(*) FROM ") + t));
  return out;
}

TEST_F(Seed, RefusesAJournalWithPagesUnlessForced) {
  {
    auto conn = new_journal(db);
    fill(conn);
  }
  const auto before = counts(db);
  // Even a seed that would add nothing is refused; what counts is that the journal holds pages.
  EXPECT_EQ(seed("{}"), (Outcome{1, "", "error: database already has 2 pages — pass --force to wipe and re-seed\n"}));
  EXPECT_EQ(counts(db), before);

  // The new page has the date and number of the old p1, so it would break the unique rule if the
  // wipe did not come first.
  EXPECT_EQ(seed(R"({"pages":[{"date":"2024-01-01","content":"new"}]})", {"--force"}),
            (Outcome{0, seeded(0, 1, 0), "--force: wiped 2 existing page(s) and related rows\n"}));
  // What is left is the new page, its search row and the settings row, which the wipe spares.
  EXPECT_EQ(counts(db), (std::vector<int64_t>{0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1}));
}

TEST_F(Seed, ForceOnAnEmptyJournalWipesNothing) {
  { new_journal(db); }
  // With no pages to wipe, --force prints no notice on stderr.
  EXPECT_EQ(seed("{}", {"--force"}), (Outcome{0, seeded(0, 0, 0), ""}));
}

// A forced run that fails after the wipe would have begun leaves every row
// it found: the file is checked first, the wipe and the rows are one transaction.
TEST_F(Seed, AFailedForcedRunLeavesTheJournalAsItWas) {
  {
    auto conn = new_journal(db);
    fill(conn);
  }
  const auto before = counts(db);
  struct Case {
    std::string json;
    std::string err;
  };
  // The first three cases fail on what the file says. The last two fail while rows are being
  // inserted, when the old ones are already deleted, so for them the rollback has to bring the old
  // rows back.
  const std::vector<Case> cases = {
      {R"({"pages":[{"date":"not-a-date","content":"x"}]})",
       "error: unrecognized date token: \"not-a-date\" (expected today / -Nd / YYYY-MM-DD)\n"},
      {R"({"pages":[{"date":"today","trail":"none","content":"x"}]})",
       "error: page references unknown trail \"none\"\n"},
      {R"({"pages":[{"date":"today"}]})", "error: page for today has neither `content` nor `doc`\n"},
      {R"({"trails":[{"slug":"a","name":"A"},{"slug":"b","name":"A"}]})",
       "error: failed to insert trail b: UNIQUE constraint failed: lineages.name\n"},
      {R"({"pages":[{"date":"2024-01-01","content":"x"},{"date":"2024-01-01","content":"y"}]})",
       "error: failed to insert page for 2024-01-01: UNIQUE constraint failed: pages.date, pages.page_number\n"},
  };
  // The journal is not rebuilt between cases: each starts from the rows that the failed run before
  // it left intact.
  for (const auto& c : cases) {
    EXPECT_EQ(seed(c.json, {"--force"}), (Outcome{1, "", c.err})) << c.json;
    EXPECT_EQ(counts(db), before) << c.json;
  }
}

TEST_F(Seed, AFailedWipeRollsEverythingBack) {
  {
    auto conn = new_journal(db);
    fill(conn);
    // ABORT undoes the statement that raised it but not earlier ones in the same transaction, so
    // rows deleted before the lineages come back only if the program rolls the whole transaction
    // back. The trigger's text ends up in the error message.
    exec(conn, "CREATE TRIGGER keep_trails BEFORE DELETE ON lineages BEGIN SELECT RAISE(ABORT, 'trails are kept'); END;");
  }
  const auto before = counts(db);
  EXPECT_EQ(seed(R"({"pages":[{"date":"2024-05-01","content":"x"}]})", {"--force"}),
            (Outcome{1, "", "error: failed to wipe existing pages: trails are kept\n"}));
  EXPECT_EQ(counts(db), before);
}

// Progress is for a person at a terminal: off one, a long seed prints only
// its report.
TEST_F(Seed, LongSeedIsQuietOffATerminal) {
  std::string json = R"({"pages":[)";
  // The tokens run from "-0d" to "-19999d", so the dates differ and page number 1 can serve for
  // each of them.
  for (int n = 0; n < 20000; ++n)
    json += (n ? R"(,{"date":"-)" : R"({"date":"-)") + std::to_string(n) + R"(d","content":"p"})";
  json += "]}";
  // Both output streams of the child are files here, so progress written to either would break the
  // comparison.
  EXPECT_EQ(seed(json), (Outcome{0, seeded(0, 20000, 0), ""}));
}

TEST_F(Seed, EncryptedJournalTakesThePassphraseFromStdin) {
  encrypted_journal(db, "s3cret words");
  input = "s3cret words\n";
  // The empty stderr shows that the flag suppresses the prompt.
  EXPECT_EQ(seed(R"({"pages":[{"date":"2024-01-01","content":"x"}]})", {"--passphrase-stdin"}),
            (Outcome{0, seeded(0, 1, 0), ""}));
  // column() opens the journal without a passphrase, so the row is counted through a connection
  // opened with it.
  auto conn = crypto::open_encrypted(db, "s3cret words");
  ASSERT_TRUE(conn.ok()) << conn.error();
  EXPECT_EQ(count(*conn, "SELECT COUNT(*) FROM pages"), 1);
}

}  // namespace
}  // namespace bin_test
