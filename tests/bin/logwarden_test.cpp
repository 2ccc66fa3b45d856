// logwarden run as a process: golden reports on journals made through SQL
// and through the app's own commands, and its open and query failures.
#include <gtest/gtest.h>

#include "base/json.hpp"
#include "bin/journal.hpp"
#include "bin/programs.hpp"
#include "testing/support.hpp"

namespace bin_test {
namespace {

// Builds journals in a temporary folder, runs logwarden on them as a child process, and compares
// its exit status, stdout and stderr with the expected text. Connections sit in inner blocks so
// that they are gone before the audit starts. head() gives the opening of the report; a test adds
// the replay line and the verdict. The status is 0 for a healthy journal, 1 for a report with
// warnings and 2 when the arguments, the opening or a query fail.
class Logwarden : public ::testing::Test {
 protected:
  // Without `input` the child's stdin is at end of file; relative paths resolve in the temporary
  // folder.
  Outcome audit(std::vector<std::string> args, std::optional<std::string> input = std::nullopt) {
    Invocation inv;
    inv.argv = {LOGWARDEN_BIN};
    inv.argv.insert(inv.argv.end(), args.begin(), args.end());
    inv.cwd = tmp.path();
    inv.input = std::move(input);
    return run(tmp.path(), inv);
  }
  Outcome audit() { return audit({db.string()}); }
  // `kinds` is empty or a run of lines that each end in a newline; the "\n" added after it makes
  // the blank line before the clock part.
  std::string head(int64_t pages, int64_t lineages, int64_t pins, int64_t settings, int64_t ops,
                   const std::string& kinds, const std::string& tail_of_head) {
    return "=== quorvel logwarden ===\nsource DB: " + db.string() + "\n\nsource rows:\n  pages    " +
           std::to_string(pages) + "\n  lineages " + std::to_string(lineages) + "\n  pins     " + std::to_string(pins) +
           "\n  settings " + std::to_string(settings) + "\n\nop_log: " + std::to_string(ops) + " total rows\n" + kinds +
           "\n" + tail_of_head;
  }
  // Must stay declared before `db`: members are initialised in declaration order, and `db` takes
  // its path from `tmp`.
  testing_support::TempDir tmp;
  fs::path db = tmp.path() / "vurorov.db";
};

const std::string kNoClock = "backfill_complete: (unset)\nhlc_state: (not yet emitted)\n\n";

// The payload is bound as a blob because the audit fails on a text one, as OpenAndQueryFailures
// shows. A `doc` of nullopt stores a NULL doc_id. A failed ASSERT leaves only this helper; the
// calling test runs on.
void add_op(sql::Connection& conn, const std::string& id, const std::string& kind, const std::optional<std::string>& doc,
            const std::string& payload, int64_t hlc, const std::string& state = "local_only") {
  auto r = conn.execute(
      "INSERT INTO op_log (op_id, op_kind, doc_id, payload_blob, hlc_ts, state, applied_at, created_at) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, 0, 0)",
      id, kind, doc, sql::BlobRef{payload.data(), payload.size()}, hlc, state);
  ASSERT_TRUE(r.ok()) << r.error();
}

// `doc` goes through the JSON encoder, so quotes and newlines in it stay inside one string value,
// while `page` is pasted in raw and must need no escaping. The payload's hlc_ts is fixed at 1;
// operations are ordered by the `hlc` given to add_op.
std::string page_op(const std::string& page, const std::string& doc) {
  return R"({"fields":{"content_json":)" + base::json(doc).dump() + R"(},"hlc_ts":1,"op":"save_page_content","page_id":")" +
         page + "\"}";
}

TEST_F(Logwarden, EmptyJournalIsHealthy) {
  { new_journal(db); }
  EXPECT_EQ(audit(), (Outcome{0, head(0, 0, 0, 0, 0, "", kNoClock) + "content replay: 0 pages compared, 0 divergences\n\nhealth: ok\n", ""}));
}

TEST_F(Logwarden, HelpVersionAndUsageErrors) {
  const std::string usage = "usage: logwarden <path/to/vurorov.db>\n";
  for (const char* help : {"--help", "-h"}) {
    const Outcome got = audit({help});
    EXPECT_EQ(got.status, 0) << help;
    EXPECT_TRUE(got.out.starts_with(usage)) << got.out;
    EXPECT_NE(got.out.find("--passphrase-stdin"), std::string::npos) << got.out;
    EXPECT_EQ(got.err, "") << help;
  }
  struct Case {
    std::vector<std::string> args;
    Outcome want;
  };
  const std::string d = db.string();
  // A lone --passphrase-stdin is a known option that leaves no path, so it gets the bare usage
  // without an "unknown option" line.
  const std::vector<Case> cases = {
      {{"--version"}, {0, "logwarden 0.8.3\n", ""}},
      {{"--bogus"}, {2, "", "logwarden: unknown option '--bogus'\n" + usage}},
      {{d, "--verbose"}, {2, "", "logwarden: unknown option '--verbose'\n" + usage}},
      {{d, "other.db"}, {2, "", "logwarden: unexpected argument 'other.db': one journal at a time\n" + usage}},
      {{"--passphrase-stdin"}, {2, "", usage}},
      // After "--" a path may start with "-".
      {{"--", "-x.db"}, {2, "", "failed to open -x.db: unable to open database file\n"}},
  };
  for (const auto& c : cases) EXPECT_EQ(audit(c.args), c.want) << c.args[0];
  EXPECT_FALSE(fs::exists(db));
  EXPECT_FALSE(fs::exists(tmp.path() / "-x.db"));
}

// An encrypted journal opens as in quorvel-cli: one passphrase, prompted for
// or read from stdin, trimmed; the report is the same.
TEST_F(Logwarden, EncryptedJournal) {
  encrypted_journal(db, "s3cret words");
  const std::string healthy =
      head(0, 0, 0, 0, 0, "", kNoClock) + "content replay: 0 pages compared, 0 divergences\n\nhealth: ok\n";
  const std::string prompt = "database is encrypted. passphrase: \n";
  const std::string wrong =
      "failed to open " + db.string() + ": wrong passphrase or corrupt database: file is not a database\n";
  // The prompt goes to stderr, so stdout holds just the report. With the flag, before or after the
  // path, there is no prompt. Trimming takes the outer blanks and keeps the one between the words.
  EXPECT_EQ(audit({db.string()}, "s3cret words\n"), (Outcome{0, healthy, prompt}));
  EXPECT_EQ(audit({"--passphrase-stdin", db.string()}, " s3cret words\n"), (Outcome{0, healthy, ""}));
  EXPECT_EQ(audit({db.string(), "--passphrase-stdin"}, "nope\n"), (Outcome{2, "", wrong}));
  // With stdin at end of file the run does not wait: it prompts, then fails as for a wrong
  // passphrase.
  EXPECT_EQ(audit({db.string()}), (Outcome{2, "", prompt + wrong}));
}

TEST_F(Logwarden, FiveDivergences) {
  {
    auto conn = new_journal(db);
    // Five pages hold "stored" while their operations carry "carried"; "same" agrees with its own.
    // So 6 are compared and 5 diverge, of which the report names three and sums up the other 5 - 3
    // = 2.
    for (int n = 1; n <= 5; ++n) {
      const std::string id = "p" + std::to_string(n);
      add_page(conn, id, "2024-01-0" + std::to_string(n), 1, "stored");
      add_op(conn, "o" + std::to_string(n), "page_blob", id, page_op(id, "carried"), 10 + n);
    }
    add_page(conn, "same", "2024-02-01", 1, "doc");
    add_op(conn, "s1", "page_blob", "same", page_op("same", "doc"), 5);
    exec(conn, "INSERT INTO op_log_meta (key, value) VALUES ('backfill_complete', 'true');"
               "INSERT INTO hlc_state (id, physical_ms, logical) VALUES (1, 1700000000000, 7);");
  }
  const std::string want = head(6, 0, 0, 0, 6, "  page_blob      6\n",
                                "backfill_complete: true\nhlc_state: physical_ms=1700000000000 logical=7\n\n") +
                           "content replay: 6 pages compared, 5 divergences\n\nhealth: WARN\n"
                           "  ! page p1 content_json diverges from latest page_blob op\n"
                           "  ! page p2 content_json diverges from latest page_blob op\n"
                           "  ! page p3 content_json diverges from latest page_blob op\n"
                           "  ! 2: additional content_json divergences (only first 3 listed)\n";
  EXPECT_EQ(audit(), (Outcome{1, want, ""}));
}

TEST_F(Logwarden, KindsGapsAndWhatTheReplaySkips) {
  {
    auto conn = new_journal(db);
    // Only t1 gets an operation below, so t2 is the one lineage reported. The settings row has
    // none either and raises no warning.
    exec(conn, "INSERT INTO lineages (id, name, created_at) VALUES ('t1', 'T', 'x'), ('t2', 'U', 'x');"
               "INSERT INTO settings (key, value) VALUES ('a', 'b');");
    // The latest op only set the focus line: not compared, though an older one diverges.
    add_page(conn, "focus", "2024-01-01", 1, "now");
    // Alone, this operation would diverge: "then" against "now". f2 is later and has no
    // content_json, and the audit does not fall back to the older one.
    add_op(conn, "f1", "page_blob", "focus", page_op("focus", "then"), 1);
    add_op(conn, "f2", "page_blob", "focus", R"({"fields":{"what_matters_now":"x"},"op":"update_what_matters_now","page_id":"focus"})", 2);
    // NULL document against an empty carried one: compared, equal.
    add_page(conn, "null", "2024-01-02");
    add_op(conn, "n1", "page_blob", "null", page_op("null", ""), 1);
    // A payload that does not parse, and one whose fields are not an object: skipped.
    add_page(conn, "bad", "2024-01-03", 1, "x");
    // The text breaks off after the comma. If "y" were still read from it, the page would diverge
    // from its stored "x".
    add_op(conn, "b1", "page_blob", "bad", R"({"fields":{"content_json":"y"},)", 1);
    add_page(conn, "odd", "2024-01-04", 1, "x");
    add_op(conn, "d1", "page_blob", "odd", R"({"fields":["content_json","y"]})", 1);
    // Escapes in the payload: equal to the stored text they spell.
    add_page(conn, "esc", "2024-01-06", 1, "\xc3\xa9\xf0\x9f\x98\x80\n\"/");
    add_op(conn, "e1", "page_blob", "esc", R"({"fields":{"content_json":"\u00e9\ud83d\ude00\n\"\/"},"page_id":"esc"})", 1);
    // No op at all.
    add_page(conn, "gap", "2024-01-05", 1, "x");
    add_op(conn, "a1", "attachment_blob", std::nullopt, R"({"blob_hash":"00"})", 3);
    add_op(conn, "l1", "lineage_op", "t1", R"({"op":"create_lineage","lineage_id":"t1"})", 4);
  }
  // Of the six pages, "null" and "esc" are compared, "focus", "bad" and "odd" are skipped without
  // a warning, and "gap" is the one with no operation. Kinds are sorted by name and padded to 14
  // characters plus a space, so attachment_blob, with 15, pushes its count one column right.
  const std::string want =
      head(6, 2, 0, 1, 8, "  attachment_blob 1\n  lineage_op     1\n  page_blob      6\n", kNoClock) +
      "content replay: 2 pages compared, 0 divergences\n\nhealth: WARN\n"
      "  ! 1 pages have no op_log entry — silent-engine gap\n"
      "  ! 1 lineages have no op_log entry\n";
  EXPECT_EQ(audit(), (Outcome{1, want, ""}));
}

// Received ops carry no doc_id, snapshot rows carry no op but a clock stamp,
// and continuous trails save through page_yjs.
TEST_F(Logwarden, SyncedJournalIsHealthy) {
  {
    auto conn = new_journal(db);
    exec(conn, "INSERT INTO lineages (id, name, created_at, mode) VALUES ('t1', 'Recv', 'x', 'continuous');"
               "INSERT INTO lineages (id, name, created_at, applied_hlc_ts) VALUES ('t2', 'Snap', 'x', 99);");
    add_page(conn, "recv", "2024-01-01", 1, "doc-new");
    // r1 and r2 are tied to the page only by the page_id in their payloads. r3 is inserted last
    // and has a doc_id, yet r2 is the latest: its clock value is 9 against 5.
    add_op(conn, "r1", "page_blob", std::nullopt, page_op("recv", "doc-old"), 1, "received");
    add_op(conn, "r2", "page_blob", std::nullopt, page_op("recv", "doc-new"), 9, "received");
    add_op(conn, "r3", "page_blob", "recv", page_op("recv", "doc-mid"), 5);
    add_page(conn, "yjs", "2024-01-02", 1, "trail-doc");
    add_op(conn, "y1", "page_blob", "yjs", page_op("yjs", "older"), 1);
    add_op(conn, "y2", "page_yjs", "yjs",
           R"({"fields":{"content_json":"trail-doc","update":"AAA="},"hlc_ts":2,"op":"save_trail_content","page_id":"yjs"})", 2);
    add_op(conn, "y3", "page_yjs", std::nullopt, R"({"fields":{"update":"AAA="},"op":"crdt_update","page_id":"yjs"})", 3, "received");
    // No operation names this page; its stamp of 77 sets it apart from "gap" in the test before,
    // which is reported.
    add_page(conn, "snap", "2024-01-03", 1, "from a snapshot", 77);
    add_op(conn, "l1", "lineage_op", std::nullopt, R"({"op":"create_lineage","lineage_id":"t1"})", 1, "received");
    exec(conn, "INSERT INTO shared_objects (id, source_page_id, object_type, content, created_at, updated_at) "
               "VALUES ('pin1', 'recv', 'note', 'c', 'x', 'x');");
    add_op(conn, "o1", "pin_op", std::nullopt, R"({"op":"create_pin","pin_id":"pin1"})", 1, "received");
  }
  const std::string want = head(3, 2, 1, 0, 8, "  lineage_op     1\n  page_blob      4\n  page_yjs       2\n  pin_op         1\n", kNoClock) +
                           "content replay: 1 pages compared, 0 divergences\n\nhealth: ok\n";
  // The latest op naming "yjs" carries no document: the page is skipped.
  EXPECT_EQ(audit(), (Outcome{0, want, ""}));
}

TEST_F(Logwarden, PageSavedByTheApp) {
  const fs::path data = tmp.path() / "app";
  auto call = [&](std::vector<std::string> args) {
    Invocation inv;
    inv.argv = {QUORVEL_CALL_BIN, "--data-dir", data.string()};
    inv.argv.insert(inv.argv.end(), args.begin(), args.end());
    inv.home = (tmp.path() / "home").string();
    return run(tmp.path(), inv);
  };
  const Outcome today = call({"get_or_create_today"});
  ASSERT_EQ(today.status, 0) << today.err;
  const std::string id = base::json::parse(today.out)["page"]["id"];
  // This text is itself a string inside the command's JSON argument, so its quotes are escaped
  // twice on the way in. The replay agrees only if the page and its operation end up with the same
  // text.
  const std::string doc = R"({"type":"doc","content":[{"type":"paragraph","content":[{"type":"text","text":"héllo \"x\""}]}]})";
  const Outcome saved = call({"save_page_content", base::json{{"pageId", id}, {"contentJson", doc}}.dump()});
  ASSERT_EQ(saved.status, 0) << saved.err;
  const fs::path file = data / "vurorov.db";
  // Read after the app's process has ended and before the audit starts, so that a difference at
  // the end can be laid to the audit.
  const std::string before = slurp(file);
  Invocation inv;
  inv.argv = {LOGWARDEN_BIN, file.string()};
  const Outcome got = run(tmp.path(), inv);
  EXPECT_EQ(got.status, 0) << got.out;
  EXPECT_NE(got.out.find("\ncontent replay: 1 pages compared, 0 divergences\n\nhealth: ok\n"), std::string::npos) << got.out;
  EXPECT_EQ(got.err, "");
  EXPECT_EQ(slurp(file), before) << "the audit changed the file";
}

TEST_F(Logwarden, OpenAndQueryFailures) {
  // The braces pass an empty argument list; audit() without them would pass the path of `db`.
  EXPECT_EQ(audit({}), (Outcome{2, "", "usage: logwarden <path/to/vurorov.db>\n"}));
  EXPECT_EQ(audit({db.string()}), (Outcome{2, "", "failed to open " + db.string() + ": unable to open database file\n"}));
  EXPECT_FALSE(fs::exists(db)) << "a mistyped path made a journal";

  // A file that is no journal is named so, without a prompt.
  spit(db, std::string(4096, 'x'));
  EXPECT_EQ(audit(), (Outcome{2, "", "failed to open " + db.string() + ": not a quorvel journal\n"}));
  fs::remove(db);

  // A plain file without the tables, and a latest page payload kept as text.
  { ASSERT_TRUE(open_plain(db).exec("CREATE TABLE t (x);").ok()); }
  EXPECT_EQ(audit(), (Outcome{2, "", "audit failed: no such table: pages\n"}));
  fs::remove(db);
  {
    auto conn = new_journal(db);
    add_page(conn, "p", "2024-01-01", 1, "d");
    // '{}' is an SQL text literal, so the column holds text where the audit reads a blob.
    exec(conn, "INSERT INTO op_log (op_id, op_kind, doc_id, payload_blob, hlc_ts, applied_at, created_at) "
               "VALUES ('o', 'page_blob', 'p', '{}', 1, 0, 0);");
  }
  const Outcome text = audit();
  EXPECT_EQ(text.status, 2);
  // The head is printed before the replay reads a payload, so it stays on stdout although the run
  // ends with status 2.
  EXPECT_EQ(text.out, head(1, 0, 0, 0, 1, "  page_blob      1\n", kNoClock));
  EXPECT_EQ(text.err, "audit failed: Invalid column type Text at index: 3, name: payload_blob\n");
}

}  // namespace
}  // namespace bin_test
