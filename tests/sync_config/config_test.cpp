/*
 * Checks the stored sync configuration against a real database: the single sync_state row, the
 * error history, the key table and the last-seen time read from op_log. A test makes a Journal,
 * takes its lock, and passes the guard's connection to the config functions. While a guard is
 * alive, the tests query through it; the Journal's own helpers run before it is taken or after its
 * scope has ended. That is why several tests put the write in an inner block and count rows below
 * it. Where stamps matter, a FixedClock sets the time. The URL and is_active tests need no
 * database.
 */
#include "sync_config/config.hpp"

#include <gtest/gtest.h>

#include "sync/journal_fixture.hpp"

using namespace sync_store_test;
namespace config = sync::config;

namespace {

// Adds one op_log row. Only the id, device, state and created_at vary; applied_at stays 0, so a
// time read back from these rows can only be created_at. It takes the lock itself, so callers run
// it before taking their own.
void insert_op(Journal& j, const std::string& op_id, const std::string& device, const std::string& state,
               int64_t created_at) {
  auto g = j.lock();
  auto st = g->execute(
      "INSERT INTO op_log (op_id, op_kind, payload_blob, hlc_ts, device_id, state, applied_at, created_at) "
      "VALUES (?, 'page', x'00', 1, ?, ?, 0, ?)",
      op_id, device, state, created_at);
  ASSERT_TRUE(st.ok()) << st.error();
}

}  // namespace

TEST(SyncConfigStore, LoadCreatesTheRowOnce) {
  Journal j;
  // The first round finds no row and has to create it; the second has to find that row and answer
  // the same defaults. The guard ends with each round, before the count below.
  for (int round = 0; round < 2; ++round) {
    auto g = j.lock();
    auto c = config::load(g.conn());
    ASSERT_TRUE(c.ok()) << c.error();
    EXPECT_FALSE(c->relay_url || c->user_id || c->device_id || c->enrolled_at_ms || c->last_sync_at_ms ||
                 c->last_error);
    EXPECT_EQ(c->last_seen_user_seq, 0);
    EXPECT_FALSE(c->enabled);
  }
  EXPECT_EQ(j.count("SELECT COUNT(*) FROM sync_state WHERE id = 1 AND last_seen_user_seq = 0 AND enabled = 0 "
                    "AND current_epoch = 0"),
            1);
}

TEST(SyncConfigStore, WritersRoundTripThroughLoad) {
  Journal j;
  auto g = j.lock();
  auto& c = g.conn();
  // The blanks around the URL are dropped before it is stored, while the trailing slash stays, as
  // the comparison further down shows.
  ASSERT_TRUE(config::set_relay_url(c, "  https://relay.example/  ").ok());
  ASSERT_TRUE(config::set_enrollment(c, "u-1", "d-1", 1234).ok());
  ASSERT_TRUE(config::set_enabled(c, true).ok());
  // A negative sequence number is stored as given, not clamped to 0.
  ASSERT_TRUE(config::set_last_seen_user_seq(c, -9).ok());
  // The error is written and read back before mark_sync_ok, so the nullopt expected later shows
  // that success clears it, not that it was missing all along.
  ASSERT_TRUE(config::mark_sync_error(c, "boom").ok());
  auto before_ok = config::load(c);
  ASSERT_TRUE(before_ok.ok());
  EXPECT_EQ(before_ok->last_error, "boom");
  ASSERT_TRUE(config::mark_sync_ok(c, 5678).ok());
  auto got = config::load(c);
  ASSERT_TRUE(got.ok()) << got.error();
  EXPECT_EQ(got->relay_url, "https://relay.example/");
  EXPECT_EQ(got->user_id, "u-1");
  EXPECT_EQ(got->device_id, "d-1");
  EXPECT_EQ(got->enrolled_at_ms, 1234);
  EXPECT_EQ(got->last_seen_user_seq, -9);
  EXPECT_TRUE(got->enabled);
  EXPECT_EQ(got->last_sync_at_ms, 5678);
  EXPECT_EQ(got->last_error, std::nullopt);
  ASSERT_TRUE(config::set_enabled(c, false).ok());
  EXPECT_FALSE(config::load(c)->enabled);
}

TEST(SyncConfigStore, EveryWriterBootstrapsTheRow) {
  using Write = std::function<base::Status(sql::Connection&)>;
  const std::pair<const char*, Write> writers[] = {
      {"set_relay_url", [](sql::Connection& c) { return config::set_relay_url(c, "https://r"); }},
      {"set_enrollment", [](sql::Connection& c) { return config::set_enrollment(c, "u", "d", 1); }},
      {"set_enabled", [](sql::Connection& c) { return config::set_enabled(c, true); }},
      {"set_last_seen_user_seq", [](sql::Connection& c) { return config::set_last_seen_user_seq(c, 3); }},
      {"mark_sync_ok", [](sql::Connection& c) { return config::mark_sync_ok(c, 1); }},
      {"mark_sync_error", [](sql::Connection& c) { return config::mark_sync_error(c, "x"); }},
      {"set_current_epoch", [](sql::Connection& c) { return config::set_current_epoch(c, 2); }},
  };
  // Each writer gets a Journal of its own. With a shared one, the first writer would create the
  // row and hide a later one that fails to.
  for (const auto& [name, write] : writers) {
    SCOPED_TRACE(name);
    Journal j;
    {
      auto g = j.lock();
      auto st = write(g.conn());
      ASSERT_TRUE(st.ok()) << st.error();
    }
    EXPECT_EQ(j.count("SELECT COUNT(*) FROM sync_state WHERE id = 1"), 1);
  }
}

// Each variant lacks exactly one of the four conditions, so a false answer can only come from that
// one. The full configuration is checked first, as otherwise an is_active that is false throughout
// would pass.
TEST(SyncConfigStore, IsActiveNeedsAllFour) {
  config::SyncConfig full;
  full.enabled = true;
  full.relay_url = "https://r";
  full.user_id = "u";
  full.device_id = "d";
  EXPECT_TRUE(full.is_active());
  auto off = full;
  off.enabled = false;
  auto no_url = full;
  no_url.relay_url.reset();
  auto no_user = full;
  no_user.user_id.reset();
  auto no_device = full;
  no_device.device_id.reset();
  for (const auto& c : {off, no_url, no_user, no_device}) EXPECT_FALSE(c.is_active());
}

TEST(SyncConfigStore, CurrentEpochOnlyRises) {
  Journal j;
  auto g = j.lock();
  ASSERT_TRUE(config::set_current_epoch(g.conn(), 5).ok());
  // Lowering the epoch is not an error: the call answers ok and the stored 5 stays, while the
  // later 7 replaces it.
  ASSERT_TRUE(config::set_current_epoch(g.conn(), 3).ok());
  EXPECT_EQ(*config::get_current_epoch(g.conn()), 5);
  ASSERT_TRUE(config::set_current_epoch(g.conn(), 7).ok());
  EXPECT_EQ(*config::get_current_epoch(g.conn()), 7);
}

// Kinds come from words found anywhere in the text, whatever their case, and the order of the
// rules matters. "storage full after a Timeout" fits both quota and network, and quota wins.
// Matching is by substring, so "could not generate the body" counts as rate_limit because
// "generate" contains "rate". A text that matches nothing, the empty one included, is "other".
TEST(SyncConfigStore, ErrorKinds) {
  const struct {
    std::string text;
    const char* kind;
  } cases[] = {
      {"relay error: HTTP/1.1 429 Too Many Requests", "rate_limit"},
      {"Quota exceeded: Storage is full", "quota"},
      {"storage full after a Timeout", "quota"},
      {"failed to Decrypt op 7", "decrypt"},
      {"Connection refused", "network"},
      {"request timeout", "network"},
      {"relay answered 401 Unauthorized", "auth"},
      {"bad Signature", "auth"},
      {"could not generate the body", "rate_limit"},
      {"something else went wrong", "other"},
      {"", "other"},
      {"NETWOR\xE2\x84\xAA DOWN", "network"},  // U+212A KELVIN SIGN lower-cases to "k"
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(config::error_kind_of(c.text), c.kind);
    // A new Journal per case leaves one history row, so the selects below need no filter.
    // Lower-casing serves only the matching: message and last_error keep the text as passed.
    Journal j;
    {
      auto g = j.lock();
      ASSERT_TRUE(config::mark_sync_error(g.conn(), c.text).ok());
    }
    EXPECT_EQ(j.text("SELECT error_kind FROM sync_error_history"), c.kind);
    EXPECT_EQ(j.text("SELECT error_message FROM sync_error_history"), c.text);
    EXPECT_EQ(j.text("SELECT last_error FROM sync_state"), c.text);
  }
}

TEST(SyncConfigStore, ErrorHistoryKeepsTheFiftyNewest) {
  {
    Journal j;
    // mark_sync_error takes no time argument; its stamp comes from this clock.
    FixedClock clock(kT);
    for (int i = 0; i < 51; ++i) {
      clock.advance();
      auto g = j.lock();
      ASSERT_TRUE(config::mark_sync_error(g.conn(), "e" + std::to_string(i)).ok());
    }
    EXPECT_EQ(j.count("SELECT COUNT(*) FROM sync_error_history"), 50);
    EXPECT_EQ(j.count("SELECT COUNT(*) FROM sync_error_history WHERE error_message = 'e0'"), 0);
    // The clock advances before each write, so e0 is stamped kT + 1 and e1 kT + 2. The 51st write
    // pushes out e0, which leaves e1 as the oldest.
    EXPECT_EQ(j.count("SELECT MIN(error_at_ms) FROM sync_error_history"), kT + 2);
  }
  {
    // All in one millisecond: the ids decide, the first row goes.
    Journal j;
    FixedClock clock(kT);
    // The clock stands still here, so all 51 rows carry the stamp kT.
    for (int i = 0; i < 51; ++i) {
      auto g = j.lock();
      ASSERT_TRUE(config::mark_sync_error(g.conn(), "e" + std::to_string(i)).ok());
    }
    EXPECT_EQ(j.count("SELECT COUNT(*) FROM sync_error_history"), 50);
    EXPECT_EQ(j.count("SELECT COUNT(*) FROM sync_error_history WHERE error_message = 'e0'"), 0);
    EXPECT_EQ(j.count("SELECT COUNT(*) FROM sync_error_history WHERE error_message = 'e50'"), 1);
  }
  {
    // An older stamp (clock stepped back) is cut before a newer one.
    Journal j;
    FixedClock clock(kT);
    // Fills the history exactly to its limit of 50, so the next write has to cut a row.
    for (int i = 0; i < 50; ++i) {
      auto g = j.lock();
      ASSERT_TRUE(config::mark_sync_error(g.conn(), "new").ok());
    }
    clock.set(kT - 1000);
    auto g = j.lock();
    // This row has the highest id but the oldest stamp, so it shows that time is compared before
    // id. The row is cut by the very call that adds it, and that call still answers ok.
    ASSERT_TRUE(config::mark_sync_error(g.conn(), "old").ok());
    EXPECT_EQ(g->query_row("SELECT COUNT(*) FROM sync_error_history WHERE error_message = 'old'",
                           [](const sql::Row& r) { return r.i64(0); })
                  .value(),
              0);
  }
}

TEST(SyncConfigStore, RelayUrlRule) {
  const std::string kHttpOnly = "relay url must use https:// (plain http:// is allowed only for localhost)";
  const std::string kHttps = "relay url must start with https://";
  const struct {
    std::string url;
    std::string error;  // empty: accepted
  } cases[] = {
      {"https://relay.example.com", ""},
      {"https://x", ""},
      {"  https://relay.example.com/v  \n", ""},
      {"https://", "relay url has no host"},
      {" https:// ", "relay url has no host"},
      {"http://localhost", ""},
      {"http://localhost:8080", ""},
      {"http://localhost:8080/relay/path", ""},
      {"http://127.0.0.1:9000", ""},
      {"http://[::1]:9000/", ""},
      {"http://[::1]", ""},
      {"http://user:pw@localhost:8080", ""},
      {"http://localhost.evil.com", kHttpOnly},
      {"http://LOCALHOST", kHttpOnly},
      {"http://localhost:1@evil.com", kHttpOnly},
      {"http://10.0.0.2", kHttpOnly},
      {"http://", kHttpOnly},
      {"http://[::1", kHttpOnly},
      {"http://[::2]:80", kHttpOnly},
      {"HTTPS://relay.example.com", kHttps},
      {"ftp://relay.example.com", kHttps},
      {"relay.example.com", kHttps},
      {"http:/", kHttps},
      {"", kHttps},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto st = config::validate_relay_url(c.url);
    if (c.error.empty()) {
      EXPECT_TRUE(st.ok()) << st.error();
    } else {
      ASSERT_FALSE(st.ok());
      EXPECT_EQ(st.error(), c.error);
    }
  }
}

// The input is what follows the scheme. The path and port are left out, and user info ends at the
// last @, so "a@b@host:1" gives "host". Brackets stay part of an IPv6 host, since its colons would
// otherwise read as a port; an unclosed "[::1" comes back whole.
TEST(SyncConfigStore, UrlHostReading) {
  const std::pair<const char*, const char*> cases[] = {
      {"localhost:8080/p", "localhost"}, {"a@b@host:1", "host"},   {"[::1]:80", "[::1]"},
      {"[::1", "[::1"},                 {"host/p:1", "host"},      {"", ""},
      {"user@[::1]/x", "[::1]"},        {"localhost:1@evil", "evil"},
  };
  for (const auto& [in, host] : cases) EXPECT_EQ(config::url_host(in), host) << in;
  EXPECT_TRUE(config::is_loopback_host("::1"));
  EXPECT_FALSE(config::is_loopback_host("Localhost"));
}

TEST(SyncConfigStore, RefusedRelayUrlTouchesNothing) {
  Journal j;
  auto g = j.lock();
  auto st = config::set_relay_url(g.conn(), "http://example.com");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error(), "relay url must use https:// (plain http:// is allowed only for localhost)");
  // Every successful writer creates the row, so a count of 0 shows that the URL is checked before
  // the database is written.
  EXPECT_EQ(g->query_row("SELECT COUNT(*) FROM sync_state", [](const sql::Row& r) { return r.i64(0); }).value(), 0);
}

TEST(SyncConfigStore, EpochSecrets) {
  Journal j;
  FixedClock clock(kT);
  const std::vector<uint8_t> s31(31, 7), s33(33, 7), s32a(32, 1), s32b(32, 2);
  // Secrets are 32 bytes long. These two rows, one byte short and one byte long, must read as
  // absent rather than as an error, the same as epoch 3, which has no row.
  j.put_raw("epoch_secret_1", s31);
  j.put_raw("epoch_secret_2", s33);
  auto g = j.lock();
  for (int64_t e : {1, 2, 3}) {
    auto got = config::get_epoch_secret(g.conn(), e);
    ASSERT_TRUE(got.ok()) << got.error();
    EXPECT_FALSE(got->has_value()) << e;
  }
  ASSERT_TRUE(config::put_epoch_secret(g.conn(), 4, std::span<const uint8_t, 32>(s32a.data(), 32)).ok());
  clock.set(kT + 10);
  // A second put for the same epoch replaces the first: one row remains, holding the new bytes and
  // the new created_at.
  ASSERT_TRUE(config::put_epoch_secret(g.conn(), 4, std::span<const uint8_t, 32>(s32b.data(), 32)).ok());
  auto got = config::get_epoch_secret(g.conn(), 4);
  ASSERT_TRUE(got.ok() && got->has_value());
  EXPECT_TRUE(std::equal((*got)->begin(), (*got)->end(), s32b.begin(), s32b.end()));
  EXPECT_EQ(g->query_row("SELECT COUNT(*) || ':' || MAX(created_at) FROM sync_keys WHERE role = 'epoch_secret_4'",
                         [](const sql::Row& r) { return r.text(0); })
                .value(),
            "1:" + std::to_string(kT + 10));
}

// An empty value must stay distinct from a missing key: the first is an optional holding an empty
// vector, the second an optional holding nothing.
TEST(SyncConfigStore, KeysRoundTripAnEmptyValue) {
  Journal j;
  auto g = j.lock();
  ASSERT_TRUE(config::put_key(g.conn(), "r", {}, 5).ok());
  auto got = config::get_key(g.conn(), "r");
  ASSERT_TRUE(got.ok() && got->has_value());
  EXPECT_TRUE((*got)->empty());
  EXPECT_FALSE(config::get_key(g.conn(), "missing")->has_value());
}

TEST(SyncConfigStore, DatabaseErrorsPassOn) {
  Journal j;
  j.exec("DROP TABLE sync_state; DROP TABLE sync_keys; DROP TABLE op_log;");
  auto g = j.lock();
  auto& c = g.conn();
  EXPECT_EQ(config::load(c).error(), "no such table: sync_state");
  // The URL is a valid one, so that the call gets past validation and the error comes from the
  // database.
  EXPECT_EQ(config::set_relay_url(c, "https://r").error(), "no such table: sync_state");
  EXPECT_EQ(config::set_current_epoch(c, 1).error(), "no such table: sync_state");
  EXPECT_EQ(config::mark_sync_error(c, "x").error(), "no such table: sync_state");
  EXPECT_EQ(config::get_epoch_secret(c, 1).error(), "no such table: sync_keys");
  EXPECT_EQ(sync::device_view::last_seen_ms(c, "d").error(), "no such table: op_log");
}

TEST(SyncConfigStore, LastSeenCountsReceivedOpsOfThatDevice) {
  Journal j;
  insert_op(j, "1", "dev-a", "received", 100);
  insert_op(j, "2", "dev-a", "received", 300);
  insert_op(j, "3", "dev-a", "local_only", 900);  // recorded here under that id: not received
  insert_op(j, "4", "dev-a", "committed", 800);
  insert_op(j, "5", "dev-b", "received", 700);
  auto g = j.lock();
  // The newest received stamp wins, 300 over 100; the later 800 and 900 belong to other states and
  // do not count.
  EXPECT_EQ(*sync::device_view::last_seen_ms(g.conn(), "dev-a"), 300);
  EXPECT_EQ(*sync::device_view::last_seen_ms(g.conn(), "dev-b"), 700);
  // A device without received operations answers nullopt, not 0, so callers can tell "not seen"
  // from a time.
  EXPECT_EQ(*sync::device_view::last_seen_ms(g.conn(), "dev-c"), std::nullopt);
}
