// The settings and app-level commands, called by name through the real table.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <future>
#include <regex>

#include "app/settings.hpp"
#include "app_fixture.hpp"
#include "base/clock.hpp"

namespace {

using app_testing::AppFixture;

// Each test gets a started app over its own journal, which is why counts over op_log can be exact.
class SettingsTest : public ::testing::Test, public AppFixture {
 protected:
  void SetUp() override { ASSERT_TRUE(start().ok()); }
  // The test clock is process-wide, and the lambdas given to it capture locals by reference. Left
  // in place it would be called after those locals are gone.
  void TearDown() override { base::set_clock_for_tests({}); }

  // Puts a running worker in the slot; answers its wake state.
  std::shared_ptr<sync::worker::WakeState> run_worker() {
    // No thread is started: the handle gets a wake state and an empty stop callback, and the tests
    // read the requested wake time from wake_at_ms.
    auto wake = std::make_shared<sync::worker::WakeState>();
    auto slot = state->worker_slot.get();
    std::lock_guard lock(slot->mu);
    slot->handle.emplace(wake, [] {});
    return wake;
  }

  void exec(const std::string& sql) {
    // The guard is released on return. Commands lock the same journal, so a test must not hold it
    // across a call.
    auto guard = state->db.get()->lock();
    ASSERT_TRUE(guard->conn().exec(sql).ok()) << sql;
  }

  // The key goes into the SQL as it is, so pass plain keys without quotes. The payload is stored
  // as a blob and cast to text for json_extract.
  int64_t setting_ops(const std::string& key) {
    return count("SELECT COUNT(*) FROM op_log WHERE op_kind = 'setting_op' AND "
                 "json_extract(CAST(payload_blob AS TEXT), '$.key') = '" + key + "'");
  }
};

// Other areas add their own rows to the same table.
TEST_F(SettingsTest, TheTableHoldsTheCommandsOfThisArea) {
  for (const char* name : {"check_onboarding_complete", "get_setting", "mark_onboarding_complete", "op_log_stats",
                           "save_image_bytes", "save_image_file", "set_close_to_tray", "set_setting",
                           "startup_failure"}) {
    const command::CommandRow* row = app::command_table().find(name);
    ASSERT_NE(row, nullptr) << name;
    EXPECT_EQ(row->mode, command::Mode::Sync) << name;
  }
}

// A missing key answers null and a stored empty text answers `""`; the two must stay distinct. An
// empty key is accepted like another.
TEST_F(SettingsTest, GetAndSetRoundTrip) {
  EXPECT_EQ(ok("get_setting", R"({"key":"k"})"), "null");
  EXPECT_EQ(ok("set_setting", R"({"key":"k","value":"v"})"), "null");
  EXPECT_EQ(ok("get_setting", R"({"key":"k"})"), R"("v")");
  EXPECT_EQ(ok("set_setting", R"({"key":"k","value":""})"), "null");
  EXPECT_EQ(ok("get_setting", R"({"key":"k"})"), R"("")");
  EXPECT_EQ(ok("set_setting", R"({"key":"","value":"any text é"})"), "null");
  EXPECT_EQ(ok("get_setting", R"({"key":""})"), R"("any text é")");

  // Bad arguments never reach the table.
  command::Answer bad = call("set_setting", R"({"key":"k","value":3})");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), "invalid args `value` for command `set_setting`: invalid type: integer, expected a string");
  EXPECT_EQ(ok("get_setting", R"({"key":"k"})"), R"("")");
}

// A NUL would be stored, read back and sent to other devices as any text.
TEST_F(SettingsTest, AKeyOrValueHoldingANulIsRefused) {
  struct Case {
    const char* args;
    const char* key;  // the argument refused
  };
  const Case cases[] = {
      {R"({"key":"theme","value":"da\u0000rk"})", "value"},
      {R"({"key":"theme","value":"\u0000"})", "value"},
      {R"({"key":"the\u0000me","value":"dark"})", "key"},
      {R"({"key":"\u0000","value":"\u0000"})", "key"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(call("set_setting", c.args).error(), std::string("invalid args `") + c.key +
                                                       "` for command `set_setting`: the text contains a NUL "
                                                       "character (U+0000)")
        << c.args;
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM settings WHERE instr(key, char(0)) > 0 OR instr(value, char(0)) > 0 OR "
                  "key IN ('theme', 'the')"),
            0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM op_log WHERE op_kind = 'setting_op'"), 0);
  EXPECT_EQ(ok("get_setting", R"({"key":"theme"})"), "null");
}

TEST_F(SettingsTest, SynchronisedKeysRecordAnOperationDeviceLocalKeysDoNot) {
  ASSERT_EQ(ok("set_setting", R"({"key":"theme","value":"dark"})"), "null");
  EXPECT_EQ(setting_ops("theme"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM op_log WHERE op_kind = 'setting_op' AND state = 'local_only' AND "
                  "json_extract(CAST(payload_blob AS TEXT), '$.op') = 'set' AND "
                  "json_extract(CAST(payload_blob AS TEXT), '$.value') = 'dark'"),
            1);
  // A synchronised write stamps its row with a time; the device-local keys below have to keep 0
  // here.
  EXPECT_GT(count("SELECT applied_hlc_ts FROM settings WHERE key = 'theme'"), 0);

  // Taken after the theme write, so the five device-local writes that follow must add nothing to
  // it.
  const int64_t before = count("SELECT COUNT(*) FROM op_log");
  for (const char* key : {"ui_scale", "sync_revoked", "global_shortcut", "snapshot_last_seq", "encryption_enabled"}) {
    ASSERT_EQ(ok("set_setting", std::string(R"({"key":")") + key + R"(","value":"1"})"), "null");
    EXPECT_EQ(ok("get_setting", std::string(R"({"key":")") + key + R"("})"), R"("1")") << key;
    EXPECT_EQ(count(std::string("SELECT applied_hlc_ts FROM settings WHERE key = '") + key + "'"), 0) << key;
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM op_log"), before);
}

// The clock stands still, so the wake time can be compared exactly: now plus the debounce.
TEST_F(SettingsTest, WritesWakeTheWorkerAfterTheDebounce) {
  const int64_t now = 1'700'000'000'000;
  base::set_clock_for_tests([&] { return now; });
  auto wake = run_worker();
  struct Case {
    std::optional<std::string> debounce;
    int64_t delay;
  };
  // Without a row the delay is 2000 ms. `-5` is raised to 0 and `+250` reads as 250, while `1.5`,
  // `abc` and ` 300` with its leading space are not taken as whole numbers and fall back to 2000.
  const std::vector<Case> cases = {
      {std::nullopt, 2000}, {"0", 0},        {"-5", 0},       {"1.5", 2000},
      {"abc", 2000},        {" 300", 2000},  {"600000", 600000}, {"+250", 250},
  };
  for (const auto& c : cases) {
    // The debounce row is written straight into the table, since set_setting would itself request
    // a wake. The guard ends with its block, before the command needs the lock.
    exec("DELETE FROM settings WHERE key = 'sync_save_debounce_ms'");
    if (c.debounce) {
      auto guard = state->db.get()->lock();
      ASSERT_TRUE(guard->conn()
                      .execute("INSERT INTO settings (key, value) VALUES ('sync_save_debounce_ms', ?)", *c.debounce)
                      .ok());
    }
    wake->wake_at_ms = 0;
    ASSERT_EQ(ok("set_setting", R"({"key":"k","value":"v"})"), "null");
    EXPECT_EQ(wake->wake_at_ms.load(), now + c.delay) << c.debounce.value_or("(none)");
  }

  // Every writer of this area wakes; device-local keys too.
  exec("DELETE FROM settings WHERE key = 'sync_save_debounce_ms'");
  for (auto [name, args] : std::vector<std::pair<const char*, const char*>>{
           {"set_close_to_tray", R"({"enabled":true})"},
           {"mark_onboarding_complete", "{}"},
           {"set_setting", R"({"key":"ui_scale","value":"2"})"}}) {
    // Cleared before each command, so a writer that does not wake shows 0 instead of the time left
    // by the one before.
    wake->wake_at_ms = 0;
    ASSERT_EQ(ok(name, args), "null");
    EXPECT_EQ(wake->wake_at_ms.load(), now + 2000) << name;
  }
}

// The first write asks for 5,002,000. The second comes 500 ms later and moves the single wake time
// to 5,000,500 + 2,000 = 5,002,500.
TEST_F(SettingsTest, ABurstOfWritesWakesOnceAfterTheLast) {
  int64_t now = 5'000'000;
  base::set_clock_for_tests([&] { return now; });
  auto wake = run_worker();
  ASSERT_EQ(ok("set_setting", R"({"key":"a","value":"1"})"), "null");
  now += 500;
  ASSERT_EQ(ok("set_setting", R"({"key":"a","value":"2"})"), "null");
  EXPECT_EQ(wake->wake_at_ms.load(), 5'002'500);
}

TEST_F(SettingsTest, WritesSucceedWithoutAWorker) {
  // With an empty slot there is nothing to wake, and the write must still succeed.
  ASSERT_FALSE(state->worker_slot.get()->handle.has_value());
  EXPECT_EQ(ok("set_setting", R"({"key":"a","value":"1"})"), "null");
  EXPECT_EQ(ok("mark_onboarding_complete"), "null");
}

TEST_F(SettingsTest, CloseToTrayFollowsTheRequestEvenWhenStoringFails) {
  auto flag = state->close_to_tray.get();
  ASSERT_FALSE(flag->on);
  ASSERT_EQ(ok("set_close_to_tray", R"({"enabled":true})"), "null");
  EXPECT_TRUE(flag->on);
  EXPECT_EQ(ok("get_setting", R"({"key":"close_to_tray"})"), R"("true")");
  ASSERT_EQ(ok("set_close_to_tray", R"({"enabled":false})"), "null");
  EXPECT_FALSE(flag->on);
  EXPECT_EQ(ok("get_setting", R"({"key":"close_to_tray"})"), R"("false")");
  EXPECT_EQ(setting_ops("close_to_tray"), 2);

  ASSERT_EQ(ok("set_close_to_tray", R"({"enabled":true})"), "null");
  // Added after the successful writes, so its wake time is still 0 when the failing one runs.
  auto wake = run_worker();
  // A journal swapped for an empty database: the write fails.
  sql::Connection real;
  {
    auto guard = state->db.get()->lock();
    // replace hands back the journal's connection, which is kept to be put back later. The block
    // frees the lock before the command below takes it.
    real = guard->replace(*sql::Connection::open(":memory:"));
  }
  command::Answer failed = call("set_close_to_tray", R"({"enabled":false})");
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), "no such table: settings");
  // The flag follows the request although the write failed, but a failed write must not wake the
  // worker.
  EXPECT_FALSE(flag->on);
  EXPECT_EQ(wake->wake_at_ms.load(), 0);
  {
    auto guard = state->db.get()->lock();
    guard->replace(std::move(real));
  }
  // Two operations from before plus the successful `true`; the failed `false` left none in the
  // real journal.
  EXPECT_EQ(setting_ops("close_to_tray"), 3);
}

TEST_F(SettingsTest, OnboardingIsCompleteOnlyForExactlyTrue) {
  EXPECT_EQ(ok("check_onboarding_complete"), "false");
  // These near misses are written directly, as mark_onboarding_complete would store the exact
  // value. A missing row counts as not complete too.
  for (const char* stored : {"True", "1", " true", "yes"}) {
    {
      auto guard = state->db.get()->lock();
      ASSERT_TRUE(guard->conn()
                      .execute("INSERT OR REPLACE INTO settings (key, value) VALUES ('onboarding_complete', ?)", stored)
                      .ok());
    }
    EXPECT_EQ(ok("check_onboarding_complete"), "false") << stored;
  }
  EXPECT_EQ(ok("mark_onboarding_complete"), "null");
  EXPECT_EQ(ok("check_onboarding_complete"), "true");
  EXPECT_EQ(setting_ops("onboarding_complete"), 1);
}

TEST_F(SettingsTest, CommandsAnswerThePoisonedLock) {
  // The guard is destroyed while the exception unwinds, which marks the lock as poisoned. Catching
  // it inside the thread keeps the process alive, and the join makes sure the damage is done
  // before the commands run.
  std::thread([db = state->db.get()] {
    try {
      auto guard = db->lock();
      throw std::runtime_error("dies holding the lock");
    } catch (...) {
    }
  }).join();
  for (auto [name, args] : std::vector<std::pair<const char*, const char*>>{
           {"get_setting", R"({"key":"k"})"},
           {"set_setting", R"({"key":"k","value":"v"})"},
           {"check_onboarding_complete", "{}"},
           {"op_log_stats", "{}"}}) {
    command::Answer a = call(name, args);
    ASSERT_FALSE(a.ok()) << name;
    EXPECT_EQ(a.error(), "poisoned lock: another task failed inside") << name;
  }
}

TEST_F(SettingsTest, OpLogStatsAnswersTheReportInDeclarationOrder) {
  ASSERT_EQ(ok("set_setting", R"({"key":"a","value":"1"})"), "null");
  command::Answer a = call("op_log_stats");
  ASSERT_TRUE(a.ok()) << a.error();
  std::vector<std::string> keys;
  // Iteration gives the keys in the order they were added, so this fails if a field is moved in
  // the report.
  for (auto it = a->begin(); it != a->end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"total", "by_kind", "backfill_complete", "hlc_physical_ms", "hlc_logical",
                                            "local_only", "pending_upload", "failed"}));
  EXPECT_EQ((*a)["total"], 1);
  EXPECT_EQ((*a)["by_kind"].dump(), R"([{"kind":"setting_op","count":1}])");
  EXPECT_EQ((*a)["local_only"], 1);
  EXPECT_TRUE((*a)["hlc_physical_ms"].is_number_integer());
}

TEST_F(SettingsTest, StartupFailureIsNullAfterAGoodOpen) { EXPECT_EQ(ok("startup_failure"), "null"); }

// ---- Images ----

const std::regex kImageName("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}\\.([a-z0-9]+)");

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

TEST_F(SettingsTest, SaveImageBytesNamesTheFileWithACheckedExtension) {
  // Leading dots are dropped and letters lowered, so `..PNG` gives png. Ten characters still pass
  // and eleven do not. Anything else, such as a slash, an inner dot, a space or a non-ASCII
  // letter, falls back to png.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"png", "png"},     {"..PNG", "png"},     {"jpg", "jpg"},         {"Webp", "webp"},
      {"", "png"},        {"...", "png"},       {"../../x", "png"},     {"tar.gz", "png"},
      {"abcdefghij", "abcdefghij"}, {"abcdefghijk", "png"}, {"p n g", "png"},  {"\u00e9", "png"},
  };
  for (const auto& [ext, expected] : cases) {
    command::Answer a = call("save_image_bytes", base::json{{"bytes", {137, 80, 0, 255}}, {"ext", ext}}.dump());
    ASSERT_TRUE(a.ok()) << ext << ": " << a.error();
    const std::filesystem::path path = a->get<std::string>();
    // An extension such as `../../x` must not move the file out of the images folder.
    EXPECT_EQ(path.parent_path(), data_dir() / "images") << ext;
    std::smatch m;
    const std::string name = path.filename().string();
    ASSERT_TRUE(std::regex_match(name, m, kImageName)) << name;
    EXPECT_EQ(m[1].str(), expected) << ext;
    // The length is given because the bytes 137, 80, 0, 255 include a zero, at which a plain
    // literal would end.
    EXPECT_EQ(read_file(path), std::string("\x89P\x00\xFF", 4));
  }
  // Saving an image records no operation.
  EXPECT_EQ(count("SELECT COUNT(*) FROM op_log"), 0);
}

TEST_F(SettingsTest, SaveImageFileCopiesARegularFile) {
  // The part after the last dot counts, so `a.b.GIF` gives gif. A name without a dot, one that
  // merely starts with a dot and one that ends in a dot have no extension and get png.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Photo.JPEG", "jpeg"}, {"scan", "png"}, {".profile", "png"}, {"photo.", "png"}, {"a.b.GIF", "gif"},
  };
  for (const auto& [name, expected] : cases) {
    const auto src = dir.path() / name;
    // The content holds the file's own name, so copying the wrong source would show.
    std::ofstream(src, std::ios::binary) << "image:" << name;
    command::Answer a = call("save_image_file", base::json{{"srcPath", src.string()}}.dump());
    ASSERT_TRUE(a.ok()) << name << ": " << a.error();
    const std::filesystem::path copy = a->get<std::string>();
    std::smatch m;
    const std::string file = copy.filename().string();
    ASSERT_TRUE(std::regex_match(file, m, kImageName)) << file;
    EXPECT_EQ(m[1].str(), expected) << name;
    EXPECT_EQ(read_file(copy), "image:" + name);
  }

  const auto images = data_dir() / "images";
  // Counted before the two refusals, so that a half-made copy left by either would show.
  const auto files_before = std::distance(std::filesystem::directory_iterator(images), {});
  command::Answer missing = call("save_image_file", base::json{{"srcPath", (dir.path() / "nope.png").string()}}.dump());
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "No such file or directory");
  command::Answer folder = call("save_image_file", base::json{{"srcPath", dir.path().string()}}.dump());
  ASSERT_FALSE(folder.ok());
  EXPECT_EQ(folder.error(), "the source path is not a regular file");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(images), {}), files_before);
}

TEST_F(SettingsTest, SaveImageFileRefusesAnythingButAPlainFileWithinTheCap) {
  // Opening a pipe for reading normally waits for a writer, so the copy has to find out what the
  // path is without such an open. The link leads to the same pipe and must not hide it.
  const auto fifo = dir.path() / "pipe.png";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const auto fifo_link = dir.path() / "pipe-link.png";
  std::filesystem::create_symlink(fifo, fifo_link);
  const auto huge = dir.path() / "huge.png";
  std::ofstream(huge).put('x');
  // 100 × 1024 × 1024 + 1 is 104,857,601 bytes, one past the cap.
  std::filesystem::resize_file(huge, 100 * 1024 * 1024 + 1);  // sparse: nothing is written
  const auto fine = dir.path() / "fine.png";
  std::ofstream(fine) << "png";

  // This local hides the fixture's ok helper for the rest of the test. The save also creates the
  // images folder checked next and accounts for the one file expected at the end.
  command::Answer ok = call("save_image_file", base::json{{"srcPath", fine.string()}}.dump());
  ASSERT_TRUE(ok.ok()) << ok.error();
  EXPECT_EQ(read_file(ok->get<std::string>()), "png");
  // The folder is private from its creation.
  const auto images = data_dir() / "images";
  EXPECT_EQ(std::filesystem::status(images).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_all);

  struct Case {
    std::string path;
    const char* error;
  };
  // The last path is the valid fine.png followed by a NUL and more text. A system call would stop
  // at the NUL and open fine.png, so the whole path has to be refused first.
  const std::vector<Case> cases = {
      {fifo.string(), "the source path is not a regular file"},
      {fifo_link.string(), "the source path is not a regular file"},
      {"/dev/null", "the source path is not a regular file"},
      {huge.string(), "the image is larger than 100 MiB"},
      {fine.string() + std::string(1, '\0') + ".gif", "the source path contains a NUL character"},
  };
  for (const auto& c : cases) {
    // A blocking open would hang here: the helper thread gets a writer to
    // free it, and the case fails.
    auto answer = std::async(std::launch::async, [&] {
      return call("save_image_file", base::json{{"srcPath", c.path}}.dump());
    });
    if (answer.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      ADD_FAILURE() << "save_image_file blocked on " << c.path;
      // Opening the pipe for writing releases a reader stuck in its open. Without it answer.get()
      // would wait forever and the failure would not be reported.
      int w = ::open(fifo.c_str(), O_WRONLY);
      if (w >= 0) ::close(w);
    }
    command::Answer a = answer.get();
    ASSERT_FALSE(a.ok()) << c.path;
    EXPECT_EQ(a.error(), c.error) << c.path;
  }

  // Nothing was left behind, not even a partial copy.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(images), {}), 1);
}

// A platform whose data directory cannot be resolved, for the error path that the fixture's
// working directory does not reach.
class NoDataDir final : public app::Platform {
 public:
  base::Result<std::filesystem::path> app_data_dir() const override { return base::Err{"no data directory"}; }
};

TEST(SaveImage, AnUnresolvedDataDirectoryAnswersItsError) {
  // The state is built without run_startup, and the function is called directly instead of through
  // the table. The directory's own error text has to come back unchanged.
  app::AppState state(std::make_shared<NoDataDir>());
  auto bytes = commands::save_image_bytes(state, {1, 2}, "png");
  ASSERT_FALSE(bytes.ok());
  EXPECT_EQ(bytes.error(), "no data directory");
}

}  // namespace
