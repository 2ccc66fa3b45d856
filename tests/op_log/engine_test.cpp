/*
 * Checks how an operation gets from a caller into op_log. The emit helpers build a JSON payload;
 * the engine takes a clock value, writes it into the payload, inserts a row and then raises the
 * clock columns of the table row the operation concerns. apply answers with the operation's id and
 * clock value or an error, while the emit helpers turn an error into a warning in the log. With
 * the wall clock fixed at kT the tests can compare whole stored rows, except for the random ids.
 */
#include <gtest/gtest.h>

#include <regex>

#include "fixture.hpp"
#include "op_log/op_log.hpp"
#include "testing/support.hpp"

using namespace op_log_test;
using base::json;

namespace {

// One op_log row as the tests compare it. op_id is absent because it differs on each run, and five
// columns that a new local operation leaves NULL are folded into one flag.
struct StoredRow {
  std::string op_kind;
  std::optional<std::string> doc_id;
  int64_t stream_id;
  std::string payload_type;
  std::string payload;
  int64_t hlc_ts;
  std::string state;
  int64_t applied_at, created_at, epoch;
  bool local_columns_null;  // doc_id_ct, ciphertext, device_id, user_seq, merge_error
};

std::vector<StoredRow> stored_rows(Journal& j) {
  auto g = j.lock();
  // typeof is read next to the cast text because the cast hides whether the payload was stored as
  // a blob. The column order here and the indexes in the row function must change together.
  auto rows = g->query_all<StoredRow>(
      "SELECT op_kind, doc_id, stream_id, typeof(payload_blob), CAST(payload_blob AS TEXT), hlc_ts, state, "
      "applied_at, created_at, epoch, (doc_id_ct IS NULL AND ciphertext IS NULL AND device_id IS NULL AND "
      "user_seq IS NULL AND merge_error IS NULL) FROM op_log ORDER BY hlc_ts",
      [](const sql::Row& r) -> base::Result<StoredRow> {
        StoredRow s;
        QV_ASSIGN(s.op_kind, r.text(0));
        QV_ASSIGN(s.doc_id, r.opt_text(1));
        QV_ASSIGN(s.stream_id, r.i64(2));
        QV_ASSIGN(s.payload_type, r.text(3));
        QV_ASSIGN(s.payload, r.text(4));
        QV_ASSIGN(s.hlc_ts, r.i64(5));
        QV_ASSIGN(s.state, r.text(6));
        QV_ASSIGN(s.applied_at, r.i64(7));
        QV_ASSIGN(s.created_at, r.i64(8));
        QV_ASSIGN(s.epoch, r.i64(9));
        QV_ASSIGN(s.local_columns_null, r.flag(10));
        return s;
      });
  EXPECT_TRUE(rows.ok()) << rows.error();
  return rows.ok() ? *rows : std::vector<StoredRow>{};
}

// Only the first "HLC" is replaced. A text without it makes std::string::replace throw, because
// find then answers npos, so callers check first where the placeholder may be absent.
std::string with_hlc(std::string golden, int64_t hlc) {
  auto at = golden.find("HLC");
  return golden.replace(at, 3, std::to_string(hlc));
}

}  // namespace

// ---- Kinds ----

TEST(OpLogOpKind, ValidationFollowsThePattern) {
  // The lengths 32 and 33 sit on both sides of the limit: one leading letter plus up to 31 more
  // characters. The other rejected texts break the rule for the first character or the allowed
  // set, which is ASCII only.
  struct Case {
    std::string text;
    bool valid;
  } cases[] = {
      {"a", true},
      {std::string(32, 'z'), true},
      {"page_blob", true},
      {"a1_b2", true},
      {std::string(33, 'z'), false},
      {"", false},
      {"_a", false},
      {"1a", false},
      {"aB", false},
      {"a-b", false},
      {"a b", false},
      {"caf\xC3\xA9", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(op_log::is_valid_op_kind(c.text), c.valid) << c.text;
    auto parsed = op_log::OpKind::parse(c.text);
    // parse answers a variant of kind or error and must agree with is_valid_op_kind on each text.
    EXPECT_EQ(std::holds_alternative<op_log::OpKind>(parsed), c.valid) << c.text;
    if (c.valid) {
      EXPECT_EQ(std::get<op_log::OpKind>(parsed).text(), c.text);
    }
  }
  EXPECT_EQ(op_log::OpKind::tombstone().text(), "tombstone");
}

TEST(OpLogOpKind, ErrorQuotesTheRejectedText) {
  struct Case {
    std::string text;
    std::string literal;
  } cases[] = {
      {"Bad Kind", "\"Bad Kind\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"x\ny\t\x01", "\"x\\ny\\t\\u{1}\""},
  };
  for (const auto& c : cases) {
    auto parsed = op_log::OpKind::parse(c.text);
    ASSERT_TRUE(std::holds_alternative<op_log::OpKindError>(parsed));
    const auto& e = std::get<op_log::OpKindError>(parsed);
    EXPECT_EQ(e.text(), c.text);
    EXPECT_EQ(e.message(), "invalid op kind " + c.literal + " \xE2\x80\x94 must match ^[a-z][a-z0-9_]{0,31}$");
  }
}

// ---- Builders: exact stored rows ----

TEST(OpLogBuilders, StoreSortedCompactPayloadBlobs) {
  using Emit = std::function<void(op_log::OpLogEngine&, sql::Connection&)>;
  // Each case emits one operation into a fresh journal and compares the row byte for byte. Keys
  // are sorted at every level and no spaces are written, whatever order the caller used.
  struct Case {
    const char* name;
    Emit emit;
    const char* kind;
    std::optional<std::string> doc_id;
    int64_t stream;
    std::string golden;  // HLC stands for the packed clock value
  } cases[] = {
      {"page",
       [](auto& e, auto& c) {
         // page_number is passed ahead of date on purpose; the stored fields come out as date,
         // then page_number.
         op_log::emit_page(e, c, "p1", "create_new_page", {{"page_number", 3}, {"date", "2024-05-06"}});
       },
       "page_blob", "p1", 1,
       R"({"fields":{"date":"2024-05-06","page_number":3},"hlc_ts":HLC,"op":"create_new_page","page_id":"p1"})"},
      {"pin with nested fields and non-ASCII text",
       [](auto& e, auto& c) {
         // Sorting must reach the nested objects too: z goes in as b, then a with d before c, and
         // is stored as {"a":{"c":2,"d":1},"b":1}. The é stays as UTF-8 bytes and isn't escaped.
         op_log::emit_pin(e, c, "pin1", "create_pin",
                          {{"title", nullptr}, {"content", "caf\xC3\xA9"}, {"z", {{"b", 1}, {"a", {{"d", 1}, {"c", 2}}}}},
                           {"auto", true}});
       },
       "pin_op", "pin1", 0,
       "{\"fields\":{\"auto\":true,\"content\":\"caf\xC3\xA9\",\"title\":null,\"z\":{\"a\":{\"c\":2,\"d\":1},\"b\":1}},"
       "\"hlc_ts\":HLC,\"op\":\"create_pin\",\"pin_id\":\"pin1\"}"},
      {"lineage",
       [](auto& e, auto& c) {
         op_log::emit_lineage(e, c, "L1", "create_lineage",
                              {{"name", "Work"}, {"mode", "discrete"}, {"parent_id", nullptr}});
       },
       "lineage_op", "L1", 0,
       R"({"fields":{"mode":"discrete","name":"Work","parent_id":null},"hlc_ts":HLC,"lineage_id":"L1","op":"create_lineage"})"},
      {"setting", [](auto& e, auto& c) { op_log::emit_setting(e, c, "close_to_tray", std::string("true")); },
       "setting_op", std::nullopt, 0, R"({"hlc_ts":HLC,"key":"close_to_tray","op":"set","value":"true"})"},
      {"setting without value", [](auto& e, auto& c) { op_log::emit_setting(e, c, "theme", std::nullopt); },
       "setting_op", std::nullopt, 0, R"({"hlc_ts":HLC,"key":"theme","op":"set","value":null})"},
      {"yjs update",
       [](auto& e, auto& c) { op_log::emit_page_yjs(e, c, "p2", {0x01, 0x02, 0x03, 0xFF}, R"({"type":"doc"})"); },
       "page_yjs", "p2", 2,
       R"({"fields":{"content_json":"{\"type\":\"doc\"}","update":"AQID/w=="},"hlc_ts":HLC,"op":"yjs_update","page_id":"p2"})"},
      {"empty yjs update", [](auto& e, auto& c) { op_log::emit_page_yjs(e, c, "p3", {}, ""); }, "page_yjs", "p3", 2,
       R"({"fields":{"content_json":"","update":""},"hlc_ts":HLC,"op":"yjs_update","page_id":"p3"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FixedClock clock(kT);
    Journal j;
    {
      auto g = j.lock();
      // The guard must be released before stored_rows takes the lock again.
      c.emit(*j.engine, g.conn());
    }
    auto rows = stored_rows(j);
    ASSERT_EQ(rows.size(), 1u);
    const auto& r = rows[0];
    EXPECT_EQ(r.op_kind, c.kind);
    EXPECT_EQ(r.doc_id, c.doc_id);
    EXPECT_EQ(r.stream_id, c.stream);
    EXPECT_EQ(r.payload_type, "blob");
    // It is the first value issued at kT, so the counter is 0. The same number must appear inside
    // the payload and in the hlc_ts column.
    EXPECT_EQ(r.payload, with_hlc(c.golden, packed(kT, 0)));
    EXPECT_EQ(r.hlc_ts, packed(kT, 0));
    EXPECT_EQ(r.state, "local_only");
    EXPECT_EQ(r.applied_at, kT);
    EXPECT_EQ(r.created_at, kT);
    EXPECT_EQ(r.epoch, 0);
    EXPECT_TRUE(r.local_columns_null);
  }
}

// These keys are dropped before the clock is touched: besides the empty log, no hlc_state row is
// created and the generator stays at zero. Filtering later would use up clock values for nothing.
TEST(OpLogBuilders, DeviceLocalSettingsAreNeverRecorded) {
  Journal j;
  {
    auto g = j.lock();
    for (const char* key : {"ui_scale", "sync_revoked", "global_shortcut", "snapshot_last_seq", "encryption_enabled"})
      op_log::emit_setting(*j.engine, g.conn(), key, std::string("1"));
  }
  EXPECT_EQ(j.count("SELECT COUNT(*) FROM op_log"), 0);
  EXPECT_EQ(j.count("SELECT COUNT(*) FROM hlc_state"), 0);
  EXPECT_EQ(j.engine->clock().last(), op_log::Hlc{});
}

// ---- apply ----

TEST(OpLogApply, SameMillisecondGivesSuccessiveCountersAndDistinctIds) {
  FixedClock clock(kT);
  Journal j;
  auto g = j.lock();
  auto a = j.engine->apply(g.conn(), {op_log::OpKind::tombstone(), "p1", {{"op", "delete_page"}, {"page_id", "p1"}}, 1});
  auto b = j.engine->apply(g.conn(), {op_log::OpKind::tombstone(), "p2", {{"op", "delete_page"}, {"page_id", "p2"}}, 1});
  // Both results are checked before either is dereferenced below.
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(a->second, (op_log::Hlc{kT, 0}));
  EXPECT_EQ(b->second, (op_log::Hlc{kT, 1}));
  EXPECT_NE(a->first, b->first);
  // The pattern is a lower-case version 4 UUID: the third group starts with 4 and the fourth with
  // 8, 9, a or b.
  EXPECT_TRUE(std::regex_match(a->first, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
  // The id returned to the caller must be the one in the row, since callers can find the operation
  // by it.
  auto stored_id = g->query_row("SELECT op_id FROM op_log WHERE doc_id = 'p1'", [](const sql::Row& r) { return r.text(0); });
  EXPECT_EQ(*stored_id, a->first);
}

// apply sets hlc_ts in an object payload and overwrites a value the caller put there, as with the
// 7. An array has no member to hold it and is stored untouched; the elements of "ids" likewise
// keep their order, because only object keys are sorted.
TEST(OpLogApply, PayloadShapes) {
  struct Case {
    const char* name;
    json payload;
    std::string stored;
  } cases[] = {
      {"existing hlc_ts is replaced", {{"op", "x"}, {"hlc_ts", 7}}, R"({"hlc_ts":HLC,"op":"x"})"},
      {"reorder_pins has neither pin_id nor fields",
       {{"op", "reorder_pins"}, {"ids", {"b", "a"}}},
       R"({"hlc_ts":HLC,"ids":["b","a"],"op":"reorder_pins"})"},
      {"a non-object payload is stored unchanged", json::array({3, "x"}), R"([3,"x"])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FixedClock clock(kT);
    Journal j;
    {
      auto g = j.lock();
      auto r = j.engine->apply(g.conn(), {op_log::OpKind::pin_op(), std::nullopt, c.payload, 0});
      ASSERT_TRUE(r.ok()) << r.error();
    }
    auto rows = stored_rows(j);
    ASSERT_EQ(rows.size(), 1u);
    std::string want = c.stored;
    // The array case has no placeholder, and with_hlc would throw on it.
    if (want.find("HLC") != std::string::npos) want = with_hlc(want, packed(kT, 0));
    EXPECT_EQ(rows[0].payload, want);
    EXPECT_EQ(rows[0].doc_id, std::nullopt);
  }
}

// Recording must not depend on sync_state being usable. A missing row is created with its
// defaults, and a table without the current_epoch column yields epoch 0 and no new row, yet the
// operation is stored in each case.
TEST(OpLogApply, EpochComesFromSyncStateAndDefaultsToZero) {
  struct Case {
    const char* name;
    const char* setup;
    int64_t epoch;
    int64_t sync_rows;
  } cases[] = {
      {"no sync_state row: created with defaults", "", 0, 1},
      {"current epoch", "INSERT INTO sync_state (id, current_epoch) VALUES (1, 7);", 7, 1},
      {"unreadable epoch is 0", "DROP TABLE sync_state; CREATE TABLE sync_state (id INTEGER);", 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Journal j;
    j.exec(c.setup);
    {
      auto g = j.lock();
      op_log::emit_setting(*j.engine, g.conn(), "theme", std::string("dark"));
    }
    auto rows = stored_rows(j);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].epoch, c.epoch);
    EXPECT_EQ(j.count("SELECT COUNT(*) FROM sync_state"), c.sync_rows);
  }
}

// ---- Clock columns ----

namespace {

// The clock columns of one page, each 0 until an operation raises it. The tests fill this by
// position, so the order of the members matters.
struct PageStamps {
  int64_t applied, content, focus, shifted, lineage;
  bool operator==(const PageStamps&) const = default;
};

// GoogleTest finds this through argument-dependent lookup, so it has to stay in the namespace of
// PageStamps. Without it a failed comparison would print raw bytes.
void PrintTo(const PageStamps& s, std::ostream* os) {
  *os << "{applied=" << s.applied << " content=" << s.content << " focus=" << s.focus << " shifted=" << s.shifted
      << " lineage=" << s.lineage << "}";
}

PageStamps page_stamps(Journal& j, const char* id) {
  auto g = j.lock();
  auto r = g->query_row(
      "SELECT applied_hlc_ts, hlc_content, hlc_focus, hlc_shifted, hlc_lineage FROM pages WHERE id = ?",
      [](const sql::Row& r) -> base::Result<PageStamps> {
        PageStamps s;
        QV_ASSIGN(s.applied, r.i64(0));
        QV_ASSIGN(s.content, r.i64(1));
        QV_ASSIGN(s.focus, r.i64(2));
        QV_ASSIGN(s.shifted, r.i64(3));
        QV_ASSIGN(s.lineage, r.i64(4));
        return s;
      },
      id);
  EXPECT_TRUE(r.ok()) << r.error();
  return r.ok() ? *r : PageStamps{};
}

// The page sets none of the text fields and no clock columns, so a stamp seen later comes from the
// operation under test.
constexpr const char* kSeedPage =
    "INSERT INTO pages (id, date, page_number, created_at, updated_at) VALUES ('p1', '2024-01-01', 1, 'x', 'x');";

}  // namespace

// A save that takes an unsent save's place leaves the row an insert of it
// would: whether it takes the row over in place (the newest row, as it
// stands) or the old row goes and the new one comes last.
TEST(OpLogApply, AReplacedSaveLeavesTheRowAnInsertWould) {
  struct Case {
    const char* name;
    const char* before;  // run between the two saves
    // Whether the first save's row survives next to the new one. A row that is sealed or already
    // on its way out must not be taken back.
    bool old_stays;
    // Rowid 1 means the old row was reused. Rowid 2 with the old row gone shows that the insert
    // comes before the delete: SQLite hands out one above the largest rowid present, so deleting
    // first would give 1 again. With the extra row in between, the new one gets 3.
    int64_t rowid, epoch;  // of the replacing row
  } cases[] = {
      {"the newest row is taken over in place", "", false, 1, 0},
      {"a row after it: the new one comes last",
       "INSERT INTO op_log (op_id, op_kind, payload_blob, hlc_ts, applied_at, created_at) "
       "VALUES ('other', 'pin_op', x'7b7d', 1, 0, 0)",
       false, 3, 0},
      {"sealed meanwhile: it stays", "UPDATE op_log SET ciphertext = x'00'", true, 2, 0},
      {"sent meanwhile: it stays", "UPDATE op_log SET state = 'pending_upload'", true, 2, 0},
      {"the epoch moved on", "UPDATE sync_state SET current_epoch = 4", false, 2, 4},
      {"a merge error on it", "UPDATE op_log SET merge_error = 'x'", false, 2, 0},
      {"a sequence number on it", "UPDATE op_log SET user_seq = 9", false, 2, 0},
      {"a sealed id on it", "UPDATE op_log SET doc_id_ct = x'01'", false, 2, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FixedClock clock(kT);
    Journal j;
    j.exec(kSeedPage);
    // Saves one text for p1 and returns the new operation's id, or an empty string after a
    // reported failure. The second argument is the rowid of the save to replace, or nullopt for a
    // plain insert.
    auto save = [&](const char* text, std::optional<int64_t> replaces) {
      auto g = j.lock();
      auto r = j.engine->apply(g.conn(),
                               {op_log::OpKind::page_blob(), "p1",
                                {{"op", "save_page_content"}, {"page_id", "p1"}, {"fields", {{"content_json", text}}}},
                                1},
                               replaces);
      EXPECT_TRUE(r.ok()) << r.error();
      return r.ok() ? r->first : std::string();
    };
    const std::string first = save("one", std::nullopt);
    // An UPDATE without a WHERE is enough here, as the first save is the only row at this point.
    j.exec(c.before);
    // Moving the clock makes leftovers visible: payload, hlc_ts, applied_at, created_at and the
    // page's stamp must all show kT + 5, with the counter back at 0.
    clock.advance(5);
    const std::string second = save("two", 1);
    // The replacing save gets its own id even when it takes over the old row, so the log holds
    // nothing under the first id.
    EXPECT_NE(second, first);
    EXPECT_EQ(j.count("SELECT COUNT(*) FROM op_log WHERE op_id = '" + first + "'"), c.old_stays ? 1 : 0);
    EXPECT_EQ(j.count("SELECT rowid FROM op_log WHERE op_id = '" + second + "'"), c.rowid);
    EXPECT_EQ(j.count("SELECT MAX(rowid) FROM op_log"), c.rowid);
    auto rows = stored_rows(j);
    ASSERT_FALSE(rows.empty());
    // Rows are sorted by clock value, so the second save comes last; the extra row has hlc_ts 1
    // and sorts first.
    const StoredRow& row = rows.back();
    EXPECT_EQ(row.op_kind, "page_blob");
    EXPECT_EQ(row.doc_id, "p1");
    EXPECT_EQ(row.stream_id, 1);
    EXPECT_EQ(row.payload_type, "blob");
    EXPECT_EQ(row.payload, with_hlc(R"({"fields":{"content_json":"two"},"hlc_ts":HLC,"op":"save_page_content",)"
                                    R"("page_id":"p1"})",
                                    packed(kT + 5, 0)));
    EXPECT_EQ(row.hlc_ts, packed(kT + 5, 0));
    EXPECT_EQ(row.state, "local_only");
    EXPECT_EQ(row.applied_at, kT + 5);
    EXPECT_EQ(row.created_at, kT + 5);
    EXPECT_EQ(row.epoch, c.epoch);
    // The merge error, sequence number and sealed id set on the old row must not carry over to its
    // replacement.
    EXPECT_TRUE(row.local_columns_null);
    EXPECT_EQ(j.count("SELECT hlc_content FROM pages WHERE id = 'p1'"), packed(kT + 5, 0));
  }
  // The in-place path names every column: one added to the log must be
  // settled there too (written, or required to hold its default).
  Journal j;
  EXPECT_EQ(j.text("SELECT group_concat(name, ' ') FROM (SELECT name FROM pragma_table_info('op_log') ORDER BY cid)"),
            "op_id op_kind doc_id doc_id_ct stream_id payload_blob ciphertext hlc_ts device_id state user_seq "
            "applied_at created_at merge_error epoch");
}

TEST(OpLogFieldStamps, EachOperationRaisesItsColumns) {
  // One bit for each PageStamps member, in the same order, so that a case can name the columns it
  // expects to rise.
  enum Col { A = 1, C = 2, F = 4, S = 8, L = 16 };
  // For page_blob the op decides which field column rises beside applied_hlc_ts, and an unknown,
  // missing or non-text op raises that one alone. page_yjs falls back to the content column.
  // Backfill and clone operations look at their fields: null or blank text raises nothing, and
  // blank includes the no-break and ideographic spaces. Tombstones and attachments leave the
  // page's stamps alone.
  struct Case {
    op_log::OpKind kind;
    json payload;
    int cols;
  } cases[] = {
      {op_log::OpKind::page_blob(), {{"op", "save_page_content"}}, A | C},
      {op_log::OpKind::page_blob(), {{"op", "save_trail_content"}}, A | C},
      {op_log::OpKind::page_blob(), {{"op", "update_what_matters_now"}}, A | F},
      {op_log::OpKind::page_blob(), {{"op", "update_what_shifted"}}, A | S},
      {op_log::OpKind::page_blob(), {{"op", "set_focus_lineage"}}, A | L},
      {op_log::OpKind::page_blob(), {{"op", "set_focus_parent"}}, A},
      {op_log::OpKind::page_blob(), {{"op", "create_new_page"}}, A},
      {op_log::OpKind::page_blob(), {{"op", "save_line"}}, A},
      {op_log::OpKind::page_blob(), {{"text", "no op member"}}, A},
      {op_log::OpKind::page_blob(), {{"op", 5}}, A},
      {op_log::OpKind::page_yjs(), {{"op", "yjs_update"}}, A | C},
      {op_log::OpKind::page_yjs(), {{"op", "update_what_matters_now"}}, A | F},
      {op_log::OpKind::page_yjs(), {{"op", "something_else"}}, A | C},
      {op_log::OpKind::page_blob(),
       {{"op", "backfill_page_initial_state"},
        {"fields",
         {{"content_json", nullptr}, {"what_matters_now", " \t\xC2\xA0\xE3\x80\x80"}, {"lineage_id", "L1"}}}},
       A | L},
      {op_log::OpKind::page_blob(),
       {{"op", "backfill_page_initial_state"},
        {"fields", {{"content_json", "{}"}, {"what_matters_now", "x"}, {"what_shifted", " y "}, {"lineage_id", "L"}}}},
       A | C | F | S | L},
      {op_log::OpKind::page_blob(), {{"op", "backfill_page_initial_state"}}, A},
      {op_log::OpKind::page_blob(),
       {{"op", "clone_page_for_new_day"},
        {"fields", {{"content_json", "{}"}, {"what_matters_now", nullptr}, {"lineage_id", "L"}, {"page_number", 2}}}},
       A | C | L},
      {op_log::OpKind::page_blob(),
       {{"op", "clone_page_for_new_day"},
        {"fields", {{"content_json", nullptr}, {"what_matters_now", "x"}, {"lineage_id", nullptr}}}},
       A | F},
      {op_log::OpKind::tombstone(), {{"op", "delete_page"}, {"page_id", "p1"}}, 0},
      {op_log::OpKind::attachment_blob(), {{"op", "attachment_blob"}}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind.text() + " " + c.payload.dump());
    FixedClock clock(kT);
    Journal j;
    j.exec(kSeedPage);
    {
      auto g = j.lock();
      auto r = j.engine->apply(g.conn(), {c.kind, "p1", c.payload, 1});
      ASSERT_TRUE(r.ok()) << r.error();
    }
    const int64_t h = packed(kT, 0);
    // Columns without their bit must stay 0: for A | C, which is 3, v(F) tests 3 & 4 and expects
    // 0.
    auto v = [&](int bit) { return (c.cols & bit) ? h : 0; };
    EXPECT_EQ(page_stamps(j, "p1"), (PageStamps{v(A), v(C), v(F), v(S), v(L)}));
  }
}

// A stamp moves only to a larger value. hlc_focus starts one second ahead of the operation and
// keeps its value, while applied_hlc_ts rises from 0 to the operation's clock: each column is
// compared by itself.
TEST(OpLogFieldStamps, ColumnsOnlyRise) {
  FixedClock clock(kT);
  Journal j;
  const int64_t high = packed(kT + 1000, 0);
  j.exec(std::string(kSeedPage) + "UPDATE pages SET hlc_focus = " + std::to_string(high) + ";");
  {
    auto g = j.lock();
    op_log::emit_page(*j.engine, g.conn(), "p1", "update_what_matters_now", {{"text", "x"}});
  }
  EXPECT_EQ(page_stamps(j, "p1"), (PageStamps{packed(kT, 0), 0, high, 0, 0}));
}

// The fixed clock numbers the five operations 0 to 4, so each expected stamp names the operation
// that set it: lineage 0, pin 1, setting 2.
TEST(OpLogFieldStamps, OtherTablesAreKeyedByTheirIds) {
  FixedClock clock(kT);
  Journal j;
  j.exec(std::string(kSeedPage) +
         "INSERT INTO lineages (id, name, created_at) VALUES ('L1', 'a', 'x'), ('L2', 'b', 'x');"
         "INSERT INTO shared_objects (id, source_page_id, object_type, content, created_at, updated_at) "
         "VALUES ('s1', 'p1', 'task', 'c', 'x', 'x'), ('s2', 'p1', 'task', 'c', 'x', 'x');"
         "INSERT INTO settings (key, value) VALUES ('theme', 'dark'), ('other', 'x');");
  {
    auto g = j.lock();
    op_log::emit_lineage(*j.engine, g.conn(), "L1", "rename_lineage", {{"name", "c"}});
    op_log::emit_pin(*j.engine, g.conn(), "s1", "update_pin_status", {{"status", "done"}});
    op_log::emit_setting(*j.engine, g.conn(), "theme", std::string("light"));
    // This and the next operation name rows that don't exist. Their stamps change nothing and
    // cause no error, and both operations are still recorded, which makes five.
    op_log::emit_setting(*j.engine, g.conn(), "no_row", std::string("1"));
    op_log::emit_page(*j.engine, g.conn(), "missing", "save_page_content", {{"content_json", "{}"}});
  }
  EXPECT_EQ(j.count("SELECT applied_hlc_ts FROM lineages WHERE id = 'L1'"), packed(kT, 0));
  EXPECT_EQ(j.count("SELECT applied_hlc_ts FROM shared_objects WHERE id = 's1'"), packed(kT, 1));
  EXPECT_EQ(j.count("SELECT applied_hlc_ts FROM settings WHERE key = 'theme'"), packed(kT, 2));
  // A neighbour row in each table shows that the update is limited to the operation's own id; the
  // sum over the others must stay 0.
  EXPECT_EQ(j.count("SELECT SUM(applied_hlc_ts) FROM lineages WHERE id != 'L1'"), 0);
  EXPECT_EQ(j.count("SELECT SUM(applied_hlc_ts) FROM shared_objects WHERE id != 's1'"), 0);
  EXPECT_EQ(j.count("SELECT SUM(applied_hlc_ts) FROM settings WHERE key != 'theme'"), 0);
  // The pin s1 belongs to page p1, but an operation on the pin must not stamp the page.
  EXPECT_EQ(page_stamps(j, "p1"), (PageStamps{0, 0, 0, 0, 0}));
  EXPECT_EQ(j.count("SELECT COUNT(*) FROM op_log"), 5);
}

// The insert into op_log comes before the stamps. RAISE(ABORT) undoes only the statement that
// fired the trigger, and no transaction is open here, so apply answers an error although the
// operation has been recorded. A caller that needs both or neither must wrap the call in a
// transaction.
TEST(OpLogFieldStamps, FailingStampKeepsTheRowAndStopsLaterColumns) {
  FixedClock clock(kT);
  Journal j;
  j.exec(std::string(kSeedPage) +
         "CREATE TRIGGER no_content BEFORE UPDATE OF hlc_content ON pages BEGIN SELECT RAISE(ABORT, 'stamp refused'); END;");
  auto g = j.lock();
  auto r = j.engine->apply(g.conn(), {op_log::OpKind::page_blob(), "p1", {{"op", "save_page_content"}}, 1});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "stamp refused");
  // The count goes through the guard already held rather than through a helper of the journal.
  auto n = g->query_row("SELECT COUNT(*) FROM op_log", [](const sql::Row& row) { return row.i64(0); });
  EXPECT_EQ(*n, 1);
}

// ---- try_apply ----

TEST(OpLogTryApply, LogsTheFailureAndRecordsNothing) {
  // The emit helpers give the caller no error, so the log line is the only trace of a lost
  // operation. It names the kind and the document id, quoted and escaped inside Some(...), or None
  // when there is no id.
  struct Case {
    const char* name;
    std::function<void(op_log::OpLogEngine&, sql::Connection&)> emit;
    std::string line;
  } cases[] = {
      {"with document id",
       [](auto& e, auto& c) { op_log::emit_page(e, c, "p\"1", "save_page_content", json::object()); },
       "quorvel_lib::op_log|warning|op_log apply failed silently (kind=page_blob, doc_id=Some(\"p\\\"1\")): "
       "op_log is full"},
      {"without document id", [](auto& e, auto& c) { op_log::emit_setting(e, c, "theme", std::nullopt); },
       "quorvel_lib::op_log|warning|op_log apply failed silently (kind=setting_op, doc_id=None): op_log is full"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FixedClock clock(kT);
    Journal j;
    // The trigger refuses the insert itself, which comes after the clock value has been issued and
    // stored.
    j.exec("CREATE TRIGGER op_log_full BEFORE INSERT ON op_log BEGIN SELECT RAISE(ABORT, 'op_log is full'); END;");
    testing_support::LogCapture logs;
    {
      auto g = j.lock();
      c.emit(*j.engine, g.conn());
    }
    // Comparing the whole list also rules out a second line for the same failure.
    EXPECT_EQ(logs.lines(), std::vector<std::string>{c.line});
    EXPECT_EQ(j.count("SELECT COUNT(*) FROM op_log"), 0);
    // The clock value was issued and stays used.
    EXPECT_EQ(j.engine->clock().last(), (op_log::Hlc{kT, 0}));
  }
}
