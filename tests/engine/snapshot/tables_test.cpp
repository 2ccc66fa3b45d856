/*
 * Tests how a snapshot moves between database tables: which rows capture takes from one journal
 * and how apply puts them into another. Apply is only allowed on a device whose pages are blank
 * placeholders, so the first tests settle what counts as blank and how such pages are cleared. The
 * middle ones compare a joiner, which got a snapshot and then later ops, with a device that merged
 * the whole log. The rest cover the clock, value conversions, refusals with their rollback, and
 * the cursor. The helpers take the journal lock per call, so a test must not hold it around them.
 */
#include "engine/snapshot/tables.hpp"

#include <gtest/gtest.h>

#include "sync/journal_fixture.hpp"
#include "engine/merge/merge.hpp"
#include "engine/snapshot/join.hpp"
#include "sync/codec.hpp"
#include "sync/yjs/yjs.hpp"
#include "sync/yjs/fixtures.hpp"
#include "sync/yjs/test_util.hpp"

namespace snapshot = sync::snapshot;
using sync_store_test::Journal;

namespace {

// A block id alone does not make a paragraph written on, so this still counts as blank.
constexpr const char* kBlankDoc = R"({"type":"doc","content":[{"type":"paragraph","attrs":{"blockId":"b1"}}]})";

// Pastes its arguments into the SQL as they are. The extra columns and values must each begin with
// a comma and match in order, and the document may not contain a single quote.
void add_page(Journal& j, const std::string& id, const std::string& extra_cols = "", const std::string& extra_vals = "",
              const std::string& doc = kBlankDoc, int number = 1) {
  j.exec("INSERT INTO pages (id, date, page_number, content_json, created_at, updated_at" + extra_cols +
         ") VALUES ('" + id + "', '2026-12-15', " + std::to_string(number) + ", '" + doc + "', 't', 't'" +
         extra_vals + ")");
}

// An empty optional means the device holds something of its own; a list, even an empty one, means
// it may be overwritten. A failed read also comes back as an empty optional, but is recorded as a
// test failure first.
std::optional<std::vector<std::string>> placeholders(Journal& j) {
  auto g = j.lock();
  auto r = snapshot::only_placeholder_pages(g.conn());
  EXPECT_TRUE(r.ok()) << r.error();
  return r.ok() ? *r : std::nullopt;
}

TEST(SnapshotPlaceholders, BlankDocuments) {
  // Blank means no document, or a "doc" whose content is absent, null or a paragraph without
  // children. A line break or a heading already counts as written. Text that does not parse, or
  // has another shape, is not blank either: when the reader cannot tell, the page is kept.
  const struct {
    std::optional<std::string> doc;
    bool blank;
  } cases[] = {
      {std::nullopt, true},
      {"", true},
      {" \n\t ", true},
      {"null", true},
      {R"({"type":"doc"})", true},
      {R"({"type":"doc","content":null})", true},
      {R"({"type":"doc","content":[{"type":"paragraph"}]})", true},
      {R"({"type":"doc","content":[{"type":"paragraph","attrs":{"blockId":"x"},"content":[]}]})", true},
      {R"({"type":"doc","content":[{"type":"paragraph","content":[{"type":"hardBreak"}]}]})", false},
      {R"({"type":"doc","content":[{"type":"heading"}]})", false},
      {R"({"type":"doc","content":{}})", false},
      {"[]", false},
      {"not json", false},
      {"5", false},
      {R"({"type":"page"})", false},
  };
  for (const auto& c : cases) EXPECT_EQ(snapshot::is_blank_doc(c.doc), c.blank) << c.doc.value_or("<null>");
}

TEST(SnapshotPlaceholders, WhatCountsAsWriting) {
  // Each row adds one thing to a device with a single blank page. A trail or a pin counts even
  // when it has no tie to the page, as the whole device is judged. Spaces in the focus are trimmed
  // away, a line break is not. A session marker is the one added row that does not count.
  const struct {
    const char* name;
    std::string setup;  // run after one blank page "p" exists
    bool placeholder;
  } cases[] = {
      {"blank page", "", true},
      {"spaces only focus", "UPDATE pages SET what_matters_now = '   '", true},
      {"focus with a line break", "UPDATE pages SET what_matters_now = char(10)", false},
      {"shift note", "UPDATE pages SET what_shifted = 'x'", false},
      {"context", "UPDATE pages SET context = 'x'", false},
      {"voice memo", "UPDATE pages SET voice_memo_path = 'x'", false},
      {"document text",
       "UPDATE pages SET content_json = '{\"type\":\"doc\",\"content\":[{\"type\":\"paragraph\",\"content\":[{\"type\":"
       "\"text\",\"text\":\"hi\"}]}]}'",
       false},
      {"on a trail",
       "INSERT INTO lineages (id, name, created_at) VALUES ('l', 'n', 't'); UPDATE pages SET lineage_id = 'l'", false},
      {"a trail elsewhere", "INSERT INTO lineages (id, name, created_at) VALUES ('l', 'n', 't')", false},
      {"a pin",
       "INSERT INTO shared_objects (id, object_type, content, created_at, updated_at) VALUES ('s','t','c','t','t')",
       false},
      {"a line", "INSERT INTO lines (id, page_id, position, text, created_at) VALUES ('x','p',0,'','t')", false},
      {"a block",
       "INSERT INTO blocks (id, page_id, block_type, position, created_at) VALUES ('x','p','list',0,'t')", false},
      {"a timed session",
       "INSERT INTO tevalo_sessions (id, page_id, intended_min, actual_sec, started_at, ended_at) "
       "VALUES ('x','p',1,1,'t','t')",
       false},
      {"session marker does not count",
       "INSERT INTO session_markers (id, page_id, timestamp) VALUES ('m','p','t')", true},
  };
  for (const auto& c : cases) {
    // A fresh journal per case, so one setup cannot hide the effect of the next.
    Journal j;
    add_page(j, "p");
    if (!c.setup.empty()) j.exec(c.setup);
    auto got = placeholders(j);
    EXPECT_EQ(got.has_value(), c.placeholder) << c.name;
    if (got && c.placeholder) {
      EXPECT_EQ(*got, std::vector<std::string>{"p"}) << c.name;
    }
  }
  Journal empty;
  // No pages at all is the empty list and not an empty optional: there is nothing to clear and
  // nothing to protect.
  EXPECT_EQ(placeholders(empty), std::vector<std::string>{});
}

TEST(SnapshotPlaceholders, ClearRemovesPageRowsAndUnnumberedOps) {
  Journal j;
  add_page(j, "p");
  j.exec("INSERT INTO session_markers (id, page_id, timestamp) VALUES ('m','p','t')");
  j.exec("INSERT INTO pages_fts (page_id, content) VALUES ('p', '')");
  // o1 never got a number from the relay and goes with its page, so the blank page is not sent
  // later. o2 has number 9, is part of the shared history, and stays.
  j.exec("INSERT INTO op_log (op_id, op_kind, doc_id, payload_blob, hlc_ts, state, applied_at, created_at, user_seq) "
         "VALUES ('o1','page_blob','p','{}',1,'local_only',0,0,NULL), ('o2','page_blob','p','{}',2,'committed',0,0,9)");
  {
    auto g = j.lock();
    // The caller opens and commits the transaction here, so the rows of the page and its ops
    // disappear together.
    ASSERT_TRUE(g->exec("BEGIN").ok());
    auto n = snapshot::clear_placeholder_pages(g.conn());
    ASSERT_TRUE(n.ok()) << n.error();
    EXPECT_EQ(*n, 1u);
    ASSERT_TRUE(g->exec("COMMIT").ok());
  }
  EXPECT_EQ(j.count("SELECT COUNT(*) FROM pages"), 0);
  EXPECT_EQ(j.count("SELECT COUNT(*) FROM session_markers"), 0);
  EXPECT_EQ(j.count("SELECT COUNT(*) FROM pages_fts"), 0);
  EXPECT_EQ(*j.text("SELECT group_concat(op_id) FROM op_log"), "o2");
}

// A source journal with a trail, a page on it referencing another page, a
// pin, settings (one device-local), an attachment and a field stamp.
void fill_source(Journal& j) {
  // The trail comes first, as p1 and the pin refer to it.
  j.exec("INSERT INTO lineages (id, name, created_at, applied_hlc_ts) VALUES ('l1', 'work', 't', 5)");
  add_page(j, "p2", ", what_matters_now, applied_hlc_ts", ", 'other', 3", kBlankDoc, 2);
  // A stamp holds milliseconds above its low 16 bits and a counter within them: 1700000000000 and
  // 7. It is the largest stamp in this journal, which the clock check of the round trip relies on.
  add_page(j, "p1", ", lineage_id, hlc_content, yjs_state", ", 'l1', " + std::to_string((int64_t{1700000000000} << 16) | 7) +
                       ", x'00ff10'",
           R"({"type":"doc","content":[{"type":"paragraph","content":[{"type":"text","text":"findme"},)"
           R"({"type":"pageRef","attrs":{"targetId":"p2"}}]}]})");
  j.exec("INSERT INTO shared_objects (id, lineage_id, source_page_id, object_type, content, created_at, updated_at) "
         "VALUES ('s1', 'l1', 'p1', 'text', 'pinned', 't', 't')");
  // Three settings of which only the theme should travel; ui_scale and snapshot_last_seq belong to
  // the device.
  j.exec("INSERT INTO settings (key, value) VALUES ('theme', 'dark'), ('ui_scale', '2'), ('snapshot_last_seq', '9')");
  // The flags and the attempt count are set to values other than 0, so a test can tell that they
  // were left behind and not merely equal.
  j.exec("INSERT INTO attachments (blob_hash, filename, size_bytes, has_local, gc_swept, upload_attempts, created_at, "
         "last_seen_at, object_key, object_epoch) VALUES ('" + std::string(64, 'a') + "', 'f.png', 3, 1, 1, 4, 't', 't', 'k', 2)");
  j.exec("INSERT INTO field_stamps (table_name, row_id, field, hlc_ts) VALUES ('shared_objects', 's1', 'content', 11)");
}

// On failure the test is marked as failed and an empty record returned, so the caller goes on with
// harmless data.
snapshot::Snapshot capture(Journal& j, int64_t seq) {
  auto g = j.lock();
  auto s = snapshot::capture(g.conn(), seq);
  EXPECT_TRUE(s.ok()) << s.error();
  return s.ok() ? *s : snapshot::Snapshot{};
}

// Holds the lock but opens no transaction; apply manages its own, as the rollback cases show.
base::Result<uint64_t> apply(Journal& j, const snapshot::Snapshot& s) {
  auto g = j.lock();
  return snapshot::apply(g.conn(), s);
}

TEST(SnapshotTables, CaptureCarriesSyncedRowsOnly) {
  Journal j;
  fill_source(j);
  // A table capture does not know. It must be missing from the names below, which shows that
  // tables are chosen by a list and not by what the database contains.
  j.exec("CREATE TABLE reals (x REAL); ");
  const auto s = capture(j, 77);
  EXPECT_EQ(s.user_seq, 77);
  std::vector<std::string> names;
  // The tables come out in name order whatever the order of capture, so the expected list is
  // sorted.
  for (const auto& [name, rows] : s.tables) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"attachments", "field_stamps", "lineages", "op_log", "pages",
                                             "settings", "shared_objects"}));
  ASSERT_EQ(s.tables.at("settings").size(), 1u);
  EXPECT_EQ(s.tables.at("settings")[0].at("key"), "theme");
  const auto& att = s.tables.at("attachments").at(0);
  // These columns describe the state of one device's files. The object key is shared and does
  // travel.
  for (const char* local : {"has_local", "gc_swept", "upload_attempts", "upload_retry_at_ms"}) {
    EXPECT_FALSE(att.contains(local)) << local;
  }
  EXPECT_EQ(att.at("object_key"), "k");
  for (const auto& page : s.tables.at("pages")) {
    // Binary columns are wrapped as base64 text, since JSON has no bytes: 00 FF 10 becomes "AP8Q".
    if (page.at("id") == "p1") { EXPECT_EQ(page.at("yjs_state"), (base::json{{"$b64", "AP8Q"}})); }
  }
  // The text survives encode and decode.
  auto back = snapshot::decode(*snapshot::encode(s));
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(snapshot::to_json_text(*back), snapshot::to_json_text(s));
}

TEST(SnapshotTables, RoundTripIntoAPlaceholderDevice) {
  Journal src, dst;
  fill_source(src);
  add_page(dst, "blank", "", "", kBlankDoc, 1);  // dst's today page, blank
  // Both keys already exist at the destination. The theme shows that a local value wins over the
  // record's, and ui_scale that a device setting is left alone.
  dst.exec("INSERT INTO settings (key, value) VALUES ('theme', 'light'), ('ui_scale', '1')");
  dst.exec("INSERT INTO sync_state (id, last_seen_user_seq, enabled, relay_url) VALUES (1, 0, 1, 'https://r')");
  auto s = capture(src, 120);
  s.tables["pages"][0]["no_such_column"] = 1;  // dropped
  s.tables["unknown_table"] = {base::json{{"a", 1}}};  // never read
  auto n = apply(dst, s);
  ASSERT_TRUE(n.ok()) << n.error();
  // 1 trail, 2 pages, 1 pin, 1 attachment, 1 stamp; theme kept locally.
  EXPECT_EQ(*n, 6u);
  EXPECT_EQ(dst.count("SELECT COUNT(*) FROM pages WHERE id = 'blank'"), 0);
  EXPECT_EQ(*dst.text("SELECT value FROM settings WHERE key = 'theme'"), "light");
  EXPECT_EQ(*dst.text("SELECT value FROM settings WHERE key = 'ui_scale'"), "1");
  EXPECT_EQ(dst.count("SELECT COUNT(*) FROM settings WHERE key = 'snapshot_last_seq'"), 0);
  EXPECT_EQ(*dst.text("SELECT hex(yjs_state) FROM pages WHERE id = 'p1'"), "00FF10");
  // The source had 1, 1 and 4 here. The file itself is not on this device yet, so the columns
  // start again at 0.
  EXPECT_EQ(dst.count("SELECT has_local + gc_swept + upload_attempts FROM attachments"), 0);
  EXPECT_EQ(dst.count("SELECT hlc_ts FROM field_stamps"), 11);
  // The cursor takes the snapshot's number, so the next pull starts after 120. The other columns
  // of the same row, enabled and relay_url, keep their values.
  EXPECT_EQ(dst.count("SELECT last_seen_user_seq FROM sync_state"), 120);
  EXPECT_EQ(dst.count("SELECT enabled FROM sync_state"), 1);
  EXPECT_EQ(*dst.text("SELECT relay_url FROM sync_state"), "https://r");
  // Inserted pages are searchable and their references listed.
  EXPECT_EQ(*dst.text("SELECT page_id FROM pages_fts WHERE pages_fts MATCH 'findme'"), "p1");
  EXPECT_EQ(*dst.text("SELECT target_page_id FROM page_refs WHERE source_page_id = 'p1'"), "p2");
  // The persisted clock takes up the largest stamp.
  EXPECT_EQ(dst.count("SELECT physical_ms FROM hlc_state"), 1700000000000);
  EXPECT_EQ(dst.count("SELECT logical FROM hlc_state"), 7);
}

// A device that starts from a snapshot merges later ops against the history
// the others read from the log: a save newer than a deletion the snapshot
// covers brings the page back on its first create's date and number, an
// older pin create stays refused. Only numbered ops up to the snapshot's
// number travel, and always as received rows.
TEST(SnapshotTables, JoinerMergesAgainstTheCarriedHistory) {
  Journal src, dst;
  // A stamp n milliseconds after a fixed start, so H(4) < H(5) < H(6) gives the order of the
  // events below.
  const auto H = [](int64_t n) { return (int64_t{1'700'000'000'000} + n) << 16; };
  // Writes a log row straight into the source without merging it. A sequence of 0 is stored as
  // NULL, which is how an op not yet sent looks.
  const auto log = [&](const std::string& id, const std::string& kind, int64_t seq, int64_t hlc,
                       const std::string& payload, const char* state = "committed") {
    src.exec("INSERT INTO op_log (op_id, op_kind, payload_blob, hlc_ts, state, user_seq, applied_at, created_at) "
             "VALUES ('" + id + "', '" + kind + "', CAST('" + payload + "' AS BLOB), " + std::to_string(hlc) + ", '" +
             state + "', " + (seq ? std::to_string(seq) : "NULL") + ", 0, 0)");
  };
  log("c1", "page_blob", 1, H(1),
      R"({"fields":{"date":"2026-03-03","page_number":4},"op":"create_new_page","page_id":"gone"})");
  log("s1", "page_blob", 2, H(2), R"({"fields":{"content_json":"x"},"op":"save_page_content","page_id":"gone"})");
  log("s2", "page_blob", 3, H(3), R"({"fields":{"content_json":"y"},"op":"save_page_content","page_id":"gone"})");
  log("d1", "tombstone", 4, H(4), R"({"op":"delete_page","page_id":"gone"})");
  log("dp", "tombstone", 5, H(6), R"({"op":"delete_pin","pin_id":"pin"})");
  // Numbered 9, above the 5 the snapshot is captured at. The joiner will read it from the relay,
  // so it must not be carried. The next one has no number at all and stays behind too.
  log("later", "page_blob", 9, H(7), R"({"fields":{"text":"t"},"op":"update_what_matters_now","page_id":"x"})");
  log("unsent", "page_blob", 0, H(8), R"({"fields":{"text":"t"},"op":"update_what_matters_now","page_id":"x"})",
      "local_only");
  auto s = capture(src, 5);
  std::vector<std::string> carried;
  for (const auto& row : s.tables.at("op_log")) carried.push_back(row.at("op_id"));
  // The older save s1 is left: the newest save and the first create stand for it.
  EXPECT_EQ(carried, (std::vector<std::string>{"c1", "s2", "d1", "dp"}));
  s.tables["op_log"][0]["state"] = "local_only";  // a record cannot make an op this device's
  auto n = apply(dst, s);
  ASSERT_TRUE(n.ok()) << n.error();
  // Four rows, including the one changed to local_only above. They are marked as applied although
  // the source had 0 there, because the tables of the snapshot already contain their effect.
  EXPECT_EQ(dst.count("SELECT COUNT(*) FROM op_log WHERE state = 'received' AND applied_at > 0"), 4);

  auto merge = [&](const std::string& kind, const std::string& text) {
    auto g = dst.lock();
    // Merges without writing a log row first, so the result rests only on the history the snapshot
    // brought.
    auto r = sync::merge::apply(g.conn(), kind,
                                std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
    EXPECT_TRUE(r.ok());
    return r.ok() ? static_cast<int>(r.value()) : -1;
  };
  const base::json doc = {{"type", "doc"},
                          {"content", {{{"type", "paragraph"}, {"content", {{{"type", "text"}, {"text", "back"}}}}}}}};
  // Stamped H(5), after the page's deletion at H(4), so it wins. It carries no date or page
  // number; those can only come from the carried create c1.
  const std::string save = base::json{{"op", "save_page_content"},
                                      {"page_id", "gone"},
                                      {"hlc_ts", H(5)},
                                      {"fields", {{"content_json", doc.dump()}}}}
                               .dump();
  EXPECT_EQ(merge("page_blob", save), static_cast<int>(sync::merge::MergeOutcome::Applied));
  EXPECT_EQ(*dst.text("SELECT date || '#' || page_number FROM pages WHERE id = 'gone'"), "2026-03-03#4");
  // Also H(5), but the pin was deleted at H(6), so the deletion stands. Without the carried
  // tombstone dp the pin would come back on this device alone.
  const std::string pin = R"({"fields":{"content":"c","object_type":"note"},"hlc_ts":)" + std::to_string(H(5)) +
                          R"(,"op":"create_pin","pin_id":"pin"})";
  EXPECT_EQ(merge("pin_op", pin), static_cast<int>(sync::merge::MergeOutcome::NotApplied));
}

// Two devices that received two ops of one row and one clock in the two
// orders carry the same log rows: both, for the look-ups to settle the tie
// by value as on the devices that read the whole log.
TEST(SnapshotTables, OpsWithOneClockTravelAlikeInEitherArrivalOrder) {
  // Shared by both ops of a case, so their clocks cannot decide which one is newer.
  const int64_t hlc = int64_t{1'700'000'000'005} << 16;
  struct Case {
    const char* name;
    std::string kind, first, second;
  } cases[] = {
      {"content saves", "page_blob", R"({"fields":{"content_json":"a"},"op":"save_page_content","page_id":"p"})",
       R"({"fields":{"content_json":"b"},"op":"save_page_content","page_id":"p"})"},
      {"CRDT saves", "page_yjs", R"({"fields":{"content_json":"a","update":"AA=="},"op":"yjs_update","page_id":"p"})",
       R"({"fields":{"content_json":"b","update":"AA=="},"op":"yjs_update","page_id":"p"})"},
      {"pin statuses", "pin_op", R"({"fields":{"status":"open"},"op":"update_pin_status","pin_id":"x"})",
       R"({"fields":{"status":"done"},"op":"update_pin_status","pin_id":"x"})"},
      {"setting values", "setting_op", R"({"key":"cv_a","op":"set","value":"a"})",
       R"({"key":"cv_a","op":"set","value":"b"})"},
      {"page creates", "page_blob", R"({"fields":{"date":"2026-03-03","page_number":1},"op":"create_new_page","page_id":"p"})",
       R"({"fields":{"date":"2026-03-04","page_number":2},"op":"create_new_page","page_id":"p"})"},
  };
  for (const auto& c : cases) {
    std::vector<std::vector<base::json>> carried;
    // Only the order of insertion changes between the two passes. Each op keeps its id, number and
    // device, so a difference in the result could only come from the order of the rows in the
    // table.
    for (bool in_order : {true, false}) {
      Journal j;
      const auto log = [&](const std::string& id, int64_t seq, const std::string& payload) {
        j.exec("INSERT INTO op_log (op_id, op_kind, payload_blob, hlc_ts, state, user_seq, device_id, applied_at, "
               "created_at) VALUES ('" + id + "', '" + c.kind + "', CAST('" + payload + "' AS BLOB), " +
               std::to_string(hlc) + ", 'received', " + std::to_string(seq) + ", 'dev-" + id + "', 0, 0)");
      };
      if (in_order) {
        log("one", 1, c.first);
        log("two", 2, c.second);
      } else {
        log("two", 2, c.second);
        log("one", 1, c.first);
      }
      carried.push_back(capture(j, 2).tables.at("op_log"));
    }
    // Compares rows and their order. The size check after it rules out that both sides agree by
    // dropping the same op.
    EXPECT_EQ(carried[0], carried[1]) << c.name;
    EXPECT_EQ(carried[0].size(), 2u) << c.name;
  }
}

// A page deleted below the snapshot and brought back by a newer save on
// the joiner ends as on the device that merged every op: its trail from
// the newest trail write, its pin with its source and its newest status,
// though the older status write did not travel.
TEST(SnapshotTables, JoinerRestoresAPageBroughtBackAsTheWholeLogDoes) {
  Journal full, joiner;
  const auto H = [](int64_t n) { return (int64_t{1'700'000'000'000} + n) << 16; };
  int64_t seq = 0;
  // Logs an op as received and merges it under one lock, as a device does that reads the whole
  // log. The payload is taken by value because the stamp is added to it. The sequence is shared by
  // both journals and rises with each call.
  const auto merge = [&](Journal& j, const std::string& kind, base::json payload, int64_t hlc) {
    payload["hlc_ts"] = hlc;
    const std::string text = payload.dump();
    auto g = j.lock();
    ++seq;
    EXPECT_TRUE(g->execute("INSERT INTO op_log (op_id, op_kind, stream_id, payload_blob, hlc_ts, state, user_seq, "
                           "applied_at, created_at) VALUES (?, ?, 0, ?, ?, 'received', ?, 0, 0)",
                           "op-" + std::to_string(seq), kind, sql::BlobRef{text.data(), text.size()}, hlc, seq)
                    .ok());
    auto r = sync::merge::apply(g.conn(), kind,
                                std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
    EXPECT_TRUE(r.ok() && r.value() == sync::merge::MergeOutcome::Applied) << payload.dump();
  };
  merge(full, "lineage_op", {{"op", "create_lineage"}, {"lineage_id", "t"}, {"fields", {{"name", "t"}}}}, H(1));
  merge(full, "page_blob",
        {{"op", "create_new_page"}, {"page_id", "gone"}, {"fields", {{"date", "2026-03-03"}, {"page_number", 4}}}},
        H(1));
  merge(full, "page_blob", {{"op", "set_focus_lineage"}, {"page_id", "gone"}, {"fields", {{"lineage_id", "t"}}}},
        H(2));
  // Created while the page exists, with the page as its source. Deleting the page cuts this link,
  // and the restored page has to get it back.
  merge(full, "pin_op",
        {{"op", "create_pin"},
         {"pin_id", "pin"},
         {"fields", {{"object_type", "note"}, {"content", "c"}, {"source_page_id", "gone"}}}},
        H(2));
  // The status write that does not travel: the one at H(4) replaces it. The joiner must reach
  // "done" without it.
  merge(full, "pin_op", {{"op", "update_pin_status"}, {"pin_id", "pin"}, {"fields", {{"status", "open"}}}}, H(3));
  merge(full, "pin_op", {{"op", "update_pin_status"}, {"pin_id", "pin"}, {"fields", {{"status", "done"}}}}, H(4));
  merge(full, "tombstone", {{"op", "delete_page"}, {"page_id", "gone"}}, H(5));
  // Confirms that the deletion really changed the pin; otherwise the comparison at the end would
  // prove nothing about restoring it.
  ASSERT_EQ(*full.text("SELECT status FROM shared_objects"), "orphaned");
  // Seven ops have been merged by now, so the snapshot is captured at 7 and covers the deletion.
  auto n = apply(joiner, capture(full, seq));
  ASSERT_TRUE(n.ok()) << n.error();

  const base::json save = {{"op", "save_page_content"},
                           {"page_id", "gone"},
                           {"fields", {{"content_json", R"({"type":"doc","content":[]})"}}}};
  // H(6) is newer than the deletion at H(5), so both devices bring the page back, one from its
  // full log and one from the carried rows.
  merge(full, "page_blob", save, H(6));
  merge(joiner, "page_blob", save, H(6));
  // Puts page and pin into one string for comparison. In SQLite a NULL operand makes the whole
  // concatenation NULL, so a missing source is written as '-' to stay readable.
  const std::string read =
      "SELECT (SELECT date || '#' || page_number || '/' || lineage_id FROM pages WHERE id = 'gone') || ' ' || "
      "(SELECT status || '/' || COALESCE(source_page_id, '-') || '/' || diverged FROM shared_objects)";
  // The full device is first held to a literal value. Comparing only the two devices would also
  // pass if both were wrong in the same way.
  EXPECT_EQ(*full.text(read), "2026-03-03#4/t done/gone/0");
  EXPECT_EQ(*joiner.text(read), *full.text(read));
}

// Two CRDT updates made apart (the newer without the older), then the page
// deleted below the snapshot: the joiner only receives the newest update's
// op, and when a newer save brings the page back its state must still hold
// both, as the fold of the whole log does on the device that read it.
TEST(SnapshotTables, JoinerRestoresAPageCrdtStateAsTheWholeLogDoes) {
  // The same two-device layout as in the test above, here for the binary state of a page.
  Journal full, joiner;
  const auto H = [](int64_t n) { return (int64_t{1'700'000'000'000} + n) << 16; };
  int64_t seq = 0;
  const auto merge = [&](Journal& j, const std::string& kind, base::json payload, int64_t hlc) {
    payload["hlc_ts"] = hlc;
    const std::string text = payload.dump();
    auto g = j.lock();
    ++seq;
    EXPECT_TRUE(g->execute("INSERT INTO op_log (op_id, op_kind, stream_id, payload_blob, hlc_ts, state, user_seq, "
                           "applied_at, created_at) VALUES (?, ?, 0, ?, ?, 'received', ?, 0, 0)",
                           "op-" + std::to_string(seq), kind, sql::BlobRef{text.data(), text.size()}, hlc, seq)
                    .ok());
    auto r = sync::merge::apply(g.conn(), kind,
                                std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
    EXPECT_TRUE(r.ok() && r.value() == sync::merge::MergeOutcome::Applied) << payload.dump();
  };
  // Builds an update op from a fixture's hex text; the update itself travels as base64 inside the
  // JSON payload.
  const auto yjs = [](const char* hex, const char* doc) {
    return base::json{{"op", "yjs_update"},
                      {"page_id", "gone"},
                      {"fields", {{"update", sync::codec::base64_encode(yjs_test::unhex(hex))}, {"content_json", doc}}}};
  };
  merge(full, "page_blob",
        {{"op", "create_new_page"}, {"page_id", "gone"}, {"fields", {{"date", "2026-03-03"}, {"page_number", 4}}}},
        H(1));
  merge(full, "page_yjs", yjs(fixtures::kPage, R"({"type":"doc","content":[]})"), H(2));
  // Stamped later than the first update but made without knowledge of it. Keeping just the newest
  // op would therefore lose the content of the first.
  merge(full, "page_yjs", yjs(fixtures::kDepBase, R"({"type":"doc"})"), H(3));
  merge(full, "tombstone", {{"op", "delete_page"}, {"page_id", "gone"}}, H(4));
  // Captured after four ops, when the page row is already gone. The state of the page has to reach
  // the joiner through the carried log rows.
  auto n = apply(joiner, capture(full, seq));
  ASSERT_TRUE(n.ok()) << n.error();

  const base::json save = {{"op", "save_page_content"},
                           {"page_id", "gone"},
                           {"fields", {{"content_json", R"({"type":"doc","content":[]})"}}}};
  merge(full, "page_blob", save, H(5));
  merge(joiner, "page_blob", save, H(5));
  const std::string read = "SELECT lower(hex(yjs_state)) FROM pages WHERE id = 'gone'";
  // The expected state is computed directly from the two updates, independent of log and snapshot.
  auto both = sync::yjs::apply_update(yjs_test::unhex(fixtures::kPage), yjs_test::unhex(fixtures::kDepBase));
  ASSERT_TRUE(both.ok()) << both.error();
  EXPECT_EQ(*full.text(read), yjs_test::hex(*both));
  // The joiner has to match byte for byte, not only in the text shown.
  EXPECT_EQ(*joiner.text(read), *full.text(read));
}

TEST(SnapshotTables, ClockIsNeverLoweredNorPushedFarAhead) {
  Journal dst;
  dst.exec("INSERT INTO hlc_state (id, physical_ms, logical) VALUES (1, 1800000000000, 3)");
  snapshot::Snapshot s;
  // The stamp's 1700000000000 lies below the stored 1800000000000, so the clock stays where it is.
  s.tables["settings"] = {base::json{{"key", "a"}, {"value", "1"}, {"applied_hlc_ts", int64_t{1700000000000} << 16}}};
  ASSERT_TRUE(apply(dst, s).ok());
  EXPECT_EQ(dst.count("SELECT physical_ms FROM hlc_state"), 1800000000000);

  Journal far;
  snapshot::Snapshot f;
  // 4000000000000 milliseconds is a time in the year 2096. The record is still applied, but its
  // stamp does not move the clock: no clock row is written. Otherwise one wrong stamp would drag
  // this device's later stamps along.
  f.tables["settings"] = {base::json{{"key", "a"}, {"value", "1"}, {"applied_hlc_ts", int64_t{4000000000000} << 16}}};
  ASSERT_TRUE(apply(far, f).ok());
  EXPECT_EQ(far.count("SELECT COUNT(*) FROM hlc_state"), 0);
}

TEST(SnapshotTables, ValueConversions) {
  Journal dst;
  snapshot::Snapshot s;
  // Seven rows, of which five are inserted: ui_scale belongs to the device, and the last row has
  // no column the table knows.
  s.tables["settings"] = {
      base::json{{"key", "t"}, {"value", true}},
      base::json{{"key", "big"}, {"value", 18446744073709551615ull}},
      base::json{{"key", "arr"}, {"value", base::json::array({1, "a"})}},
      base::json{{"key", "obj"}, {"value", base::json{{"z", 1}}}},
      base::json{{"key", "badb64"}, {"value", base::json{{"$b64", "QQ"}}}},
      base::json{{"key", "ui_scale"}, {"value", "3"}},
      base::json{{"nothing_known", 1}},
  };
  auto n = apply(dst, s);
  ASSERT_TRUE(n.ok()) << n.error();
  EXPECT_EQ(*n, 5u);
  EXPECT_EQ(*dst.text("SELECT value FROM settings WHERE key = 't'"), "1");
  // Too large for SQLite's signed 64-bit integer, so it is bound as a floating-point number and
  // loses digits.
  EXPECT_EQ(*dst.text("SELECT value FROM settings WHERE key = 'big'"), "1.84467440737096e+19");
  EXPECT_EQ(*dst.text("SELECT value FROM settings WHERE key = 'arr'"), R"([1,"a"])");
  EXPECT_EQ(*dst.text("SELECT value FROM settings WHERE key = 'obj'"), R"({"z":1})");
  // Base64 without its padding gives an empty blob here, so type and length join to "blob0".
  // Decoding a record would already refuse it; this record was built in memory and never passed
  // that check.
  EXPECT_EQ(*dst.text("SELECT typeof(value) || length(value) FROM settings WHERE key = 'badb64'"), "blob0");
  EXPECT_EQ(dst.count("SELECT COUNT(*) FROM settings WHERE key = 'ui_scale'"), 0);
}

TEST(SnapshotTables, RefusedAndRolledBack) {
  Journal src;
  fill_source(src);
  const auto full = capture(src, 50);
  // A copy with rows removed, so that the remaining ones point to nothing. The full record stays
  // valid for the other cases.
  auto dangling = full;
  dangling.tables["pages"].clear();  // the pin's source page and trail page are missing
  dangling.tables["lineages"].clear();

  const struct {
    const char* name;
    std::string setup;
    // Points to the two records above, which outlive the table; the cases need no copies.
    const snapshot::Snapshot* snap;
    std::string error_prefix;
  } cases[] = {
      {"device has a trail", "INSERT INTO lineages (id, name, created_at) VALUES ('x', 'mine', 't')", &full,
       snapshot::kRefusedText},
      {"device has text", "UPDATE pages SET what_shifted = 'mine'", &full, snapshot::kRefusedText},
      {"insert fails",
       "CREATE TRIGGER no_pages BEFORE INSERT ON pages WHEN NEW.id = 'p1' BEGIN SELECT RAISE(ABORT, 'nope'); END",
       &full, "pages: nope"},
      {"foreign key at commit", "", &dangling, "FOREIGN KEY constraint failed"},
  };
  // The failures come at three stages: before anything is written, in the middle of the inserts,
  // and at the commit. The device must look the same after each of them: the blank page back, no
  // pin, the cursor still 0.
  for (const auto& c : cases) {
    Journal dst;
    add_page(dst, "blank");
    dst.exec("INSERT INTO sync_state (id, last_seen_user_seq, enabled) VALUES (1, 0, 0)");
    if (!c.setup.empty()) dst.exec(c.setup);
    auto r = apply(dst, *c.snap);
    ASSERT_FALSE(r.ok()) << c.name;
    // Searching only at position 0 makes this a prefix test, as the database may add detail after
    // the expected text.
    EXPECT_EQ(r.error().rfind(c.error_prefix, 0), 0u) << c.name << ": " << r.error();
    EXPECT_EQ(*dst.text("SELECT group_concat(id) FROM pages"), "blank") << c.name;
    EXPECT_EQ(dst.count("SELECT COUNT(*) FROM shared_objects"), 0) << c.name;
    EXPECT_EQ(dst.count("SELECT last_seen_user_seq FROM sync_state"), 0) << c.name;
    auto g = dst.lock();
    // SQLite keeps a transaction open when its commit fails on a foreign key. Without an explicit
    // rollback the connection would be left inside it.
    EXPECT_FALSE(g->in_transaction()) << c.name;
  }
}

// The result counts inserted rows, so 0 is still a success. The blank page goes and the cursor
// becomes 9, even though no sync_state row existed; the new row starts with sync disabled.
TEST(SnapshotTables, EmptySnapshotStillClearsAndSetsTheCursor) {
  Journal dst;
  add_page(dst, "blank");
  auto r = apply(dst, snapshot::Snapshot{.v = 1, .user_seq = 9, .taken_at_ms = 0, .tables = {}});
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(*r, 0u);
  EXPECT_EQ(dst.count("SELECT COUNT(*) FROM pages"), 0);
  EXPECT_EQ(dst.count("SELECT last_seen_user_seq FROM sync_state"), 9);
  EXPECT_EQ(dst.count("SELECT enabled FROM sync_state"), 0);
}

}  // namespace
