// Upload, pull and ingest against the test relay and real journals.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <functional>
#include <stdexcept>
#include <thread>

#include "base/clock.hpp"
#include "engine/fixture.hpp"
#include "sync/journal_fixture.hpp"
#include "relay/relay_process.hpp"
#include "sync/codec.hpp"
#include "sync_config/config.hpp"
#include "sync/envelope.hpp"
#include "sync/key_store.hpp"
#include "sync/op_auth.hpp"
#include "op_log/backfill.hpp"
#include "op_log/op_log.hpp"
#include "engine/pass/passes.hpp"
#include "sync/wire/enroll.hpp"
#include "sync/rotation.hpp"
#include "sync/wire/devices.hpp"
#include "sync/wire/upload.hpp"
#include "engine/worker/worker.hpp"
#include "sync/yjs/fixtures.hpp"
#include "sync/yjs/test_util.hpp"
#include "sync/yjs/yjs.hpp"
#include "store/search.hpp"

using namespace sync_store_test;
namespace keys = sync::keys;
namespace wire = sync::wire;
namespace pull = sync::pull;
using testing_support::LogCapture;

namespace {

using engine_test::Device;
using engine_test::relay;

class Passes : public engine_test::RelayFixture {
 protected:
  sync::upload::UploadResult upload(Device& d) { return sync::upload::run_pass(*d.j.db, d.cfg(), user, d.keys); }
  pull::PullResult pull_pass(Device& d) { return pull::run_pass(*d.j.db, d.cfg(), user, d.keys, {}, &d.engine); }
};

}  // namespace

TEST_F(Passes, UploadedOpsArePulledStoredAndMergedOnTheOtherDevice) {
  auto a = enrol();
  auto b = enrol();
  for (int i = 0; i < 3; ++i) record_setting(*a, "k" + std::to_string(i), "v");
  auto up = upload(*a);
  ASSERT_TRUE(up.ok()) << up.error().display();
  EXPECT_EQ(up.value().posted, 3u);
  EXPECT_EQ(up.value().acked + up.value().uploaded, 3u);
  EXPECT_EQ(a->j.count("SELECT COUNT(*) FROM op_log WHERE state = 'committed' AND user_seq IS NOT NULL"), 3);

  auto p = pull_pass(*b);
  ASSERT_TRUE(p.ok()) << p.error().display();
  EXPECT_EQ(p.value().fetched, 3u);
  EXPECT_EQ(p.value().received, 3u);
  EXPECT_EQ(b->j.count("SELECT COUNT(*) FROM op_log WHERE state = 'received' AND merge_error IS NULL"), 3);
  EXPECT_EQ(b->cfg().last_seen_user_seq, a->j.count("SELECT MAX(user_seq) FROM op_log"));

  // The author's own pull finds only its committed ops: nothing fetched.
  auto own = pull_pass(*a);
  ASSERT_TRUE(own.ok());
  EXPECT_EQ(own.value().dup_skip, 3u);
  EXPECT_EQ(own.value().received, 0u);
  // A second pull of B lists nothing new.
  auto again = pull_pass(*b);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again.value().fetched, 0u);
}

// Saves the relay holds are compacted once the pull has passed the newer
// one: the older rows go, the newest carries the fold of every update, and
// what the other device merged from the relay is what the log still holds.
TEST_F(Passes, SentSavesOfAPageAreCompactedOnceThePullHasPassedThem) {
  auto a = enrol();
  auto b = enrol();
  const auto base = yjs_test::unhex(fixtures::kDepBase);
  const auto other = yjs_test::unhex(fixtures::kPage);  // made without base
  const auto doc = [](const char* t) {
    return std::string(R"({"type":"doc","content":[{"type":"paragraph","content":[{"type":"text","text":")") + t +
           R"("}]}]})";
  };
  const auto save = [&](const std::vector<uint8_t>& update, const char* text) {
    auto g = a->j.lock();
    ASSERT_TRUE(op_log::emit_page_yjs(a->engine, g.conn(), "p", update, doc(text)));
    ASSERT_TRUE(op_log::emit_page(a->engine, g.conn(), "p", "save_page_content", {{"content_json", doc(text)}}));
  };
  {
    auto g = a->j.lock();
    ASSERT_TRUE(op_log::emit_page(a->engine, g.conn(), "p", "create_new_page",
                                  {{"date", "2024-02-02"}, {"page_number", 1}}));
  }
  // Each save sent before the next, so no unsent one gives way.
  save(base, "one");
  ASSERT_TRUE(upload(*a).ok());
  save(other, "two");
  ASSERT_TRUE(upload(*a).ok());
  const std::string rows = "SELECT COUNT(*) FROM op_log WHERE doc_id = 'p' AND op_kind IN ('page_yjs', 'page_blob') "
                           "AND json_extract(CAST(payload_blob AS TEXT), '$.op') != 'create_new_page'";
  const std::string saves = rows + " AND json_type(CAST(payload_blob AS TEXT), '$.fields.content_json') = 'text'";
  EXPECT_EQ(a->j.count(saves), 4);

  // Not before the pull has passed them.
  ASSERT_TRUE(upload(*a).ok());
  EXPECT_EQ(a->j.count(saves), 4);
  ASSERT_TRUE(pull_pass(*a).ok());
  ASSERT_TRUE(upload(*a).ok());
  EXPECT_EQ(a->j.count(saves), 2);
  // The older rows stay, without their documents: every device lists the same ops.
  EXPECT_EQ(a->j.count(rows), 4);
  EXPECT_EQ(a->j.count(rows + " AND json_extract(CAST(payload_blob AS TEXT), '$.superseded') = 1 AND "
                              "json_extract(CAST(payload_blob AS TEXT), '$.fields') = '{}' AND ciphertext IS NULL"),
            2);
  const auto both = sync::yjs::apply_update(base, other).value();
  auto kept = sync::codec::base64_decode(
      a->j.text("SELECT json_extract(CAST(payload_blob AS TEXT), '$.fields.update') FROM op_log WHERE op_kind = "
                "'page_yjs' AND json_type(CAST(payload_blob AS TEXT), '$.superseded') IS NULL")
          .value_or(""));
  ASSERT_TRUE(kept.ok());
  EXPECT_EQ(yjs_test::hex(*kept), yjs_test::hex(both));
  EXPECT_EQ(a->j.count(rows + " AND ciphertext IS NOT NULL"), 0);  // the relay holds them
  EXPECT_EQ(a->j.text("SELECT json_extract(CAST(payload_blob AS TEXT), '$.fields.content_json') FROM op_log WHERE "
                   "op_kind = 'page_blob' AND doc_id = 'p' ORDER BY rowid DESC LIMIT 1"),
            doc("two"));

  // The other device merged the relay's ops one by one: the same state.
  ASSERT_TRUE(pull_pass(*b).ok());
  EXPECT_EQ(b->j.text("SELECT lower(hex(yjs_state)) FROM pages WHERE id = 'p'"), yjs_test::hex(both));
  EXPECT_EQ(b->j.text("SELECT content_json FROM pages WHERE id = 'p'"), doc("two"));
}

// Saves received from another device are compacted as this device's own
// are: page and trail saves alike, each against the newest of its kind and
// sub-operation, once the pull has passed both. The rows keep what the
// pull and the merge's look-ups read (ids, sequence numbers, clocks,
// sub-operations), and what this device merges afterwards comes out as on a
// device that holds every save whole.
TEST_F(Passes, ReceivedSavesAreCompactedOnceThePullHasPassedThemAndTheDevicesStillAgree) {
  auto a = enrol();
  auto b = enrol();
  const auto base = yjs_test::unhex(fixtures::kDepBase);
  const auto other = yjs_test::unhex(fixtures::kPage);  // made without base
  const auto child = yjs_test::unhex(fixtures::kDepChild);
  const auto doc = [](const std::string& t) {
    return R"({"type":"doc","content":[{"type":"paragraph","content":[{"type":"text","text":")" + t + R"("}]}]})";
  };
  const auto save = [&](Device& d, const std::vector<uint8_t>& update, const std::string& text) {
    auto g = d.j.lock();
    if (!update.empty()) {
      ASSERT_TRUE(op_log::emit_page_yjs(d.engine, g.conn(), "p", update, doc(text)));
    }
    ASSERT_TRUE(op_log::emit_page(d.engine, g.conn(), "p", "save_page_content", {{"content_json", doc(text)}}));
    ASSERT_TRUE(op_log::emit_page(d.engine, g.conn(), "p", "save_trail_content",
                                  {{"content_json", doc(text + " on the trail")}, {"lineage_id", "t"}}));
  };
  {
    auto g = a->j.lock();
    ASSERT_TRUE(op_log::emit_page(a->engine, g.conn(), "p", "create_new_page",
                                  {{"date", "2024-02-02"}, {"page_number", 1}}));
  }
  save(*a, base, "one");
  ASSERT_TRUE(upload(*a).ok());
  save(*a, other, "two");
  ASSERT_TRUE(upload(*a).ok());

  const std::string rows = "SELECT COUNT(*) FROM op_log WHERE doc_id = 'p' AND op_kind IN ('page_yjs', 'page_blob') "
                           "AND json_extract(CAST(payload_blob AS TEXT), '$.op') != 'create_new_page'";
  const std::string whole = rows + " AND json_type(CAST(payload_blob AS TEXT), '$.fields.content_json') = 'text'";
  const std::string listing =
      "SELECT group_concat(op_id || ':' || user_seq || ':' || hlc_ts || ':' || device_id || ':' || "
      "json_extract(CAST(payload_blob AS TEXT), '$.op') || ':' || "
      "json_extract(CAST(payload_blob AS TEXT), '$.hlc_ts'), ',') FROM (SELECT * FROM op_log ORDER BY rowid)";
  ASSERT_TRUE(pull_pass(*b).ok());
  EXPECT_EQ(b->j.count(whole), 6);
  const auto listed = b->j.text(listing);
  const auto newest = b->j.count("SELECT MAX(hlc_ts) FROM op_log WHERE doc_id = 'p'");

  ASSERT_TRUE(upload(*b).ok());
  EXPECT_EQ(b->j.count(whole), 3);
  EXPECT_EQ(b->j.count(rows), 6);
  EXPECT_EQ(b->j.count(rows + " AND json_extract(CAST(payload_blob AS TEXT), '$.superseded') = 1 AND "
                              "json_extract(CAST(payload_blob AS TEXT), '$.fields') = '{}'"),
            3);
  EXPECT_EQ(b->j.count(rows + " AND ciphertext IS NOT NULL"), 0);
  EXPECT_EQ(b->j.text(listing), listed);
  EXPECT_EQ(b->j.count("SELECT MAX(hlc_ts) FROM op_log WHERE doc_id = 'p'"), newest);
  for (const auto& [op, text] : {std::pair{"save_page_content", doc("two")},
                                 std::pair{"save_trail_content", doc("two on the trail")},
                                 std::pair{"yjs_update", doc("two")}})
    EXPECT_EQ(b->j.text("SELECT json_extract(CAST(payload_blob AS TEXT), '$.fields.content_json') FROM op_log WHERE "
                        "doc_id = 'p' AND json_extract(CAST(payload_blob AS TEXT), '$.op') = '" +
                        std::string(op) + "' AND json_type(CAST(payload_blob AS TEXT), '$.superseded') IS NULL"),
              text)
        << op;
  auto kept = sync::codec::base64_decode(
      b->j.text("SELECT json_extract(CAST(payload_blob AS TEXT), '$.fields.update') FROM op_log WHERE op_kind = "
                "'page_yjs' AND json_type(CAST(payload_blob AS TEXT), '$.superseded') IS NULL")
          .value_or(""));
  ASSERT_TRUE(kept.ok());
  EXPECT_EQ(yjs_test::hex(*kept), yjs_test::hex(sync::yjs::apply_update(base, other).value()));
  // A second pull of the compacted device fetches nothing again.
  auto again = pull_pass(*b);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again.value().fetched, 0u);

  // The writer goes on: the compacted device merges against its compacted
  // log, a new device against every save whole, and both agree.
  save(*a, child, "three");
  ASSERT_TRUE(upload(*a).ok());
  auto c = enrol();
  for (Device* d : {b.get(), c.get()}) ASSERT_TRUE(pull_pass(*d).ok());
  ASSERT_TRUE(upload(*b).ok());  // compacts what came in since
  EXPECT_EQ(b->j.count(whole), 3);
  for (const char* column : {"content_json", "lower(hex(yjs_state))", "CAST(hlc_content AS TEXT)", "CAST(applied_hlc_ts AS TEXT)"}) {
    const std::string q = std::string("SELECT ") + column + " FROM pages WHERE id = 'p'";
    EXPECT_EQ(b->j.text(q), c->j.text(q)) << column;
  }
  EXPECT_EQ(b->j.text("SELECT content_json FROM pages WHERE id = 'p'"), doc("three on the trail"));
}

TEST_F(Passes, InactiveConfigurationTouchesNothing) {
  auto a = enrol();
  record_setting(*a, "k", "v");
  auto cfg = a->cfg();
  cfg.enabled = false;
  const auto logged = [] {
    auto r = relay().requests();
    return static_cast<int64_t>(r.is_array() ? r.size() : r.at("requests").size());
  };
  const int64_t before = logged();
  auto up = sync::upload::run_pass(*a->j.db, cfg, user, a->keys);
  auto p = pull::run_pass(*a->j.db, cfg, user, a->keys);
  ASSERT_TRUE(up.ok() && p.ok());
  EXPECT_EQ(up.value(), sync::upload::UploadReport{});
  EXPECT_EQ(p.value(), pull::PullReport{});
  EXPECT_EQ(logged(), before);
}

// A pass picks its unsent ops and finds the lowest failed op without reading
// the rows already sent: a log ten times as long (of saves large enough to
// overflow a page) costs it no more.
TEST_F(Passes, AnUploadPassDoesNotReadTheSentLog) {
  auto a = enrol();
  const auto steps_of_one_upload = [&](int sent) {
    a->j.exec("DELETE FROM op_log");
    a->j.exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " + std::to_string(sent) +
              ") INSERT INTO op_log (op_id, op_kind, doc_id, payload_blob, hlc_ts, state, user_seq, applied_at, "
              "created_at) SELECT 'sent-' || i, 'page_blob', 'p' || i, CAST(json_object('op', 'save_page_content', "
              "'page_id', 'p' || i, 'fields', json_object('content_json', printf('%.*c', 9000, 'x'))) AS BLOB), i, "
              "'committed', i, 0, 0 FROM n");
    record_setting(*a, "k", "v");
    int64_t steps = 0;
    {
      auto g = a->j.lock();
      sqlite3_progress_handler(
          g.conn().raw(), 1,
          [](void* n) {
            ++*static_cast<int64_t*>(n);
            return 0;
          },
          &steps);
    }
    auto up = upload(*a);
    {
      auto g = a->j.lock();
      sqlite3_progress_handler(g.conn().raw(), 0, nullptr, nullptr);
    }
    EXPECT_TRUE(up.ok() && up.value().acked + up.value().uploaded == 1);
    return steps;
  };
  const int64_t short_log = steps_of_one_upload(200), long_log = steps_of_one_upload(2000);
  EXPECT_LT(long_log, short_log + 1000) << short_log;
}

TEST_F(Passes, BatchesOfFifty) {
  auto a = enrol();
  for (int i = 0; i < 120; ++i) record_setting(*a, "k" + std::to_string(i), "v");
  auto up = upload(*a);
  ASSERT_TRUE(up.ok()) << up.error().display();
  EXPECT_EQ(up.value().batches, 3u);
  EXPECT_EQ(up.value().posted, 120u);
  EXPECT_EQ(a->j.count("SELECT COUNT(*) FROM op_log WHERE state <> 'committed'"), 0);
}

// A failed blob send leaves the op in pending_upload; the next pass sends
// its stored ciphertext instead of stranding it.
TEST_F(Passes, PendingUploadRowsAreTakenUpByTheNextPass) {
  auto a = enrol();
  record_setting(*a, "k", "v");
  fault("PUT", "/blobs/", {{"status", 500}, {"body", "{}"}});
  auto first = upload(*a);
  ASSERT_FALSE(first.ok());
  EXPECT_EQ(first.error().kind, sync::PullError::Kind::Wire);
  EXPECT_EQ(a->j.count("SELECT COUNT(*) FROM op_log WHERE state = 'pending_upload' AND ciphertext IS NOT NULL"), 1);
  const auto sealed = a->j.count("SELECT length(ciphertext) FROM op_log");
  auto second = upload(*a);
  ASSERT_TRUE(second.ok()) << second.error().display();
  EXPECT_EQ(a->j.count("SELECT COUNT(*) FROM op_log WHERE state = 'committed'"), 1);
  EXPECT_EQ(a->j.count("SELECT length(ciphertext) FROM op_log"), sealed);
}

TEST_F(Passes, MissingContentKeyOfTheBatchFailsWithoutPosting) {
  auto a = enrol();
  record_setting(*a, "k", "v");
  a->j.exec("UPDATE op_log SET epoch = 7");
  auto up = upload(*a);
  ASSERT_FALSE(up.ok());
  EXPECT_EQ(up.error().display(), "db: no content key for epoch 7 on emit");
  EXPECT_EQ(a->j.count("SELECT COUNT(*) FROM op_log WHERE state = 'local_only' AND ciphertext IS NULL"), 1);
}

// A relay that says has_more but lists nothing past the cursor ends the
// pass as a failure instead of asking for the same page for ever.
TEST_F(Passes, NonAdvancingPageEndsThePassAsAFailure) {
  auto b = enrol();
  const nlohmann::json page = {{"ops",
                                {{{"user_seq", 0},
                                  {"blob_hash", std::string(64, 'a')},
                                  {"blob_size", 1},
                                  {"doc_id_ct", ""},
                                  {"op_kind", "snapshot"},
                                  {"stream_id", 3},
                                  {"device_id", b->keys.device_id.to_string()},
                                  {"created_at", 0},
                                  {"epoch", 0}}}},
                               {"has_more", true}};
  fault("GET", "/ops", {{"status", 200}, {"body", page.dump()}}, 0);
  auto p = pull_pass(*b);
  ASSERT_FALSE(p.ok());
  EXPECT_NE(p.error().display().find("without passing user_seq 0"), std::string::npos) << p.error().display();
}

// A relay that lists another op again under a number it also gave a new op
// (renumbered, listed twice, out of order) must not hand one entry the
// other's bytes: each op lands once, under its own kind.
TEST_F(Passes, EntriesSharingANumberKeepTheirOwnBytes) {
  auto a = enrol();
  auto b = enrol();
  record_setting(*a, "first", "1");
  ASSERT_TRUE(upload(*a).ok());
  a->j.exec("INSERT INTO lineages (id, name, created_at) VALUES ('t', 'trail', 'x')");
  {
    auto g = a->j.lock();
    op_log::emit_lineage(a->engine, g.conn(), "t", "create_lineage",
                         {{"name", "trail"}, {"mode", "discrete"}, {"parent_id", nullptr}});
  }
  ASSERT_TRUE(upload(*a).ok());
  const auto ops = relay().state().at("accounts").at(0).at("ops");
  ASSERT_EQ(ops.size(), 2u);
  nlohmann::json again = ops[0];  // the setting op, re-announced under the trail op's number
  again["user_seq"] = ops[1]["user_seq"];
  const nlohmann::json listing = {{"ops", {ops[1], again, ops[0], ops[1]}}, {"has_more", false}};
  fault("GET", "/ops\\?since=0&", {{"status", 200}, {"body", listing.dump()}});
  auto p = pull_pass(*b);
  ASSERT_TRUE(p.ok()) << p.error().display();
  EXPECT_EQ(p.value().received, 2u);
  EXPECT_EQ(b->j.count("SELECT COUNT(*) FROM op_log WHERE merge_error IS NOT NULL"), 0);
  EXPECT_EQ(b->j.count("SELECT COUNT(*) FROM op_log WHERE op_kind = 'lineage_op' AND "
                       "CAST(payload_blob AS TEXT) LIKE '%create_lineage%'"),
            1);
  EXPECT_EQ(b->j.count("SELECT COUNT(*) FROM lineages WHERE id = 't'"), 1);
  EXPECT_EQ(b->j.count("SELECT COUNT(*) FROM settings WHERE key = 'first'"), 1);
}

// An op without an author part is refused, with a warn line.
TEST_F(Passes, UnauthoredOpIsRejected) {
  auto a = enrol();
  auto b = enrol();
  const std::string payload = R"({"hlc_ts":1,"key":"k","op":"set","value":"v"})";
  const auto id = sync::codec::Uuid::random_v4();
  const sync::Bytes sealed = sync::envelope::encrypt_op(
      user.content_master_key, id.bytes, sync::ByteView(reinterpret_cast<const uint8_t*>(payload.data()), payload.size()));
  const std::string hash = sync::envelope::blob_hash_hex(sealed);
  const auto ct = sync::envelope::doc_id_ct_from_bytes(user.meta_key, id.bytes);
  auto posted = wire::upload::post_ops(url, a->keys, user_id,
                                       {{hash, sealed.size(), sync::codec::base64_encode(ct), "setting_op", 0, 0}});
  ASSERT_TRUE(posted.ok()) << posted.error().display();
  auto put = wire::upload::put_blob(url, a->keys, user_id, hash, sealed);
  ASSERT_TRUE(put.ok()) << put.error().display();

  LogCapture log;
  auto p = pull_pass(*b);
  ASSERT_TRUE(p.ok()) << p.error().display();
  EXPECT_EQ(p.value().decrypt_skip, 1u);
  EXPECT_EQ(b->j.count("SELECT COUNT(*) FROM op_log"), 0);
  EXPECT_TRUE(log.contains("op author verification failed")) << ::testing::PrintToString(log.lines());
  EXPECT_EQ(b->cfg().last_seen_user_seq, put.value());
}

// The pass keeps a device's vouching signature once it checked it: an op
// of the same device with another vouching signature, or with the same one
// over a changed payload, is still refused.
TEST_F(Passes, ForgedSignaturesAreRefusedAfterTheDeviceVouchedOnce) {
  auto a = enrol();
  auto b = enrol();
  record_setting(*a, "good", "1");
  ASSERT_TRUE(upload(*a).ok());
  const auto other = keys::user_keys_from_phrase(keys::generate_seed_phrase());
  auto as_bytes = [](const std::string& s) { return sync::Bytes(s.begin(), s.end()); };
  const std::string payload = R"({"hlc_ts":65536,"key":"forged","op":"set","value":"v"})";
  auto post = [&](const sync::Bytes& sealed, const sync::codec::Uuid& id) {
    const std::string hash = sync::envelope::blob_hash_hex(sealed);
    const auto ct = sync::envelope::doc_id_ct_from_bytes(user.meta_key, id.bytes);
    auto posted = wire::upload::post_ops(url, a->keys, user_id,
                                         {{hash, sealed.size(), sync::codec::base64_encode(ct), "setting_op", 0, 0}});
    ASSERT_TRUE(posted.ok()) << posted.error().display();
    ASSERT_TRUE(wire::upload::put_blob(url, a->keys, user_id, hash, sealed).ok());
  };
  // Vouched for by another account's key.
  const auto stranger = sync::codec::Uuid::random_v4();
  post(sync::op_auth::seal_authored(user.content_master_key, stranger.bytes, as_bytes(payload), a->keys, other.sign),
       stranger);
  // Vouched for rightly, its payload changed after signing.
  const auto changed = sync::codec::Uuid::random_v4();
  {
    const sync::Bytes sealed =
        sync::op_auth::seal_authored(user.content_master_key, changed.bytes, as_bytes(payload), a->keys, user.sign);
    auto opened = sync::envelope::decrypt_op(user.content_master_key, sealed);
    ASSERT_TRUE(opened.ok());
    auto env = nlohmann::json::parse(opened.value().plaintext.begin(), opened.value().plaintext.end());
    env["p"] = sync::codec::base64_encode(as_bytes(R"({"hlc_ts":65536,"key":"forged","op":"set","value":"w"})"));
    post(sync::envelope::encrypt_op(user.content_master_key, changed.bytes, as_bytes(env.dump())), changed);
  }

  LogCapture log;
  auto p = pull_pass(*b);
  ASSERT_TRUE(p.ok()) << p.error().display();
  EXPECT_EQ(p.value().received, 1u);
  EXPECT_EQ(p.value().decrypt_skip, 2u);
  EXPECT_EQ(b->j.count("SELECT COUNT(*) FROM op_log"), 1);
  EXPECT_EQ(b->j.count("SELECT COUNT(*) FROM settings WHERE key = 'forged'"), 0);
  EXPECT_EQ(b->j.count("SELECT COUNT(*) FROM settings WHERE key = 'good'"), 1);
  EXPECT_TRUE(log.contains("op author verification failed for user_seq=2"));
  EXPECT_TRUE(log.contains("op author verification failed for user_seq=3"));
}

// The clock a snapshot start raised, and the highest clock of the ops, reach
// the engine even when the ops after them raise nothing.
TEST_F(Passes, EngineTakesUpTheStoredClockAtTheStartAndWhenAnOpRaisesIt) {
  const int64_t now = base::now_ms();
  for (const int64_t start_ms : {now + 3'600'000, int64_t{0}}) {
    SCOPED_TRACE(start_ms);
    relay().reset();
    auto a = enrol();
    auto b = enrol();
    record_setting(*a, "k1", "v");
    record_setting(*a, "k2", "v");
    // The first op carries the later clock of the two.
    a->j.exec("UPDATE op_log SET payload_blob = CAST(json_set(CAST(payload_blob AS TEXT), '$.hlc_ts', " +
              std::to_string((now + 60'000) << 16) + ") AS BLOB) WHERE rowid = (SELECT MIN(rowid) FROM op_log)");
    ASSERT_TRUE(upload(*a).ok());
    pull::Bootstrap start = [&](db::Db& db, const sync::config::SyncConfig&, const keys::UserKeys&,
                                const keys::DeviceKeys&) -> sync::Outcome<std::optional<int64_t>, sync::PullError> {
      if (start_ms > 0) {
        auto g = db.lock();
        EXPECT_TRUE(g->conn()
                        .execute("INSERT OR REPLACE INTO hlc_state (id, physical_ms, logical) VALUES (1, ?, 0)",
                                 start_ms)
                        .ok());
      }
      return std::optional<int64_t>();
    };
    auto p = pull::run_pass(*b->j.db, b->cfg(), user, b->keys, start, &b->engine);
    ASSERT_TRUE(p.ok()) << p.error().display();
    EXPECT_EQ(p.value().received, 2u);
    const int64_t want = start_ms > 0 ? start_ms : now + 60'000;
    EXPECT_GE(static_cast<int64_t>(b->engine.clock().last().physical_ms), want);
  }
}

TEST_F(Passes, RelayFailingOneBlobFailsThePassAtThatOp) {
  auto a = enrol();
  auto b = enrol();
  record_setting(*a, "k1", "v");
  record_setting(*a, "k2", "v");
  ASSERT_TRUE(upload(*a).ok());
  fault("GET", "/blobs/", {{"status", 500}, {"body", "{}"}}, 0);
  auto p = pull_pass(*b);
  ASSERT_FALSE(p.ok());
  EXPECT_EQ(b->cfg().last_seen_user_seq, 0);
  relay().clear_faults();
  auto again = pull_pass(*b);
  ASSERT_TRUE(again.ok()) << again.error().display();
  EXPECT_EQ(again.value().received, 2u);
}

namespace {

using nlohmann::json;

json para(json inline_nodes) { return {{"type", "paragraph"}, {"content", std::move(inline_nodes)}}; }
json words(const std::string& text) { return json::array({{{"type", "text"}, {"text", text}}}); }
json doc_of(json blocks) { return {{"type", "doc"}, {"content", std::move(blocks)}}; }
// A paragraph reading `text` that links page `target` and mentions pin `mentioned`.
json linking(const std::string& text, const std::string& target, const std::string& mentioned) {
  return para(json::array({{{"type", "text"}, {"text", text}},
                           {{"type", "pageRef"}, {"attrs", {{"targetId", target}}}},
                           {{"type", "pinRef"}, {"attrs", {{"pinId", mentioned}}}}}));
}
// The node that hosts pin `pin`.
json hosting(const std::string& pin) {
  return {{"type", "paragraph"}, {"attrs", {{"pinId", pin}}}, {"content", words("pinned")}};
}

constexpr const char* kP1 = "00000000-0000-4000-8000-00000000a001";
constexpr const char* kP2 = "00000000-0000-4000-8000-00000000a002";
constexpr const char* kPin = "00000000-0000-4000-8000-00000000b001";
constexpr const char* kNoPin = "00000000-0000-4000-8000-00000000b0ff";

// The rows the page upkeep writes or reads, as text: the full-text rows,
// the reference rows, the pins with their flags, the pages.
std::vector<std::string> upkept_rows(Journal& j) {
  auto g = j.lock();
  std::vector<std::string> out;
  for (const char* sql :
       {"SELECT 'fts ' || quote(page_id) || quote(content) || quote(what_matters_now) || quote(what_shifted) "
        "FROM pages_fts ORDER BY page_id, content",
        "SELECT 'page_ref ' || source_page_id || ' ' || target_page_id FROM page_refs ORDER BY 1",
        "SELECT 'pin_ref ' || source_page_id || ' ' || target_pin_id FROM pin_refs ORDER BY 1",
        "SELECT 'pin ' || id || quote(status) || quote(source_page_id) || quote(diverged) || quote(content) "
        "FROM shared_objects ORDER BY id",
        "SELECT 'page ' || id || quote(content_json) || quote(what_matters_now) || quote(hlc_content) || "
        "quote(yjs_state) FROM pages ORDER BY id"}) {
    auto rows = g->query_all<std::string>(sql, [](const sql::Row& r) { return r.text(0); });
    EXPECT_TRUE(rows.ok()) << rows.error();
    if (rows.ok()) out.insert(out.end(), rows->begin(), rows->end());
  }
  return out;
}

// The received rows of `from`, merged one by one with their upkeep at once
// (no pass, no run) into an empty journal.
std::vector<std::string> merged_one_by_one(Journal& from) {
  struct Row {
    std::string op_id, kind, device;
    sync::Bytes payload, sealed;
    int64_t seq = 0, created = 0;
  };
  std::vector<Row> rows;
  {
    auto g = from.lock();
    auto read = g->query_all<Row>(
        "SELECT op_id, op_kind, device_id, payload_blob, ciphertext, user_seq, created_at FROM op_log "
        "WHERE state = 'received' ORDER BY user_seq",
        [](const sql::Row& r) -> base::Result<Row> {
          Row out;
          QV_ASSIGN(out.op_id, r.text(0));
          QV_ASSIGN(out.kind, r.text(1));
          QV_ASSIGN(out.device, r.text(2));
          QV_ASSIGN(out.payload, r.blob(3));
          QV_ASSIGN(out.sealed, r.blob(4));
          QV_ASSIGN(out.seq, r.i64(5));
          QV_ASSIGN(out.created, r.i64(6));
          return out;
        });
    EXPECT_TRUE(read.ok()) << read.error();
    if (read.ok()) rows = std::move(*read);
  }
  Journal alone;
  for (const Row& row : rows) {
    wire::pull::RemoteOp op;
    op.user_seq = row.seq;
    op.op_kind = row.kind;
    op.device_id = row.device;
    op.created_at = row.created;
    auto g = alone.lock();
    auto tx = sql::Savepoint::begin(g.conn(), "one_op");
    EXPECT_TRUE(tx.ok());
    auto applied = pull::apply_remote_op(g.conn(), op, row.op_id, row.sealed, row.payload);
    EXPECT_TRUE(applied.ok()) << applied.error();
    EXPECT_TRUE(tx.ok() && tx->commit().ok());
  }
  return upkept_rows(alone);
}

}  // namespace

// A pull holds each page's upkeep back over a run of ops and works it out
// once: the rows it leaves are those of merging each op alone with its
// upkeep at once, for pages saved again and again between pins, removals,
// trails, a refused op (rolled back inside the run) and CRDT saves; and
// when the pass fails midway, every op it applied has its upkeep.
TEST_F(Passes, HeldBackUpkeepLeavesTheRowsOfOpByOpMerging) {
  struct Writer {
    Device& d;
    void page(const std::string& op, const std::string& id, json fields) {
      auto g = d.j.lock();
      ASSERT_TRUE(op_log::emit_page(d.engine, g.conn(), id, op, std::move(fields)));
    }
    void save(const std::string& id, const json& doc) { page("save_page_content", id, {{"content_json", doc.dump()}}); }
    void create(const std::string& id, int64_t number) {
      page("create_new_page", id, {{"date", "2026-03-01"}, {"page_number", number}});
    }
    void pin(const std::string& op, const std::string& id, json fields) {
      auto g = d.j.lock();
      ASSERT_TRUE(op_log::emit_pin(d.engine, g.conn(), id, op, std::move(fields)));
    }
    void remove_page(const std::string& id) {
      auto g = d.j.lock();
      ASSERT_TRUE(d.engine.try_apply(
          g.conn(), op_log::Op{op_log::OpKind::tombstone(), id, {{"op", "delete_page"}, {"page_id", id}}, 1}));
    }
    void crdt_save(const std::string& id, const json& doc) {
      auto g = d.j.lock();
      const std::vector<uint8_t> empty_update = {0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0};
      ASSERT_TRUE(op_log::emit_page_yjs(d.engine, g.conn(), id, empty_update, doc.dump()));
    }
  };
  const json pin_fields = {{"object_type", "note"}, {"content", "pinned"}, {"source_page_id", kP1}};
  struct Case {
    const char* name;
    std::function<void(Writer&)> write;
  };
  const std::vector<Case> cases = {
      {"one page saved again and again",
       [](Writer& w) {
         w.create(kP1, 1);
         w.create(kP2, 2);
         w.save(kP1, doc_of(json::array({linking("first", kP2, kPin)})));
         w.save(kP2, doc_of(json::array({para(words("the other page"))})));
         w.save(kP1, doc_of(json::array({para(words("second")), linking("and", kP1, kNoPin)})));
         w.page("update_what_matters_now", kP1, {{"text", "focus"}});
         w.save(kP1, doc_of(json::array({para(words("third and last"))})));
         w.save(kP2, doc_of(json::array({linking("back", kP1, kPin)})));
       }},
      {"pins between saves",
       [&](Writer& w) {
         w.create(kP1, 1);
         w.save(kP1, doc_of(json::array({hosting(kPin), para(words("hosting"))})));
         w.pin("create_pin", kPin, pin_fields);
         w.save(kP1, doc_of(json::array({para(words("not hosting"))})));
         w.save(kP1, doc_of(json::array({hosting(kPin)})));
         w.pin("update_pin_content", kPin, {{"content", "pinned again"}});
         w.pin("update_pin_status", kPin, {{"status", "open"}});
         w.save(kP1, doc_of(json::array({para(words("not hosting again"))})));
         w.save(kP1, doc_of(json::array({para(words("last, not hosting"))})));
         // Refused (no such pin): rolled back with the upkeep it ran first,
         // which still runs.
         w.pin("update_pin_content", kNoPin, {{"content", "x"}});
       }},
      {"a removal and a return",
       [&](Writer& w) {
         w.create(kP1, 1);
         w.create(kP2, 2);
         w.save(kP1, doc_of(json::array({hosting(kPin)})));
         w.pin("create_pin", kPin, pin_fields);
         w.save(kP2, doc_of(json::array({linking("to one", kP1, kPin)})));
         w.save(kP1, doc_of(json::array({para(words("before the removal"))})));
         w.remove_page(kP1);
         w.save(kP2, doc_of(json::array({hosting(kPin), para(words("the pin moved here"))})));
         w.save(kP1, doc_of(json::array({para(words("back again"))})));
         w.save(kP2, doc_of(json::array({para(words("and gone from here"))})));
       }},
      {"CRDT saves",
       [](Writer& w) {
         w.create(kP1, 1);
         w.crdt_save(kP1, doc_of(json::array({para(words("one"))})));
         w.crdt_save(kP1, doc_of(json::array({linking("two", kP1, kPin)})));
         w.page("update_what_shifted", kP1, {{"text", "shifted"}});
         w.crdt_save(kP1, doc_of(json::array({para(words("three"))})));
       }},
  };
  for (const Case& c : cases) {
    for (const bool fail_midway : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (fail_midway ? ", failing midway" : ""));
      auto a = enrol();
      auto b = enrol();
      Writer w{*a};
      c.write(w);
      ASSERT_TRUE(upload(*a).ok());
      // The relay's listing holds the ops of the cases before this one too.
      const int64_t last = a->j.count("SELECT MAX(user_seq) FROM op_log");
      const int64_t seq = a->j.count("SELECT MIN(user_seq) FROM op_log") +
                          a->j.count("SELECT COUNT(*) FROM op_log") * 2 / 3;
      if (fail_midway) {
        // The blob of the op two thirds in cannot be fetched.
        auto g = a->j.lock();
        auto sealed = g->query_row("SELECT ciphertext FROM op_log WHERE user_seq = ?",
                                   [](const sql::Row& r) { return r.blob(0); }, seq);
        ASSERT_TRUE(sealed.ok()) << sealed.error();
        fault("GET", "/blobs/" + sync::envelope::blob_hash_hex(*sealed), {{"status", 500}, {"body", "{}"}}, 0);
      }
      auto p = pull_pass(*b);
      relay().clear_faults();
      ASSERT_EQ(p.ok(), !fail_midway);
      EXPECT_EQ(b->j.count("SELECT COUNT(*) FROM op_log WHERE state = 'received'"), fail_midway ? seq - 1 : last);
      EXPECT_EQ(b->cfg().last_seen_user_seq, fail_midway ? seq - 1 : last);
      const auto rows = upkept_rows(b->j);
      EXPECT_EQ(rows, merged_one_by_one(b->j));
      EXPECT_GT(rows.size(), 2u);
    }
  }
}

namespace {

// Pages kP1 and kP2 made on one date, each then saved with `text` when given.
void make_two_pages(Device& d, const char* text = nullptr) {
  for (const char* id : {kP1, kP2}) {
    auto g = d.j.lock();
    ASSERT_TRUE(op_log::emit_page(d.engine, g.conn(), id, "create_new_page",
                                  {{"date", "2026-03-01"}, {"page_number", id == kP1 ? 1 : 2}}));
    if (text) {
      ASSERT_TRUE(op_log::emit_page(d.engine, g.conn(), id, "save_page_content",
                                    {{"content_json", doc_of(json::array({para(words(text))})).dump()}}));
    }
  }
}

}  // namespace

// The runs of a pull write the index out unmerged; the pass merges it
// before it reports, when it fails midway too, and leaves the index's
// settings as they were. A pass with nothing to pull merges what a pass cut
// short (a crash between two runs) left.
TEST_F(Passes, IndexMergingHeldBackByTheRunsIsDoneBeforeThePassReports) {
  const auto segments = [](Device& d) { return d.j.count("SELECT COUNT(DISTINCT segid) FROM pages_fts_idx"); };
  const char* settings = "SELECT COUNT(*) FROM pages_fts_config WHERE k IN ('automerge', 'crisismerge')";
  // Five segments of the device's own: small writes that automerge leaves
  // as they are.
  const auto own_segments = [&](Device& d) {
    const int64_t before = segments(d);
    for (int i = 0; i < 5; ++i) {
      auto g = d.j.lock();
      ASSERT_TRUE(g->execute("INSERT INTO pages_fts (page_id, content) VALUES (?, 'local words')",
                             "local-" + std::to_string(i))
                      .ok());
    }
    ASSERT_EQ(segments(d), before + 5);
  };
  for (const bool fail_midway : {false, true}) {
    SCOPED_TRACE(fail_midway ? "failing midway" : "to the end");
    auto a = enrol();
    auto b = enrol();
    make_two_pages(*a, "pulled words");
    ASSERT_TRUE(upload(*a).ok());
    own_segments(*b);
    if (fail_midway) {
      // The last op's blob cannot be fetched: the ops before it commit.
      auto g = a->j.lock();
      auto sealed = g->query_row("SELECT ciphertext FROM op_log ORDER BY user_seq DESC LIMIT 1",
                                 [](const sql::Row& r) { return r.blob(0); });
      ASSERT_TRUE(sealed.ok()) << sealed.error();
      fault("GET", "/blobs/" + sync::envelope::blob_hash_hex(*sealed), {{"status", 500}, {"body", "{}"}}, 0);
    }
    auto p = pull_pass(*b);
    relay().clear_faults();
    ASSERT_EQ(p.ok(), !fail_midway);
    // The listing holds the ops of the first round too.
    EXPECT_EQ(b->cfg().last_seen_user_seq < a->j.count("SELECT MAX(user_seq) FROM op_log"), fail_midway);
    EXPECT_GE(b->j.count("SELECT COUNT(*) FROM pages_fts WHERE pages_fts MATCH 'pulled'"), 1);
    EXPECT_EQ(b->j.count("SELECT COUNT(*) FROM pages_fts WHERE pages_fts MATCH 'local'"), 5);
    EXPECT_LT(segments(*b), 4);
    EXPECT_EQ(b->j.count(settings), 0);
  }
  {
    SCOPED_TRACE("nothing to pull");
    auto b = enrol();
    ASSERT_TRUE(pull_pass(*b).ok());
    own_segments(*b);
    auto p = pull_pass(*b);
    ASSERT_TRUE(p.ok()) << p.error().display();
    EXPECT_EQ(p.value().received, 0u);
    EXPECT_LT(segments(*b), 4);
    EXPECT_EQ(b->j.count(settings), 0);
  }
}

// A rotation after B's last adoption: B's pull adopts the new epoch key
// once before it would give the op up for good.
TEST_F(Passes, MissingEpochKeyIsAdoptedOnceBeforeTheOpIsSkipped) {
  auto a = enrol();
  auto b = enrol();
  auto c = enrol();
  for (Device* d : {a.get(), b.get()}) {
    auto k = wire::devices::backfill_device_kex_if_needed(url, d->keys, user_id);
    ASSERT_TRUE(k.ok()) << k.error().display();
  }
  auto revoked = wire::devices::revoke_device(url, a->keys, user_id, c->keys.device_id.to_string());
  ASSERT_TRUE(revoked.ok()) << revoked.error().display();
  auto rotated = sync::rotation::rotate_after_revoke(*a->j.db, a->keys, url, user_id, c->keys.device_id.to_string());
  ASSERT_TRUE(rotated.ok()) << rotated.error();
  record_setting(*a, "k", "v");
  EXPECT_EQ(a->j.count("SELECT epoch FROM op_log"), 1);
  ASSERT_TRUE(upload(*a).ok());

  auto p = pull_pass(*b);
  ASSERT_TRUE(p.ok()) << p.error().display();
  EXPECT_EQ(p.value().received, 1u);
  EXPECT_EQ(p.value().decrypt_skip, 0u);
}

// ---- Ingest ----

TEST(Ingest, ClockSanityRule) {
  FixedClock clock(kT);
  const int64_t day = pull::kClockSlackMs;
  struct Case {
    std::string payload;
    int64_t stored;
    bool warns;
  };
  const int64_t ok_edge = (kT + day) << 16;
  const std::vector<Case> cases = {
      {R"({"op":"set"})", 0, false},
      {R"({"hlc_ts":1.5})", 0, false},
      {"not json", 0, false},
      {R"({"hlc_ts":18446744073709551615})", 0, false},
      {R"({"hlc_ts":)" + std::to_string(ok_edge) + "}", ok_edge, false},
      {R"({"hlc_ts":)" + std::to_string((kT + day + 1) << 16) + "}", 0, true},
      {R"({"hlc_ts":-5})", 0, true},
  };
  for (const Case& c : cases) {
    LogCapture log;
    EXPECT_EQ(pull::sane_hlc(c.payload, kT, 9), c.stored) << c.payload;
    EXPECT_EQ(log.contains("implausible hlc_ts"), c.warns) << c.payload;
  }
}

namespace {

wire::pull::RemoteOp remote(int64_t seq, std::string kind) {
  wire::pull::RemoteOp op;
  op.user_seq = seq;
  op.op_kind = std::move(kind);
  op.doc_id_ct = "not base64!";
  op.device_id = "00000000-0000-4000-8000-000000000001";
  op.created_at = 42;
  return op;
}

sync::Bytes bytes(const std::string& s) { return sync::Bytes(s.begin(), s.end()); }

}  // namespace

TEST(Ingest, FailedMergeIsMarkedRolledBackAndRecoveredByReplay) {
  FixedClock clock(kT);
  Journal j;
  // Every settings write fails while the trigger stands.
  j.exec("CREATE TEMP TRIGGER no_settings BEFORE INSERT ON settings BEGIN SELECT RAISE(ABORT, 'boom'); END");
  const std::string payload = R"({"hlc_ts":65536,"key":"theme","op":"set","value":"dark"})";
  {
    auto g = j.lock();
    auto r = pull::apply_remote_op(g.conn(), remote(5, "setting_op"), "00000000-0000-4000-8000-0000000000aa",
                                   bytes("sealed"), bytes(payload));
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_FALSE(*r);
  }
  EXPECT_EQ(j.count("SELECT COUNT(*) FROM settings WHERE key = 'theme'"), 0);
  EXPECT_EQ(j.count("SELECT COUNT(*) FROM op_log WHERE merge_error LIKE 'merge error (op_kind=setting_op, "
                    "user_seq=5): merge db error: %'"),
            1);
  EXPECT_EQ(j.count("SELECT length(doc_id_ct) FROM op_log"), 0);  // empty, not NULL
  {
    auto g = j.lock();
    auto again = pull::replay_failed_merges(g.conn());
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(*again, 0u);
  }
  j.exec("DROP TRIGGER no_settings");
  {
    auto g = j.lock();
    auto replayed = pull::replay_failed_merges(g.conn());
    ASSERT_TRUE(replayed.ok()) << replayed.error();
    EXPECT_EQ(*replayed, 1u);
  }
  EXPECT_EQ(j.count("SELECT COUNT(*) FROM op_log WHERE merge_error IS NOT NULL"), 0);
}

TEST(Ingest, MalformedAndUnknownKinds) {
  FixedClock clock(kT);
  Journal j;
  auto g = j.lock();
  auto unknown = pull::apply_remote_op(g.conn(), remote(1, "future_kind"), "00000000-0000-4000-8000-000000000001",
                                       bytes("s"), bytes("{}"));
  ASSERT_TRUE(unknown.ok());
  EXPECT_TRUE(*unknown);
  auto bad = pull::apply_remote_op(g.conn(), remote(2, "pin_op"), "00000000-0000-4000-8000-000000000002",
                                   bytes("s"), bytes(R"({"op":"create_pin"})"));
  ASSERT_TRUE(bad.ok());
  EXPECT_FALSE(*bad);
  auto mark = g->query_row("SELECT merge_error FROM op_log WHERE user_seq = 2",
                           [](const sql::Row& r) { return r.text(0); });
  ASSERT_TRUE(mark.ok());
  EXPECT_EQ(*mark, "skipped_malformed (op_kind=pin_op, user_seq=2)");
}

// A received row names the row it changed, as its writer recorded it, so a
// backfill after the enrolment's start-over never re-records another
// device's page, pin, trail or setting as a local write of this device.
TEST(Ingest, ReceivedRowsAreNotBackfilledAsLocalWrites) {
  FixedClock clock(kT);
  Journal j;
  j.exec("INSERT INTO op_log_meta (key, value) VALUES ('backfill_since', '" + std::to_string(kT - 1) + "')");
  const std::string hlc = std::to_string((kT - 5000) << 16);
  struct Case {
    const char* kind;
    std::string payload;
    std::optional<std::string> doc_id;
  } cases[] = {
      {"page_blob",
       R"({"fields":{"date":"2026-01-02","page_number":1},"hlc_ts":)" + hlc +
           R"(,"op":"create_new_page","page_id":"p1"})",
       "p1"},
      {"lineage_op",
       R"({"fields":{"mode":"discrete","name":"work","parent_id":null},"hlc_ts":)" + hlc +
           R"(,"lineage_id":"L1","op":"create_lineage"})",
       "L1"},
      {"pin_op",
       R"({"fields":{"content":"c","object_type":"note","source_page_id":"p1","status":"open"},"hlc_ts":)" + hlc +
           R"(,"op":"create_pin","pin_id":"s1"})",
       "s1"},
      {"setting_op", R"({"hlc_ts":)" + hlc + R"(,"key":"theme","op":"set","value":"dark"})", std::nullopt},
      {"tombstone", R"({"hlc_ts":)" + hlc + R"(,"op":"fold_lineage","source_id":"L9","target_id":"L1"})", "L9"},
  };
  int n = 0;
  for (const Case& c : cases) {
    ++n;
    const std::string id = "00000000-0000-4000-8000-00000000010" + std::to_string(n);
    {
      auto g = j.lock();
      auto r = pull::apply_remote_op(g.conn(), remote(n, c.kind), id, bytes("s"), bytes(c.payload));
      ASSERT_TRUE(r.ok()) << r.error();
    }
    auto stored = j.lock()->query_row("SELECT doc_id FROM op_log WHERE op_id = ?",
                                      [](const sql::Row& r) { return r.opt_text(0); }, id);
    ASSERT_TRUE(stored.ok()) << stored.error();
    EXPECT_EQ(*stored, c.doc_id) << c.kind;
  }
  ASSERT_EQ(j.count("SELECT COUNT(*) FROM pages") + j.count("SELECT COUNT(*) FROM lineages") +
                j.count("SELECT COUNT(*) FROM shared_objects") + j.count("SELECT COUNT(*) FROM settings"),
            4);
  op_log::OpLogEngine engine{op_log::HlcGenerator()};
  {
    auto g = j.lock();
    namespace backfill = op_log::backfill;
    auto trails = backfill::backfill_lineages(g.conn(), engine, 100);
    auto pages = backfill::backfill_pages(g.conn(), engine, 100);
    auto pins = backfill::backfill_pins(g.conn(), engine, 100);
    auto settings = backfill::backfill_settings(g.conn(), engine);
    ASSERT_TRUE(trails.ok() && pages.ok() && pins.ok() && settings.ok());
    EXPECT_EQ(*trails + *pages + *pins + *settings, 0);
  }
  EXPECT_EQ(j.count("SELECT COUNT(*) FROM op_log WHERE state != 'received'"), 0);
}

// Received clocks that pass the sanity rule raise the persisted clock, so
// this device's next edit stamps above what it has seen.
TEST(Ingest, SaneReceivedClockRaisesThePersistedClock) {
  FixedClock clock(kT);
  Journal j;
  const int64_t ahead = ((kT + 60'000) << 16) | 7;
  const int64_t behind = (kT - 60'000) << 16;
  const int64_t wild = (kT + 2 * pull::kClockSlackMs) << 16;
  auto g = j.lock();
  int n = 0;
  for (int64_t hlc : {ahead, behind, wild}) {
    const std::string payload = R"({"hlc_ts":)" + std::to_string(hlc) + R"(,"key":"k","op":"set","value":"v"})";
    ++n;
    auto r = pull::apply_remote_op(g.conn(), remote(n, "setting_op"),
                                   "00000000-0000-4000-8000-00000000000" + std::to_string(n), bytes("s"),
                                   bytes(payload));
    ASSERT_TRUE(r.ok()) << r.error();
  }
  auto stored = g->query_row("SELECT physical_ms, logical FROM hlc_state WHERE id = 1", [](const sql::Row& r) {
    return base::Result<std::pair<int64_t, int64_t>>(std::make_pair(*r.i64(0), *r.i64(1)));
  });
  ASSERT_TRUE(stored.ok()) << stored.error();
  EXPECT_EQ(stored->first, kT + 60'000);
  EXPECT_EQ(stored->second, 7);
  op_log::OpLogEngine engine{op_log::HlcGenerator()};
  ASSERT_TRUE(engine.clock().absorb_stored(g.conn()).ok());
  auto next = engine.clock().next_at(g.conn(), static_cast<uint64_t>(kT));
  ASSERT_TRUE(next.ok());
  EXPECT_GT(next->packed(), ahead);
}

TEST(Ingest, KindOrderAndPrefetchChunks) {
  EXPECT_LT(pull::kind_order("setting_op"), pull::kind_order("pin_op"));
  EXPECT_LT(pull::kind_order("pin_op"), pull::kind_order("attachment_blob"));
  EXPECT_EQ(pull::kind_order("snapshot"), 6);
  EXPECT_EQ(pull::prefetch_chunk(6), 1u);
  EXPECT_EQ(pull::prefetch_chunk(7), 2u);
  EXPECT_EQ(pull::prefetch_chunk(100), 17u);
}

// ---- Tick and start ----

TEST_F(Passes, TickSkipsWhenDisabledAndRunsQuietlyWhenEnabled) {
  auto a = enrol();
  sync::worker::TickHooks hooks;  // no attachment, snapshot or lock steps
  int publishes = 0;
  hooks.publish_snapshot = [&](db::Db&, const sync::worker::TickHooks::Relay&) -> base::Result<bool> {
    ++publishes;
    return false;
  };
  {
    auto g = a->j.lock();
    ASSERT_TRUE(sync::config::set_enabled(g.conn(), false).ok());
  }
  auto skipped = sync::worker::tick_with(a->j.db, user, a->keys, a->engine, hooks);
  EXPECT_EQ(skipped.kind, sync::worker::TickOutcome::Kind::Skipped);
  {
    auto g = a->j.lock();
    ASSERT_TRUE(sync::config::set_enabled(g.conn(), true).ok());
  }
  auto quiet = sync::worker::tick_with(a->j.db, user, a->keys, a->engine, hooks);
  EXPECT_EQ(quiet.kind, sync::worker::TickOutcome::Kind::Ran) << quiet.message;
  EXPECT_EQ(quiet.count, 0u);
  EXPECT_FALSE(quiet.changed);
  EXPECT_EQ(publishes, 1);
  EXPECT_TRUE(a->cfg().last_sync_at_ms.has_value());

  // Work done: no publish.
  record_setting(*a, "k", "v");
  auto busy = sync::worker::tick_with(a->j.db, user, a->keys, a->engine, hooks);
  EXPECT_EQ(busy.kind, sync::worker::TickOutcome::Kind::Ran);
  EXPECT_TRUE(busy.changed);
  EXPECT_EQ(publishes, 1);
}

TEST_F(Passes, TickFailsWithTheRelayDelayOfAThrottledPass) {
  auto a = enrol();
  record_setting(*a, "k", "v");
  fault("POST", "/ops$", {{"status", 429}, {"headers", {{"Retry-After", "120"}}}, {"body", "{}"}});
  auto out = sync::worker::tick_with(a->j.db, user, a->keys, a->engine, {});
  ASSERT_EQ(out.kind, sync::worker::TickOutcome::Kind::Failed);
  EXPECT_EQ(out.message, "relay throttled, retry after 120s");
  EXPECT_EQ(out.retry_after, std::optional<uint64_t>(120));
  EXPECT_EQ(a->cfg().last_error, std::optional<std::string>("relay throttled, retry after 120s"));
}

TEST_F(Passes, SpawnNeedsKeysAndShutdownReturnsPromptly) {
  Journal bare;
  auto engine = std::make_shared<op_log::OpLogEngine>(op_log::HlcGenerator());
  LogCapture log;
  auto none = sync::worker::spawn_if_configured(bare.db, engine, std::chrono::seconds(30), std::nullopt);
  ASSERT_TRUE(none.ok()) << none.error();
  EXPECT_FALSE(none->has_value());
  EXPECT_TRUE(log.contains("sync: keys not configured — worker not spawned"));

  auto a = enrol();
  auto db = a->j.db;
  auto spawned = sync::worker::spawn_if_configured(db, engine, std::chrono::seconds(30), std::nullopt);
  ASSERT_TRUE(spawned.ok()) << spawned.error();
  ASSERT_TRUE(spawned->has_value());
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const auto start = std::chrono::steady_clock::now();
  spawned->reset();  // drops the handle: stops and joins both threads
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
}

// The pull names what its merged ops changed, for the page to re-read only
// that: the pages and trails they named, whether pins or settings changed.
// One pair of devices: each case's ops are the only new ones B pulls.
TEST_F(Passes, PullNamesWhatItsMergedOpsChanged) {
  constexpr const char* kTrail = "00000000-0000-4000-8000-00000000c001";
  constexpr const char* kOther = "00000000-0000-4000-8000-00000000c002";
  auto a = enrol();
  auto b = enrol();
  auto page = [&](const std::string& op, const std::string& id, json fields) {
    auto g = a->j.lock();
    ASSERT_TRUE(op_log::emit_page(a->engine, g.conn(), id, op, std::move(fields)));
  };
  auto trail = [&](const std::string& id, const std::string& name) {
    auto g = a->j.lock();
    ASSERT_TRUE(op_log::emit_lineage(a->engine, g.conn(), id, "create_lineage",
                                     {{"name", name}, {"mode", "discrete"}, {"parent_id", nullptr}}));
  };
  auto tombstone = [&](const std::string& id, json payload) {
    auto g = a->j.lock();
    ASSERT_TRUE(a->engine.try_apply(g.conn(), op_log::Op{op_log::OpKind::tombstone(), id, std::move(payload), 1}));
  };
  auto named = [](std::set<std::string> pages, std::set<std::string> trails, bool pins, bool settings) {
    sync::PulledChanges c;
    c.pages = std::move(pages);
    c.trails = std::move(trails);
    c.pins = pins;
    c.settings = settings;
    return c;
  };
  struct Case {
    const char* name;
    std::function<void()> write;
    sync::PulledChanges want;
  };
  const std::vector<Case> cases = {
      {"nothing new", [] {}, {}},
      {"a page made and saved",
       [&] {
         page("create_new_page", kP1, {{"date", "2026-03-01"}, {"page_number", 1}});
         page("save_page_content", kP1, {{"content_json", doc_of(json::array({para(words("hello"))})).dump()}});
       },
       named({kP1}, {}, true, false)},
      {"two trails", [&] { trail(kTrail, "one"), trail(kOther, "two"); }, named({}, {kTrail, kOther}, false, false)},
      {"a pin",
       [&] {
         auto g = a->j.lock();
         ASSERT_TRUE(op_log::emit_pin(a->engine, g.conn(), kPin, "create_pin",
                                      {{"object_type", "note"}, {"content", "pinned"}, {"source_page_id", kP1}}));
       },
       named({}, {}, true, false)},
      {"a setting", [&] { record_setting(*a, "canvas_font_size", "18"); }, named({}, {}, false, true)},
      {"a page and a setting",
       [&] {
         page("update_what_matters_now", kP2, {{"text", "focus"}});
         record_setting(*a, "canvas_font_size", "20");
       },
       named({kP2}, {}, true, true)},
      {"a trail folded into another",
       [&] { tombstone(kTrail, {{"op", "fold_lineage"}, {"source_id", kTrail}, {"target_id", kOther}}); },
       named({}, {kTrail, kOther}, true, false)},
      {"a page removed", [&] { tombstone(kP1, {{"op", "delete_page"}, {"page_id", kP1}}); }, named({kP1}, {}, true, false)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.write();
    ASSERT_TRUE(upload(*a).ok());
    sync::PulledChanges touched;
    auto p = sync::pull::run_pass(*b->j.db, b->cfg(), user, b->keys, {}, &b->engine, &touched);
    ASSERT_TRUE(p.ok()) << p.error().display();
    EXPECT_EQ(touched, c.want);
    EXPECT_EQ(touched.payload().has_value(), true);
  }
}

// A snapshot start names nothing it could list: the event says "all".
TEST_F(Passes, PullFromASnapshotSaysAnythingMayHaveChanged) {
  auto a = enrol();
  auto b = enrol();
  record_setting(*a, "k", "v");
  ASSERT_TRUE(upload(*a).ok());
  const pull::Bootstrap start = [](db::Db&, const sync::config::SyncConfig&, const keys::UserKeys&,
                                   const keys::DeviceKeys&) -> sync::Outcome<std::optional<int64_t>, sync::PullError> {
    return std::optional<int64_t>(0);
  };
  sync::PulledChanges touched;
  auto p = pull::run_pass(*b->j.db, b->cfg(), user, b->keys, start, &b->engine, &touched);
  ASSERT_TRUE(p.ok()) << p.error().display();
  EXPECT_TRUE(touched.all);
  EXPECT_EQ(touched.payload(), std::nullopt);
}

namespace {

// The full-text row of page `id` and its reference rows, as text.
std::vector<std::string> page_rows(Journal& j, const std::string& id) {
  auto g = j.lock();
  std::vector<std::string> out;
  for (const char* sql : {"SELECT 'fts ' || content FROM pages_fts WHERE page_id = ?1",
                          "SELECT 'page_ref ' || target_page_id FROM page_refs WHERE source_page_id = ?1",
                          "SELECT 'pin_ref ' || target_pin_id FROM pin_refs WHERE source_page_id = ?1"}) {
    auto rows = g->query_all<std::string>(sql, [](const sql::Row& r) { return r.text(0); }, id);
    EXPECT_TRUE(rows.ok()) << rows.error();
    if (rows.ok()) out.insert(out.end(), rows->begin(), rows->end());
  }
  return out;
}

// Clears the hook whatever ends the test.
struct AfterRunCommit {
  explicit AfterRunCommit(std::function<void()> hook) { pull::set_after_run_commit_for_tests(std::move(hook)); }
  ~AfterRunCommit() { pull::set_after_run_commit_for_tests({}); }
};

void save_page(Device& d, const std::string& id, const json& doc) {
  auto g = d.j.lock();
  ASSERT_TRUE(op_log::emit_page(d.engine, g.conn(), id, "save_page_content", {{"content_json", doc.dump()}}));
}

// Page kP1 made and saved 120 times ("save 0" to "save 119"): more saves
// than one run takes.
void save_many_times(Device& d) {
  {
    auto g = d.j.lock();
    ASSERT_TRUE(op_log::emit_page(d.engine, g.conn(), kP1, "create_new_page",
                                  {{"date", "2026-03-01"}, {"page_number", 1}}));
  }
  for (int i = 0; i < 120; ++i) save_page(d, kP1, doc_of(json::array({para(words("save " + std::to_string(i)))})));
}

}  // namespace

// A pass killed after a run committed, before the pages' full-text and
// reference rows it owes were written: the marks it committed with the run
// have the next pass bring them up to date first, to the rows of merging
// each op alone, and clear.
TEST_F(Passes, PageRowsAKilledPassOwedAreWrittenByTheNextPass) {
  auto a = enrol();
  auto b = enrol();
  make_two_pages(*a);
  save_page(*a, kP1, doc_of(json::array({para(words("stale words"))})));
  ASSERT_TRUE(upload(*a).ok());
  ASSERT_TRUE(pull_pass(*b).ok());
  const auto stale = page_rows(b->j, kP1);
  ASSERT_EQ(stale, std::vector<std::string>{"fts stale words"});

  save_page(*a, kP1, doc_of(json::array({linking("pulled words", kP2, kPin)})));
  save_page(*a, kP2, doc_of(json::array({para(words("fresh words"))})));
  ASSERT_TRUE(upload(*a).ok());
  const int64_t last = a->j.count("SELECT MAX(user_seq) FROM op_log");
  {
    AfterRunCommit killed([] { throw std::runtime_error("killed"); });
    EXPECT_THROW((void)pull_pass(*b), std::runtime_error);
  }
  // Committed: the ops, the pages' columns, the cursor and the marks; the
  // rows are as they were.
  ASSERT_EQ(b->cfg().last_seen_user_seq, last);
  EXPECT_EQ(b->j.count("SELECT COUNT(*) FROM owed_page_upkeep"), 2);
  EXPECT_EQ(page_rows(b->j, kP1), stale);
  EXPECT_EQ(b->j.count("SELECT COUNT(*) FROM pages_fts WHERE pages_fts MATCH 'pulled'"), 0);

  auto p = pull_pass(*b);
  ASSERT_TRUE(p.ok()) << p.error().display();
  EXPECT_EQ(p.value().received, 0u);
  EXPECT_EQ(b->j.count("SELECT COUNT(*) FROM owed_page_upkeep"), 0);
  EXPECT_EQ(page_rows(b->j, kP1),
            (std::vector<std::string>{"fts pulled words", std::string("page_ref ") + kP2, std::string("pin_ref ") + kPin}));
  EXPECT_EQ(upkept_rows(b->j), merged_one_by_one(b->j));
}

// During a long pull the rows its runs owe wait no longer than
// kOwedUpkeepWait: once they have, the run that ends next writes them
// before the pass goes on, and the rest wait for the pass's end.
TEST_F(Passes, PageRowsOwedDuringAPullWaitAtMostTheOwedUpkeepWait) {
  auto a = enrol();
  auto b = enrol();
  save_many_times(*a);
  ASSERT_TRUE(upload(*a).ok());
  int runs = 0;
  std::vector<std::string> first, second;
  {
    AfterRunCommit waited([&] {
      ++runs;
      if (runs == 1) {
        // The page's text as the first run left it; it then waits out the
        // rule.
        auto g = b->j.lock();
        auto doc = g->query_row("SELECT content_json FROM pages WHERE id = ?",
                                [](const sql::Row& r) { return r.text(0); }, std::string(kP1));
        ASSERT_TRUE(doc.ok()) << doc.error();
        const std::string text = search::document_search_text(*doc);
        if (!text.empty()) first = {"fts " + text};
        std::this_thread::sleep_for(pull::kOwedUpkeepWait + std::chrono::milliseconds(50));
      } else if (runs == 2) {
        second = page_rows(b->j, kP1);
      }
    });
    auto p = pull_pass(*b);
    ASSERT_TRUE(p.ok()) << p.error().display();
  }
  ASSERT_GE(runs, 2);
  EXPECT_EQ(second, first);
  EXPECT_EQ(page_rows(b->j, kP1), std::vector<std::string>{"fts save 119"});
  EXPECT_EQ(b->j.count("SELECT COUNT(*) FROM owed_page_upkeep"), 0);
}

// Another worker of the owed rows (the launch's) may clear a pass's marks
// while it runs: the pass's later runs mark their pages again, and its end
// leaves them up to date.
TEST_F(Passes, PageRowsWorkedOffByAnotherDuringAPullAreOwedAgainByItsLaterRuns) {
  auto a = enrol();
  auto b = enrol();
  save_many_times(*a);
  ASSERT_TRUE(upload(*a).ok());
  int runs = 0;
  {
    AfterRunCommit other([&] {
      if (++runs == 1) pull::work_off_owed_upkeep(*b->j.db);
    });
    auto p = pull_pass(*b);
    ASSERT_TRUE(p.ok()) << p.error().display();
  }
  ASSERT_GE(runs, 2);
  EXPECT_EQ(page_rows(b->j, kP1), std::vector<std::string>{"fts save 119"});
  EXPECT_EQ(b->j.count("SELECT COUNT(*) FROM owed_page_upkeep"), 0);
}
