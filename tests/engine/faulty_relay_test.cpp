// The passes against a relay that misbehaves: serving one blob's bytes
// under another's name, damaging a blob once, relabelling a listed kind or
// author, hiding the newest epoch from one device. Nothing is merged wrongly,
// nothing new is sealed where a revoked device could open it, and once the
// fault stops every device ends with every operation.
#include <gtest/gtest.h>

#include "engine/fixture.hpp"
#include "engine/pass/passes.hpp"
#include "engine/worker/worker.hpp"
#include "op_log/op_log.hpp"
#include "sync/codec.hpp"
#include "sync/envelope.hpp"
#include "sync/op_auth.hpp"
#include "sync/rotation.hpp"
#include "sync/wire/devices.hpp"
#include "sync/wire/pull.hpp"
#include "sync/wire/upload.hpp"
#include "sync_config/config.hpp"

namespace {

namespace pull = sync::pull;
namespace wire = sync::wire;
using engine_test::Device;
using engine_test::relay;
using nlohmann::json;

class FaultyRelay : public engine_test::RelayFixture {
 protected:
  static json relay_ops() { return relay().state().at("accounts").at(0).at("ops"); }

  // Trail `id` created as `name`, recorded on `d`.
  static void create_trail(Device& d, const std::string& id, const std::string& name) {
    auto g = d.j.lock();
    ASSERT_TRUE(g->execute("INSERT INTO lineages (id, name, created_at) VALUES (?, ?, 'x')", id, name).ok());
    ASSERT_TRUE(op_log::emit_lineage(d.engine, g.conn(), id, "create_lineage",
                                     {{"name", name}, {"mode", "discrete"}, {"parent_id", nullptr}}));
  }
  static void rename_trail(Device& d, const std::string& id, const std::string& name) {
    auto g = d.j.lock();
    ASSERT_TRUE(g->execute("UPDATE lineages SET name = ? WHERE id = ?", name, id).ok());
    ASSERT_TRUE(op_log::emit_lineage(d.engine, g.conn(), id, "rename_lineage", {{"name", name}}));
  }
  static std::string trail_name(Device& d, const std::string& id) {
    auto g = d.j.lock();
    auto v = g->query_row("SELECT name FROM lineages WHERE id = ?", [](const sql::Row& r) { return r.text(0); }, id);
    return v.ok() ? *v : std::string("<none>");
  }
  static pull::HeldCounts held(Device& d) {
    auto g = d.j.lock();
    return *pull::held_counts(g.conn());
  }
  static bool behind(Device& d) {
    auto g = d.j.lock();
    return *pull::missing_newest_keys(g.conn());
  }
};

// A blob answered with another op's sealed bytes, or with damaged bytes,
// once: the pass fails at that op, records nothing of it and keeps the
// cursor before it; the next pass takes every op in as its author wrote it.
TEST_F(FaultyRelay, BlobsThatDoNotHashToTheirNameAreRefusedAndFetchedAgain) {
  struct Case {
    const char* name;
    bool other_blob;
    const char* damage;
  };
  const Case cases[] = {
      {"another op's bytes", true, nullptr},
      {"last byte flipped", false, "flip"},
      {"cut short", false, "cut"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    relay().reset();
    auto a = enrol();
    auto b = enrol();
    record_setting(*a, "first", "1");
    create_trail(*a, "t", "trail");
    ASSERT_TRUE(upload(*a).ok());
    const json ops = relay_ops();
    ASSERT_EQ(ops.size(), 2u);
    const std::string first = ops[0].at("blob_hash"), second = ops[1].at("blob_hash");
    json action = c.other_blob ? json{{"blob_of", second}} : json{{"damage", c.damage}};
    fault("GET", "/blobs/" + first, action);

    auto p = pull_pass(*b);
    ASSERT_FALSE(p.ok());
    EXPECT_NE(p.error().display().find("bytes of another name"), std::string::npos) << p.error().display();
    EXPECT_EQ(b->j.count("SELECT COUNT(*) FROM op_log"), 0);
    EXPECT_EQ(b->j.count("SELECT COUNT(*) FROM held_ops"), 0);
    EXPECT_EQ(b->cfg().last_seen_user_seq, 0);

    auto again = pull_pass(*b);
    ASSERT_TRUE(again.ok()) << again.error().display();
    EXPECT_EQ(again.value().received, 2u);
    EXPECT_EQ(b->j.count("SELECT COUNT(*) FROM op_log WHERE merge_error IS NULL"), 2);
    EXPECT_EQ(b->j.count("SELECT COUNT(*) FROM op_log WHERE op_kind = 'setting_op' AND "
                         "CAST(payload_blob AS TEXT) LIKE '%\"first\"%'"),
              1);
    EXPECT_EQ(b->j.count("SELECT COUNT(*) FROM settings WHERE key = 'first'"), 1);
    EXPECT_EQ(trail_name(*b, "t"), "trail");
  }
}

// The fault reaches the user: the tick records it as the sync error.
TEST_F(FaultyRelay, AMisnamedBlobIsTheTicksError) {
  auto a = enrol();
  auto b = enrol();
  record_setting(*a, "k", "v");
  ASSERT_TRUE(upload(*a).ok());
  fault("GET", "/blobs/", {{"damage", "flip"}});
  auto out = sync::worker::tick_with(b->j.db, user, b->keys, b->engine, {});
  ASSERT_EQ(out.kind, sync::worker::TickOutcome::Kind::Failed);
  ASSERT_TRUE(b->cfg().last_error.has_value());
  EXPECT_NE(b->cfg().last_error->find("bytes of another name"), std::string::npos) << *b->cfg().last_error;
  auto later = sync::worker::tick_with(b->j.db, user, b->keys, b->engine, {});
  EXPECT_EQ(later.kind, sync::worker::TickOutcome::Kind::Ran) << later.message;
  EXPECT_EQ(b->j.count("SELECT COUNT(*) FROM settings WHERE key = 'k'"), 1);
}

// The relay's listing names the kind and the author in clear, unsigned: the
// row keeps the kind the payload names and the author the envelope names.
TEST_F(FaultyRelay, ListedKindAndAuthorGiveWayToWhatTheAuthorSealed) {
  auto a = enrol();
  auto b = enrol();
  auto c = enrol();
  create_trail(*a, "t", "trail-0");
  ASSERT_TRUE(upload(*a).ok());
  rename_trail(*a, "t", "trail-1");
  record_setting(*a, "k", "v");
  record_setting(*a, "s", "v");
  ASSERT_TRUE(upload(*a).ok());
  json ops = relay_ops();
  ASSERT_EQ(ops.size(), 4u);
  const auto seq_of = [&](int i) { return std::to_string(ops[i].at("user_seq").get<int64_t>()); };
  // Relabelled kinds: another kind, one the merge does not know, and a
  // snapshot off the snapshot stream. The setting is said to come from C.
  fault("GET", "/ops", {{"relabel", {{seq_of(1), "pin_op"}, {seq_of(2), "mystery_op"}, {seq_of(3), "snapshot"}}}});
  ops[2]["device_id"] = c->keys.device_id.to_string();
  auto p = pull_pass(*b);
  ASSERT_TRUE(p.ok()) << p.error().display();
  EXPECT_EQ(p.value().received, 4u);
  EXPECT_EQ(trail_name(*b, "t"), "trail-1");
  EXPECT_EQ(b->j.count("SELECT COUNT(*) FROM op_log WHERE merge_error IS NOT NULL"), 0);
  EXPECT_EQ(b->j.count("SELECT COUNT(*) FROM op_log WHERE op_kind IN ('pin_op', 'mystery_op', 'snapshot')"), 0);
  EXPECT_EQ(b->j.count("SELECT COUNT(*) FROM settings WHERE key IN ('k', 's')"), 2);

  // A listing that names another author.
  auto d = enrol();
  const json lying = {{"ops", json::array({ops[0], ops[1], ops[2], ops[3]})}, {"has_more", false}};
  fault("GET", "/ops\\?since=0&", {{"status", 200}, {"body", lying.dump()}});
  ASSERT_TRUE(pull_pass(*d).ok());
  const std::string author = a->keys.device_id.to_string();
  EXPECT_EQ(d->j.count("SELECT COUNT(*) FROM op_log WHERE device_id = '" + author + "'"), 4);
}

// Rows an earlier build stored under a kind the relay made up, their merge
// failed: a later listing under the right kind (a forced full pull, the
// relay announcing it again) merges them under that kind.
TEST_F(FaultyRelay, AFailedMergeIsSettledByALaterListingOfAnotherKind) {
  struct Case {
    const char* name;
    bool force;  // else announced again
  };
  for (const Case& c : {Case{"forced full pull", true}, Case{"announced again", false}}) {
    SCOPED_TRACE(c.name);
    relay().reset();
    auto a = enrol();
    auto b = enrol();
    create_trail(*a, "t", "trail-0");
    ASSERT_TRUE(upload(*a).ok());
    ASSERT_TRUE(pull_pass(*b).ok());
    rename_trail(*a, "t", "trail-1");
    ASSERT_TRUE(upload(*a).ok());
    // The rename as the old pull stored it from a listing that called it a
    // pin op: marked, the trail under its first name, the cursor past it.
    const json listed = relay_ops().at(1);
    wire::pull::RemoteOp op{listed.at("user_seq"), listed.at("blob_hash"), listed.at("blob_size"),
                            listed.at("doc_id_ct"), "pin_op", listed.at("stream_id"), listed.at("device_id"),
                            listed.at("created_at"), listed.at("epoch")};
    auto sealed = wire::pull::get_blob(url, b->keys, user_id, op.blob_hash);
    ASSERT_TRUE(sealed.ok());
    auto opened = sync::op_auth::open_authored(user.content_master_key, sealed.value());
    ASSERT_TRUE(opened.ok());
    sync::codec::Uuid id;
    id.bytes = opened.value().op_id;
    const sync::Bytes& payload = opened.value().payload;
    const int64_t hlc = json::parse(payload.begin(), payload.end()).at("hlc_ts");
    {
      auto g = b->j.lock();
      ASSERT_TRUE(g->execute("INSERT INTO op_log (op_id, op_kind, stream_id, payload_blob, ciphertext, hlc_ts, "
                             "device_id, state, user_seq, applied_at, created_at, merge_error) VALUES (?, 'pin_op', 0, "
                             "?, ?, ?, ?, 'received', ?, 0, 0, 'skipped_malformed (op_kind=pin_op, user_seq=2)')",
                             id.to_string(), payload, sealed.value(), hlc, op.device_id, op.user_seq)
                      .ok());
      ASSERT_TRUE(sync::config::set_last_seen_user_seq(g.conn(), op.user_seq).ok());
      // The replay under the wrong kind settles nothing.
      EXPECT_EQ(*pull::replay_failed_merges(g.conn()), 0u);
    }
    ASSERT_EQ(trail_name(*b, "t"), "trail-0");
    if (c.force) {
      auto g = b->j.lock();
      ASSERT_TRUE(sync::config::set_last_seen_user_seq(g.conn(), 0).ok());
    } else {
      relay().control("POST", "reannounce", json{{"user_id", user_id}, {"user_seq", op.user_seq}});
    }
    auto p = pull_pass(*b);
    ASSERT_TRUE(p.ok()) << p.error().display();
    EXPECT_EQ(trail_name(*b, "t"), "trail-1");
    EXPECT_EQ(b->j.count("SELECT COUNT(*) FROM op_log WHERE op_kind = 'lineage_op' AND merge_error IS NULL"), 2);
    EXPECT_EQ(b->j.count("SELECT COUNT(*) FROM op_log"), 2);
  }
}

// A relay hides the epoch A rotated to after revoking C from B. B holds
// what A seals under it instead of dropping it, and seals none of its own
// writes under the old epoch C still holds; once B gets the key, it takes
// in every held op and sends its writes under the new epoch.
TEST_F(FaultyRelay, AHiddenEpochHoldsOpsAndWritesUntilTheKeysArrive) {
  auto a = enrol();
  auto b = enrol();
  auto c = enrol();
  for (Device* d : {a.get(), b.get(), c.get()}) {
    auto k = wire::devices::backfill_device_kex_if_needed(url, d->keys, user_id);
    ASSERT_TRUE(k.ok()) << k.error().display();
  }
  ASSERT_TRUE(wire::devices::revoke_device(url, a->keys, user_id, c->keys.device_id.to_string()).ok());
  auto rotated = sync::rotation::rotate_after_revoke(*a->j.db, a->keys, url, user_id, c->keys.device_id.to_string());
  ASSERT_TRUE(rotated.ok()) << rotated.error();
  relay().fault({{"match", {{"path", "/epochs/keys"}, {"device", b->keys.device_id.to_string()}}},
                 {"times", 0},
                 {"action", {{"hide_epochs_above", 0}}}});
  for (int i = 0; i < 5; ++i) record_setting(*a, "a" + std::to_string(i), "v");
  ASSERT_TRUE(upload(*a).ok());

  ASSERT_TRUE(sync::rotation::fetch_and_store_epoch_keys(*b->j.db, b->keys, url, user_id).ok());
  auto p = pull_pass(*b);
  ASSERT_TRUE(p.ok()) << p.error().display();
  EXPECT_EQ(p.value().received, 0u);
  EXPECT_EQ(held(*b), (pull::HeldCounts{5, 0, 0}));
  EXPECT_TRUE(behind(*b));
  EXPECT_EQ(b->cfg().last_seen_user_seq, 5);
  // B's own write stays on B.
  record_setting(*b, "b", "v");
  auto up = upload(*b);
  ASSERT_TRUE(up.ok()) << up.error().display();
  EXPECT_EQ(up.value().posted, 0u);
  EXPECT_EQ(relay_ops().size(), 5u);
  EXPECT_EQ(b->j.count("SELECT COUNT(*) FROM op_log WHERE state = 'local_only' AND ciphertext IS NULL"), 1);
  // Nothing on the relay opens with what C holds.
  for (const json& op : relay_ops()) {
    auto blob = wire::pull::get_blob(url, a->keys, user_id, op.at("blob_hash").get<std::string>());
    ASSERT_TRUE(blob.ok());
    EXPECT_FALSE(sync::op_auth::open_authored(user.content_master_key, blob.value()).ok());
  }

  relay().clear_faults();
  ASSERT_TRUE(sync::rotation::fetch_and_store_epoch_keys(*b->j.db, b->keys, url, user_id).ok());
  auto later = pull_pass(*b);
  ASSERT_TRUE(later.ok()) << later.error().display();
  EXPECT_EQ(later.value().received, 5u);
  EXPECT_EQ(held(*b), pull::HeldCounts{});
  EXPECT_FALSE(behind(*b));
  EXPECT_EQ(b->j.count("SELECT COUNT(*) FROM settings WHERE key LIKE 'a%'"), 5);
  ASSERT_TRUE(upload(*b).ok());
  const json ops = relay_ops();
  ASSERT_EQ(ops.size(), 6u);
  EXPECT_EQ(ops[5].at("epoch"), 1);
  auto blob = wire::pull::get_blob(url, a->keys, user_id, ops[5].at("blob_hash").get<std::string>());
  ASSERT_TRUE(blob.ok());
  EXPECT_FALSE(sync::op_auth::open_authored(user.content_master_key, blob.value()).ok());
  ASSERT_TRUE(pull_pass(*a).ok());
  EXPECT_EQ(a->j.count("SELECT COUNT(*) FROM settings WHERE key = 'b'"), 1);
}

// Held ops are tried again within the pass that adopts their epoch: the
// relay hid the epoch from B's tick but not from the pull's own adoption.
TEST_F(FaultyRelay, HeldOpsAreTakenInByTheAdoptionThatBringsTheirKey) {
  auto a = enrol();
  auto b = enrol();
  auto c = enrol();
  for (Device* d : {a.get(), b.get(), c.get()})
    ASSERT_TRUE(wire::devices::backfill_device_kex_if_needed(url, d->keys, user_id).ok());
  ASSERT_TRUE(wire::devices::revoke_device(url, a->keys, user_id, c->keys.device_id.to_string()).ok());
  ASSERT_TRUE(sync::rotation::rotate_after_revoke(*a->j.db, a->keys, url, user_id, c->keys.device_id.to_string()).ok());
  record_setting(*a, "one", "v");
  ASSERT_TRUE(upload(*a).ok());
  // The pull's adoption is hidden once: the op is held.
  relay().fault({{"match", {{"path", "/epochs/keys"}, {"device", b->keys.device_id.to_string()}}},
                 {"action", {{"hide_epochs_above", 0}}}});
  ASSERT_TRUE(pull_pass(*b).ok());
  EXPECT_EQ(held(*b).no_key, 1);
  // A later op of the same epoch: this pass adopts, and takes both in.
  record_setting(*a, "two", "v");
  ASSERT_TRUE(upload(*a).ok());
  auto p = pull_pass(*b);
  ASSERT_TRUE(p.ok()) << p.error().display();
  EXPECT_EQ(p.value().received, 2u);
  EXPECT_EQ(held(*b), pull::HeldCounts{});
  EXPECT_EQ(b->j.count("SELECT COUNT(*) FROM settings WHERE key IN ('one', 'two')"), 2);
}

// A forged op (vouched for by a key outside the account) stays refused:
// held, never applied, and the cursor passes it; a later pass does not
// fetch it again while the keys are unchanged.
TEST_F(FaultyRelay, ForgedOpsStayHeldWithoutBlockingTheCursor) {
  auto a = enrol();
  auto b = enrol();
  const auto stranger = sync::keys::user_keys_from_phrase(sync::keys::generate_seed_phrase());
  const std::string payload = R"({"hlc_ts":65536,"key":"forged","op":"set","value":"v"})";
  const auto id = sync::codec::Uuid::random_v4();
  const sync::Bytes sealed = sync::op_auth::seal_authored(
      user.content_master_key, id.bytes, sync::Bytes(payload.begin(), payload.end()), a->keys, stranger.sign);
  const std::string hash = sync::envelope::blob_hash_hex(sealed);
  const auto ct = sync::envelope::doc_id_ct_from_bytes(user.meta_key, id.bytes);
  ASSERT_TRUE(wire::upload::post_ops(url, a->keys, user_id,
                                     {{hash, sealed.size(), sync::codec::base64_encode(ct), "setting_op", 0, 0}})
                  .ok());
  ASSERT_TRUE(wire::upload::put_blob(url, a->keys, user_id, hash, sealed).ok());
  record_setting(*a, "honest", "v");
  ASSERT_TRUE(upload(*a).ok());
  for (int pass = 0; pass < 2; ++pass) {
    SCOPED_TRACE(pass);
    const int64_t since = requests().empty() ? 0 : requests().back().at("seq").get<int64_t>();
    auto p = pull_pass(*b);
    ASSERT_TRUE(p.ok()) << p.error().display();
    EXPECT_EQ(held(*b), (pull::HeldCounts{0, 0, 1}));
    EXPECT_EQ(b->j.count("SELECT COUNT(*) FROM settings WHERE key = 'forged'"), 0);
    EXPECT_EQ(b->j.count("SELECT COUNT(*) FROM settings WHERE key = 'honest'"), 1);
    EXPECT_EQ(b->cfg().last_seen_user_seq, 2);
    EXPECT_EQ(count_requests("GET", "/blobs/" + hash, since), pass == 0 ? 1 : 0);
  }
}

}  // namespace
