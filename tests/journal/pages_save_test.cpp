// The page document save road: the row, its search row, the CRDT state, the
// operations it records, the sync wake, that a failure changes nothing, and
// that the page and its operation commit together.
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <optional>
#include <string>

#include "journal/page_save.hpp"
#include "pages_fixture.hpp"
#include "store/open.hpp"
#include "sync/codec.hpp"
#include "sync/yjs/fixtures.hpp"
#include "sync/yjs/test_util.hpp"
#include "sync/yjs/yjs.hpp"

namespace {

using pages_testing::kNoon;
using pages_testing::PagesTest;

class PagesSave : public PagesTest {
 protected:
  void SetUp() override {
    PagesTest::SetUp();
    insert_page("p", "2024-03-09", 1, ", what_matters_now", ", 'focus'");
    mark();
  }

  static std::string args(const std::string& doc, const std::string& yjs = "") {
    std::string out = R"({"pageId":"p","contentJson":)" + base::json(doc).dump();
    if (!yjs.empty()) out += R"(,"yjsState":)" + yjs;
    return out + "}";
  }

  std::string fts(const std::string& column) {
    return text("SELECT " + column + " FROM pages_fts WHERE page_id = 'p'");
  }
};

const std::string kDoc =
    R"({"type":"doc","content":[{"type":"paragraph","content":[{"type":"text","text":"hello world"}]}]})";

TEST_F(PagesSave, StoresTheTextAsReceivedAndRebuildsTheSearchRow) {
  struct Case {
    std::string doc;
    std::string search;
  } cases[] = {
      {kDoc, "hello world"},
      {R"({ "type" : "doc", "content": [] })", ""},
      {"null", ""},
      {"not json at all", ""},
      {R"({"type":"doc","content":[{"type":"table","attrs":{"blockTitle":"  Budget "}}]})", "Budget"},
  };
  for (const auto& c : cases) {
    set_now(now_ + 1000);
    ASSERT_EQ(ok("save_page_content", args(c.doc)), "null") << c.doc;
    EXPECT_EQ(text("SELECT content_json FROM pages WHERE id = 'p'"), c.doc);
    EXPECT_EQ(text("SELECT updated_at FROM pages WHERE id = 'p'"), base::rfc3339_utc(now_));
    EXPECT_EQ(count("SELECT COUNT(*) FROM pages_fts WHERE page_id = 'p'"), 1) << c.doc;
    EXPECT_EQ(fts("content"), c.search) << c.doc;
    EXPECT_EQ(fts("what_matters_now"), "focus");
  }
  EXPECT_NE(text("SELECT created_at FROM pages WHERE id = 'p'"), text("SELECT updated_at FROM pages WHERE id = 'p'"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM pages_fts WHERE pages_fts MATCH 'Budget'"), 1);
}

TEST_F(PagesSave, CrdtStateAbsentNullEmptyOrGiven) {
  struct Case {
    const char* yjs;       // JSON of the argument ("" leaves it out)
    const char* stored;    // hex of yjs_state afterwards, or <null>
    const char* kind;      // the page operation recorded
  } cases[] = {
      {"", "<null>", "page_blob"},
      {"null", "<null>", "page_blob"},
      {"[]", "", "page_yjs"},            // an empty update is still an update
      {"[1,2,255]", "0102FF", "page_yjs"},
      {"", "0102FF", "page_blob"},       // a save without bytes keeps them
      {"[]", "", "page_yjs"},
  };
  for (const auto& c : cases) {
    mark();
    ASSERT_EQ(ok("save_page_content", args(kDoc, c.yjs)), "null") << c.yjs;
    EXPECT_EQ(text("SELECT CASE WHEN yjs_state IS NULL THEN NULL ELSE hex(yjs_state) END FROM pages WHERE id = 'p'"),
              c.stored)
        << c.yjs;
    auto recorded = ops();
    ASSERT_EQ(recorded.size(), 1u) << c.yjs;
    EXPECT_EQ(recorded[0].kind, c.kind) << c.yjs;
  }
  EXPECT_EQ(count("SELECT typeof(yjs_state) = 'blob' FROM pages WHERE id = 'p'"), 1);

  struct Bad {
    const char* yjs;
    const char* error;
  } bad[] = {
      {"[256]", "invalid args `yjsState`"},
      {"[-1]", "invalid args `yjsState`"},
      {R"("AQI=")", "invalid args `yjsState`"},
  };
  for (const auto& b : bad) EXPECT_EQ(error_of("save_page_content", args(kDoc, b.yjs)).rfind(b.error, 0), 0u) << b.yjs;
}

TEST_F(PagesSave, OperationPayloads) {
  ASSERT_EQ(ok("save_page_content", args(kDoc)), "null");
  ASSERT_EQ(ok("save_page_content", args(kDoc, "[0,255,7]")), "null");
  auto recorded = ops();
  ASSERT_EQ(recorded.size(), 2u);
  EXPECT_EQ(recorded[0].stream, 1);
  EXPECT_EQ(recorded[0].doc_id, "p");
  EXPECT_EQ(golden(recorded[0].payload, "\x01"),
            R"({"fields":{"content_json":)" + base::json(kDoc).dump() +
                R"(},"hlc_ts":<hlc>,"op":"save_page_content","page_id":"p"})");
  EXPECT_EQ(recorded[1].stream, 2);
  EXPECT_EQ(golden(recorded[1].payload, "\x01"),
            R"({"fields":{"content_json":)" + base::json(kDoc).dump() +
                R"(,"update":"AP8H"},"hlc_ts":<hlc>,"op":"yjs_update","page_id":"p"})");
  EXPECT_LT(recorded[0].hlc, recorded[1].hlc);
  EXPECT_EQ(count("SELECT hlc_content FROM pages WHERE id = 'p'"), recorded[1].hlc);
}

TEST_F(PagesSave, PinCacheChangesFollowThePageOperation) {
  exec("INSERT INTO shared_objects (id, source_page_id, object_type, content, created_at, updated_at) "
       "VALUES ('pin1', 'p', 'block', 'old', 't', 't')");
  const std::string hosting =
      R"({"type":"doc","content":[{"type":"paragraph","attrs":{"pinId":"pin1"},)"
      R"("content":[{"type":"text","text":"cut"}]}]})";
  ASSERT_EQ(ok("save_page_content", args(hosting)), "null");
  auto recorded = ops();
  ASSERT_EQ(recorded.size(), 2u);
  EXPECT_EQ(recorded[0].kind, "page_blob");
  EXPECT_EQ(recorded[1].kind, "pin_op");
  EXPECT_EQ(recorded[1].doc_id, "pin1");
  EXPECT_LT(recorded[0].hlc, recorded[1].hlc);

  // The same document again: the page is recorded, the unchanged cache not.
  mark();
  ASSERT_EQ(ok("save_page_content_with_pin_refresh", args(hosting)), "null");
  recorded = ops();
  ASSERT_EQ(recorded.size(), 1u);
  EXPECT_EQ(recorded[0].kind, "page_blob");
}

// Typing saves the page again and again with the same pins and mentions:
// only the derived rows a save changes are written, and they stay right.
TEST_F(PagesSave, ASaveWritesOnlyTheDerivedRowsItChanges) {
  for (const char* id : {"pin1", "pin2"})
    exec(std::string("INSERT INTO shared_objects (id, source_page_id, object_type, content, created_at, updated_at) "
                     "VALUES ('") +
         id + "', 'p', 'block', 'old', 't', 't')");
  exec("CREATE TEMP TABLE written (what TEXT)");
  exec("CREATE TEMP TRIGGER pin_written AFTER UPDATE ON shared_objects "
       "BEGIN INSERT INTO written VALUES (NEW.id); END");
  for (const char* table : {"page_refs", "pin_refs"})
    for (const char* event : {"INSERT", "DELETE"})
      exec(std::string("CREATE TEMP TRIGGER ") + table + "_" + event + " AFTER " + event + " ON " + table +
           " BEGIN INSERT INTO written VALUES ('" + table + "'); END");
  const auto doc = [](const std::string& typed, const std::string& pin2, const std::string& mentioned) {
    const auto paragraph = [](const std::string& attrs, const std::string& content) {
      return R"({"type":"paragraph")" + attrs + R"(,"content":[)" + content + "]}";
    };
    const auto text = [](const std::string& t) { return R"({"type":"text","text":")" + t + R"("})"; };
    return R"({"type":"doc","content":[)" + paragraph(R"(,"attrs":{"pinId":"pin1"})", text("one")) + "," +
           paragraph(R"(,"attrs":{"pinId":"pin2"})", text(pin2)) + "," +
           paragraph("", text(typed) + R"(,{"type":"pageRef","attrs":{"targetId":")" + mentioned +
                             R"("}},{"type":"pinRef","attrs":{"pinId":"pin9"}})") +
           "]}";
  };
  const auto written = [&] {
    const std::string all = text("SELECT COALESCE(group_concat(what, ' '), '') FROM (SELECT DISTINCT what FROM "
                                 "written ORDER BY what)");
    exec("DELETE FROM written");
    return all;
  };
  const auto rows = [&] {
    return text("SELECT group_concat(r, ' ') FROM (SELECT 'page:' || target_page_id AS r FROM page_refs WHERE "
                "source_page_id = 'p' UNION ALL SELECT 'pin:' || target_pin_id FROM pin_refs WHERE source_page_id = "
                "'p' UNION ALL SELECT id || ':' || status || ':' || content FROM shared_objects ORDER BY 1)");
  };
  const std::string pin1 = R"({"attrs":{"pinId":"pin1"},"content":[{"text":"one","type":"text"}],"type":"paragraph"})";
  const auto pin2 = [](const std::string& t) {
    return R"({"attrs":{"pinId":"pin2"},"content":[{"text":")" + t + R"(","type":"text"}],"type":"paragraph"})";
  };

  ASSERT_EQ(ok("save_page_content", args(doc("a", "two", "q"))), "null");
  EXPECT_EQ(written(), "page_refs pin1 pin2 pin_refs");
  const std::string first = rows();
  EXPECT_EQ(first, "page:q pin1:open:" + pin1 + " pin2:open:" + pin2("two") + " pin:pin9");
  const std::string stamps = text("SELECT group_concat(created_at) FROM (SELECT created_at FROM page_refs UNION ALL "
                                  "SELECT created_at FROM pin_refs UNION ALL SELECT updated_at FROM shared_objects)");

  // Typing elsewhere on the page: the page is written, no derived row.
  set_now(now_ + kMinute);
  ASSERT_EQ(ok("save_page_content", args(doc("ab", "two", "q"))), "null");
  EXPECT_EQ(written(), "");
  EXPECT_EQ(rows(), first);
  EXPECT_EQ(text("SELECT group_concat(created_at) FROM (SELECT created_at FROM page_refs UNION ALL SELECT created_at "
                 "FROM pin_refs UNION ALL SELECT updated_at FROM shared_objects)"),
            stamps);

  // One pin and one mention change: those rows, and only those, are written.
  set_now(now_ + kMinute);
  ASSERT_EQ(ok("save_page_content", args(doc("abc", "three", "r"))), "null");
  EXPECT_EQ(written(), "page_refs pin2");
  EXPECT_EQ(rows(), "page:r pin1:open:" + pin1 + " pin2:open:" + pin2("three") + " pin:pin9");
  EXPECT_EQ(text("SELECT updated_at FROM shared_objects WHERE id = 'pin2'"), base::rfc3339_utc(now_));
  EXPECT_EQ(text("SELECT created_at FROM page_refs WHERE source_page_id = 'p'"), base::rfc3339_utc(now_));

  // An orphaned pin hosted again is re-opened though its cache is the same.
  exec("UPDATE shared_objects SET status = 'orphaned' WHERE id = 'pin1'");
  exec("DELETE FROM written");
  ASSERT_EQ(ok("save_page_content", args(doc("abcd", "three", "r"))), "null");
  EXPECT_EQ(written(), "pin1");
  EXPECT_EQ(rows(), "page:r pin1:open:" + pin1 + " pin2:open:" + pin2("three") + " pin:pin9");
}

// Typing saves again and again: a save that has not left the device gives
// way to the page's next save of its kind, which carries what it did. One
// that may have left (sealed, sent) stays, and so does the save before one
// that empties the page (a peer brings a collected page back for text).
TEST_F(PagesSave, AnUnsentSaveGivesWayToTheNextOfItsKind) {
  const auto doc = [](const std::string& t) {
    return R"({"type":"doc","content":[{"type":"paragraph","content":[{"type":"text","text":")" + t + R"("}]}]})";
  };
  const std::string empty = R"({"type":"doc","content":[{"type":"paragraph"}]})";
  const auto bytes = [](const std::vector<uint8_t>& b) { return base::json(b).dump(); };
  const auto base_update = yjs_test::unhex(fixtures::kDepBase);
  const auto other_update = yjs_test::unhex(fixtures::kPage);  // an editor that never saw base_update
  struct Step {
    const char* what;
    std::string doc, yjs;  // yjs: the argument's JSON, "" for none
    const char* before;    // SQL run first, "" for none
    int64_t blobs, crdts;  // the page's save rows afterwards
  } steps[] = {
      {"first save", doc("a"), "", "", 1, 0},
      {"typing", doc("ab"), "", "", 1, 0},
      {"typing again", doc("abc"), "", "", 1, 0},
      {"a CRDT save has its own kind", doc("abc"), bytes(base_update), "", 1, 1},
      {"typing in the CRDT", doc("abcd"), bytes(other_update), "", 1, 1},
      {"the content save sealed for the relay stays",  doc("x"), "",
       "UPDATE op_log SET ciphertext = x'00' WHERE op_kind = 'page_blob'", 2, 1},
      {"and the next one gives way again", doc("xy"), "", "", 2, 1},
      {"a sent save stays", doc("xyz"), "", "UPDATE op_log SET state = 'committed' WHERE op_kind = 'page_blob'", 3, 1},
      {"an emptying save keeps the one before", empty, "", "", 4, 1},
      {"and gives way to the next", doc("z"), "", "", 4, 1},
      // The page's newest unsent row of the kind is another sub-operation,
      // whose fields name a content save: it stays, and the save still
      // takes its own row's place.
      {"another sub-operation of the kind stays", doc("zz"), "",
       "INSERT INTO op_log (op_id, op_kind, doc_id, stream_id, payload_blob, hlc_ts, state, applied_at, created_at, "
       "epoch) SELECT 'trail-op', 'page_blob', 'p', 1, CAST('{\"fields\":{\"op\":\"save_page_content\",\"page_id\":"
       "\"p\"},\"hlc_ts\":' || (MAX(hlc_ts) + 1) || ',\"op\":\"save_trail_content\",\"page_id\":\"p\"}' AS BLOB), "
       "MAX(hlc_ts) + 1, 'local_only', 0, 0, 0 FROM op_log",
       5, 1},
  };
  const char* count_rows = "SELECT COUNT(*) FROM op_log WHERE doc_id = 'p' AND op_kind = ";
  for (const auto& s : steps) {
    if (*s.before) exec(s.before);
    set_now(now_ + 1000);
    ASSERT_EQ(ok("save_page_content", args(s.doc, s.yjs)), "null") << s.what;
    EXPECT_EQ(count(std::string(count_rows) + "'page_blob'"), s.blobs) << s.what;
    EXPECT_EQ(count(std::string(count_rows) + "'page_yjs'"), s.crdts) << s.what;
    // The newest row of the kind just saved carries the save, at the page's clock.
    const std::string kind = s.yjs.empty() ? "page_blob" : "page_yjs";
    EXPECT_EQ(text("SELECT json_extract(CAST(payload_blob AS TEXT), '$.fields.content_json') FROM op_log WHERE "
                   "op_kind = '" + kind + "' ORDER BY rowid DESC LIMIT 1"),
              s.doc)
        << s.what;
    EXPECT_EQ(count("SELECT MAX(hlc_ts) FROM op_log"), count("SELECT hlc_content FROM pages WHERE id = 'p'"))
        << s.what;
  }
  // The CRDT row that took the first one's place carries both updates
  // folded, as a peer folds the two.
  const auto both = sync::yjs::apply_update(base_update, other_update).value();
  auto update = sync::codec::base64_decode(
      text("SELECT json_extract(CAST(payload_blob AS TEXT), '$.fields.update') FROM op_log WHERE op_kind = "
           "'page_yjs'"));
  ASSERT_TRUE(update.ok());
  EXPECT_EQ(yjs_test::hex(*update), yjs_test::hex(both));
  EXPECT_EQ(text("SELECT lower(hex(yjs_state)) FROM pages WHERE id = 'p'"), yjs_test::hex(both));

  // Bytes that do not fold are recorded as given, in a row of their own.
  ASSERT_EQ(ok("save_page_content", args(doc("q"), "[1,2,3]")), "null");
  EXPECT_EQ(count(std::string(count_rows) + "'page_yjs'"), 2);
}

TEST_F(PagesSave, OnlyTheOrdinarySaveWakesSync) {
  auto wake = run_worker();
  wake->wake_at_ms = 1;
  ASSERT_EQ(ok("save_page_content_with_pin_refresh", args(kDoc)), "null");
  EXPECT_EQ(wake->wake_at_ms.load(), 1);
  exec("INSERT INTO settings (key, value) VALUES ('sync_save_debounce_ms', '500')");
  ASSERT_EQ(ok("save_page_content", args(kDoc)), "null");
  EXPECT_EQ(wake->wake_at_ms.load(), kNoon + 500);
}

TEST_F(PagesSave, AFailureChangesNothingAndRecordsNothing) {
  ASSERT_EQ(ok("save_page_content", args(kDoc, "[9]")), "null");
  const std::string before = text("SELECT content_json || updated_at || hex(yjs_state) FROM pages WHERE id = 'p'");
  mark();

  // Unknown page: the database's own text, which the editor recognises.
  EXPECT_EQ(error_of("save_page_content", R"({"pageId":"nope","contentJson":"{}"})"), "Query returned no rows");

  // A reference rebuild that fails takes the page and search rows back with it.
  exec("CREATE TEMP TRIGGER refuse_refs BEFORE INSERT ON main.page_refs BEGIN SELECT RAISE(ABORT, 'refs refused'); "
       "END");
  set_now(now_ + 5000);
  const std::string linking = R"({"type":"doc","content":[{"type":"paragraph","content":[)"
                              R"({"type":"text","text":"changed"},{"type":"pageRef","attrs":{"targetId":"x"}}]}]})";
  EXPECT_EQ(error_of("save_page_content", args(linking, "[1]")), "refs refused");
  EXPECT_EQ(text("SELECT content_json || updated_at || hex(yjs_state) FROM pages WHERE id = 'p'"), before);
  EXPECT_EQ(fts("content"), "hello world");
  EXPECT_TRUE(ops().empty());
}

TEST_F(PagesSave, DocumentsPastTheDepthLimitAreStoredButNotWalked) {
  std::string deep;
  for (int i = 0; i < 300; ++i) deep += "[";
  deep += R"({"type":"text","text":"buried"})";
  for (int i = 0; i < 300; ++i) deep += "]";
  ASSERT_EQ(ok("save_page_content", args(deep)), "null");
  EXPECT_EQ(text("SELECT content_json FROM pages WHERE id = 'p'"), deep);
  EXPECT_EQ(fts("content"), "");
  EXPECT_EQ(ok("load_page_content_for_modal", R"({"pageId":"p"})"), base::json(deep).dump());
}

TEST_F(PagesSave, AFailedOperationRecordIsUndoneAloneAndTheSaveStands) {
  exec("INSERT INTO shared_objects (id, source_page_id, object_type, content, created_at, updated_at) "
       "VALUES ('pin1', 'p', 'block', 'old', 't', 't')");
  struct Case {
    const char* name;
    const char* trigger;  // makes the page operation's record fail
  } cases[] = {
      {"insert refused", "BEFORE INSERT ON main.op_log WHEN NEW.op_kind = 'page_blob' "
                         "BEGIN SELECT RAISE(ABORT, 'record refused'); END"},
      // The row is in by then; its own savepoint takes it back.
      {"clock column refused", "BEFORE UPDATE OF hlc_content ON main.pages "
                               "BEGIN SELECT RAISE(ABORT, 'record refused'); END"},
  };
  int round = 0;
  for (const auto& c : cases) {
    exec(std::string("CREATE TEMP TRIGGER refuse_record ") + c.trigger);
    exec("UPDATE shared_objects SET content = 'old' WHERE id = 'pin1'");
    mark();
    testing_support::LogCapture logs;
    const std::string doc = R"({"type":"doc","content":[{"type":"paragraph","attrs":{"pinId":"pin1"},)"
                            R"("content":[{"type":"text","text":"cut)" +
                            std::to_string(++round) + R"("}]}]})";
    ASSERT_EQ(ok("save_page_content", args(doc)), "null") << c.name;
    EXPECT_EQ(text("SELECT content_json FROM pages WHERE id = 'p'"), doc) << c.name;
    EXPECT_EQ(fts("content"), "cut" + std::to_string(round)) << c.name;
    auto recorded = ops();
    ASSERT_EQ(recorded.size(), 1u) << c.name;
    EXPECT_EQ(recorded[0].kind, "pin_op") << c.name;
    EXPECT_EQ(count("SELECT COUNT(*) FROM op_log WHERE op_kind = 'page_blob'"), 0) << c.name;
    EXPECT_TRUE(logs.contains("quorvel_lib::op_log|warning|op_log apply failed silently (kind=page_blob, "
                              "doc_id=Some(\"p\")): record refused"))
        << c.name;
    exec("DROP TRIGGER temp.refuse_record");
  }
}

// A save in a child process that is killed at the page operation's record
// (or right after the save answered); the reopened journal holds the new
// document with its operation, or neither.
TEST_F(PagesSave, ProcessKilledAtTheRecordLeavesBothOrNeither) {
  const std::string before = text("SELECT content_json FROM pages WHERE id = 'p'");
  struct Case {
    bool kill_at_record;
    bool saved;
  } cases[] = {{true, false}, {false, true}};
  for (const auto& c : cases) {
    const std::string doc = c.kill_at_record ? kDoc : R"({"type":"doc","content":[]})";
    dispatcher.reset();
    state.reset();

    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      auto db = db::init_db(data_dir(), std::nullopt);
      if (!db.ok()) _exit(2);
      std::optional<op_log::OpLogEngine> engine;
      {
        auto guard = (*db)->lock();
        if (!guard.ok()) _exit(2);
        auto clock = op_log::HlcGenerator::load(guard->conn());
        if (!clock.ok()) _exit(2);
        engine.emplace(std::move(clock).value());
        if (c.kill_at_record) {
          sqlite3_create_function(
              guard->conn().raw(), "kill_here", 0, SQLITE_UTF8, nullptr,
              [](sqlite3_context*, int, sqlite3_value**) { raise(SIGKILL); }, nullptr, nullptr);
          if (!guard->conn()
                   .exec("CREATE TEMP TRIGGER die BEFORE INSERT ON main.op_log BEGIN SELECT kill_here(); END")
                   .ok())
            _exit(2);
        }
      }
      (void)commands::save_page_content_without_sync_wake(**db, *engine, "p", doc, std::nullopt);
      raise(SIGKILL);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;

    ASSERT_TRUE(start().ok());
    const int64_t page_ops = count("SELECT COUNT(*) FROM op_log WHERE op_kind = 'page_blob' AND doc_id = 'p'");
    EXPECT_EQ(text("SELECT content_json FROM pages WHERE id = 'p'"), c.saved ? doc : before);
    if (c.saved && page_ops == 1) {
      EXPECT_EQ(text("SELECT json_extract(CAST(payload_blob AS TEXT), '$.fields.content_json') FROM op_log "
                     "WHERE op_kind = 'page_blob' AND doc_id = 'p'"),
                doc);
    }
    EXPECT_EQ(page_ops, c.saved ? 1 : 0);
  }
}

}  // namespace
