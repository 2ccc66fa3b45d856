// The sync commands through the dispatcher: records, shared texts, resets,
// the relay health check, account preflight and revocation, pairing and
// enrolment against the test relay, and the async frame.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "app/sync/enroll.hpp"
#include "app/sync/pairing.hpp"
#include "app/sync/sync_commands.hpp"
#include "base/clock.hpp"
#include "fixture.hpp"
#include "command/binder.hpp"
#include "relay/relay_process.hpp"
#include "sync/codec.hpp"
#include "sync_config/config.hpp"
#include "sync/key_store.hpp"
#include "sync/pair.hpp"
#include "sync/sync_wake.hpp"

namespace {

using namespace sync_cmd_testing;
using base::json;

// What the pull holds back, merges that keep failing, and whether this
// device lacks the account's newest keys, as the status tells them.
TEST_F(SyncCommands, StatusCountsHeldOpsLastingFailuresAndMissingNewestKeys) {
  // Two ops held as unauthored and one as unopened give the counts 2 and 1 below, and 0 for
  // held_no_key. All three sit at epoch 0, so the first status also has no newer key to report
  // missing.
  exec("INSERT INTO held_ops (user_seq, blob_hash, blob_size, doc_id_ct, op_kind, stream_id, device_id, created_at, "
       "epoch, reason, held_at) VALUES (1, 'h1', 1, '', 'setting_op', 0, 'd', 0, 0, 'unauthored', 0), "
       "(2, 'h2', 1, '', 'setting_op', 0, 'd', 0, 0, 'unopened', 0), "
       "(3, 'h3', 1, '', 'setting_op', 0, 'd', 0, 0, 'unauthored', 0)");
  // The blob X'7B7D' is the two bytes "{}". The merge_error on this received row is what
  // failed_merges is expected to count, giving 1.
  exec("INSERT INTO op_log (op_id, op_kind, payload_blob, hlc_ts, state, applied_at, created_at, merge_error) "
       "VALUES ('x', 'pin_op', X'7B7D', 1, 'received', 0, 0, 'skipped_malformed')");
  const json s = app.answer("sync_status");
  EXPECT_EQ(s.at("failed_merges"), 1);
  EXPECT_EQ(s.at("held_no_key"), 0);
  EXPECT_EQ(s.at("held_unopened"), 1);
  EXPECT_EQ(s.at("held_unauthored"), 2);
  EXPECT_EQ(s.at("newest_keys_missing"), false);
  // Each case's sql runs on top of a state with no epoch keys and current_epoch 0, and missing is
  // the newest_keys_missing that the next status has to give.
  struct Case {
    const char* name;
    const char* sql;
    bool missing;
  };
  // The flag compares epochs heard of with keys held. A no_key op at epoch 2, or the relay naming
  // 3 while this device is at 0, sets it; the relay naming 0 does not. In the last case the same
  // no_key op is still held, but epoch_secret_2 is stored and current_epoch is 2, so the flag
  // stays false.
  const Case cases[] = {
      {"an op held for want of epoch 2's key",
       "INSERT INTO held_ops (user_seq, blob_hash, blob_size, doc_id_ct, op_kind, stream_id, device_id, created_at, "
       "epoch, reason, held_at) VALUES (4, 'h4', 1, '', 'setting_op', 0, 'd', 0, 2, 'no_key', 0)",
       true},
      {"the relay naming epoch 3", "INSERT INTO op_log_meta (key, value) VALUES ('relay_current_epoch', '3')", true},
      {"the relay naming epoch 0", "INSERT INTO op_log_meta (key, value) VALUES ('relay_current_epoch', '0')", false},
      {"epoch 2 current, its key held",
       "INSERT INTO held_ops (user_seq, blob_hash, blob_size, doc_id_ct, op_kind, stream_id, device_id, created_at, "
       "epoch, reason, held_at) VALUES (4, 'h4', 1, '', 'setting_op', 0, 'd', 0, 2, 'no_key', 0); "
       "INSERT INTO sync_keys (role, key_data, created_at) VALUES ('epoch_secret_2', zeroblob(32), 0); "
       "UPDATE sync_state SET current_epoch = 2",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Undoes what the previous case wrote, so the cases don't build on each other. Without it the
    // op held in the first case would still be there in the second and third. The unauthored and
    // unopened ops from the top of the test stay, and must not affect the flag.
    exec("DELETE FROM held_ops WHERE reason = 'no_key'; DELETE FROM op_log_meta; DELETE FROM sync_keys "
         "WHERE role LIKE 'epoch_secret_%'; UPDATE sync_state SET current_epoch = 0");
    exec(c.sql);
    EXPECT_EQ(app.answer("sync_status").at("newest_keys_missing"), c.missing);
  }
}

// Compares the whole answer as text, so the field order and the use of null for unset values are
// fixed along with the values. Adding, renaming or moving a status field means changing these
// strings and the one in the reset test.
TEST_F(SyncCommands, StatusRecordsFreshAndFull) {
  EXPECT_EQ(app.ok("sync_status"),
            R"({"relay_url":null,"user_id":null,"device_id":null,"enabled":false,"configured":false,)"
            R"("last_seen_user_seq":0,"last_sync_at_ms":null,"last_error":null,"keys_at_rest_unprotected":false,)"
            R"("revoked":false,)"
            R"("failed_merges":0,"held_no_key":0,"held_unopened":0,"held_unauthored":0,"newest_keys_missing":false})");
  // Asking for the status of a fresh device must leave exactly one sync_state row, which the plain
  // UPDATE statements in these tests rely on.
  EXPECT_EQ(app.count("SELECT COUNT(*) FROM sync_state"), 1);
  // Once keys are stored, configured and keys_at_rest_unprotected are both expected to turn true,
  // and device_id is filled in.
  configure("http://127.0.0.1:9/", std::string("11111111-1111-4111-8111-111111111111"));
  // Writes the remaining fields straight into the tables, each with a value unlike its fresh one,
  // so a field that status failed to read would show up in the comparison.
  exec("UPDATE sync_state SET enabled=1, last_seen_user_seq=7, last_sync_at_ms=99, last_error='boom'; "
       "INSERT OR REPLACE INTO settings (key, value) VALUES ('sync_revoked', '1')");
  EXPECT_EQ(app.ok("sync_status"),
            R"({"relay_url":"http://127.0.0.1:9/","user_id":"11111111-1111-4111-8111-111111111111",)"
            R"("device_id":"00000000-0000-4000-8000-000000000001","enabled":true,"configured":true,)"
            R"("last_seen_user_seq":7,"last_sync_at_ms":99,"last_error":"boom","keys_at_rest_unprotected":true,)"
            R"("revoked":true,)"
            R"("failed_merges":0,"held_no_key":0,"held_unopened":0,"held_unauthored":0,"newest_keys_missing":false})");
  // The revoked flag is stored as text, and '1' reads as true above. A different non-empty text
  // such as 'yes' must read as false, so writers of this setting have to store exactly '1'.
  exec("UPDATE settings SET value='yes' WHERE key='sync_revoked'");
  EXPECT_FALSE(app.answer("sync_status").at("revoked").get<bool>());
}

TEST_F(SyncCommands, SettingsAndErrorHistory) {
  EXPECT_EQ(app.ok("sync_pause"), "null");
  EXPECT_EQ(text("SELECT enabled FROM sync_state"), "0");
  // Resume moves the column to 1, which gives the sync_set_enabled call after it a real change to
  // make when it writes 0.
  EXPECT_EQ(app.ok("sync_resume"), "null");
  EXPECT_EQ(text("SELECT enabled FROM sync_state"), "1");
  EXPECT_EQ(app.ok("sync_set_enabled", R"({"enabled":false})"), "null");
  EXPECT_EQ(text("SELECT enabled FROM sync_state"), "0");
  // Blanks around the URL are trimmed before it is stored, but the trailing slash is kept. Code
  // that appends a path to the stored URL therefore has to allow for the slash.
  EXPECT_EQ(app.ok("sync_set_relay_url", R"({"url":"  https://relay.example/ "})"), "null");
  EXPECT_EQ(text("SELECT relay_url FROM sync_state"), "https://relay.example/");
  EXPECT_EQ(app.error_of("sync_set_relay_url", R"({"url":"http://example.com"})"),
            "relay url must use https:// (plain http:// is allowed only for localhost)");
  // With no phrase stored the answer is null and not an error, so a caller has to handle null as a
  // normal result.
  EXPECT_EQ(app.ok("sync_reveal_phrase"), "null");

  // Sixty rows are more than the largest answer of 50 expected below, so the upper bound is really
  // exercised. The loop number serves as both time and message, which makes e60 the newest.
  for (int i = 1; i <= 60; ++i)
    exec("INSERT INTO sync_error_history (error_at_ms, error_kind, error_message) VALUES (" + std::to_string(i) +
         ", 'network', 'e" + std::to_string(i) + "')");
  // A limit of 1 returns the row with time 60, showing that the history is read newest first and
  // the limit cuts off the older end.
  EXPECT_EQ(app.answer("sync_error_history", R"({"limit":1})").dump(),
            R"([{"at_ms":60,"kind":"network","message":"e60"}])");
  // A missing or null limit means 20 rows. Other values are clamped to between 1 and 50: 0 and -5
  // both give 1, 1000 gives 50 although 60 rows are stored, and 7 passes through unchanged.
  struct Case {
    const char* args;
    size_t rows;
  } cases[] = {{"{}", 20}, {R"({"limit":null})", 20}, {R"({"limit":0})", 1}, {R"({"limit":-5})", 1},
               {R"({"limit":1000})", 50}, {R"({"limit":7})", 7}};
  for (const auto& c : cases) EXPECT_EQ(app.answer("sync_error_history", c.args).size(), c.rows) << c.args;
}

// The texts each command family answers before any relay call.
TEST_F(SyncCommands, SharedTextsPerFamily) {
  // Each row holds the error expected at three stages of setup. The end of the test picks out rows
  // 6 and 7, pair_existing_confirm and sync_enroll, by index, so new rows must go after them or
  // those indexes must change. The pairing commands word their texts differently from the others,
  // and the table keeps both wordings.
  struct Case {
    const char* command;
    const char* args;
    const char* none;        // nothing stored
    const char* no_url;      // device keys, no relay URL
    // Null means the command has no such text and is skipped in the third round. That applies to
    // sync_enroll, which doesn't refuse for want of a user id in the way the others do.
    const char* no_user;     // device keys and URL, no user id
  } cases[] = {
      {"sync_quota", "{}", "device not configured", "relay_url not set", "not enrolled"},
      {"sync_list_devices", "{}", "device not configured", "relay_url not set", "not enrolled"},
      {"sync_revoke_device", R"({"targetDeviceId":"x"})", "device not configured", "relay_url not set",
       "not enrolled"},
      {"sync_delete_account", "{}", "device not configured", "relay_url not set", "not enrolled"},
      {"pair_existing_start", R"({"ttlSeconds":60})", "device not configured", "relay url not set",
       "device not enrolled"},
      {"pair_existing_fetch_sas", R"({"pairToken":"t"})", "device not configured", "relay url not set",
       "device not enrolled"},
      {"pair_existing_confirm", R"({"pairToken":"t","ephemeralPubB64":"x","newDeviceLabel":"l"})",
       "device not configured", "relay url not set", "device not enrolled"},
      {"sync_enroll", R"({"enrollmentToken":"t","deviceLabel":"l"})", "sync not set up: run sync_setup first",
       "relay_url not set: pass it to sync_setup", nullptr},
  };
  // Runs before configure, while no keys are stored, so the missing setup has to be reported ahead
  // of the missing URL and user id.
  for (const auto& c : cases) EXPECT_EQ(app.error_of(c.command, c.args), c.none) << c.command;
  // The helper stores a relay URL along with the keys, so the URL is cleared again right after.
  // Both the URL and the user id are now missing, and the next round shows that the URL is checked
  // first.
  configure("http://127.0.0.1:9", std::nullopt);
  exec("UPDATE sync_state SET relay_url = NULL");
  for (const auto& c : cases) EXPECT_EQ(app.error_of(c.command, c.args), c.no_url) << c.command;
  // With the URL back, the user id is the only thing still missing for the commands that need one.
  exec("UPDATE sync_state SET relay_url = 'http://127.0.0.1:9'");
  for (const auto& c : cases)
    if (c.no_user) {
      EXPECT_EQ(app.error_of(c.command, c.args), c.no_user) << c.command;
    }
  // The user keys come first for the confirm step.
  exec("DELETE FROM sync_keys WHERE role IN ('user_sign_priv','user_kex_priv','content_master_key','meta_key',"
       "'bip39_phrase')");
  // The user id is missing here too, yet the answer names the user keys. That fixes the order
  // inside the confirm step: device keys, relay URL, user keys, then enrolment.
  EXPECT_EQ(app.error_of("pair_existing_confirm", cases[6].args), "user keys missing");
  // Losing the user keys takes sync_enroll back to its very first text, even though a relay URL is
  // stored.
  EXPECT_EQ(app.error_of("sync_enroll", cases[7].args), "sync not set up: run sync_setup first");
}

// The device is fully configured, so the absent argument is the only reason to refuse. The error
// has to name the argument as the caller spells it, targetDeviceId, and the relay's request log
// must stay empty.
TEST_F(SyncCommands, MissingArgumentIsABindingErrorWithNoRequest) {
  auto& r = relay();
  r.reset();
  configure(r.base_url(), std::string("11111111-1111-4111-8111-111111111111"));
  std::string err = app.error_of("sync_revoke_device");
  EXPECT_NE(err.find("targetDeviceId"), std::string::npos) << err;
  EXPECT_TRUE(r.requests().empty());
}

// Mend: an id that is not a UUID never reaches the signed DELETE's path.
TEST_F(SyncCommands, RevokeRefusesNonUuidTargetWithNoRequest) {
  auto& r = relay();
  // Resetting before the command means the log read at the end holds only requests made by this
  // test.
  r.reset();
  configure(r.base_url(), std::string("11111111-1111-4111-8111-111111111111"));
  // Covers path segments that climb upwards, an empty id and an id containing a slash. The message
  // repeats the refused text as given, so for the empty id it simply ends after the colon and
  // blank.
  for (const char* target : {"..", "../..", "", "abc/def"}) {
    EXPECT_EQ(app.error_of("sync_revoke_device", json({{"targetDeviceId", target}}).dump()),
              std::string("target device id is not a uuid: ") + target);
  }
  EXPECT_TRUE(r.requests().empty());
}

// Follows one command through success, bad statuses, a bad body, refused URLs, a closed port and
// the other relay mode. It needs no configure call, because the URL comes in as an argument.
TEST_F(SyncCommands, RelayHealth) {
  auto& r = relay();
  r.reset();
  // The blanks and all three trailing slashes have to go before the path is added. Otherwise the
  // relay would see the target ////healthz and not /healthz, which the request log checks.
  EXPECT_EQ(app.ok("sync_relay_health", json({{"relayUrl", "  " + r.base_url() + "///  "}}).dump()),
            R"({"mode":"single_user","ok":true})");
  auto log = r.requests();
  // This must be an ASSERT, because the next line indexes the first entry of the log.
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].at("target"), "/healthz");

  // A fault with times 1 answers a single request, so each one is used up by the call right after
  // it and the next starts clean. The error is built from the status code and its standard reason
  // phrase; the body "busy" does not appear in it.
  r.fault({{"match", {{"path", "^/healthz$"}}}, {"times", 1}, {"action", {{"status", 503}, {"body", "busy"}}}});
  EXPECT_EQ(app.error_of("sync_relay_health", json({{"relayUrl", r.base_url()}}).dump()),
            "relay returned 503 Service Unavailable");
  r.fault({{"match", {{"path", "^/healthz$"}}}, {"times", 1}, {"action", {{"status", 200}, {"body", "not json"}}}});
  // rfind with position 0 can match only at the start, so this is a "starts with" check. Only the
  // prefix is fixed, because the rest of the message comes from the JSON parser.
  EXPECT_EQ(app.error_of("sync_relay_health", json({{"relayUrl", r.base_url()}}).dump()).rfind("decode healthz: ", 0),
            0u);
  // 599 has no standard reason phrase, so the message must fall back to a placeholder and not
  // leave the phrase blank.
  r.fault({{"match", {{"path", "^/healthz$"}}}, {"times", 1}, {"action", {{"status", 599}, {"body", "x"}}}});
  EXPECT_EQ(app.error_of("sync_relay_health", json({{"relayUrl", r.base_url()}}).dump()),
            "relay returned 599 <unknown status code>");

  r.reset();
  // A bare scheme without a host gets the same text as an empty string, while plain http to a host
  // other than localhost gets its own text.
  struct Refused {
    const char* url;
    const char* text;
  } refused[] = {{"", "relay url must start with https://"},
                 {"https://", "relay url must start with https://"},
                 {"http://example.com", "relay url must use https:// (plain http:// is allowed only for localhost)"}};
  for (const auto& c : refused)
    EXPECT_EQ(app.error_of("sync_relay_health", json({{"relayUrl", c.url}}).dump()), c.text) << c.url;
  // Checked before the closed-port call, so it covers the refused URLs alone: they must be turned
  // down without any connection to the relay.
  EXPECT_TRUE(r.requests().empty());
  // Plain http is allowed here because the host is loopback, so this call gets past the URL check
  // and fails on connecting. Only the start of the message is compared, since the rest describes
  // the connection failure.
  std::string closed = app.error_of("sync_relay_health", R"({"relayUrl":"http://127.0.0.1:9"})");
  EXPECT_EQ(closed.rfind("can't reach http://127.0.0.1:9: ", 0), 0u) << closed;

  // The mode in the answer must come from the relay that was asked, so a second relay running as
  // multi_user has to be reported as such and not as single_user.
  relay_test::RelayProcess multi(relay_test::RelayOptions{"multi_user", false, ""});
  EXPECT_EQ(app.answer("sync_relay_health", json({{"relayUrl", multi.base_url()}}).dump()).at("mode"), "multi_user");
}

// op_log rows in each state and kind, and what the resets leave of them.
TEST_F(SyncCommands, ResetsRetireTheOldSequence) {
  // Empties the log so that states() lists exactly the rows inserted next.
  exec("DELETE FROM op_log");
  // The page rows cover each state, with and without ciphertext and user_seq. The attachment rows
  // differ by payload: one carries its chunks inline, one has an empty chunk list, and one isn't
  // JSON at all. All start at epoch 3, so a change of epoch is visible.
  exec(R"(INSERT INTO op_log (op_id, op_kind, payload_blob, ciphertext, hlc_ts, state, user_seq, applied_at, created_at, epoch) VALUES
    ('a-local', 'page_blob', CAST('{}' AS BLOB), NULL, 1, 'local_only', NULL, 0, 0, 3),
    ('a-pending', 'page_blob', CAST('{}' AS BLOB), X'01', 2, 'pending_upload', NULL, 0, 0, 3),
    ('a-committed', 'page_blob', CAST('{}' AS BLOB), X'01', 3, 'committed', 5, 0, 0, 3),
    ('a-received', 'page_blob', CAST('{}' AS BLOB), X'01', 4, 'received', 6, 0, 0, 3),
    ('att-chunks', 'attachment_blob', CAST('{"op":"add","hlc_ts":1,"blob_hash":"h","mime_type":null,"size_bytes":1,"chunks_b64":["QQ=="]}' AS BLOB), NULL, 5, 'local_only', NULL, 0, 0, 3),
    ('att-ref', 'attachment_blob', CAST('{"op":"add","hlc_ts":1,"blob_hash":"h","mime_type":null,"size_bytes":1,"chunks_b64":[]}' AS BLOB), NULL, 6, 'pending_upload', NULL, 0, 0, 3),
    ('att-bad', 'attachment_blob', CAST('not json' AS BLOB), NULL, 7, 'local_only', NULL, 0, 0, 3))");
  configure("https://relay.example", std::string("11111111-1111-4111-8111-111111111111"));
  // Gives every value the resets are meant to clear or keep a setting unlike its default, so that
  // a forgotten one shows up in the checks below.
  exec("UPDATE sync_state SET current_epoch = 2, enabled = 1, last_seen_user_seq = 9; "
       "INSERT OR REPLACE INTO settings (key, value) VALUES ('sync_revoked','1'), ('snapshot_last_seq','4'); "
       "INSERT OR REPLACE INTO op_log_meta (key, value) VALUES ('backfill_complete','true'), ('backfill_cursor','x')");
  // Prints each row as op_id:state:user_seq:epoch:flag, with '-' for no user_seq and a flag of 1
  // when the ciphertext is NULL. So a-received:received:-:3:0 is a received row that lost its
  // sequence number but kept its ciphertext. The ordered subquery is there to keep the rows in a
  // steady order.
  auto states = [&] {
    return text("SELECT group_concat(op_id || ':' || state || ':' || IFNULL(user_seq,'-') || ':' || epoch || ':' || "
                "(ciphertext IS NULL), ' ') FROM (SELECT * FROM op_log ORDER BY op_id)");
  };

  // The new URL has blanks to trim and an apostrophe, which would end an SQL string literal if it
  // were pasted into a statement. It has to come back whole from sync_state below.
  EXPECT_EQ(app.ok("sync_switch_relay", R"({"newUrl":" https://other.example/it's "})"), "null");
  // Page ops made here end up committed without a user_seq or ciphertext, so they are not waiting
  // for upload. The attachment with inline chunks and the unreadable one go to local_only at epoch
  // 0 instead, while the one with an empty chunk list is retired like the pages. The received row
  // loses only its user_seq, which belonged to the old relay's sequence.
  EXPECT_EQ(states(),
            "a-committed:committed:-:3:1 a-local:committed:-:3:1 a-pending:committed:-:3:1 a-received:received:-:3:0 "
            "att-bad:local_only:-:0:1 att-chunks:local_only:-:0:1 att-ref:committed:-:3:1");
  EXPECT_EQ(text("SELECT relay_url || '|' || enabled || '|' || IFNULL(user_id,'-') || '|' || current_epoch || '|' || "
                 "last_seen_user_seq FROM sync_state"),
            "https://other.example/it's|0|-|0|0");
  EXPECT_EQ(text("SELECT value FROM settings WHERE key='sync_revoked'"), "1");  // kept by the switch
  // The snapshot position and the backfill progress refer to the old relay and must be gone, while
  // a backfill_since row must now exist.
  EXPECT_EQ(app.count("SELECT COUNT(*) FROM settings WHERE key='snapshot_last_seq'"), 0);
  EXPECT_EQ(app.count("SELECT COUNT(*) FROM op_log_meta WHERE key IN ('backfill_complete','backfill_cursor')"), 0);
  EXPECT_EQ(app.count("SELECT COUNT(*) FROM op_log_meta WHERE key='backfill_since'"), 1);
  // Switching relays keeps the keys, unlike sync_reset further down, which must remove them all.
  EXPECT_GT(app.count("SELECT COUNT(*) FROM sync_keys"), 0);
  EXPECT_EQ(app.error_of("sync_switch_relay", R"({"newUrl":"http://example.com"})"),
            "relay url must use https:// (plain http:// is allowed only for localhost)");

  // Makes a-local look uploaded again, with a sequence number and ciphertext, so that the forced
  // reupload has something to reopen.
  exec("UPDATE op_log SET state='committed', user_seq=8, ciphertext=X'02' WHERE op_id='a-local'");
  // A save the upload left without its document is not sent again; the newer one is.
  exec("INSERT INTO op_log (op_id, op_kind, doc_id, payload_blob, hlc_ts, state, user_seq, applied_at, created_at) "
       "VALUES ('old-save', 'page_blob', 'p', '{\"fields\":{},\"hlc_ts\":5,\"op\":\"save_page_content\",\"page_id\":"
       "\"p\",\"superseded\":true}', 5, 'committed', 9, 0, 0), ('new-save', 'page_blob', 'p', "
       "'{\"fields\":{\"content_json\":\"{}\"},\"hlc_ts\":6,\"op\":\"save_page_content\",\"page_id\":\"p\"}', 6, "
       "'committed', 10, 0, 0)");
  EXPECT_EQ(app.ok("sync_force_reupload"), "null");
  EXPECT_EQ(text("SELECT state || IFNULL(user_seq,'-') FROM op_log WHERE op_id='a-local'"), "local_only-");
  // The query doesn't filter on state, so seeing new-save alone means the superseded old-save row
  // was removed from the log, not just left as committed.
  EXPECT_EQ(text("SELECT group_concat(op_id || ':' || state) FROM op_log WHERE op_id LIKE '%-save'"),
            "new-save:local_only");
  // Without this the extra row would appear in states() after the reset and break the comparison
  // with the earlier list.
  exec("DELETE FROM op_log WHERE op_id = 'new-save'");

  EXPECT_EQ(app.ok("sync_reset"), "null");
  // The same list as after the switch: a-local, which the reupload had reopened, is retired once
  // more.
  EXPECT_EQ(states(),
            "a-committed:committed:-:3:1 a-local:committed:-:3:1 a-pending:committed:-:3:1 a-received:received:-:3:0 "
            "att-bad:local_only:-:0:1 att-chunks:local_only:-:0:1 att-ref:committed:-:3:1");
  // Here the reset goes further than the switch: the keys and the revoked flag are both removed,
  // and the status that follows is exactly that of a fresh device.
  EXPECT_EQ(app.count("SELECT COUNT(*) FROM sync_keys"), 0);
  EXPECT_EQ(app.count("SELECT COUNT(*) FROM settings WHERE key='sync_revoked'"), 0);
  EXPECT_EQ(app.ok("sync_status"),
            R"({"relay_url":null,"user_id":null,"device_id":null,"enabled":false,"configured":false,)"
            R"("last_seen_user_seq":0,"last_sync_at_ms":null,"last_error":null,"keys_at_rest_unprotected":false,)"
            R"("revoked":false,)"
            R"("failed_merges":0,"held_no_key":0,"held_unopened":0,"held_unauthored":0,"newest_keys_missing":false})");
  // A second reset moves only backfill_since.
  std::string before = states();
  // A known value of '1' makes the rewrite visible even if the second reset were to store the same
  // value as the first.
  exec("UPDATE op_log_meta SET value='1' WHERE key='backfill_since'");
  EXPECT_EQ(app.ok("sync_reset"), "null");
  EXPECT_EQ(states(), before);
  EXPECT_NE(text("SELECT value FROM op_log_meta WHERE key='backfill_since'"), "1");
}

// Mend: a reset stops the running worker before it writes.
TEST_F(SyncCommands, ResetStopsTheWorkerFirst) {
  std::atomic<bool> stopped_before_reset{false};
  auto wake = std::make_shared<sync::worker::WakeState>();
  auto db = app.state->db.get();
  {
    auto slot = app.state->worker_slot.get();
    std::lock_guard lock(slot->mu);
    // The callback samples the key count at the moment the worker is wound down. Keys still
    // present mean that the stop came before the reset's writes.
    slot->handle.emplace(wake, [&, db] {
      // The reset has not yet cleared the keys when the worker is joined.
      stopped_before_reset = app.count("SELECT COUNT(*) FROM sync_keys") > 0;
    });
  }
  configure("https://relay.example", std::nullopt);
  // sync_setup replaced the worker; put one in again.
  {
    // The inner block lets go of slot->mu before sync_reset runs. Holding it any longer would
    // block a command that takes the same lock to stop the worker.
    auto slot = app.state->worker_slot.get();
    std::lock_guard lock(slot->mu);
    // The callback assigns the flag outright, so the value checked at the end is the one from this
    // worker, whatever the first one stored.
    slot->handle.emplace(wake, [&] { stopped_before_reset = app.count("SELECT COUNT(*) FROM sync_keys") > 0; });
  }
  EXPECT_EQ(app.ok("sync_reset"), "null");
  EXPECT_TRUE(stopped_before_reset);
  // The slot has to be emptied as well as the worker stopped, so that later code doesn't find a
  // handle to a finished worker.
  EXPECT_FALSE(app.state->worker_slot.get()->handle.has_value());
}

// Turning sync on wakes the running worker after the save debounce;
// pausing leaves it asleep.
TEST_F(SyncCommands, TurningSyncOnWakesTheWorker) {
  // The test keeps its own shared pointer to the wake state, which lets it read the wake time a
  // command sets through the worker's handle.
  auto wake = std::make_shared<sync::worker::WakeState>();
  {
    auto slot = app.state->worker_slot.get();
    std::lock_guard lock(slot->mu);
    slot->handle.emplace(wake, [] {});
  }
  struct Case {
    const char* cmd;
    const char* args;
    bool wakes;
  } cases[] = {
      {"sync_resume", "{}", true},
      {"sync_set_enabled", R"({"enabled":true})", true},
      {"sync_pause", "{}", false},
      {"sync_set_enabled", R"({"enabled":false})", false},
  };
  for (const auto& c : cases) {
    // Zero stands for "no wake scheduled" in the checks below, so it is put back for each case.
    // Otherwise the pause cases would see the wake time left by the cases before them.
    wake->wake_at_ms = 0;
    // Read before the call, so it is a lower bound. If this reads 1000 and the command runs at
    // 1003, the wake time is 1003 plus the debounce, which is still at least 1000 plus the
    // debounce.
    const int64_t before = base::now_ms();
    ASSERT_EQ(app.ok(c.cmd, c.args), "null") << c.cmd << c.args;
    if (c.wakes)
      EXPECT_GE(wake->wake_at_ms.load(), before + commands::kDefaultSaveDebounceMs) << c.cmd << c.args;
    else
      EXPECT_EQ(wake->wake_at_ms.load(), 0) << c.cmd << c.args;
  }
}

// Blanks around the object and unknown fields, even nested ones, are accepted. A missing field, a
// number where text belongs, a repeated key and trailing text are refused. The repeated key fails
// even though both values are equal.
TEST_F(SyncCommands, QrPayloadReader) {
  struct Case {
    const char* text;
    bool ok;
  } cases[] = {
      {R"( {"relay":"r","uid":"u","tok":"t","sec":"s"} )", true},
      {R"({"relay":"r","uid":"u","tok":"t","sec":"s","extra":[1,{"a":2}]})", true},
      {R"({"relay":"r","uid":"u","sec":"s"})", false},
      {R"({"relay":"r","uid":"u","tok":"t"})", false},
      {R"({"relay":"r","uid":5,"tok":"t","sec":"s"})", false},
      {R"({"relay":"r","uid":"u","tok":"t","tok":"t","sec":"s"})", false},
      {"not json", false},
      {R"({"relay":"r","uid":"u","tok":"t","sec":"s"} x)", false},
  };
  for (const auto& c : cases) {
    auto r = sc::read_qr_payload(c.text);
    EXPECT_EQ(r.ok(), c.ok) << c.text;
    if (!r.ok()) {
      // Every refusal carries the same prefix, including payloads that are valid JSON but lack a
      // field or hold the wrong type.
      EXPECT_EQ(r.error().rfind("qr payload not JSON: ", 0), 0u) << r.error();
    }
  }
  // The writer must give exactly these four short keys in this order, without blanks; the reader
  // above expects the same names.
  EXPECT_EQ(sc::write_qr_payload({"https://r/", "U", "T", "S"}),
            R"({"relay":"https://r/","uid":"U","tok":"T","sec":"S"})");
}

// Each payload spoils one field and keeps the others well formed, so the error shows which check
// fired. The two UUID errors are compared by prefix only, as the parser's own text follows them.
TEST_F(SyncCommands, PairNewJoinChecksBeforeAnyRequest) {
  auto& r = relay();
  r.reset();
  const std::string uid = "11111111-1111-4111-8111-111111111111";
  const std::string sec = "00112233-44556677-8899aabb-ccddeeff";
  struct Case {
    std::string payload;
    std::string error;
  } cases[] = {
      {json({{"relay", "http://example.com"}, {"uid", uid}, {"tok", "22222222-2222-4222-8222-222222222222"},
             {"sec", sec}})
           .dump(),
       "relay url must use https:// (plain http:// is allowed only for localhost)"},
      {json({{"relay", r.base_url()}, {"uid", uid}, {"tok", "not-a-token"}, {"sec", sec}}).dump(),
       "pair token not a uuid: "},
      {json({{"relay", r.base_url()}, {"uid", "nope"}, {"tok", "22222222-2222-4222-8222-222222222222"}, {"sec", sec}})
           .dump(),
       "user_id not a uuid: "},
  };
  for (const auto& c : cases) {
    std::string err = app.error_of("pair_new_join", json({{"qrPayload", c.payload}}).dump());
    EXPECT_EQ(err.rfind(c.error, 0), 0u) << err;
  }
  EXPECT_TRUE(r.requests().empty());
  // The joins above failed and left no session behind. This payload also has a refused relay URL,
  // yet the answer names the missing session, so the completion looks for the session before it
  // judges the URL.
  EXPECT_EQ(app.error_of("pair_new_complete", json({{"qrPayload", cases[0].payload}, {"deviceLabel", "x"}}).dump()),
            "no pairing session for this token (did join run?)");
}

TEST_F(SyncCommands, FetchSasWithNoAttemptsMakesNoRequest) {
  auto& r = relay();
  r.reset();
  // A full configuration gets the command past the setup checks, leaving the unknown token as the
  // reason for the refusal.
  configure(r.base_url(), std::string("11111111-1111-4111-8111-111111111111"));
  // A token this device never started a pairing for: no code can be shown.
  EXPECT_EQ(app.error_of("pair_existing_fetch_sas",
                         R"({"pairToken":"22222222-2222-4222-8222-222222222222","attempts":0})"),
            "no pairing was started here for this token");
  EXPECT_TRUE(r.requests().empty());
  // The key is a well-formed 32 bytes, so its shape isn't the problem. A confirm must follow a
  // fetch that showed a code, and without one it is refused.
  EXPECT_EQ(app.error_of("pair_existing_confirm", json({{"pairToken", "22222222-2222-4222-8222-222222222222"},
                                                        {"ephemeralPubB64", sync::codec::base64_encode(
                                                                                std::vector<uint8_t>(32, 9))},
                                                        {"newDeviceLabel", "x"}})
                                                      .dump()),
            "no code was shown for this pairing");
}

// An enrolled device A shows, a fresh device B joins; both see one code and
// B ends enrolled, enabled, without a phrase.
TEST_F(SyncCommands, PairingAgainstTheTestRelay) {
  auto& r = relay();
  r.reset();
  // Enrols A for real on the relay, so that the pairing commands have an account and a registered
  // device to work with.
  auto enrolled = app.answer("sync_self_enroll",
                             json({{"phrase", kPhraseA}, {"relayUrl", r.base_url()}, {"deviceLabel", "A"}}).dump());
  ASSERT_TRUE(enrolled.contains("user_id")) << enrolled.dump();
  const std::string uid = enrolled.at("user_id");

  AppFixture b;
  ASSERT_TRUE(b.start().ok());
  auto start = app.answer("pair_existing_start", R"({"ttlSeconds":300})");
  ASSERT_TRUE(start.contains("qr_payload")) << start.dump();
  const std::string payload = start.at("qr_payload");
  const std::string token = start.at("pair_token");
  // B has to join before A fetches the code, because the code A shows depends on B's ephemeral
  // key.
  auto joined = b.answer("pair_new_join", json({{"qrPayload", payload}}).dump());
  EXPECT_EQ(joined.at("user_id"), uid);
  EXPECT_EQ(joined.at("relay_url"), r.base_url());
  auto sas = app.answer("pair_existing_fetch_sas", json({{"pairToken", token}}).dump());
  EXPECT_EQ(sas.at("sas"), joined.at("sas"));
  auto key = sync::codec::base64_decode(sas.at("ephemeral_pub_b64").get<std::string>());
  ASSERT_TRUE(key.ok());
  sync::PublicKey32 pub;
  std::copy(key->begin(), key->end(), pub.begin());
  // Recomputes the code from the token, B's key and the secret in the QR payload. Two equal
  // answers alone would not show that the code is bound to all three.
  EXPECT_EQ(sas.at("sas"),
            sync::pair::compute_sas(*sync::codec::Uuid::parse(token), pub, pair_secret_of_payload(payload)));

  // Another key than the one shown is refused.
  EXPECT_EQ(app.error_of("pair_existing_confirm",
                         json({{"pairToken", token},
                               {"ephemeralPubB64", sync::codec::base64_encode(std::vector<uint8_t>(32, 7))},
                               {"newDeviceLabel", "B"}})
                             .dump()),
            "ephemeral key differs from the one whose code was shown");

  // B's completion and A's confirm have to overlap, so B runs on its own thread.
  // std::launch::async is needed for that: the default policy may put the call off until
  // done.get(), which comes after the confirm.
  auto done = std::async(std::launch::async, [&] {
    return b.call("pair_new_complete", json({{"qrPayload", payload}, {"deviceLabel", "B"}}).dump());
  });
  // Sends back the very key that came with the code. It also shows that the refused attempt above
  // did not use up the pairing.
  EXPECT_EQ(app.ok("pair_existing_confirm", json({{"pairToken", token},
                                                  {"ephemeralPubB64", sas.at("ephemeral_pub_b64")},
                                                  {"newDeviceLabel", "B"}})
                                                .dump()),
            "null");
  auto complete = done.get();
  ASSERT_TRUE(complete.ok()) << complete.error();
  EXPECT_EQ(complete->at("user_id"), uid);
  auto status = b.answer("sync_status");
  EXPECT_EQ(status.at("user_id"), uid);
  // Pairing turns sync on by itself, whereas sync_self_enroll leaves it off, as the enrolment test
  // checks at its end.
  EXPECT_EQ(status.at("enabled"), true);
  EXPECT_EQ(status.at("configured"), true);
  EXPECT_EQ(b.ok("sync_reveal_phrase"), "null");
  // A second completion finds no session.
  EXPECT_EQ(b.error_of("pair_new_complete", json({{"qrPayload", payload}, {"deviceLabel", "B"}}).dump()),
            "no pairing session for this token (did join run?)");
}

// Mend: a refused enrolment keeps the working identity.
TEST_F(SyncCommands, RefusedEnrolmentStoresNothing) {
  auto& r = relay();
  r.reset();
  auto first = app.answer("sync_self_enroll",
                          json({{"phrase", kPhraseA}, {"relayUrl", r.base_url()}, {"deviceLabel", "A"}}).dump());
  ASSERT_TRUE(first.contains("device_id"));
  // Joins all key bytes in role order, so a change, loss or addition of a single key alters the
  // string.
  const std::string keys_before = text("SELECT group_concat(hex(key_data), ',') FROM (SELECT * FROM sync_keys ORDER BY role)");
  // A valid BIP39 test phrase, so it passes the local check and the refusal comes from the relay,
  // which already has its one user.
  const char* other = "legal winner thank year wave sausage worth useful legal winner thank yellow";
  EXPECT_EQ(app.error_of("sync_self_enroll",
                         json({{"phrase", other}, {"relayUrl", r.base_url()}, {"deviceLabel", "A"}}).dump()),
            "relay returned 409 relay_already_claimed: this relay already has a registered user");
  EXPECT_EQ(text("SELECT group_concat(hex(key_data), ',') FROM (SELECT * FROM sync_keys ORDER BY role)"), keys_before);
  EXPECT_EQ(app.answer("sync_status").at("device_id"), first.at("device_id"));
  // Two words are too few for a BIP39 phrase, so this fails on the phrase itself, and the error
  // has its own prefix.
  EXPECT_EQ(app.error_of("sync_self_enroll", json({{"phrase", "abandon abandon"}, {"relayUrl", r.base_url()},
                                                   {"deviceLabel", "A"}})
                                                 .dump())
                .rfind("invalid bip39 phrase: ", 0),
            0u);
  // The same phrase again registers a new device id without retiring.
  auto again = app.answer("sync_self_enroll", json({{"phrase", std::string("  ") + kPhraseA + "\n"},
                                                    {"relayUrl", r.base_url()}, {"deviceLabel", "A"}})
                                                  .dump());
  // The user id follows from the phrase, with the surrounding blanks and newline ignored, while
  // each enrolment gets a new device id.
  EXPECT_EQ(again.at("user_id"), first.at("user_id"));
  EXPECT_NE(again.at("device_id"), first.at("device_id"));
  EXPECT_EQ(app.answer("sync_status").at("enabled"), false);
}

// ---- The async frame and the pool ----

TEST(SyncFrame, BodyFaultAnswersPanickedAndThePoolGoesOn) {
  // Locals are destroyed in reverse order, so declaring this before the app makes it outlive the
  // app and whatever the app still runs while shutting down.
  TestSeams seams;
  AppFixture app;
  ASSERT_TRUE(app.start().ok());
  ASSERT_EQ(app.ok("sync_setup", json({{"phrase", kPhraseA}, {"relayUrl", "https://relay.example"}}).dump()),
            "null");
  // The exception must be caught on the pool thread and returned as an error with its text. If it
  // left the thread function, the whole process would end.
  sc::seams().tick = [](const db::DbRef&, const sync::keys::UserKeys&, const sync::keys::DeviceKeys&,
                        const op_log::EngineRef&) { throw std::runtime_error("tick fell over"); };
  EXPECT_EQ(app.error_of("sync_force_pull"), "blocking task panicked: tick fell over");
  // A tick that does nothing keeps the second pull off the network and shows that the pool still
  // takes work after the fault.
  sc::seams().tick = [](const db::DbRef&, const sync::keys::UserKeys&, const sync::keys::DeviceKeys&,
                        const op_log::EngineRef&) {};
  EXPECT_EQ(app.answer("sync_force_pull").at("configured"), true);
  EXPECT_EQ(app.ok("sync_flush_now"), "null");
  // Waits for the flush work to go idle, so that none of it is still running when the app and the
  // seams are destroyed.
  sc::wait_flush_idle();
}

TEST(SyncFrame, PoolStartsAThreadWhenNoneIsFree) {
  command::CommandTable table;
  std::promise<void> release;
  // A shared future can be waited on by many threads at once, so the single set_value below frees
  // every waiting command.
  std::shared_future<void> gate = release.get_future().share();
  std::atomic<int> waiting{0};
  table.add(command::command("wait", command::Mode::Async, [gate, &waiting] {
    ++waiting;
    gate.wait();
    return base::ordered_json(1);
  }));
  table.add(command::command("quick", command::Mode::Async, [] { return base::ordered_json(2); }));
  app::AppState state(app::fixed_platform("/nonexistent"));
  // The first four waits already exceed the 2, so the quick command needs a fifth thread to
  // answer, which the limit of 6 still allows.
  command::Dispatcher dispatcher(table, state, 2, 6);
  std::atomic<int> answered{0};
  for (int i = 0; i < 4; ++i)
    dispatcher.invoke("wait", command::Payload::json("{}"), [&](command::Answer) { ++answered; });
  // Four waits hold four threads; a quick command still answers.
  auto quick = dispatcher.dispatch("quick");
  ASSERT_TRUE(quick.ok());
  EXPECT_EQ(*quick, 2);
  // Eight waits are now pending against at most 6 threads, so at least two have to queue until the
  // release.
  for (int i = 0; i < 4; ++i)
    dispatcher.invoke("wait", command::Payload::json("{}"), [&](command::Answer) { ++answered; });
  EXPECT_LE(dispatcher.async_thread_count(), 6u);  // bounded
  // Has to come before wait_idle, which would otherwise wait for commands that are themselves
  // waiting on the gate.
  release.set_value();
  dispatcher.wait_idle();
  // Four waits from each loop make 8, the queued ones included. The quick command returned its
  // answer directly and doesn't touch this counter.
  EXPECT_EQ(answered, 8);
}

}  // namespace
