/*
 * Tests a device's snapshot of its journal end to end against a running relay: one device
 * publishes, another bootstraps from what the relay holds. The fixture keeps one account per test,
 * and enrol() adds devices to it, each with its own journal and keys. Data goes from journal rows
 * through publish to a sealed blob plus an announced op, then back through boot() into a second
 * journal. The cases split the outcomes of a bootstrap in three: a number when a snapshot was
 * applied, an empty optional when there is nothing usable, and an error when the relay itself
 * misbehaves.
 */
#include "engine/snapshot/publish.hpp"

#include <gtest/gtest.h>

#include "relay/relay_process.hpp"
#include "sync/codec.hpp"
#include "sync_config/config.hpp"
#include "sync/envelope.hpp"
#include "sync/journal_fixture.hpp"
#include "sync/key_store.hpp"
#include "sync/op_auth.hpp"
#include "engine/snapshot/join.hpp"
#include "engine/snapshot/record.hpp"
#include "sync/wire/enroll.hpp"
#include "sync/wire/pull.hpp"
#include "sync/wire/upload.hpp"

using namespace sync_store_test;
namespace snapshot = sync::snapshot;
namespace keys = sync::keys;
namespace wire = sync::wire;
using testing_support::LogCapture;

namespace {

// One relay process serves the whole test binary, so what a test leaves in it is seen by the next
// one unless SetUp and TearDown remove it.
relay_test::RelayProcess& relay() { return relay_test::RelayProcess::shared(); }

constexpr const char* kBlankDoc = R"({"type":"doc","content":[{"type":"paragraph"}]})";

// A journal and a key pair of its own, which is what makes two devices of one account differ here;
// the account keys live in the fixture.
struct Device {
  Journal j;
  keys::DeviceKeys keys = keys::generate_device_keys();

  // Reads the settings afresh under the journal lock and returns a copy. A caller that changes the
  // cursor must call this again, as a copy taken earlier keeps the old cursor.
  sync::config::SyncConfig cfg() {
    auto g = j.lock();
    return *sync::config::load(g.conn());
  }
};

class SnapshotRelay : public ::testing::Test {
 public:
  void SetUp() override {
    // Puts the tuning back to its defaults, so that no value from an earlier test carries over.
    wire::set_tuning_for_tests({});
    relay().reset();
    url = relay().base_url();
  }
  // A fault whose count is not used up would otherwise strike a request of the next test, since
  // the process is shared.
  void TearDown() override { relay().clear_faults(); }

  // Enrols a new device of the fixture's account, first at the relay and then in its journal. The
  // cursor becomes last_seen_user_seq: with 0 the device looks for a snapshot, with anything read
  // already it does not. Failures use EXPECT because ASSERT cannot be used in a function that
  // returns a value.
  std::unique_ptr<Device> enrol(int64_t cursor = 0) {
    auto d = std::make_unique<Device>();
    auto r = wire::enroll::self_enroll(url, user, d->keys, "dev");
    EXPECT_TRUE(r.ok()) << r.error().display();
    // The relay assigns the id. Later helpers read it from the fixture, so enrol() has to run
    // before post_raw or a listing.
    if (r.ok()) user_id = r.value().user_id;
    auto g = d->j.lock();
    EXPECT_TRUE(keys::persist_user_keys_raw(g.conn(), user).ok());
    EXPECT_TRUE(keys::persist_device_keys(g.conn(), d->keys).ok());
    EXPECT_TRUE(sync::config::set_relay_url(g.conn(), url).ok());
    EXPECT_TRUE(sync::config::set_enrollment(g.conn(), user_id, d->keys.device_id.to_string(), 1).ok());
    EXPECT_TRUE(sync::config::set_enabled(g.conn(), true).ok());
    EXPECT_TRUE(sync::config::set_last_seen_user_seq(g.conn(), cursor).ok());
    return d;
  }

  void write_journal(Device& d) {
    d.j.exec("INSERT INTO lineages (id, name, created_at) VALUES ('l1', 'work', 't')");
    d.j.exec("INSERT INTO pages (id, date, page_number, lineage_id, content_json, created_at, updated_at) "
             "VALUES ('p1', '2026-12-15', 1, 'l1', '{\"type\":\"doc\"}', 't', 't')");
  }

  // Announces and stores `sealed` as a stream-3 op of `epoch`.
  void post_raw(Device& d, const sync::Bytes& sealed, int64_t epoch = 0, bool store = true) {
    // The hash of the sealed bytes is the name under both the op and the blob, so a reader can
    // check what it downloads against what was announced.
    const std::string hash = sync::envelope::blob_hash_hex(sealed);
    auto posted = wire::upload::post_ops(url, d.keys, user_id,
                                         {{hash, sealed.size(), "AAAA", "snapshot", 3, epoch}});
    // ASSERT leaves only this helper, not the test that called it; the failure is still recorded.
    ASSERT_TRUE(posted.ok()) << posted.error().display();
    if (store) {
      ASSERT_TRUE(wire::upload::put_blob(url, d.keys, user_id, hash, sealed).ok());
    }
  }

  // Seals a payload the way a good snapshot is sealed: content master key, a fresh random id,
  // signature of the account's own key. The fallback cases below each change one of these
  // ingredients.
  sync::Bytes authored(Device& d, const sync::Bytes& payload) {
    return sync::op_auth::seal_authored(user.content_master_key, sync::codec::Uuid::random_v4().bytes, payload,
                                        d.keys, user.sign);
  }

  sync::Outcome<std::optional<int64_t>, sync::PullError> boot(Device& d) {
    return snapshot::bootstrap(*d.j.db, d.cfg(), user, d.keys);
  }

  // A running total since the relay's reset. It only says something as a difference between two
  // readings.
  int64_t relay_requests() { return static_cast<int64_t>(relay().requests(0).size()); }

  std::string url, user_id;
  keys::Phrase phrase = keys::generate_seed_phrase();
  // Derived from `phrase`, so it must stay declared after it: members are initialised in the order
  // of declaration.
  keys::UserKeys user = keys::user_keys_from_phrase(phrase);
};

TEST_F(SnapshotRelay, PublishThenBootstrapANewDevice) {
  auto a = enrol(0);
  write_journal(*a);
  auto first = snapshot::publish(*a->j.db, a->cfg(), user, a->keys);
  ASSERT_TRUE(first.ok()) << first.error();
  EXPECT_TRUE(*first);
  // The cursor at the time of publishing is stored as the base for the distance check below; here
  // it is 0.
  EXPECT_EQ(*a->j.text("SELECT value FROM settings WHERE key = 'snapshot_last_seq'"), "0");
  auto listed = wire::pull::get_ops(url, a->keys, user_id, 0, 10, 3);
  ASSERT_TRUE(listed.ok());
  ASSERT_EQ(listed.value().ops.size(), 1u);
  EXPECT_EQ(listed.value().ops[0].op_kind, "snapshot");
  EXPECT_EQ(listed.value().ops[0].stream_id, 3);

  // Within 50 of the last one: nothing; an unsent op: nothing.
  {
    // The braces end the lock before publish works on the same journal.
    auto g = a->j.lock();
    ASSERT_TRUE(sync::config::set_last_seen_user_seq(g.conn(), 49).ok());
  }
  EXPECT_FALSE(*snapshot::publish(*a->j.db, a->cfg(), user, a->keys));
  {
    auto g = a->j.lock();
    // 50 - 0 reaches the distance at which 49 - 0 fell short, so the refusal that follows can only
    // come from the unsent op.
    ASSERT_TRUE(sync::config::set_last_seen_user_seq(g.conn(), 50).ok());
  }
  a->j.exec("INSERT INTO op_log (op_id, op_kind, payload_blob, hlc_ts, state, applied_at, created_at) "
            "VALUES ('o', 'page_blob', '{}', 1, 'local_only', 0, 0)");
  EXPECT_FALSE(*snapshot::publish(*a->j.db, a->cfg(), user, a->keys));

  auto b = enrol(0);
  // A page as a new device creates it for today, with nothing written on it. The bootstrap has to
  // remove it, which is why only p1 is left afterwards.
  b->j.exec(std::string("INSERT INTO pages (id, date, page_number, content_json, created_at, updated_at) VALUES "
                        "('today', '2026-12-16', 1, '") + kBlankDoc + "', 't', 't')");
  auto seq = boot(*b);
  ASSERT_TRUE(seq.ok()) << seq.error().display();
  ASSERT_TRUE(seq.value().has_value());
  // 0 is a real result: the snapshot was taken at cursor 0. It differs from the empty optional,
  // which means no snapshot was applied.
  EXPECT_EQ(*seq.value(), 0);
  EXPECT_EQ(*b->j.text("SELECT group_concat(id) FROM pages"), "p1");
  EXPECT_EQ(b->j.count("SELECT COUNT(*) FROM lineages"), 1);

  // A device with a cursor asks nothing.
  auto c = enrol(7);
  // Read after enrol(), whose own requests would otherwise be counted.
  const int64_t before = relay_requests();
  auto none = boot(*c);
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none.value().has_value());
  EXPECT_EQ(relay_requests(), before);
}

TEST_F(SnapshotRelay, MarkedOpsLowerTheNumberASnapshotStandsFor) {
  auto a = enrol(30);
  write_journal(*a);
  // Two received ops that failed to merge, at 12 and 20, both below the cursor of 30. Their effect
  // is not in the tables, so the snapshot may not claim to cover them.
  a->j.exec("INSERT INTO op_log (op_id, op_kind, payload_blob, hlc_ts, state, applied_at, created_at, user_seq, "
            "merge_error) VALUES ('m1', 'pin_op', '{}', 1, 'received', 0, 0, 12, 'bad'), "
            "('m2', 'pin_op', '{}', 1, 'received', 0, 0, 20, 'bad')");
  ASSERT_TRUE(*snapshot::publish(*a->j.db, a->cfg(), user, a->keys));
  // The distance check still counts from the real cursor, 30, while the published snapshot stands
  // for less.
  EXPECT_EQ(*a->j.text("SELECT value FROM settings WHERE key = 'snapshot_last_seq'"), "30");
  auto b = enrol(0);
  auto seq = boot(*b);
  ASSERT_TRUE(seq.ok() && seq.value().has_value());
  // The lowest marked op is 12, so the snapshot stands for 12 - 1 = 11. The joiner then reads on
  // from 12 and meets both failed ops itself.
  EXPECT_EQ(*seq.value(), 11);
  EXPECT_EQ(b->cfg().last_seen_user_seq, 11);
}

// An op held back unopened lowers the number as a marked one does; a device
// that lacks the account's newest keys publishes nothing.
TEST_F(SnapshotRelay, HeldOpsLowerTheNumberAndADeviceWithoutTheNewestKeysPublishesNothing) {
  const std::string held = "INSERT INTO held_ops (user_seq, blob_hash, blob_size, doc_id_ct, op_kind, stream_id, "
                           "device_id, created_at, epoch, reason, held_at) VALUES ";
  auto behind = enrol(30);
  write_journal(*behind);
  // Held for want of a key of epoch 2, which shows that the account has moved on to keys this
  // device does not have.
  behind->j.exec(held + "(9, 'h', 1, '', 'setting_op', 0, 'd', 0, 2, 'no_key', 0)");
  EXPECT_FALSE(*snapshot::publish(*behind->j.db, behind->cfg(), user, behind->keys));

  auto a = enrol(30);
  write_journal(*a);
  // Held for another reason and in epoch 0, so publishing goes ahead, but only up to 9 - 1 = 8.
  a->j.exec(held + "(9, 'h', 1, '', 'setting_op', 0, 'd', 0, 0, 'unauthored', 0)");
  ASSERT_TRUE(*snapshot::publish(*a->j.db, a->cfg(), user, a->keys));
  auto b = enrol(0);
  auto seq = boot(*b);
  ASSERT_TRUE(seq.ok() && seq.value().has_value());
  EXPECT_EQ(*seq.value(), 8);
}

// Snapshot bytes that do not hash to their name are a relay fault, not a
// reason to give the snapshot up: the next pass asks again.
TEST_F(SnapshotRelay, ASnapshotOfAnotherNameIsARelayFault) {
  auto a = enrol(0);
  write_journal(*a);
  ASSERT_TRUE(*snapshot::publish(*a->j.db, a->cfg(), user, a->keys));
  auto b = enrol(0);
  // Damages exactly one blob download. The second boot() then gets the whole bytes from the same
  // relay, with no new publish between.
  relay().fault({{"match", {{"method", "GET"}, {"path", "/blobs/"}}}, {"times", 1}, {"action", {{"damage", "cut"}}}});
  auto bad = boot(*b);
  ASSERT_FALSE(bad.ok());
  EXPECT_NE(bad.error().display().find("bytes of another name"), std::string::npos) << bad.error().display();
  // The name is checked before anything is written, so the failed pass leaves the journal as it
  // was.
  EXPECT_EQ(b->j.count("SELECT COUNT(*) FROM pages"), 0);
  auto good = boot(*b);
  ASSERT_TRUE(good.ok()) << good.error().display();
  EXPECT_TRUE(good.value().has_value());
  EXPECT_EQ(b->j.count("SELECT COUNT(*) FROM lineages"), 1);
}

// Each case offers a snapshot that a device cannot use. The bootstrap must still succeed with an
// empty optional, log the reason, and leave both the blank page and the cursor alone, so that the
// ops are read from the start.
TEST_F(SnapshotRelay, UnusableSnapshotsFallBackToOpReplay) {
  snapshot::Snapshot good;
  good.user_seq = 5;
  good.tables["settings"] = {base::json{{"key", "k"}, {"value", "v"}}};
  // Valid bytes, shared by the cases that fail before decoding. That way the one altered step is
  // the only cause of the refusal.
  const sync::Bytes good_bytes = *snapshot::encode(good);

  const struct {
    const char* name;
    // Takes the fixture and the device as arguments because the table is built once, while each
    // pass of the loop enrols a new device.
    std::function<void(SnapshotRelay&, Device&)> post;
    std::string warning;
  } cases[] = {
      {"not gzip", [](SnapshotRelay& t, Device& d) { t.post_raw(d, t.authored(d, sync::Bytes{'n', 'o', 't', ' ', 'g', 'z', 'i', 'p'})); },
       "snapshot bootstrap: decode failed (snapshot gunzip: incorrect header check) — falling back to op replay"},
      {"unauthored",
       [&](SnapshotRelay& t, Device& d) {
         // Encrypted with the right key but without the author part that seal_authored adds, so it
         // is refused for its missing author and not for its contents.
         t.post_raw(d, sync::envelope::encrypt_op(t.user.content_master_key, sync::codec::Uuid::random_v4().bytes,
                                                  good_bytes));
       },
       "snapshot bootstrap: snapshot has no author — falling back to op replay"},
      {"foreign author",
       [&](SnapshotRelay& t, Device& d) {
         // Another account's signing key over the right encryption: the content could be opened,
         // but the author check fails first.
         const auto other = keys::user_keys_from_phrase(keys::generate_seed_phrase());
         t.post_raw(d, sync::op_auth::seal_authored(t.user.content_master_key, sync::codec::Uuid::random_v4().bytes,
                                                    good_bytes, d.keys, other.sign));
       },
       "snapshot bootstrap: author check failed for epoch 0 — falling back to op replay"},
      {"wrong key",
       [&](SnapshotRelay& t, Device& d) {
         // The reverse of the case above: a good signature over bytes sealed with a different key,
         // so the author check passes and the decryption fails.
         t.post_raw(d, sync::op_auth::seal_authored(t.user.meta_key, sync::codec::Uuid::random_v4().bytes,
                                                    good_bytes, d.keys, t.user.sign));
       },
       "snapshot bootstrap: open failed (Decrypt(Aead)) — falling back to op replay"},
      {"unknown epoch", [&](SnapshotRelay& t, Device& d) { t.post_raw(d, t.authored(d, good_bytes), 4); },
       "snapshot bootstrap: no content key for epoch 4 — falling back to op replay"},
      {"bytes missing on the relay",
       [&](SnapshotRelay& t, Device& d) {
         // Announced and stored properly; only the first download is answered with a 404. That
         // answer means the bytes are gone, so it counts as unusable and not as a relay fault.
         t.post_raw(d, t.authored(d, good_bytes));
         relay().fault({{"match", {{"method", "GET"}, {"path", "/blobs/"}}},
                        {"times", 1},
                        {"action", {{"status", 404},
                                    {"body", R"({"error":{"code":"blob_not_found","message":"no such blob"}})"}}}});
       },
       "snapshot bootstrap: snapshot bytes not on the relay (relay returned 404 blob_not_found: no such blob) — "
       "falling back to op replay"},
  };
  for (const auto& c : cases) {
    // Removes the previous case's snapshot and enrolment, so each device finds just the op of its
    // own case.
    relay().reset();
    relay().clear_faults();
    auto d = enrol(0);
    d->j.exec(std::string("INSERT INTO pages (id, date, page_number, content_json, created_at, updated_at) VALUES "
                          "('today', '2026-12-16', 1, '") + kBlankDoc + "', 't', 't')");
    c.post(*this, *d);
    LogCapture log;
    auto r = boot(*d);
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().display();
    EXPECT_FALSE(r.value().has_value()) << c.name;
    EXPECT_TRUE(log.contains(c.warning)) << c.name << "\n" << (log.lines().empty() ? "" : log.lines().back());
    EXPECT_EQ(*d->j.text("SELECT group_concat(id) FROM pages"), "today") << c.name;
    EXPECT_EQ(d->cfg().last_seen_user_seq, 0) << c.name;
  }
}

// Three snapshots, numbered 100, 101 and 102, are posted in rising order. The one applied must be
// 102, not the first one listed.
TEST_F(SnapshotRelay, BootstrapTakesTheNewestAcrossPages) {
  auto a = enrol(0);
  for (int i = 0; i < 3; ++i) {
    snapshot::Snapshot s;
    s.user_seq = 100 + i;
    post_raw(*a, authored(*a, *snapshot::encode(s)));
  }
  auto b = enrol(0);
  auto r = boot(*b);
  ASSERT_TRUE(r.ok() && r.value().has_value());
  EXPECT_EQ(*r.value(), 102);
}

TEST_F(SnapshotRelay, RelayFailuresAreWireErrors) {
  auto d = enrol(0);
  // One failed listing is enough to end the pass with an error. Nothing is known about the
  // snapshots at that point, so falling back to replay would be a wrong conclusion.
  relay().fault({{"match", {{"method", "GET"}, {"path", "/ops"}}}, {"times", 1}, {"action", {{"status", 500}}}});
  auto r = boot(*d);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, sync::PullError::Kind::Wire);
}

TEST_F(SnapshotRelay, FinishEnrollment) {
  // With history: the blank page goes, sync is enabled, the identity recorded.
  auto a = enrol(0);
  write_journal(*a);
  ASSERT_TRUE(*snapshot::publish(*a->j.db, a->cfg(), user, a->keys));
  // Built without enrol(), so its journal holds no sync settings. finish_enrollment has to write
  // them itself.
  Device b;
  b.j.exec(std::string("INSERT INTO pages (id, date, page_number, content_json, created_at, updated_at) VALUES "
                       "('today', '2026-12-16', 1, '") + kBlankDoc + "', 't', 't')");
  ASSERT_TRUE(wire::enroll::self_enroll(url, user, b.keys, "b").ok());
  {
    LogCapture log;
    auto n = snapshot::finish_enrollment(*b.j.db, url, b.keys, user_id, b.keys.device_id.to_string(), 77, true);
    ASSERT_TRUE(n.ok()) << n.error();
    EXPECT_EQ(*n, 1u);
    EXPECT_TRUE(log.contains("join: removed 1 blank placeholder page(s) so the first pull can start from a snapshot"));
  }
  auto cfg = b.cfg();
  EXPECT_TRUE(cfg.enabled);
  EXPECT_EQ(cfg.user_id, user_id);
  EXPECT_EQ(cfg.enrolled_at_ms, 77);
  EXPECT_EQ(b.j.count("SELECT COUNT(*) FROM pages"), 0);

  // Relay unreachable: enrolment recorded, pages kept, enabled flag as it was.
  Device c;
  c.j.exec(std::string("INSERT INTO pages (id, date, page_number, content_json, created_at, updated_at) VALUES "
                       "('today', '2026-12-16', 1, '") + kBlankDoc + "', 't', 't')");
  LogCapture log;
  // Nothing is expected to listen on that port, so the question about history fails at once. The
  // enrolment must be recorded all the same, and `false` keeps sync disabled.
  auto n = snapshot::finish_enrollment(*c.j.db, "http://127.0.0.1:1", c.keys, user_id, "dev-c", 5, false);
  ASSERT_TRUE(n.ok()) << n.error();
  EXPECT_EQ(*n, 0u);
  EXPECT_EQ(c.j.count("SELECT COUNT(*) FROM pages"), 1);
  EXPECT_FALSE(c.cfg().enabled);
  EXPECT_EQ(c.cfg().device_id, "dev-c");
  bool warned = false;
  // Only the fixed start is compared, since the text in the brackets depends on the transport
  // error.
  for (const auto& line : log.lines()) warned |= line.find("join: could not ask the relay for history (") != std::string::npos;
  EXPECT_TRUE(warned);
}

}  // namespace
