// The merge of one remote operation: a row per kind and sub-operation, the
// page edge cases, the upkeep, and the convergence mends (per-field stamps,
// removal wins, name claims, page tombstones, missing pages, gated CRDT
// documents).

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "journal/page_delete.hpp"
#include "journal/page_save.hpp"
#include "journal/pin_order.hpp"
#include "journal/trails.hpp"
#include "op_log/op_log.hpp"
#include "store/sqlite.hpp"
#include "sync/codec.hpp"
#include "sync/primitives.hpp"
#include "engine/merge/merge.hpp"
#include "engine/merge/parts.hpp"
#include "sync/journal_fixture.hpp"
#include "sync/yjs/fixtures.hpp"
#include "sync/yjs/test_util.hpp"
#include "sync/yjs/yjs.hpp"
#include "testing/support.hpp"

namespace {

using base::json;
using sync::merge::MergeOutcome;
using Out = MergeOutcome;

constexpr int64_t H(int64_t n) { return (int64_t{1'700'000'000'000} + n) << 16; }

const char* name_of(MergeOutcome o) {
  switch (o) {
    case Out::Applied: return "Applied";
    case Out::UnknownKind: return "UnknownKind";
    case Out::UnknownSubOp: return "UnknownSubOp";
    case Out::Malformed: return "Malformed";
    case Out::NotApplied: return "NotApplied";
  }
  return "?";
}

struct MergeJournal : sync_store_test::Journal {
  int seq = 0;

  // Stores the op as a received row (as the ingest does), then merges it.
  std::string merge_raw(const std::string& kind, const std::string& text) {
    auto g = lock();
    ++seq;
    auto payload = base::parse_json(text);
    int64_t hlc = payload.ok() ? sync::merge::clock_of(*payload) : 0;
    auto ins = g->execute(
        "INSERT INTO op_log (op_id, op_kind, stream_id, payload_blob, hlc_ts, state, user_seq, applied_at, "
        "created_at) VALUES (?, ?, 0, ?, ?, 'received', ?, 0, 0)",
        "op-" + std::to_string(seq), kind, sql::BlobRef{text.data(), text.size()}, hlc, int64_t{seq});
    EXPECT_TRUE(ins.ok()) << ins.error();
    auto r = sync::merge::apply(g.conn(), kind,
                                std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
    if (!r.ok()) return "error: " + r.error().display();
    return name_of(r.value());
  }
  std::string merge(const std::string& kind, json payload) { return merge_raw(kind, base::canonical_dump(payload)); }

  // Payload builders of the op kinds.
  std::string page(const std::string& op, const std::string& id, json fields, int64_t hlc) {
    return merge("page_blob", {{"op", op}, {"page_id", id}, {"fields", fields}, {"hlc_ts", hlc}});
  }
  std::string pin(const std::string& op, const std::string& id, json fields, int64_t hlc) {
    return merge("pin_op", {{"op", op}, {"pin_id", id}, {"fields", fields}, {"hlc_ts", hlc}});
  }
  std::string trail(const std::string& op, const std::string& id, json fields, int64_t hlc) {
    return merge("lineage_op", {{"op", op}, {"lineage_id", id}, {"fields", fields}, {"hlc_ts", hlc}});
  }
  std::string tomb(json body, int64_t hlc) {
    body["hlc_ts"] = hlc;
    return merge("tombstone", body);
  }
  std::string setting(const std::string& key, json value, int64_t hlc) {
    return merge("setting_op", {{"op", "set"}, {"key", key}, {"value", value}, {"hlc_ts", hlc}});
  }
  std::string create_page(const std::string& id, const std::string& date, int64_t number, int64_t hlc) {
    return page("create_new_page", id, {{"date", date}, {"page_number", number}}, hlc);
  }
  std::string create_pin(const std::string& id, int64_t hlc, json extra = json::object()) {
    json f = {{"object_type", "note"}, {"content", "c0"}, {"title", "t0"}};
    for (auto& [k, v] : extra.items()) f[k] = v;
    return pin("create_pin", id, f, hlc);
  }
  std::string q(const std::string& sql) { return text(sql).value_or("NULL"); }
};

json doc_with(const std::string& text) {
  return {{"type", "doc"}, {"content", json::array({{{"type", "paragraph"},
                                                      {"content", json::array({{{"type", "text"}, {"text", text}}})}}})}};
}
std::string doc_text(const std::string& t) { return base::canonical_dump(doc_with(t)); }

// A version-2 update of an empty document.
std::string empty_update_b64() {
  std::vector<uint8_t> bytes = {0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0};
  return sync::codec::base64_encode(bytes);
}

// ---- Entry ----

TEST(Merge, EntryAnswersForKindsAndPayloads) {
  MergeJournal j;
  struct Case {
    std::string kind, payload, want;
  } cases[] = {
      {"page_blob", "not json", "Malformed"},
      {"snapshot", "{}", "UnknownKind"},
      {"page_blob", R"({"op":"set_focus_parent","page_id":"p"})", "UnknownSubOp"},
      {"pin_op", R"({"op":"bogus","pin_id":"x"})", "UnknownSubOp"},
      {"lineage_op", R"({"op":"bogus","lineage_id":"x"})", "UnknownSubOp"},
      {"setting_op", R"({"op":"unset","key":"a"})", "UnknownSubOp"},
      {"tombstone", R"({"op":"bogus"})", "UnknownSubOp"},
      {"page_blob", R"({"op":7,"page_id":"p"})", "UnknownSubOp"},
      {"page_blob", R"({"op":"save_page_content"})", "Malformed"},
      {"pin_op", R"({"op":"update_pin_status","pin_id":"x","fields":{}})", "Malformed"},
      {"page_yjs", R"({"page_id":"p"})", "Malformed"},
      {"page_yjs", R"({"page_id":"p","fields":{"update":"%%%"}})", "Malformed"},
      {"attachment_blob", "[]", "Malformed"},
  };
  for (const auto& c : cases) EXPECT_EQ(j.merge_raw(c.kind, c.payload), c.want) << c.kind << " " << c.payload;
}

TEST(Merge, AFailedStatementRollsBackTheWholeOp) {
  MergeJournal j;
  // The pin names a trail this device has never seen: the insert fails on
  // its foreign key and nothing of the op stays.
  EXPECT_EQ(j.create_pin("p1", H(1), {{"lineage_id", "ghost"}}).rfind("error: merge db error: ", 0), 0u);
  EXPECT_EQ(j.count("SELECT COUNT(*) FROM shared_objects"), 0);
  EXPECT_EQ(j.count("SELECT COUNT(*) FROM field_stamps"), 0);
}

// ---- Pins ----

TEST(MergePins, SubOperationsAndTheirGates) {
  MergeJournal j;
  EXPECT_EQ(j.pin("update_pin_status", "p1", {{"status", "closed"}}, H(1)), "Malformed");  // create not here yet
  EXPECT_EQ(j.create_pin("p1", H(2)), "Applied");
  EXPECT_EQ(j.create_pin("p1", H(3)), "Applied");  // already there: left alone
  struct Case {
    std::string op;
    json fields;
    int64_t hlc;
    std::string want, column, value;
  } cases[] = {
      {"update_pin_status", {{"status", "closed"}}, H(5), "Applied", "status", "closed"},
      {"update_pin_status", {{"status", "open"}}, H(5), "NotApplied", "status", "closed"},  // equal clock
      {"update_pin_status", {{"status", "open"}}, H(4), "NotApplied", "status", "closed"},
      {"update_pin_content", {{"content", "c1"}, {"title", nullptr}}, H(6), "Applied", "content || '/' || title",
       "c1/t0"},
      {"update_pin_auto_insert", {{"auto_insert", true}}, H(6), "Applied", "CAST(auto_insert AS TEXT)", "1"},
      {"update_pin_auto_insert", {{"auto_insert", "yes"}}, H(7), "Malformed", "CAST(auto_insert AS TEXT)", "1"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(j.pin(c.op, "p1", c.fields, c.hlc), c.want) << c.op;
    EXPECT_EQ(j.q("SELECT " + c.column + " FROM shared_objects WHERE id = 'p1'"), c.value) << c.op;
  }
}

// Positions count from 1, as the local reorder writes them, so the writer
// and the receivers hold the same numbers.
TEST(MergePins, ReorderKeepsArrayPlacesAndAnswersByChange) {
  MergeJournal j;
  j.create_pin("a", H(1));
  j.create_pin("b", H(1));
  EXPECT_EQ(j.merge("pin_op", {{"op", "reorder_pins"}, {"ids", json::array()}, {"hlc_ts", H(2)}}), "Applied");
  EXPECT_EQ(j.merge("pin_op", {{"op", "reorder_pins"}, {"ids", {"b", 7, "a"}}, {"hlc_ts", H(3)}}), "Applied");
  EXPECT_EQ(j.q("SELECT group_concat(id || position, ',') FROM (SELECT * FROM shared_objects ORDER BY id)"), "a3,b1");
  EXPECT_EQ(j.merge("pin_op", {{"op", "reorder_pins"}, {"ids", {"a"}}, {"hlc_ts", H(2)}}), "NotApplied");
  EXPECT_EQ(j.merge("pin_op", {{"op", "reorder_pins"}, {"ids", "a"}, {"hlc_ts", H(4)}}), "Malformed");
}

// Mend 7: a newer edit of one field never discards an older edit of another,
// whatever order the two arrive in.
TEST(MergePins, FieldsGateOnTheirOwnStamps) {
  for (bool newer_first : {true, false}) {
    MergeJournal j;
    j.create_pin("p", H(1));
    auto status = [&] { return j.pin("update_pin_status", "p", {{"status", "closed"}}, H(3)); };
    auto content = [&] { return j.pin("update_pin_content", "p", {{"content", "older edit"}}, H(2)); };
    if (newer_first) {
      EXPECT_EQ(status(), "Applied");
      EXPECT_EQ(content(), "Applied");
    } else {
      EXPECT_EQ(content(), "Applied");
      EXPECT_EQ(status(), "Applied");
    }
    EXPECT_EQ(j.q("SELECT status || '/' || content FROM shared_objects"), "closed/older edit");
    EXPECT_EQ(j.count("SELECT applied_hlc_ts FROM shared_objects") , H(3));
  }
}

TEST(MergePins, LocalPinAndTrailWritesRecordFieldStamps) {
  MergeJournal j;
  op_log::OpLogEngine engine{op_log::HlcGenerator()};
  j.exec("INSERT INTO shared_objects (id, object_type, content, created_at, updated_at) VALUES ('p', 'n', 'c', 'x', 'x')");
  j.exec("INSERT INTO lineages (id, name, created_at) VALUES ('t', 'T', 'x')");
  {
    auto g = j.lock();
    ASSERT_TRUE(op_log::emit_pin(engine, g.conn(), "p", "update_pin_status", {{"status", "closed"}}));
    ASSERT_TRUE(op_log::emit_pin(engine, g.conn(), "p", "update_pin_content", {{"content", "c2"}, {"title", nullptr}}));
    ASSERT_TRUE(op_log::emit_lineage(engine, g.conn(), "t", "rename_lineage", {{"name", "U"}}));
    ASSERT_TRUE(engine.try_apply(g.conn(), op_log::Op{op_log::OpKind::pin_op(), std::nullopt,
                                                       json{{"op", "reorder_pins"}, {"ids", {"p"}}}, 0}));
  }
  EXPECT_EQ(j.q("SELECT group_concat(table_name || '.' || field, ',') FROM (SELECT * FROM field_stamps WHERE hlc_ts > 0 "
                "ORDER BY table_name, field)"),
            "lineages.name,shared_objects.content,shared_objects.position,shared_objects.status");
  // A remote edit older than the local one loses; one of another field lands.
  const int64_t status_stamp = j.count("SELECT hlc_ts FROM field_stamps WHERE field = 'status'");
  EXPECT_EQ(j.pin("update_pin_status", "p", {{"status", "open"}}, status_stamp - 1), "NotApplied");
  EXPECT_EQ(j.pin("update_pin_scope", "p", {{"lineage_id", "t"}}, 1), "Applied");
}

// A local operation that moves pins without naming them (a reorder, a trail
// write of their page) raises their row clocks to its own, as its merge
// raises them on every other device.
TEST(MergePins, LocalMovesOfPinsRaiseTheirRowClocks) {
  struct Case {
    const char* name;
    op_log::OpKind kind;
    std::optional<std::string> doc;
    json payload;
  };
  const Case cases[] = {
      {"reorder", op_log::OpKind::pin_op(), std::nullopt, {{"op", "reorder_pins"}, {"ids", {"x"}}}},
      {"its page's trail", op_log::OpKind::page_blob(), "pg",
       {{"op", "set_focus_lineage"}, {"page_id", "pg"}, {"fields", {{"lineage_id", "t"}}}}},
  };
  for (const auto& c : cases) {
    MergeJournal j;
    op_log::OpLogEngine engine{op_log::HlcGenerator()};
    j.create_page("pg", "2024-01-01", 1, H(1));
    j.trail("create_lineage", "t", {{"name", "T"}}, H(1));
    j.create_pin("x", H(2), {{"source_page_id", "pg"}});
    {
      auto g = j.lock();
      ASSERT_TRUE(engine.try_apply(g.conn(), op_log::Op{c.kind, c.doc, c.payload, 0})) << c.name;
    }
    EXPECT_EQ(j.count("SELECT applied_hlc_ts FROM shared_objects"),
              j.count("SELECT hlc_ts FROM op_log ORDER BY rowid DESC LIMIT 1"))
        << c.name;
  }
}

// Mend 12: a pin whose source page was removed comes in as the removal
// left the page's other pins.
// A trail write of the source page newer than the pin's create moves the
// pin with the page in every arrival order, also when the trail has been
// removed since (its pins go to its parent).
TEST(MergePins, CreateMeetsANewerTrailWriteOfItsPage) {
  const std::vector<std::vector<std::string>> orders = {
      {"create", "write", "remove"}, {"write", "create", "remove"}, {"write", "remove", "create"}};
  std::vector<std::string> seen;
  for (const auto& order : orders) {
    MergeJournal j;
    j.trail("create_lineage", "up", {{"name", "up"}}, H(1));
    j.trail("create_lineage", "t", {{"name", "t"}, {"parent_id", "up"}}, H(1));
    j.create_page("pg", "2024-01-01", 1, H(1));
    for (const auto& step : order) {
      if (step == "create")
        EXPECT_EQ(j.create_pin("p", H(2), {{"source_page_id", "pg"}, {"lineage_id", nullptr}}), "Applied");
      else if (step == "write")
        EXPECT_EQ(j.page("set_focus_lineage", "pg", {{"lineage_id", "t"}}, H(3)), "Applied");
      else
        EXPECT_EQ(j.tomb({{"op", "delete_lineage"}, {"lineage_id", "t"}, {"target_lineage_id", nullptr},
                          {"parent_id", "up"}},
                         H(4)),
                  "Applied");
    }
    seen.push_back(j.q("SELECT COALESCE(lineage_id, 'none') || ' ' || (SELECT hlc_ts FROM field_stamps WHERE "
                       "table_name = 'shared_objects' AND row_id = 'p' AND field = 'lineage_id') FROM shared_objects"));
  }
  EXPECT_EQ(seen[0], "up " + std::to_string(H(3)));
  EXPECT_EQ(seen[1], seen[0]);
  EXPECT_EQ(seen[2], seen[0]);
}

// The same when the page has been removed since the trail write: a pin
// that arrives after both still moves with that write, as it moved on the
// device where it came first (before the removal released it).
TEST(MergePins, CreateMeetsANewerTrailWriteOfAPageRemovedSince) {
  std::vector<std::string> order = {"create", "delete", "write"};
  std::sort(order.begin(), order.end());
  std::vector<std::string> seen;
  do {
    MergeJournal j;
    j.trail("create_lineage", "t", {{"name", "t"}}, H(1));
    j.create_page("pg", "2024-01-01", 1, H(1));
    for (const auto& step : order) {
      if (step == "create")
        EXPECT_EQ(j.create_pin("p", H(2), {{"source_page_id", "pg"}, {"lineage_id", nullptr}}), "Applied");
      else if (step == "write")
        j.page("set_focus_lineage", "pg", {{"lineage_id", "t"}}, H(3));
      else
        EXPECT_EQ(j.tomb({{"op", "delete_page"}, {"page_id", "pg"}}, H(4)), "Applied");
    }
    seen.push_back(j.q("SELECT COALESCE(lineage_id, 'none') || ' ' || status || ' ' || "
                       "COALESCE(source_page_id, 'none') || ' ' || (SELECT hlc_ts FROM field_stamps WHERE "
                       "table_name = 'shared_objects' AND row_id = 'p' AND field = 'lineage_id') FROM shared_objects"));
  } while (std::next_permutation(order.begin(), order.end()));
  ASSERT_EQ(seen.size(), 6u);
  for (const auto& s : seen) EXPECT_EQ(s, "t orphaned none " + std::to_string(H(3)));
}

TEST(MergePins, CreateNamingARemovedPageIsStoredOrphaned) {
  MergeJournal j;
  j.create_page("pg", "2024-01-01", 1, H(1));
  EXPECT_EQ(j.tomb({{"op", "delete_page"}, {"page_id", "pg"}}, H(5)), "Applied");
  EXPECT_EQ(j.create_pin("p", H(2), {{"source_page_id", "pg"}}), "Applied");
  EXPECT_EQ(j.q("SELECT status || '/' || COALESCE(source_page_id, 'none') FROM shared_objects"), "orphaned/none");
}

// ---- Trails ----

TEST(MergeTrails, CreateRenameParent) {
  MergeJournal j;
  EXPECT_EQ(j.trail("rename_lineage", "t", {{"name", "X"}}, H(1)), "Malformed");
  EXPECT_EQ(j.trail("create_lineage", "t", {{"name", "T"}}, H(2)), "Applied");
  EXPECT_EQ(j.trail("create_lineage", "u", {{"name", "U"}, {"mode", "continuous"}, {"parent_id", "t"}}, H(2)),
            "Applied");
  EXPECT_EQ(j.trail("rename_lineage", "t", {{"name", "T2"}}, H(3)), "Applied");
  EXPECT_EQ(j.trail("rename_lineage", "t", {{"name", "T1"}}, H(3)), "NotApplied");
  EXPECT_EQ(j.trail("set_lineage_parent", "u", {{"parent_id", nullptr}}, H(4)), "Applied");
  EXPECT_EQ(j.q("SELECT group_concat(id || ':' || name || ':' || mode || ':' || COALESCE(parent_id, '-'), ',') "
                "FROM (SELECT * FROM lineages ORDER BY id)"),
            "t:T2:discrete:-,u:U:continuous:-");
}

// Mend 9: two trails claiming one name end alike in either order.
TEST(MergeTrails, NameClaimsSettleByClockThenId) {
  struct Claim {
    std::string id;
    int64_t hlc;
  };
  const std::vector<std::vector<Claim>> orders = {{{"a", H(2)}, {"b", H(1)}}, {{"b", H(1)}, {"a", H(2)}}};
  for (const auto& order : orders) {
    MergeJournal j;
    j.trail("create_lineage", "c", {{"name", "Work (2)"}}, H(0));
    for (const auto& c : order) EXPECT_EQ(j.trail("create_lineage", c.id, {{"name", "Work"}}, c.hlc), "Applied");
    EXPECT_EQ(j.q("SELECT group_concat(id || '=' || name, ',') FROM (SELECT * FROM lineages ORDER BY id)"),
              "a=Work (3),b=Work,c=Work (2)");
  }
  // Equal clocks: the lower id keeps the name; a rename claims like a create.
  MergeJournal j;
  j.trail("create_lineage", "z", {{"name", "Home"}}, H(1));
  j.trail("create_lineage", "y", {{"name", "Home"}}, H(1));
  EXPECT_EQ(j.q("SELECT name FROM lineages WHERE id = 'y'"), "Home");
  EXPECT_EQ(j.trail("rename_lineage", "x0", {{"name", "Home"}}, H(9)), "Malformed");
  j.trail("create_lineage", "w", {{"name", "Other"}}, H(1));
  EXPECT_EQ(j.trail("rename_lineage", "w", {{"name", "Home"}}, H(5)), "Applied");
  EXPECT_EQ(j.q("SELECT name FROM lineages WHERE id = 'w'"), "Home (3)");
}

// Mend 8: fold and deletion move every row still naming the trail, even a
// row stamped after the removal, and later ops naming it are redirected.
TEST(MergeTrails, FoldAndDeleteMoveEveryRowAndRedirectLaterOps) {
  MergeJournal j;
  j.trail("create_lineage", "root", {{"name", "Root"}}, H(1));
  j.trail("create_lineage", "src", {{"name", "Src"}, {"parent_id", "root"}}, H(1));
  j.trail("create_lineage", "dst", {{"name", "Dst"}}, H(1));
  j.trail("create_lineage", "kid", {{"name", "Kid"}, {"parent_id", "src"}}, H(1));
  j.create_page("pg", "2024-01-01", 1, H(1));
  j.page("set_focus_lineage", "pg", {{"lineage_id", "src"}}, H(9));  // newer than the fold
  j.create_pin("pn", H(9), {{"lineage_id", "src"}});
  EXPECT_EQ(j.tomb({{"op", "fold_lineage"}, {"source_id", "src"}, {"target_id", "dst"}}, H(5)), "Applied");
  EXPECT_EQ(j.count("SELECT COUNT(*) FROM lineages WHERE id = 'src'"), 0);
  EXPECT_EQ(j.q("SELECT lineage_id FROM pages WHERE id = 'pg'"), "dst");
  EXPECT_EQ(j.q("SELECT lineage_id FROM shared_objects WHERE id = 'pn'"), "dst");
  EXPECT_EQ(j.q("SELECT parent_id FROM lineages WHERE id = 'kid'"), "root");
  // Arriving late, ops naming the folded trail land where the fold moved rows.
  j.create_page("pg2", "2024-01-01", 2, H(1));
  EXPECT_EQ(j.page("set_focus_lineage", "pg2", {{"lineage_id", "src"}}, H(3)), "Applied");
  EXPECT_EQ(j.q("SELECT lineage_id FROM pages WHERE id = 'pg2'"), "dst");
  EXPECT_EQ(j.trail("set_lineage_parent", "dst", {{"parent_id", "src"}}, H(3)), "Applied");
  EXPECT_EQ(j.q("SELECT parent_id FROM lineages WHERE id = 'dst'"), "root");
  EXPECT_EQ(j.trail("rename_lineage", "src", {{"name", "Gone"}}, H(9)), "NotApplied");  // removed, not pending
  EXPECT_EQ(j.trail("create_lineage", "src", {{"name", "Src"}}, H(1)), "NotApplied");

  // Deletion without a target: pages lose the trail, pins go to its parent.
  j.trail("create_lineage", "del", {{"name", "Del"}, {"parent_id", "root"}}, H(1));
  j.page("set_focus_lineage", "pg2", {{"lineage_id", "del"}}, H(20));
  j.create_pin("pn2", H(20), {{"lineage_id", "del"}});
  EXPECT_EQ(j.tomb({{"op", "delete_lineage"}, {"lineage_id", "del"}, {"target_lineage_id", nullptr}}, H(10)),
            "Applied");
  EXPECT_EQ(j.q("SELECT COALESCE(lineage_id, 'none') FROM pages WHERE id = 'pg2'"), "none");
  EXPECT_EQ(j.q("SELECT lineage_id FROM shared_objects WHERE id = 'pn2'"), "root");
  EXPECT_EQ(j.pin("update_pin_scope", "pn", {{"lineage_id", "del"}}, H(30)), "Applied");
  EXPECT_EQ(j.q("SELECT lineage_id FROM shared_objects WHERE id = 'pn'"), "root");
}

// A page moved to a trail that another device deleted meanwhile: its pins
// end where the deletion lifts the trail's pins (its parent), in either
// arrival order, and the page where it lifts pages (none, or the target).
TEST(MergeTrails, PinsMovedWithTheirPageToADeletedTrailEndAlikeInBothOrders) {
  struct Case {
    const char* name;
    json removal;
    std::string want;  // page trail / pin trail
  } cases[] = {
      {"deleted without a target",
       {{"op", "delete_lineage"}, {"lineage_id", "gone"}, {"target_lineage_id", nullptr}, {"parent_id", "up"}},
       "none/up"},
      {"deleted into another trail",
       {{"op", "delete_lineage"}, {"lineage_id", "gone"}, {"target_lineage_id", "other"}, {"parent_id", "up"}},
       "other/other"},
      {"folded", {{"op", "fold_lineage"}, {"source_id", "gone"}, {"target_id", "other"}, {"parent_id", "up"}},
       "other/other"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> seen;
    for (bool removal_first : {false, true}) {
      MergeJournal j;
      j.trail("create_lineage", "up", {{"name", "Up"}}, H(1));
      j.trail("create_lineage", "other", {{"name", "Other"}}, H(1));
      j.trail("create_lineage", "gone", {{"name", "Gone"}, {"parent_id", "up"}}, H(1));
      j.create_page("pg", "2024-01-01", 1, H(1));
      j.create_pin("x", H(2), {{"source_page_id", "pg"}});
      if (removal_first) j.tomb(c.removal, H(4));
      EXPECT_EQ(j.page("set_focus_lineage", "pg", {{"lineage_id", "gone"}}, H(5)), "Applied") << c.name;
      if (!removal_first) j.tomb(c.removal, H(4));
      seen.push_back(j.q("SELECT COALESCE((SELECT lineage_id FROM pages), 'none') || '/' || "
                         "COALESCE((SELECT lineage_id FROM shared_objects), 'none')"));
    }
    EXPECT_EQ(seen[0], c.want) << c.name << " (write first)";
    EXPECT_EQ(seen[1], c.want) << c.name << " (removal first)";
  }
}

// Two devices remove one trail at once, one folding it and one deleting
// it, while a third trail was folded into it: the newest removal decides
// where its pages, pins and child trails end, in whatever order the three
// arrive.
TEST(MergeTrails, TwoRemovalsOfOneTrailEndAlikeInEveryOrder) {
  struct Case {
    const char* name;
    int64_t fold_at, delete_at;
    std::string want;  // page trail / pin trail / child's parent
  } cases[] = {
      {"the fold is newer", 5, 4, "t/t/pb"},
      {"the deletion is newer", 4, 5, "none/pa/pa"},
  };
  for (const auto& c : cases) {
    std::vector<int> order = {0, 1, 2};
    do {
      MergeJournal j;
      for (const char* id : {"r", "s", "t", "pa", "pb"}) j.trail("create_lineage", id, {{"name", id}}, H(1));
      j.trail("create_lineage", "kid", {{"name", "kid"}, {"parent_id", "s"}}, H(1));
      j.create_page("pg", "2024-01-01", 1, H(1));
      j.page("set_focus_lineage", "pg", {{"lineage_id", "r"}}, H(2));
      j.create_pin("pn", H(2), {{"lineage_id", "r"}});
      const json removals[] = {
          {{"op", "fold_lineage"}, {"source_id", "r"}, {"target_id", "s"}, {"parent_id", nullptr}, {"hlc_ts", H(3)}},
          {{"op", "fold_lineage"}, {"source_id", "s"}, {"target_id", "t"}, {"parent_id", "pb"}, {"hlc_ts", H(c.fold_at)}},
          {{"op", "delete_lineage"}, {"lineage_id", "s"}, {"target_lineage_id", nullptr}, {"parent_id", "pa"},
           {"hlc_ts", H(c.delete_at)}},
      };
      std::string arrival;
      for (int i : order) {
        arrival += std::to_string(i);
        EXPECT_EQ(j.merge("tombstone", removals[i]), "Applied") << c.name << " order " << arrival;
      }
      EXPECT_EQ(j.q("SELECT COALESCE((SELECT lineage_id FROM pages WHERE id = 'pg'), 'none') || '/' || "
                    "COALESCE((SELECT lineage_id FROM shared_objects WHERE id = 'pn'), 'none') || '/' || "
                    "COALESCE((SELECT parent_id FROM lineages WHERE id = 'kid'), 'none')"),
                c.want)
          << c.name << ", arrival order " << arrival;
    } while (std::next_permutation(order.begin(), order.end()));
  }
}

// Two devices fold two trails each into the other (one also deletes its
// target): whichever fold comes first here, the later one walks past the
// trail it removes instead of moving rows onto it and failing its final
// deletion, and every order ends alike.
TEST(MergeTrails, FoldsOfTwoTrailsIntoEachOtherEndAlikeInEveryOrder) {
  struct Case {
    const char* name;
    std::vector<json> removals;
    std::string want;  // trails left / page x / page y / pin x / pin y
  } cases[] = {
      {"two folds",
       {{{"op", "fold_lineage"}, {"source_id", "x"}, {"target_id", "y"}, {"parent_id", nullptr}, {"hlc_ts", H(5)}},
        {{"op", "fold_lineage"}, {"source_id", "y"}, {"target_id", "x"}, {"parent_id", nullptr}, {"hlc_ts", H(7)}}},
       "k/none/none/none/none"},
      {"two folds and a deletion of the first target",
       {{{"op", "fold_lineage"}, {"source_id", "x"}, {"target_id", "y"}, {"parent_id", "k"}, {"hlc_ts", H(5)}},
        {{"op", "delete_lineage"}, {"lineage_id", "y"}, {"target_lineage_id", nullptr}, {"parent_id", "k"},
         {"hlc_ts", H(6)}},
        {{"op", "fold_lineage"}, {"source_id", "y"}, {"target_id", "x"}, {"parent_id", "k"}, {"hlc_ts", H(7)}}},
       "k/none/none/none/none"},
  };
  for (const auto& c : cases) {
    std::vector<int> order(c.removals.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = static_cast<int>(i);
    do {
      MergeJournal j;
      j.trail("create_lineage", "k", {{"name", "k"}}, H(1));
      for (const char* id : {"x", "y"}) {
        j.trail("create_lineage", id, {{"name", id}, {"parent_id", "k"}}, H(1));
        j.create_page(std::string("pg") + id, "2024-01-01", id[0] == 'x' ? 1 : 2, H(1));
        j.page("set_focus_lineage", std::string("pg") + id, {{"lineage_id", id}}, H(2));
        j.create_pin(std::string("pn") + id, H(2), {{"lineage_id", id}});
      }
      std::string arrival;
      for (int i : order) {
        arrival += std::to_string(i);
        EXPECT_EQ(j.merge("tombstone", c.removals[static_cast<std::size_t>(i)]), "Applied")
            << c.name << " order " << arrival;
      }
      EXPECT_EQ(j.q("SELECT (SELECT group_concat(id) FROM lineages) || '/' || "
                    "COALESCE((SELECT lineage_id FROM pages WHERE id = 'pgx'), 'none') || '/' || "
                    "COALESCE((SELECT lineage_id FROM pages WHERE id = 'pgy'), 'none') || '/' || "
                    "COALESCE((SELECT lineage_id FROM shared_objects WHERE id = 'pnx'), 'none') || '/' || "
                    "COALESCE((SELECT lineage_id FROM shared_objects WHERE id = 'pny'), 'none')"),
                c.want)
          << c.name << ", arrival order " << arrival;
    } while (std::next_permutation(order.begin(), order.end()));
  }
}

// A removal lifts the trail's children to the parent its writer recorded,
// not to whatever parent this device holds for it by then (a newer
// set_lineage_parent the writer never saw), and never makes a trail its
// own parent when merged parent edits left a cycle.
TEST(MergeTrails, RemovalLiftsChildrenToTheRecordedParent) {
  MergeJournal j;
  j.trail("create_lineage", "p", {{"name", "P"}}, H(1));
  j.trail("create_lineage", "src", {{"name", "Src"}, {"parent_id", "p"}}, H(1));
  j.trail("create_lineage", "dst", {{"name", "Dst"}}, H(1));
  j.trail("create_lineage", "kid", {{"name", "Kid"}, {"parent_id", "src"}}, H(2));
  // Newer than the fold, from a device that had not seen it: a cycle p <-> src.
  EXPECT_EQ(j.trail("set_lineage_parent", "p", {{"parent_id", "src"}}, H(3)), "Applied");
  EXPECT_EQ(j.trail("set_lineage_parent", "src", {{"parent_id", "kid"}}, H(9)), "Applied");
  EXPECT_EQ(j.tomb({{"op", "fold_lineage"}, {"source_id", "src"}, {"target_id", "dst"}, {"parent_id", "p"}}, H(5)),
            "Applied");
  EXPECT_EQ(j.q("SELECT COALESCE(parent_id, 'none') FROM lineages WHERE id = 'kid'"), "p");
  EXPECT_EQ(j.q("SELECT COALESCE(parent_id, 'none') FROM lineages WHERE id = 'p'"), "none");
  // A late op naming the folded trail follows the same recorded parent.
  j.trail("create_lineage", "late", {{"name", "Late"}}, H(1));
  EXPECT_EQ(j.trail("set_lineage_parent", "late", {{"parent_id", "src"}}, H(4)), "Applied");
  EXPECT_EQ(j.q("SELECT parent_id FROM lineages WHERE id = 'late'"), "p");
  EXPECT_EQ(j.trail("set_lineage_parent", "p", {{"parent_id", "src"}}, H(12)), "Applied");
  EXPECT_EQ(j.q("SELECT COALESCE(parent_id, 'none') FROM lineages WHERE id = 'p'"), "none");
}

// Trail names depend only on the claims held: the oldest claim keeps a
// name, a newer one takes the first "{name} (n)" left, whatever order the
// creates, renames and removals arrive in.
TEST(MergeTrails, NamesDependOnlyOnTheClaimsHeld) {
  struct Step {
    const char* what;  // "create", "rename" or "delete"
    const char* id;
    const char* name;
    int64_t at;
  };
  const std::vector<Step> steps = {
      {"create", "x", "work", 2}, {"create", "y", "work", 1},   {"create", "z", "work (2)", 3},
      {"create", "w", "home", 4}, {"rename", "w", "work", 5},   {"delete", "y", "", 6},
  };
  const std::vector<std::vector<int>> orders = {
      {0, 1, 2, 3, 4, 5}, {2, 1, 0, 3, 4, 5}, {5, 3, 4, 2, 1, 0}, {1, 5, 3, 0, 2, 4}};
  std::string first;
  for (const auto& order : orders) {
    MergeJournal j;
    for (int i : order) {
      const Step& st = steps[static_cast<std::size_t>(i)];
      const std::string what = st.what;
      if (what == "create")
        j.trail("create_lineage", st.id, {{"name", st.name}}, H(st.at));
      else if (what == "rename")
        j.trail("rename_lineage", st.id, {{"name", st.name}}, H(st.at));
      else
        j.tomb({{"op", "delete_lineage"}, {"lineage_id", st.id}}, H(st.at));
      // Every step leaves the names settled: settling again moves none.
      const std::string now = j.q("SELECT group_concat(id || '=' || name, ' ') FROM (SELECT id, name FROM lineages "
                                  "ORDER BY id)");
      ASSERT_TRUE(commands::settle_trail_names(j.lock().conn()).ok());
      EXPECT_EQ(j.q("SELECT group_concat(id || '=' || name, ' ') FROM (SELECT id, name FROM lineages ORDER BY id)"),
                now)
          << "after " << st.what << " " << st.id;
    }
    const std::string names = j.q("SELECT group_concat(id || '=' || name, ' ') FROM (SELECT id, name FROM lineages "
                                  "ORDER BY id)");
    if (first.empty()) first = names;
    EXPECT_EQ(names, first);
  }
  // y's removal frees "work" for x; z keeps its own claim; w's rename is newest.
  EXPECT_EQ(first, "w=work (3) x=work z=work (2)");
}

// Mend 8: a pin removal wins over newer field edits unless the create is newer.
TEST(MergeTombstones, PinRemovalWinsOverFieldEdits) {
  MergeJournal j;
  j.create_pin("p", H(1));
  j.pin("update_pin_status", "p", {{"status", "closed"}}, H(9));
  EXPECT_EQ(j.tomb({{"op", "delete_pin"}, {"pin_id", "p"}}, H(5)), "Applied");
  EXPECT_EQ(j.count("SELECT COUNT(*) FROM shared_objects"), 0);
  EXPECT_EQ(j.count("SELECT COUNT(*) FROM field_stamps"), 0);
  EXPECT_EQ(j.pin("update_pin_content", "p", {{"content", "late"}}, H(12)), "NotApplied");
  EXPECT_EQ(j.create_pin("p", H(3)), "NotApplied");
  EXPECT_EQ(j.tomb({{"op", "delete_pin"}, {"pin_id", "never"}}, H(5)), "Applied");
  // Made again after the removal: the older removal leaves it.
  j.create_pin("q", H(20));
  EXPECT_EQ(j.tomb({{"op", "delete_pin"}, {"pin_id", "q"}}, H(15)), "NotApplied");
  EXPECT_EQ(j.count("SELECT COUNT(*) FROM shared_objects WHERE id = 'q'"), 1);
}

// ---- Settings ----

TEST(MergeSettings, SetAndRemove) {
  MergeJournal j;
  struct Case {
    std::string key;
    json value;
    int64_t hlc;
    std::string want;
  } cases[] = {
      {"ui_scale", "2", H(1), "NotApplied"},   {"theme", "dark", H(2), "Applied"},
      {"theme", "light", H(2), "NotApplied"},  {"theme", "light", H(3), "Applied"},
      {"theme", nullptr, H(3), "NotApplied"},  {"theme", nullptr, H(4), "Applied"},
      {"absent", nullptr, H(4), "Applied"},
      // Mend 12: a value older than a removal already run stays removed.
      {"theme", "stale", H(3), "NotApplied"},  {"theme", "fresh", H(5), "Applied"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(j.setting(c.key, c.value, c.hlc), c.want) << c.key << " " << c.value.dump() << " " << c.hlc;
  EXPECT_EQ(j.q("SELECT value FROM settings WHERE key = 'theme'"), "fresh");
  EXPECT_EQ(j.count("SELECT COUNT(*) FROM settings WHERE key = 'ui_scale'"), 0);
}

// ---- Pages ----

TEST(MergePages, CreatesTakeTheNextFreeNumberOfTheirDate) {
  MergeJournal j;
  EXPECT_EQ(j.create_page("mine", "2024-03-01", 1, H(1)), "Applied");
  EXPECT_EQ(j.create_page("theirs", "2024-03-01", 1, H(2)), "Applied");
  EXPECT_EQ(j.create_page("third", "2024-03-01", 1, H(3)), "Applied");
  EXPECT_EQ(j.create_page("mine", "2024-04-04", 9, H(4)), "Applied");  // present: left as it is
  EXPECT_EQ(j.q("SELECT group_concat(id || date || '#' || page_number, ',') FROM (SELECT * FROM pages ORDER BY "
                "page_number)"),
            "mine2024-03-01#1,theirs2024-03-01#2,third2024-03-01#3");
  EXPECT_EQ(j.page("create_new_page", "x", {{"date", "2024-03-01"}, {"page_number", 1.5}}, H(5)), "Malformed");
  EXPECT_EQ(j.q("SELECT created_at FROM pages WHERE id = 'mine'"), "2023-11-14T22:13:20.001+00:00");
}

TEST(MergePages, FieldGates) {
  MergeJournal j;
  j.create_page("p", "2024-01-01", 1, H(1));
  struct Case {
    std::string op;
    json fields;
    int64_t hlc;
    std::string want;
  } cases[] = {
      {"update_what_matters_now", {{"text", "focus"}}, H(3), "Applied"},
      {"update_what_matters_now", {{"text", "again"}}, H(3), "Applied"},  // inclusive
      {"update_what_matters_now", {{"text", "old"}}, H(2), "NotApplied"},
      {"update_what_shifted", {{"text", "shift"}}, 0, "Applied"},  // no clock: field stamp still 0
      {"save_page_content", {{"content_json", doc_text("a")}}, H(4), "Applied"},
      {"save_page_content", {{"content_json", doc_text("b")}}, H(4), "NotApplied"},  // strict
      {"set_focus_lineage", {{"lineage_id", nullptr}}, H(2), "Applied"},
  };
  for (const auto& c : cases) EXPECT_EQ(j.page(c.op, "p", c.fields, c.hlc), c.want) << c.op << " " << c.hlc;
  EXPECT_EQ(j.q("SELECT what_matters_now || '/' || what_shifted FROM pages"), "again/shift");
  EXPECT_EQ(j.count("SELECT COUNT(*) FROM pages_fts WHERE pages_fts MATCH 'again'"), 1);
}

// What the writer's own commands change beside the field: the "complete"
// flag of the shift note, and the page's pins moving with its trail unless
// a newer scope write of their own stands.
TEST(MergePages, WritesFollowTheWritersSideEffects) {
  MergeJournal j;
  j.create_page("p", "2024-01-01", 1, H(1));
  j.trail("create_lineage", "t1", {{"name", "T"}, {"mode", "discrete"}, {"parent_id", nullptr}}, H(1));
  j.create_pin("a", H(2), {{"source_page_id", "p"}});
  j.create_pin("b", H(2), {{"source_page_id", "p"}});
  EXPECT_EQ(j.pin("update_pin_scope", "b", {{"lineage_id", nullptr}}, H(9)), "Applied");

  EXPECT_EQ(j.page("update_what_shifted", "p", {{"text", "moved"}}, H(3)), "Applied");
  EXPECT_EQ(j.q("SELECT CAST(what_shifted_complete AS TEXT) FROM pages"), "1");
  EXPECT_EQ(j.page("update_what_shifted", "p", {{"text", nullptr}}, H(4)), "Applied");
  EXPECT_EQ(j.q("SELECT CAST(what_shifted_complete AS TEXT) FROM pages"), "0");

  EXPECT_EQ(j.page("set_focus_lineage", "p", {{"lineage_id", "t1"}}, H(5)), "Applied");
  EXPECT_EQ(j.q("SELECT group_concat(id || ':' || COALESCE(lineage_id, '-'), ',') FROM "
                "(SELECT * FROM shared_objects ORDER BY id)"),
            "a:t1,b:-");
}

TEST(MergePages, FocusBeforeCreateMakesATodayPage) {
  sync_store_test::FixedClock clock(sync_store_test::kT);
  MergeJournal j;
  EXPECT_EQ(j.page("update_what_matters_now", "p", {{"text", "early"}}, H(3)), "Applied");
  EXPECT_EQ(j.q("SELECT date || '#' || page_number FROM pages"), "2023-11-14#1");
  EXPECT_EQ(j.create_page("p", "2024-01-01", 4, H(1)), "Applied");
  EXPECT_EQ(j.q("SELECT date || '#' || page_number || what_matters_now FROM pages"), "2023-11-14#1early");
}

TEST(MergePages, ContentSaveForAMissingPage) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, json>> tombstones;  // (op, hlc) in ms offsets
    std::string doc;
    int64_t save_at;
    bool newer_save_logged;
    std::string want;
    int64_t pages;
  } cases[] = {
      {"never deleted: waits for its create", {}, "text", 5, false, "Malformed", 0},
      {"collected, text disproves it", {{"cleanup_orphan_page", 3}}, "text", 2, false, "Applied", 1},
      // Mend 11: a tombstone or a newer save explains the missing page.
      {"collected, empty document", {{"cleanup_orphan_page", 3}}, "", 5, false, "NotApplied", 0},
      {"deleted later by the user", {{"delete_page", 8}}, "text", 5, false, "NotApplied", 0},
      {"deleted earlier by the user", {{"delete_page", 4}}, "text", 5, false, "Applied", 1},
      // Another device issued the same clock value: the removal wins the tie.
      {"deleted by the user at the same clock", {{"delete_page", 5}}, "text", 5, false, "NotApplied", 0},
      {"a newer save in the log", {{"delete_page", 4}}, "text", 5, true, "NotApplied", 0},
      // A collection its text disproves does not outweigh a newer deletion.
      {"collected earlier, deleted later by the user", {{"cleanup_orphan_page", 3}, {"delete_page", 8}}, "text", 5,
       false, "NotApplied", 0},
  };
  for (const auto& c : cases) {
    MergeJournal j;
    j.create_page("p", "2024-02-02", 1, H(1));
    j.page("update_what_matters_now", "p", {{"text", "kept focus"}}, H(2));
    for (const auto& [op, at] : c.tombstones) {
      if (op == "cleanup_orphan_page") {
        j.exec("DELETE FROM pages WHERE id = 'p'");  // collected on another device while blank
        j.exec("INSERT INTO op_log (op_id, op_kind, payload_blob, hlc_ts, state, applied_at, created_at) VALUES "
               "('gc', 'tombstone', '{\"op\":\"cleanup_orphan_page\",\"page_id\":\"p\"}', " +
               std::to_string(H(at.get<int64_t>())) + ", 'received', 0, 0)");
      } else {
        j.tomb({{"op", op}, {"page_id", "p"}}, H(at.get<int64_t>()));
      }
    }
    if (c.tombstones.empty()) j.exec("DELETE FROM pages WHERE id = 'p'; DELETE FROM op_log");
    if (c.newer_save_logged)
      j.exec("INSERT INTO op_log (op_id, op_kind, payload_blob, hlc_ts, state, applied_at, created_at) VALUES ('ns', "
             "'page_blob', '{\"op\":\"save_page_content\",\"page_id\":\"p\"}', " +
             std::to_string(H(9)) + ", 'received', 0, 0)");
    const std::string doc = c.doc.empty() ? base::canonical_dump(json{{"type", "doc"}}) : doc_text(c.doc);
    EXPECT_EQ(j.page("save_page_content", "p", {{"content_json", doc}}, H(c.save_at)), c.want) << c.name;
    EXPECT_EQ(j.count("SELECT COUNT(*) FROM pages"), c.pages) << c.name;
    if (c.pages == 1) {
      EXPECT_EQ(j.q("SELECT date || '#' || page_number || '/' || what_matters_now || '/' || "
                    "COALESCE(what_shifted, 'none') FROM pages"),
                "2024-02-02#1/kept focus/none")
          << c.name;
    }
  }
}

// A page's search row follows from its columns alone, as on its writer: a
// page with nothing to find has none, whichever op left it so.
TEST(MergePages, SearchRowOnlyForAPageWithSomethingToFind) {
  MergeJournal j;
  struct Step {
    const char* name;
    std::function<void(MergeJournal&)> merge;
    const char* row;  // content|focus|shifted, "-" for none
  } steps[] = {
      {"blank create", [](MergeJournal& j) { j.create_page("p", "2024-02-02", 1, H(1)); }, "-"},
      {"save with text", [](MergeJournal& j) { j.page("save_page_content", "p", {{"content_json", doc_text("body")}}, H(2)); },
       "body|NULL|NULL"},
      {"save without text",
       [](MergeJournal& j) { j.page("save_page_content", "p", {{"content_json", R"({"type":"doc"})"}}, H(3)); }, "-"},
      {"focus line", [](MergeJournal& j) { j.page("update_what_matters_now", "p", {{"text", "focus"}}, H(4)); },
       "|focus|NULL"},
      {"focus line cleared", [](MergeJournal& j) { j.page("update_what_matters_now", "p", {{"text", ""}}, H(5)); },
       "-"},
      {"note", [](MergeJournal& j) { j.page("update_what_shifted", "p", {{"text", "note"}}, H(6)); }, "||note"},
      {"note cleared", [](MergeJournal& j) { j.page("update_what_shifted", "p", {{"text", nullptr}}, H(7)); }, "-"},
      {"blank clone",
       [](MergeJournal& j) {
         j.page("clone_page_for_new_day", "c",
                {{"target_date", "2024-02-03"}, {"page_number", 1}, {"content_json", nullptr},
                 {"what_matters_now", nullptr}, {"lineage_id", nullptr}},
                H(8));
       },
       "-"},
  };
  for (const auto& step : steps) {
    step.merge(j);
    EXPECT_EQ(j.q("SELECT COALESCE(group_concat(COALESCE(content, 'NULL') || '|' || COALESCE(what_matters_now, "
                  "'NULL') || '|' || COALESCE(what_shifted, 'NULL'), ';'), '-') FROM pages_fts"),
              step.row)
        << step.name;
  }
}

// A page brought back from the log stamps the fields its create carried
// blank as that create did (not at all), so its stamps equal those of the
// device where the older deletion came too late to remove it.
TEST(MergePages, BroughtBackPageStampsBlankCreateFieldsAsTheCreateDid) {
  std::vector<std::string> stamps;
  for (bool delete_first : {false, true}) {
    MergeJournal j;
    j.page("clone_page_for_new_day", "c",
           {{"source_page_id", "s"}, {"target_date", "2024-02-03"}, {"page_number", 1},
            {"content_json", doc_text("copied")}, {"what_matters_now", nullptr}, {"lineage_id", nullptr}},
           H(1));
    const auto save = [&] { j.page("save_page_content", "c", {{"content_json", doc_text("later")}}, H(5)); };
    const auto remove = [&] { return j.tomb({{"op", "delete_page"}, {"page_id", "c"}}, H(3)); };
    if (delete_first) {
      EXPECT_EQ(remove(), "Applied");
      save();  // newer than the deletion: the page comes back
    } else {
      save();
      EXPECT_EQ(remove(), "NotApplied");
    }
    stamps.push_back(j.q("SELECT content_json || ' ' || (hlc_content = " + std::to_string(H(5)) +
                         ") || ' ' || hlc_focus || ' ' || hlc_shifted || ' ' || hlc_lineage FROM pages"));
  }
  EXPECT_EQ(stamps[0], doc_text("later") + " 1 0 0 0");
  EXPECT_EQ(stamps[1], stamps[0]);
}

// Mend 11: a focus op for a page deleted before it comes back where the
// page was, with what the log last wrote, not as a blank page today.
TEST(MergePages, FocusAfterAnOlderDeleteResurrectsFromTheLog) {
  MergeJournal j;
  j.create_page("p", "2024-02-02", 3, H(1));
  j.page("save_page_content", "p", {{"content_json", doc_text("body")}}, H(2));
  EXPECT_EQ(j.tomb({{"op", "delete_page"}, {"page_id", "p"}}, H(4)), "Applied");
  EXPECT_EQ(j.page("update_what_matters_now", "p", {{"text", "back"}}, H(3)), "NotApplied");  // older
  EXPECT_EQ(j.count("SELECT COUNT(*) FROM pages"), 0);
  EXPECT_EQ(j.page("update_what_matters_now", "p", {{"text", "back"}}, H(6)), "Applied");
  EXPECT_EQ(j.q("SELECT date || '#' || page_number || '/' || what_matters_now FROM pages"), "2024-02-02#3/back");
  EXPECT_EQ(j.q("SELECT content_json FROM pages"), doc_text("body"));

  // Brought back by a trail write, without a document: its focus line is
  // still found, as on the devices that never deleted it.
  j.trail("create_lineage", "t", {{"name", "trail"}}, H(1));
  j.create_page("q", "2024-02-02", 4, H(1));
  j.page("update_what_matters_now", "q", {{"text", "findable"}}, H(2));
  EXPECT_EQ(j.tomb({{"op", "delete_page"}, {"page_id", "q"}}, H(4)), "Applied");
  EXPECT_EQ(j.page("set_focus_lineage", "q", {{"lineage_id", "t"}}, H(6)), "Applied");
  EXPECT_EQ(j.count("SELECT COUNT(*) FROM pages_fts WHERE page_id = 'q' AND what_matters_now = 'findable'"), 1);
}

// A page brought back whose newest document came from a CRDT save takes
// that save's stamp: a pin made before it and not hosted in it is flagged
// as on the device that never removed the page.
TEST(MergePages, ResurrectionStampsTheDocumentWithItsSave) {
  std::vector<std::string> seen;
  for (bool removed : {false, true}) {
    MergeJournal j;
    j.create_page("p", "2024-02-02", 3, H(1));
    j.create_pin("x", H(2), {{"source_page_id", "p"}});
    j.merge("page_yjs", {{"op", "yjs_update"},
                         {"page_id", "p"},
                         {"fields", {{"update", empty_update_b64()}, {"content_json", doc_text("no pin here")}}},
                         {"hlc_ts", H(3)}});
    // The removal arrives before the newer focus line on one device, after
    // it on the other, where the newer write keeps the page.
    if (removed) j.tomb({{"op", "delete_page"}, {"page_id", "p"}}, H(4));
    EXPECT_EQ(j.page("update_what_matters_now", "p", {{"text", "back"}}, H(5)), "Applied");
    if (!removed) {
      EXPECT_EQ(j.tomb({{"op", "delete_page"}, {"page_id", "p"}}, H(4)), "NotApplied");
    }
    seen.push_back(j.q("SELECT content_json || ' ' || hlc_content || ' ' || (SELECT status || '/' || "
                       "COALESCE(source_page_id, '-') || '/' || diverged FROM shared_objects) FROM pages"));
  }
  EXPECT_EQ(seen[0], doc_text("no pin here") + " " + std::to_string(H(3)) + " orphaned/p/1");
  EXPECT_EQ(seen[1], seen[0]);
}

TEST(MergePages, CloneMergesAsACreateOnItsDate) {
  MergeJournal j;
  j.create_page("other", "2024-05-05", 1, H(1));
  EXPECT_EQ(j.page("clone_page_for_new_day", "c",
                   {{"source_page_id", "s"}, {"target_date", "2024-05-05"}, {"lineage_id", nullptr},
                    {"content_json", doc_text("copied")}, {"what_matters_now", "carry"}},
                   H(2)),
            "Applied");
  EXPECT_EQ(j.q("SELECT page_number || what_matters_now FROM pages WHERE id = 'c'"), "2carry");
  EXPECT_EQ(j.page("save_page_content", "c", {{"content_json", doc_text("edited")}}, H(3)), "Applied");
}

// Page numbers follow the pages a date holds, not the order they arrived
// in: two devices that saw one create before a deletion and the other after
// it still show the same numbers.
TEST(MergePages, PageNumbersDependOnlyOnThePagesHeld) {
  // Each step: "create id number" or "delete id". A's own page a1 (1), B's b2 (2) and B's b1 (1, deleted by B later).
  const std::vector<std::vector<std::string>> orders = {
      {"create a1 1", "create b1 1", "create b2 2", "delete b1"},
      {"create b1 1", "create b2 2", "create a1 1", "delete b1"},
      {"create b1 1", "create b2 2", "delete b1", "create a1 1"},
  };
  std::vector<std::string> seen;
  for (const auto& order : orders) {
    MergeJournal j;
    int64_t t = 1;
    for (const auto& step : order) {
      std::istringstream in(step);
      std::string verb, id;
      int64_t number = 0;
      in >> verb >> id >> number;
      if (verb == "create")
        EXPECT_EQ(j.create_page(id, "2024-06-01", number, H(t++)), "Applied") << step;
      else
        EXPECT_EQ(j.tomb({{"op", "delete_page"}, {"page_id", id}}, H(t++)), "Applied") << step;
    }
    seen.push_back(j.q("SELECT group_concat(id || '#' || page_number, ' ') FROM "
                       "(SELECT id, page_number FROM pages ORDER BY page_number)"));
  }
  EXPECT_EQ(seen[0], "a1#1 b2#2");
  EXPECT_EQ(seen[1], seen[0]);
  EXPECT_EQ(seen[2], seen[0]);
}

// A page on the number it asked for keeps it: only pages a clash moved are
// renumbered, after another create or a deletion on their date, and a
// date that never met a clash keeps its gaps.
TEST(MergePages, OnlyMovedPagesAreRenumbered) {
  struct Case {
    const char* name;
    std::vector<std::string> steps;  // "create id number", "delete id", "local id number"
    std::string want;
  } cases[] = {
      {"a later clash moves the arriving page, not the held one",
       {"local mine 2", "create a 1", "create b 1"}, "a#1 mine#2 b#3"},
      {"a deletion fills the number a moved page asked for",
       {"local mine 1", "create b 1", "delete mine"}, "b#1"},
      {"without a clash a deletion leaves the gap",
       {"local one 1", "local two 2", "local three 3", "delete two"}, "one#1 three#3"},
      {"hostile numbers are kept within bounds",
       {"create neg -5", "create huge 9223372036854775807"}, "neg#1 huge#2147483648"},
  };
  for (const auto& c : cases) {
    MergeJournal j;
    int64_t t = 1;
    for (const auto& step : c.steps) {
      std::istringstream in(step);
      std::string verb, id;
      int64_t number = 0;
      in >> verb >> id >> number;
      if (verb == "create")
        EXPECT_EQ(j.create_page(id, "2024-06-01", number, H(t++)), "Applied") << c.name << ": " << step;
      else if (verb == "local")
        j.exec("INSERT INTO pages (id, date, page_number, created_at, updated_at) VALUES ('" + id +
               "', '2024-06-01', " + std::to_string(number) + ", 'x', 'x')");
      else
        EXPECT_EQ(j.tomb({{"op", "delete_page"}, {"page_id", id}}, H(t++)), "Applied") << c.name << ": " << step;
    }
    EXPECT_EQ(j.q("SELECT group_concat(id || '#' || page_number, ' ') FROM "
                  "(SELECT id, page_number FROM pages ORDER BY page_number)"),
              c.want)
        << c.name;
  }
}

// Two devices can issue one clock value: their writes of one field end alike
// whichever arrives first (the smaller value for pages and pins, the
// greater name for trails).
TEST(MergeTies, WritesWithOneClockEndAlikeInBothOrders) {
  struct Case {
    const char* name;
    std::function<void(MergeJournal&, bool)> write;  // the first or the second device's write
    std::string read;
  } cases[] = {
      {"focus line",
       [](MergeJournal& j, bool first) {
         j.page("update_what_matters_now", "p", {{"text", first ? "apple" : "birch"}}, H(5));
       },
       "SELECT what_matters_now FROM pages"},
      {"document",
       [](MergeJournal& j, bool first) {
         j.page("save_page_content", "p", {{"content_json", doc_text(first ? "apple" : "birch")}}, H(5));
       },
       "SELECT content_json FROM pages"},
      // The fold takes both; the document follows the smaller one, as a
      // content save's does, with its search row.
      {"CRDT document",
       [](MergeJournal& j, bool first) {
         j.merge("page_yjs", {{"op", "yjs_update"},
                              {"page_id", "p"},
                              {"fields", {{"update", empty_update_b64()}, {"content_json", doc_text(first ? "apple" : "birch")}}},
                              {"hlc_ts", H(5)}});
       },
       "SELECT content_json || ' ' || (yjs_state IS NOT NULL) || ' ' || "
       "COALESCE((SELECT content FROM pages_fts WHERE page_id = 'p'), '-') FROM pages"},
      {"CRDT document and a content save",
       [](MergeJournal& j, bool first) {
         if (first)
           j.merge("page_yjs", {{"op", "yjs_update"},
                                {"page_id", "p"},
                                {"fields", {{"update", empty_update_b64()}, {"content_json", doc_text("apple")}}},
                                {"hlc_ts", H(5)}});
         else
           j.page("save_page_content", "p", {{"content_json", doc_text("birch")}}, H(5));
       },
       "SELECT content_json || ' ' || COALESCE((SELECT content FROM pages_fts WHERE page_id = 'p'), '-') FROM pages"},
      {"pin content",
       [](MergeJournal& j, bool first) {
         j.pin("update_pin_content", "x", {{"content", first ? "apple" : "birch"}, {"title", nullptr}}, H(5));
       },
       "SELECT content FROM shared_objects"},
      {"trail name",
       [](MergeJournal& j, bool first) { j.trail("rename_lineage", "t", {{"name", first ? "apple" : "birch"}}, H(5)); },
       "SELECT name FROM lineages"},
      {"setting",
       [](MergeJournal& j, bool first) { j.setting("cv_key", first ? "apple" : "birch", H(5)); },
       "SELECT value FROM settings WHERE key = 'cv_key'"},
      // One device folds the trail, the other deletes it: one removal wins
      // the tie on both, and the page goes where it sends it.
      {"two removals of one trail",
       [](MergeJournal& j, bool first) {
         j.trail("create_lineage", "to", {{"name", "to"}}, H(1));
         j.page("set_focus_lineage", "p", {{"lineage_id", "t"}}, H(2));
         if (first)
           j.tomb({{"op", "fold_lineage"}, {"source_id", "t"}, {"target_id", "to"}, {"parent_id", nullptr}}, H(5));
         else
           j.tomb({{"op", "delete_lineage"}, {"lineage_id", "t"}, {"target_lineage_id", nullptr},
                   {"parent_id", nullptr}},
                  H(5));
       },
       "SELECT COALESCE(lineage_id, 'none') FROM pages WHERE id = 'p'"},
      {"two trail writes of a page",
       [](MergeJournal& j, bool first) {
         j.trail("create_lineage", first ? "ta" : "tb", {{"name", first ? "ta" : "tb"}}, H(1));
         j.page("set_focus_lineage", "p", {{"lineage_id", first ? "ta" : "tb"}}, H(5));
       },
       "SELECT COALESCE(lineage_id, 'none') FROM pages WHERE id = 'p'"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> seen;
    for (bool first_arrives_first : {true, false}) {
      MergeJournal j;
      j.create_page("p", "2024-01-01", 1, H(1));
      j.create_pin("x", H(1));
      j.trail("create_lineage", "t", {{"name", "trail"}}, H(1));
      c.write(j, first_arrives_first);
      c.write(j, !first_arrives_first);
      seen.push_back(j.q(c.read));
    }
    EXPECT_EQ(seen[0], seen[1]) << c.name;
  }
}

// A removal and an edit or create that two devices stamped with one clock
// value end alike in both orders: the removal wins the tie.
TEST(MergeTombstones, ARemovalWinsATieWithAWrite) {
  struct Case {
    const char* name;
    std::function<std::string(MergeJournal&)> write, remove;
    const char* count;  // the rows left
  } cases[] = {
      {"a page save",
       [](MergeJournal& j) {
         return j.page("save_page_content", "p", {{"content_json", doc_text("same clock")}}, H(5));
       },
       [](MergeJournal& j) { return j.tomb({{"op", "delete_page"}, {"page_id", "p"}}, H(5)); },
       "SELECT COUNT(*) FROM pages WHERE id = 'p'"},
      {"a page trail",
       [](MergeJournal& j) { return j.page("set_focus_lineage", "p", {{"lineage_id", "t"}}, H(5)); },
       [](MergeJournal& j) { return j.tomb({{"op", "delete_page"}, {"page_id", "p"}}, H(5)); },
       "SELECT COUNT(*) FROM pages WHERE id = 'p'"},
      {"a focus line",
       [](MergeJournal& j) { return j.page("update_what_matters_now", "p", {{"text", "same clock"}}, H(5)); },
       [](MergeJournal& j) { return j.tomb({{"op", "delete_page"}, {"page_id", "p"}}, H(5)); },
       "SELECT COUNT(*) FROM pages WHERE id = 'p'"},
      {"a page create",
       [](MergeJournal& j) { return j.create_page("q", "2024-02-02", 2, H(5)); },
       [](MergeJournal& j) { return j.tomb({{"op", "delete_page"}, {"page_id", "q"}}, H(5)); },
       "SELECT COUNT(*) FROM pages WHERE id = 'q'"},
      {"a pin create",
       [](MergeJournal& j) { return j.create_pin("y", H(5)); },
       [](MergeJournal& j) { return j.tomb({{"op", "delete_pin"}, {"pin_id", "y"}}, H(5)); },
       "SELECT COUNT(*) FROM shared_objects WHERE id = 'y'"},
      {"a trail create",
       [](MergeJournal& j) { return j.trail("create_lineage", "u", {{"name", "u"}}, H(5)); },
       [](MergeJournal& j) {
         return j.tomb({{"op", "delete_lineage"}, {"lineage_id", "u"}, {"target_lineage_id", nullptr}}, H(5));
       },
       "SELECT COUNT(*) FROM lineages WHERE id = 'u'"},
  };
  for (const auto& c : cases) {
    for (bool write_first : {true, false}) {
      MergeJournal j;
      j.create_page("p", "2024-02-02", 1, H(1));
      j.trail("create_lineage", "t", {{"name", "t"}}, H(1));
      const std::string first = write_first ? c.write(j) : c.remove(j);
      const std::string second = write_first ? c.remove(j) : c.write(j);
      EXPECT_NE(first.rfind("error", 0), 0u) << c.name << ": " << first;
      EXPECT_NE(second.rfind("error", 0), 0u) << c.name << ": " << second;
      EXPECT_EQ(j.count(c.count), 0) << c.name << (write_first ? ", write first" : ", removal first");
    }
  }
}

// A clone lands on the number its writer gave it, not on this device's
// next free one (which a page deleted here but not there would move), and
// comes back after an older deletion on its trail with its focus line.
TEST(MergePages, CloneKeepsItsNumberAndComesBackWithItsFields) {
  MergeJournal j;
  j.create_page("one", "2024-05-05", 1, H(1));
  j.exec("INSERT INTO lineages (id, name, created_at) VALUES ('t', 'trail', 'x')");
  EXPECT_EQ(j.page("clone_page_for_new_day", "c",
                   {{"source_page_id", "s"}, {"target_date", "2024-05-05"}, {"page_number", 3}, {"lineage_id", "t"},
                    {"content_json", doc_text("copied")}, {"what_matters_now", "carry"}},
                   H(2)),
            "Applied");
  EXPECT_EQ(j.q("SELECT page_number || '/' || lineage_id FROM pages WHERE id = 'c'"), "3/t");
  // Indexed as the writer's own clone is.
  EXPECT_EQ(j.count("SELECT COUNT(*) FROM pages_fts WHERE page_id = 'c' AND content LIKE '%copied%'"), 1);

  EXPECT_EQ(j.tomb({{"op", "delete_page"}, {"page_id", "c"}}, H(3)), "Applied");
  EXPECT_EQ(j.page("update_what_shifted", "c", {{"text", "later"}}, H(4)), "Applied");
  EXPECT_EQ(j.q("SELECT date || '#' || page_number || '/' || lineage_id || '/' || what_matters_now || '/' || "
                "what_shifted FROM pages WHERE id = 'c'"),
            "2024-05-05#3/t/carry/later");
}

// Mend 10: page tombstones delete the dependent rows and parent links; a
// collection refused only because the page is recent stays for a replay.
TEST(MergeTombstones, PageDeletionAndCollection) {
  sync_store_test::FixedClock clock(sync_store_test::kT);
  MergeJournal j;
  j.create_page("parent", "2020-01-01", 1, H(1));
  j.create_page("child", "2020-01-01", 2, H(1));
  j.exec("UPDATE pages SET parent_id = 'parent' WHERE id = 'child'");
  j.create_pin("pn", H(1), {{"source_page_id", "parent"}});
  EXPECT_EQ(j.tomb({{"op", "delete_page"}, {"page_id", "parent"}}, 0), "NotApplied");
  EXPECT_EQ(j.tomb({{"op", "delete_page"}, {"page_id", "parent"}}, H(2)), "Applied");
  EXPECT_EQ(j.q("SELECT COALESCE(parent_id, 'none') FROM pages WHERE id = 'child'"), "none");
  EXPECT_EQ(j.q("SELECT status || '/' || COALESCE(source_page_id, 'none') FROM shared_objects"), "orphaned/none");

  j.exec("UPDATE pages SET updated_at = '2000-01-01T00:00:00+00:00'");
  j.create_page("recent", "2020-01-01", 3, H(1));
  j.exec("UPDATE pages SET updated_at = '" + base::rfc3339_utc(sync_store_test::kT) + "' WHERE id = 'recent'");
  j.create_page("written", "2020-01-01", 4, H(1));
  j.exec("UPDATE pages SET what_matters_now = 'here', updated_at = '2000-01-01T00:00:00+00:00' WHERE id = 'written'");
  struct Case {
    std::string page, want;
    int64_t left;
  } cases[] = {
      {"recent", "Malformed", 1}, {"written", "NotApplied", 1}, {"child", "Applied", 0}, {"nowhere", "Applied", 0}};
  for (const auto& c : cases) {
    EXPECT_EQ(j.tomb({{"op", "cleanup_orphan_page"}, {"page_id", c.page}}, H(5)), c.want) << c.page;
    EXPECT_EQ(j.count("SELECT COUNT(*) FROM pages WHERE id = '" + c.page + "'"), c.left) << c.page;
  }
}

// ---- CRDT updates ----

// Mend 12: the fold takes every update; the document only a newer one.
TEST(MergeYjs, FoldUngatedDocumentGated) {
  MergeJournal j;
  auto yjs = [&](const std::string& doc, int64_t hlc) {
    return j.merge("page_yjs", {{"op", "yjs_update"}, {"page_id", "p"},
                                {"fields", {{"update", empty_update_b64()}, {"content_json", doc}}}, {"hlc_ts", hlc}});
  };
  EXPECT_EQ(yjs(doc_text("x"), H(1)), "Malformed");  // page not here yet
  j.create_page("p", "2024-01-01", 1, H(1));
  j.page("save_page_content", "p", {{"content_json", doc_text("saved")}}, H(5));
  EXPECT_EQ(yjs(doc_text("older"), H(3)), "Applied");
  EXPECT_EQ(j.q("SELECT content_json FROM pages"), doc_text("saved"));
  EXPECT_EQ(j.count("SELECT yjs_state IS NOT NULL FROM pages"), 1);
  EXPECT_EQ(yjs(doc_text("newer"), H(7)), "Applied");
  EXPECT_EQ(j.q("SELECT content_json FROM pages"), doc_text("newer"));
  EXPECT_EQ(j.count("SELECT hlc_content FROM pages"), H(7));
  EXPECT_EQ(j.merge("page_yjs", {{"page_id", "p"}, {"fields", {{"update", "AAAA"}}}, {"hlc_ts", H(8)}}), "Malformed");
}

// The update's text is read as the codec reads base64: a text it refuses
// is Malformed, one it reads folds the bytes it reads, whatever the padding.
TEST(MergeYjs, UpdateTextIsReadAsTheCodecReadsIt) {
  const std::string page = sync::codec::base64_encode(yjs_test::unhex(fixtures::kPage));
  const std::string empty = empty_update_b64();
  const std::vector<std::string> texts = {
      page, empty, "", "AAAA", "AA==", "AAA=", "AB==", "AAB=", "A===", "====", "AA=A", "AAA", "AAAAA",
      empty.substr(0, empty.size() - 1), empty + "=", empty + "\n", " " + empty, empty.substr(0, 4) + "-" + empty.substr(5),
      page.substr(0, page.size() - 4), page + "AAAA"};
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    MergeJournal j;
    j.create_page("p", "2024-01-01", 1, H(1));
    auto bytes = sync::codec::base64_decode(text);
    const bool folds = bytes.ok() && sync::yjs::apply_update(std::nullopt, *bytes).ok();
    EXPECT_EQ(j.merge("page_yjs", {{"op", "yjs_update"}, {"page_id", "p"}, {"fields", {{"update", text}}},
                                   {"hlc_ts", H(2)}}),
              folds ? "Applied" : "Malformed");
    if (folds) {
      EXPECT_EQ(j.q("SELECT lower(hex(yjs_state)) FROM pages"),
                yjs_test::hex(sync::yjs::apply_update(std::nullopt, *bytes).value()));
    }
  }
}

// An editor opened before a remote update was merged here saves a state
// without it: the save folds into the stored state, so this device holds
// what a device merging the same updates holds, not the editor's alone.
TEST(MergeYjs, LocalSaveFromAnEditorOpenedBeforeARemoteUpdate) {
  const auto base = yjs_test::unhex(fixtures::kDepBase);
  const auto remote = yjs_test::unhex(fixtures::kPage);
  // The editor's whole state: what it opened on and its own edit.
  const auto edited = sync::yjs::apply_update(base, yjs_test::unhex(fixtures::kDepChild)).value();
  MergeJournal here, there;
  const auto yjs = [](MergeJournal& j, const std::vector<uint8_t>& update, int64_t hlc) {
    return j.merge("page_yjs", {{"op", "yjs_update"},
                                {"page_id", "p"},
                                {"fields", {{"update", sync::codec::base64_encode(update)}, {"content_json", doc_text("x")}}},
                                {"hlc_ts", hlc}});
  };
  for (MergeJournal* j : {&here, &there}) j->create_page("p", "2024-02-02", 1, H(1));
  ASSERT_TRUE(commands::save_page_content_inner(*here.db, "p", doc_text("x"), base).ok());
  EXPECT_EQ(yjs(here, remote, H(3)), "Applied");  // merged while the editor is open
  ASSERT_TRUE(commands::save_page_content_inner(*here.db, "p", doc_text("x"), edited).ok());

  for (const auto& [update, at] : {std::pair{base, 2}, {remote, 3}, {edited, 4}})
    EXPECT_EQ(yjs(there, update, H(at)), "Applied");
  const std::string read = "SELECT lower(hex(yjs_state)) FROM pages WHERE id = 'p'";
  EXPECT_EQ(here.q(read), there.q(read));
  EXPECT_NE(here.q(read), yjs_test::hex(edited));
}

// A CRDT save for a page removed here follows the content save's missing-
// page rule; a page that comes back, by either save, holds the fold of
// every update the log has for it, as on the devices that kept it.
TEST(MergeYjs, SaveForARemovedPage) {
  const auto base = yjs_test::unhex(fixtures::kDepBase);
  const auto child = yjs_test::unhex(fixtures::kDepChild);
  const auto both = sync::yjs::apply_update(sync::yjs::apply_update(std::nullopt, base).value(), child).value();
  const auto alone = sync::yjs::apply_update(std::nullopt, base).value();
  struct Case {
    const char* name;
    bool created;
    int64_t deleted_at;  // 0: never
    std::string last;    // "yjs", "save" or "broken" at H(6)
    std::string want;
    std::string state;  // the hex the page then holds, "" when gone
  } cases[] = {
      {"deleted earlier by the user", true, 4, "yjs", "Applied", yjs_test::hex(both)},
      {"deleted later by the user", true, 8, "yjs", "NotApplied", ""},
      {"deleted at the same clock", true, 6, "yjs", "NotApplied", ""},
      {"never here: waits for its create", false, 0, "yjs", "Malformed", ""},
      {"an update that does not fold", true, 4, "broken", "Malformed", ""},
      {"brought back by a content save", true, 4, "save", "Applied", yjs_test::hex(alone)},
      // A collection refused here, logged before the newer deletion.
      {"collection logged, deleted later by the user", true, 8, "yjs", "NotApplied", ""},
  };
  for (const auto& c : cases) {
    MergeJournal j;
    const auto yjs = [&](const std::vector<uint8_t>& update, const std::string& text, int64_t hlc) {
      return j.merge("page_yjs", {{"op", "yjs_update"},
                                  {"page_id", "p"},
                                  {"fields", {{"update", sync::codec::base64_encode(update)}, {"content_json", doc_text(text)}}},
                                  {"hlc_ts", hlc}});
    };
    if (c.created) {
      j.create_page("p", "2024-02-02", 3, H(1));
      EXPECT_EQ(yjs(base, "base", H(2)), "Applied") << c.name;
    }
    if (std::string(c.name).rfind("collection", 0) == 0)
      j.exec("INSERT INTO op_log (op_id, op_kind, payload_blob, hlc_ts, state, applied_at, created_at) VALUES "
             "('gc', 'tombstone', '{\"op\":\"cleanup_orphan_page\",\"page_id\":\"p\"}', " +
             std::to_string(H(3)) + ", 'received', 0, 0)");
    if (c.deleted_at) {
      EXPECT_EQ(j.tomb({{"op", "delete_page"}, {"page_id", "p"}}, H(c.deleted_at)), "Applied") << c.name;
    }
    std::string got;
    if (c.last == "save")
      got = j.page("save_page_content", "p", {{"content_json", doc_text("saved")}}, H(6));
    else
      got = yjs(c.last == "broken" ? std::vector<uint8_t>{1, 2, 3} : child, "child", H(6));
    EXPECT_EQ(got, c.want) << c.name;
    if (c.state.empty()) {
      EXPECT_EQ(j.count("SELECT COUNT(*) FROM pages"), 0) << c.name;
      continue;
    }
    EXPECT_EQ(j.q("SELECT date || '#' || page_number FROM pages"), "2024-02-02#3") << c.name;
    EXPECT_EQ(j.q("SELECT content_json FROM pages"), doc_text(c.last == "save" ? "saved" : "child")) << c.name;
    EXPECT_EQ(j.q("SELECT lower(hex(yjs_state)) FROM pages"), c.state) << c.name;
  }
}

// ---- Upkeep ----

// A CRDT save that writes the document keeps the pins up as a content
// save does.
TEST(MergeUpkeep, DivergenceAndRescue) {
  for (const std::string kind : {"page_blob", "page_yjs"}) {
    MergeJournal j;
    const auto save = [&](const json& doc, int64_t hlc) {
      const std::string text = base::canonical_dump(doc);
      if (kind == "page_blob") return j.page("save_page_content", "p", {{"content_json", text}}, hlc);
      return j.merge("page_yjs", {{"op", "yjs_update"},
                                  {"page_id", "p"},
                                  {"fields", {{"update", empty_update_b64()}, {"content_json", text}}},
                                  {"hlc_ts", hlc}});
    };
    j.create_page("p", "2024-01-01", 1, H(1));
    j.create_pin("hosted", H(1), {{"source_page_id", "p"}});
    j.create_pin("orph", H(1), {{"status", "orphaned"}});
    auto host = [](const std::string& type, const std::string& pin) {
      return json{{"type", type}, {"attrs", {{"pinId", pin}}}};
    };
    json doc = {{"type", "doc"},
                {"content", json::array({{{"type", "p"}, {"content", json::array({host("pinRef", "hosted")})}},
                                         host("para", "orph")})}};
    EXPECT_EQ(save(doc, H(2)), "Applied") << kind;
    EXPECT_EQ(j.q("SELECT group_concat(id || ':' || status || ':' || diverged || ':' || COALESCE(source_page_id,'-'), "
                  "',') FROM (SELECT * FROM shared_objects ORDER BY id)"),
              "hosted:orphaned:1:p,orph:open:0:p")
        << kind;
    doc["content"].push_back(json{{"type", "x"}, {"content", json::array({host("para", "hosted")})}});
    EXPECT_EQ(save(doc, H(3)), "Applied") << kind;
    EXPECT_EQ(j.q("SELECT status || ':' || diverged FROM shared_objects WHERE id = 'hosted'"), "open:0") << kind;
  }
}

// The held-back upkeep of a run works out every page's flags and reference
// rows, then writes the full-text rows back to back in the order of the
// rows they replace: the commit then writes them as one segment of the
// index, not one per page (the index writes out what it holds pending when
// a row comes before one written earlier, or at a statement savepoint).
TEST(MergeUpkeep, HeldBackFullTextRowsAreWrittenAtTheCommit) {
  MergeJournal j;
  const std::vector<std::string> pages = {"p1", "p2", "p3"};
  const auto save = [&](sql::Connection& conn, const std::string& id, const std::string& text, int64_t hlc) {
    // Without the pin, linking the next page and mentioning its pin.
    const std::string& next = pages[(std::find(pages.begin(), pages.end(), id) - pages.begin() + 1) % pages.size()];
    const json para = {{"type", "paragraph"},
                       {"content", json::array({{{"type", "text"}, {"text", text}},
                                                {{"type", "pageRef"}, {"attrs", {{"targetId", next}}}},
                                                {{"type", "pinRef"}, {"attrs", {{"pinId", "pin-" + next}}}}})}};
    const json doc = {{"type", "doc"}, {"content", json::array({para})}};
    auto st = conn.execute("UPDATE pages SET content_json = ?, hlc_content = ? WHERE id = ?",
                           base::canonical_dump(doc), hlc, id);
    ASSERT_TRUE(st.ok()) << st.error();
  };
  for (size_t i = 0; i < pages.size(); ++i) {
    j.create_page(pages[i], "2024-01-01", static_cast<int64_t>(i) + 1, H(1));
    j.create_pin("pin-" + pages[i], H(2), {{"source_page_id", pages[i]}});
    auto g = j.lock();
    save(g.conn(), pages[i], "first " + pages[i], H(3));
    sync::merge::DeferredUpkeep alone;
    alone.hold(pages[i], true, true);
    alone.flush(g.conn());
  }
  const auto segments = [&] { return j.count("SELECT COUNT(*) FROM pages_fts_data WHERE id > 10"); };
  const int64_t before = segments();
  {
    auto g = j.lock();
    sync::merge::DeferredUpkeep held;
    ASSERT_TRUE(g->exec("BEGIN").ok());
    // Held last page first.
    for (auto id = pages.rbegin(); id != pages.rend(); ++id) {
      save(g.conn(), *id, "then " + *id, H(4));
      held.hold(*id, true, true);
    }
    held.flush(g.conn());
    ASSERT_TRUE(g->exec("COMMIT").ok());
  }
  EXPECT_EQ(segments(), before + 1);
  EXPECT_EQ(j.q("SELECT group_concat(page_id || ':' || content, ',') FROM (SELECT * FROM pages_fts ORDER BY page_id)"),
            "p1:then p1,p2:then p2,p3:then p3");
  EXPECT_EQ(j.q("SELECT group_concat(source_page_id || '>' || target_page_id, ',') FROM "
                "(SELECT * FROM page_refs ORDER BY source_page_id)"),
            "p1>p2,p2>p3,p3>p1");
  EXPECT_EQ(j.q("SELECT group_concat(id || ':' || diverged, ',') FROM (SELECT * FROM shared_objects ORDER BY id)"),
            "pin-p1:1,pin-p2:1,pin-p3:1");
}

// The pins of a page end the same wherever a page save, a pin create, a
// status write and the page's deletion meet in another order: a save flags
// and orphans the open pins created before it that it does not host (as the
// writer's own save does), the deletion orphans a pin only when no
// status write is newer than it, and a newer edit that brings the page
// back gives its pins back their source and status.
TEST(MergeUpkeep, PinStateDoesNotDependOnArrivalOrder) {
  struct Step {
    std::string what;
    int64_t at;
  };
  auto run = [&](const std::vector<Step>& steps) {
    MergeJournal j;
    j.create_page("p", "2024-01-01", 1, H(1));
    j.trail("create_lineage", "tr", {{"name", "trail"}}, H(1));
    for (const Step& st : steps) {
      if (st.what == "pin") j.create_pin("x", H(st.at), {{"source_page_id", "p"}});
      if (st.what == "save") j.page("save_page_content", "p", {{"content_json", doc_text("no pin")}}, H(st.at));
      if (st.what == "done") j.pin("update_pin_status", "x", {{"status", "done"}}, H(st.at));
      if (st.what == "delete") j.tomb({{"op", "delete_page"}, {"page_id", "p"}}, H(st.at));
      if (st.what == "open") j.pin("update_pin_status", "x", {{"status", "open"}}, H(st.at));
      if (st.what == "close") j.pin("update_pin_status", "x", {{"status", "closed"}}, H(st.at));
      if (st.what == "focus") j.page("update_what_matters_now", "p", {{"text", "back"}}, H(st.at));
      if (st.what == "trail") j.page("set_focus_lineage", "p", {{"lineage_id", "tr"}}, H(st.at));
      // What a local save that no longer hosts the pin leaves here.
      if (st.what == "orphan")
        j.exec("UPDATE pages SET content_json = '" + doc_text("no pin") + "', hlc_content = " +
               std::to_string(H(st.at)) + " WHERE id = 'p'; UPDATE shared_objects SET status = 'orphaned'");
    }
    return j.q("SELECT status || ':' || diverged || ':' || COALESCE(source_page_id, '-') || ':' || "
               "COALESCE(lineage_id, '-') FROM shared_objects");
  };
  struct Case {
    const char* name;
    std::vector<Step> one, other;
    std::string want;
  } cases[] = {
      {"a newer save that does not host the pin", {{"pin", 2}, {"save", 3}}, {{"save", 3}, {"pin", 2}},
       "orphaned:1:p:-"},
      {"an older save", {{"save", 2}, {"pin", 3}}, {{"pin", 3}, {"save", 2}}, "open:0:p:-"},
      {"deletion newer than the status write", {{"pin", 2}, {"done", 3}, {"delete", 5}},
       {{"pin", 2}, {"delete", 5}, {"done", 3}}, "orphaned:0:-:-"},
      {"status write newer than the deletion", {{"pin", 2}, {"done", 6}, {"delete", 5}},
       {{"pin", 2}, {"delete", 5}, {"done", 6}}, "done:0:-:-"},
      {"pin created after its page was deleted", {{"delete", 5}, {"pin", 6}}, {{"pin", 6}, {"delete", 5}}, "open:0:-:-"},
      // This device's own save orphaned it; a newer reopening settles the
      // flag, an older one leaves it as the save set it.
      {"reopened after the save orphaned it here", {{"pin", 2}, {"orphan", 3}, {"open", 4}},
       {{"pin", 2}, {"save", 3}, {"open", 4}}, "open:0:p:-"},
      {"an older reopening meeting the save that orphaned it here", {{"pin", 2}, {"orphan", 4}, {"open", 3}},
       {{"pin", 2}, {"open", 3}, {"save", 4}}, "orphaned:1:p:-"},
      // Any other status replaces the orphaned one there, and the flag here.
      {"a status write meeting a save that stopped hosting it", {{"pin", 2}, {"save", 4}, {"done", 3}},
       {{"pin", 2}, {"done", 3}, {"save", 4}}, "done:0:p:-"},
      {"done after the save orphaned it here", {{"pin", 2}, {"orphan", 4}, {"done", 3}},
       {{"pin", 2}, {"save", 4}, {"done", 3}}, "done:0:p:-"},
      // A newer edit from a device that had not seen the deletion brings the
      // page back: its pins stand as there, where the deletion never ran.
      {"deleted, then brought back by a newer save", {{"pin", 2}, {"delete", 5}, {"save", 6}},
       {{"pin", 2}, {"save", 6}, {"delete", 5}}, "orphaned:1:p:-"},
      {"brought back keeps the status written before the deletion", {{"pin", 2}, {"done", 3}, {"delete", 5}, {"save", 6}},
       {{"pin", 2}, {"done", 3}, {"save", 6}, {"delete", 5}}, "done:0:p:-"},
      {"an older status write arriving after the return still lands", {{"pin", 2}, {"delete", 5}, {"focus", 6}, {"done", 3}},
       {{"pin", 2}, {"done", 3}, {"focus", 6}, {"delete", 5}}, "done:0:p:-"},
      {"brought back by a newer focus line", {{"pin", 2}, {"delete", 5}, {"focus", 6}},
       {{"pin", 2}, {"focus", 6}, {"delete", 5}}, "open:0:p:-"},
      {"a closed pin gets its source back", {{"pin", 2}, {"close", 3}, {"delete", 5}, {"focus", 6}},
       {{"pin", 2}, {"close", 3}, {"focus", 6}, {"delete", 5}}, "closed:0:p:-"},
      // The pin's writer still held the page and removed it after the pin.
      {"a later removal of a page already gone here", {{"delete", 3}, {"pin", 4}, {"delete", 5}},
       {{"delete", 3}, {"delete", 5}, {"pin", 4}}, "orphaned:0:-:-"},
      // The writer still held the page: its pins moved with it there.
      {"a trail write meeting a newer deletion", {{"pin", 2}, {"trail", 3}, {"delete", 5}},
       {{"pin", 2}, {"delete", 5}, {"trail", 3}}, "orphaned:0:-:tr"},
      {"pin created after the deletion, then the page brought back", {{"delete", 5}, {"pin", 6}, {"save", 7}},
       {{"pin", 6}, {"save", 7}, {"delete", 5}}, "orphaned:1:p:-"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(run(c.one), c.want) << c.name;
    EXPECT_EQ(run(c.other), c.want) << c.name << " (other order)";
  }
}

// The divergence flag and the status are values of the rows, not of the order the writes
// came in: every arrival order of the same writes ends with the same pin.
// A save flags and orphans an open pin it does not host when it is newer
// than the pin's create and its last status write.
TEST(MergeUpkeep, DivergenceFlagIsTheSameInEveryArrivalOrder) {
  struct Step {
    std::string what;
    int64_t at;
  };
  auto apply = [](MergeJournal& j, const Step& st) {
    if (st.what == "save")
      j.page("save_page_content", "p", {{"content_json", doc_text("no pin " + std::to_string(st.at))}}, H(st.at));
    if (st.what == "done") j.pin("update_pin_status", "x", {{"status", "done"}}, H(st.at));
    if (st.what == "open") j.pin("update_pin_status", "x", {{"status", "open"}}, H(st.at));
    if (st.what == "delete") j.tomb({{"op", "delete_page"}, {"page_id", "p"}}, H(st.at));
    if (st.what == "focus") j.page("update_what_matters_now", "p", {{"text", "back"}}, H(st.at));
    if (st.what == "orphaned") j.pin("update_pin_status", "x", {{"status", "orphaned"}}, H(st.at));
    if (st.what == "host") {
      const json block = {{"type", "paragraph"}, {"attrs", {{"pinId", "x"}}}};
      j.page("save_page_content", "p",
             {{"content_json", base::canonical_dump(json{{"type", "doc"}, {"content", json::array({block})}})}},
             H(st.at));
    }
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;  // merged in every order after the pin's create at 2
    std::string want;
  } cases[] = {
      {"a save after the last status write", {{"done", 3}, {"open", 4}, {"save", 5}}, "orphaned:1:p"},
      {"a status write between the save and a reopening", {{"save", 3}, {"done", 4}, {"open", 5}}, "open:0:p"},
      {"a reopening newer than the save", {{"save", 3}, {"open", 4}}, "open:0:p"},
      {"closed after the save", {{"save", 3}, {"done", 4}}, "done:0:p"},
      {"two saves around a status write", {{"save", 3}, {"done", 4}, {"open", 5}, {"save", 6}}, "orphaned:1:p"},
      {"a kept status meets a deletion", {{"save", 3}, {"open", 6}, {"delete", 5}}, "open:0:-"},
      {"brought back by a newer edit", {{"save", 3}, {"delete", 5}, {"focus", 6}}, "orphaned:1:p"},
      {"a save hosting it again after it was orphaned", {{"save", 3}, {"host", 4}}, "open:0:p"},
      {"an older save hosting it meets a newer orphaning write", {{"orphaned", 5}, {"host", 3}}, "orphaned:0:p"},
      {"a newer save hosting it after an orphaning write", {{"orphaned", 3}, {"host", 5}}, "open:0:p"},
  };
  for (const auto& c : cases) {
    std::vector<int> order(c.steps.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = static_cast<int>(i);
    do {
      MergeJournal j;
      j.create_page("p", "2024-01-01", 1, H(1));
      j.create_pin("x", H(2), {{"source_page_id", "p"}});
      std::string told;
      for (int i : order) {
        const Step& st = c.steps[static_cast<std::size_t>(i)];
        apply(j, st);
        told += st.what + "@" + std::to_string(st.at) + " ";
      }
      EXPECT_EQ(j.q("SELECT status || ':' || diverged || ':' || COALESCE(source_page_id, '-') FROM shared_objects"),
                c.want)
          << c.name << ": " << told;
    } while (std::next_permutation(order.begin(), order.end()));
  }
}

// Devices that saw the same writes hold the same flag and status, whether a
// save of their own orphaned the pin (before or after a merged save flagged
// it), hosted it again or removed its page, or they only merged those
// saves: both are values of the rows. Every device's own writes then reach
// the others, and every device reads the same pin back through get_pins.
TEST(MergeUpkeep, DivergenceFlagIsTheSameWhateverMovedTheStatusHere) {
  struct Device {
    MergeJournal j;
    op_log::OpLogEngine engine{op_log::HlcGenerator()};
    sync::worker::WorkerSlot slot;
    int64_t passed = 0;  // the op_log rowid up to which its own writes went out
  };
  struct Step {
    int device;  // -1: every device's own writes reach the others
    std::string what;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::string want;  // status:diverged:source per device
  } cases[] = {
      {"orphaned here before one merged save flagged it and after on another",
       {{0, "save"}, {0, "unhosting"}, {1, "unhosting"}, {1, "save"}, {2, "unhosting"}, {-1, "pass"}},
       "orphaned:1:p orphaned:1:p orphaned:1:p"},
      {"hosted again by a save here after a merged save flagged it",
       {{0, "unhosting"}, {1, "unhosting"}, {0, "host"}, {-1, "pass"}},
       "open:0:p open:0:p"},
      {"its page removed here after a merged save flagged it, orphaned by a save on the other",
       {{0, "save"}, {0, "unhosting"}, {1, "unhosting"}, {1, "delete"}, {-1, "pass"}},
       "orphaned:0:- orphaned:0:-"},
      {"an older document that hosts it meets the save here that orphaned it",
       {{0, "save"}, {0, "hosting"}, {1, "hosting"}, {-1, "pass"}},
       "orphaned:1:p orphaned:1:p"},
      {"saved here with its block, then without it, where the other held it hosted",
       {{1, "hosting"}, {0, "host"}, {0, "save"}, {-1, "pass"}},
       "orphaned:1:p orphaned:1:p"},
      {"saved here with its block, then without it, then with it again",
       {{1, "hosting"}, {0, "host"}, {0, "save"}, {-1, "pass"}, {1, "host"}, {-1, "pass"}},
       "open:0:p open:0:p"},
  };
  const json host = {{"type", "doc"},
                     {"content", json::array({{{"type", "paragraph"},
                                               {"attrs", {{"pinId", "x"}}},
                                               {"content", json::array({{{"type", "text"}, {"text", "kept"}}})}}})}};
  for (const auto& c : cases) {
    // This device's writes come after every merged one.
    testing_support::FixedClock clock(testing_support::kT);
    int count = 0;
    for (const Step& st : c.steps) count = std::max(count, st.device + 1);
    std::vector<std::unique_ptr<Device>> devices;
    for (int i = 0; i < count; ++i) {
      devices.push_back(std::make_unique<Device>());
      devices.back()->j.create_page("p", "2024-01-01", 1, H(1));
      devices.back()->j.create_pin("x", H(2), {{"source_page_id", "p"}});
    }
    for (const Step& st : c.steps) {
      if (st.what == "pass") {
        std::vector<std::vector<std::pair<std::string, std::string>>> out(devices.size());
        for (std::size_t i = 0; i < devices.size(); ++i) {
          Device& d = *devices[i];
          auto g = d.j.lock();
          auto rows = g->query_all<std::pair<std::string, std::string>>(
              "SELECT op_kind, CAST(payload_blob AS TEXT) FROM op_log WHERE state = 'local_only' AND rowid > ? "
              "ORDER BY rowid",
              [](const sql::Row& r) -> base::Result<std::pair<std::string, std::string>> {
                QV_ASSIGN(std::string kind, r.text(0));
                QV_ASSIGN(std::string text, r.text(1));
                return std::make_pair(kind, text);
              },
              d.passed);
          ASSERT_TRUE(rows.ok()) << rows.error();
          out[i] = *rows;
        }
        for (std::size_t i = 0; i < devices.size(); ++i)
          for (const auto& [kind, text] : out[i])
            for (std::size_t k = 0; k < devices.size(); ++k)
              if (k != i) devices[k]->j.merge_raw(kind, text);
        for (auto& d : devices) {
          auto g = d->j.lock();
          auto last = g->query_row("SELECT COALESCE(MAX(rowid), 0) FROM op_log",
                                   [](const sql::Row& r) { return r.i64(0); });
          ASSERT_TRUE(last.ok());
          d->passed = *last;
        }
        continue;
      }
      Device& d = *devices[static_cast<std::size_t>(st.device)];
      if (st.what == "unhosting") d.j.page("save_page_content", "p", {{"content_json", doc_text("elsewhere")}}, H(4));
      if (st.what == "hosting")
        d.j.page("save_page_content", "p", {{"content_json", base::canonical_dump(host)}}, H(3));
      base::Status local;
      if (st.what == "save")
        local = commands::save_page_content_without_sync_wake(*d.j.db, d.engine, "p", doc_text("mine"), std::nullopt);
      if (st.what == "host")
        local = commands::save_page_content_without_sync_wake(*d.j.db, d.engine, "p", base::canonical_dump(host),
                                                              std::nullopt);
      if (st.what == "delete") local = commands::delete_focus(*d.j.db, d.engine, d.slot, "p");
      ASSERT_TRUE(local.ok()) << c.name << ": " << local.error();
      clock.advance();
    }
    std::string got;
    for (auto& d : devices) {
      got += (got.empty() ? "" : " ") +
             d->j.q("SELECT status || ':' || diverged || ':' || COALESCE(source_page_id, '-') FROM shared_objects");
      const char* doc = "SELECT COALESCE((SELECT content_json FROM pages), 'none')";
      EXPECT_EQ(d->j.q(doc), devices[0]->j.q(doc)) << c.name;
      auto listed = commands::get_pins(*d->j.db, std::nullopt);
      ASSERT_TRUE(listed.ok()) << listed.error();
      ASSERT_EQ(listed->size(), 1u) << c.name;
      EXPECT_EQ(listed->front().status + ":" + std::to_string(listed->front().diverged),
                d->j.q("SELECT status || ':' || diverged FROM shared_objects"))
          << c.name;
    }
    EXPECT_EQ(got, c.want) << c.name;
  }
}

// ---- Attachments ----

TEST(MergeAttachments, FormsAndRefusals) {
  MergeJournal j;
  const std::string hash(64, 'a');
  auto blob = [&](json extra) {
    json p = {{"op", "attachment_blob"}, {"blob_hash", hash}, {"mime_type", nullptr}, {"size_bytes", 10},
              {"chunks_b64", json::array()}, {"hlc_ts", H(1)}};
    for (auto& [k, v] : extra.items()) p[k] = v;
    return j.merge("attachment_blob", p);
  };
  EXPECT_EQ(blob({{"blob_hash", "../../etc/passwd"}}), "Malformed");  // never a path
  EXPECT_EQ(blob({{"blob_hash", std::string(64, 'A')}}), "Malformed");
  EXPECT_EQ(blob({{"size_bytes", 0}, {"revoked", true}}), "Malformed");
  EXPECT_EQ(blob({{"object_key", "k1"}, {"object_epoch", 3}}), "Applied");
  EXPECT_EQ(blob({{"object_key", "k2"}, {"object_epoch", 4}}), "Applied");  // keeps its key
  EXPECT_EQ(j.q("SELECT object_key || object_epoch || has_local || filename FROM attachments"), "k130" + hash);
  EXPECT_EQ(blob({{"object_key", "k2"}, {"revoked", true}}), "Applied");  // another key: left alone
  EXPECT_EQ(blob({{"object_key", "k1"}, {"revoked", true}}), "Applied");
  EXPECT_EQ(j.q("SELECT sync || COALESCE(object_key, '-') FROM attachments"), "0-");
  const std::string bytes = "hello";
  const std::string good = sync::codec::hex_lower(sync::primitives::sha256(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size())));
  EXPECT_EQ(blob({{"blob_hash", good}, {"size_bytes", 5}, {"chunks_b64", {"aGVsbG8="}}}), "Applied");
  EXPECT_EQ(blob({{"blob_hash", hash}, {"size_bytes", 5}, {"chunks_b64", {"aGVsbG8="}}}), "Malformed");
  EXPECT_EQ(j.count("SELECT has_local FROM attachments WHERE blob_hash = '" + good + "'"), 1);
}

}  // namespace
