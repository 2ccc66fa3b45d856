/*
 * Checks how sync settings and the sync epoch are read from the journal database. An integer
 * setting that is absent, malformed or unreadable gives no value, whereas reading the epoch
 * creates its row on demand and reports a missing table as an error. Each check holds the
 * journal's lock while it uses the connection.
 */
#include "sync_config/config.hpp"

#include <gtest/gtest.h>

#include "fixture.hpp"

using namespace op_log_test;

// The whole text must be a decimal int64: INT64_MAX plus one gives no value, not a clamped one.
TEST(SyncConfig, SettingAsInteger) {
  struct Case {
    std::optional<std::string> value;
    std::optional<int64_t> want;
  } cases[] = {
      {"42", 42},
      {"-3", -3},
      {"+7", 7},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775807", INT64_MAX},
      {"9223372036854775808", std::nullopt},
      {" 1", std::nullopt},
      {"1.5", std::nullopt},
      {"", std::nullopt},
      {"-", std::nullopt},
      {std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.value_or("(no row)"));
    Journal j;
    auto g = j.lock();
    // The "(no row)" case inserts nothing, so it tests a missing key.
    if (c.value) {
      ASSERT_TRUE(g->execute("INSERT INTO settings (key, value) VALUES ('n', ?)", *c.value).ok());
    }
    EXPECT_EQ(sync::config::get_setting_i64(g.conn(), "n"), c.want);
  }
  Journal broken;
  broken.exec("DROP TABLE settings;");
  auto g = broken.lock();
  EXPECT_EQ(sync::config::get_setting_i64(g.conn(), "n"), std::nullopt);
}

TEST(SyncConfig, CurrentEpochCreatesTheRow) {
  Journal j;
  {
    auto g = j.lock();
    auto e = sync::config::get_current_epoch(g.conn());
    ASSERT_TRUE(e.ok()) << e.error();
    EXPECT_EQ(*e, 0);
  }
  EXPECT_EQ(j.count("SELECT COUNT(*) FROM sync_state WHERE id = 1 AND last_seen_user_seq = 0 AND enabled = 0"), 1);
  // A row that already exists must be read as it stands, not reset to 0.
  j.exec("UPDATE sync_state SET current_epoch = 4;");
  {
    auto g = j.lock();
    EXPECT_EQ(*sync::config::get_current_epoch(g.conn()), 4);
  }
  j.exec("DROP TABLE sync_state;");
  auto g = j.lock();
  auto e = sync::config::get_current_epoch(g.conn());
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(e.error(), "no such table: sync_state");
}
