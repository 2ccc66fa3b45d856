// The launch threads' outcomes, which reach only the log: the relay context
// in each configuration state, thread 1's re-arm and object-pass lines,
// thread 2's sweep lines, and a source file whose name is not UTF-8.
#include <fcntl.h>

#include <fstream>

#include "app/app_fixture.hpp"
#include "attachments/backfill.hpp"
#include "sync_config/config.hpp"
#include "sync/key_store.hpp"

namespace {

namespace fs = std::filesystem;
namespace bf = attachments::backfill;
namespace keys = sync::keys;
using testing_support::LogCapture;

// A fixed id in UUID form, written by configure() and compared with what relay_context and the
// passes receive.
constexpr const char* kUserId = "6f1c2d3e-4b5a-4c6d-8e7f-0a1b2c3d4e5f";

// The lines of `log` that a launch thread wrote (the loggers of this area).
std::vector<std::string> area_lines(const LogCapture& log) {
  // A captured line reads logger, bar, level, bar, message. Lines whose logger starts with the
  // area's prefix are kept and cut after the first bar, which leaves for example "warning|object
  // upload failed". rfind at position 0 is a prefix test.
  std::vector<std::string> out;
  for (const auto& l : log.lines())
    if (l.rfind("quorvel_lib::attachments", 0) == 0) out.push_back(l.substr(l.find('|') + 1));
  return out;
}

// The tests call the thread functions directly instead of waiting for a launch, so the log can be
// read as soon as the call returns.
class LaunchTest : public ::testing::Test, public app_testing::AppFixture {
 protected:
  void SetUp() override {
    ASSERT_TRUE(start().ok());
    // The lambda owns a copy of the path, so copies of the handle keep working without a reference
    // to the fixture.
    handle.data_dir = [d = data_dir()]() -> base::Result<fs::path> { return d; };
  }
  // The installed passes are process-wide, so an empty set takes out those of the test that just
  // ended.
  void TearDown() override { bf::set_launch_passes({}); }

  db::Db& db() { return *state->db.get(); }
  void exec(const std::string& sql) {
    auto g = db().lock();
    auto st = g->conn().exec(sql);
    ASSERT_TRUE(st.ok()) << sql << ": " << st.error();
  }
  // Sync set up as the fields say, from nothing.
  void configure(bool enabled, bool url, bool user_id, bool device_id, bool device_keys, bool user_keys) {
    exec("DELETE FROM sync_keys");
    exec("UPDATE sync_state SET enabled = 0, relay_url = NULL, user_id = NULL, device_id = NULL");
    // exec() takes the lock itself, so both calls come before this guard; the statements below go
    // straight through the connection.
    auto g = db().lock();
    sql::Connection& c = g->conn();
    // A failed ASSERT returns from the lambda only: the failure is reported and the next step
    // still runs.
    auto step = [](const base::Status& st) { ASSERT_TRUE(st.ok()) << st.error(); };
    if (url) step(sync::config::set_relay_url(c, "http://127.0.0.1:9"));
    if (user_id || device_id) {
      // One call writes both ids, so a case that lacks one of them sets it back to NULL
      // afterwards.
      step(sync::config::set_enrollment(c, kUserId, device.device_id.to_string(), 1));
      if (!user_id) step(c.exec("UPDATE sync_state SET user_id = NULL"));
      if (!device_id) step(c.exec("UPDATE sync_state SET device_id = NULL"));
    }
    if (enabled) step(sync::config::set_enabled(c, true));
    if (device_keys) step(keys::persist_device_keys(c, device));
    if (user_keys) step(keys::persist_user_keys_raw(c, user));
  }
  void configure_all() { configure(true, true, true, true, true, true); }

  attachments::AppHandle handle;
  keys::DeviceKeys device = keys::generate_device_keys();
  keys::UserKeys user = keys::user_keys_from_phrase(keys::generate_seed_phrase());
};

// Between the full and the empty set-up, each case leaves out exactly one of the six parts, so a
// check missing from relay_context would show up under its own name.
TEST_F(LaunchTest, RelayContextOnlyWhenSyncIsWhollySetUp) {
  struct Case {
    const char* what;
    bool enabled, url, user, device_id, device_keys, user_keys;
    bool present;
  } cases[] = {
      {"everything", true, true, true, true, true, true, true},
      {"not enabled", false, true, true, true, true, true, false},
      {"no relay url", true, false, true, true, true, true, false},
      {"no user id", true, true, false, true, true, true, false},
      {"no device id", true, true, true, false, true, true, false},
      {"no device keys", true, true, true, true, false, true, false},
      {"no user keys", true, true, true, true, true, false, false},
      {"nothing", false, false, false, false, false, false, false},
  };
  for (const auto& c : cases) {
    configure(c.enabled, c.url, c.user, c.device_id, c.device_keys, c.user_keys);
    // The capture starts after configure(), so only lines from relay_context are counted.
    LogCapture log;
    auto ctx = bf::relay_context(db());
    EXPECT_EQ(ctx.has_value(), c.present) << c.what;
    if (ctx) {
      EXPECT_EQ(ctx->relay_url, "http://127.0.0.1:9");
      EXPECT_EQ(ctx->user_id, kUserId);
      EXPECT_EQ(ctx->device.device_id.to_string(), device.device_id.to_string());
    }
    // An incomplete set-up is a normal state, not an error, so a line from this area fails the
    // case.
    for (const auto& l : area_lines(log)) ADD_FAILURE() << c.what << " logged " << l;
  }
}

// Damaged data, unlike missing data, must leave a trace: no context, and exactly one warning that
// says which part failed to load.
TEST_F(LaunchTest, RelayContextFailuresAreLoggedAndAnswerNone) {
  struct Case {
    const char* what;
    std::string sql;
    std::string warning;
  } cases[] = {
      {"device keys", "UPDATE sync_keys SET key_data = x'010203' WHERE role = 'device_sign_priv'",
       "warning|attachment objects: device keys load failed: device_sign_priv row is 3 bytes, expected 32"},
      {"user keys", "UPDATE sync_keys SET key_data = x'01' WHERE role = 'meta_key'",
       "warning|attachment objects: user keys load failed: meta_key row is 1 bytes, expected 32"},
      {"config", "DROP TABLE sync_state", "warning|attachment objects: config load failed: "},
  };
  for (const auto& c : cases) {
    // Builds a whole set-up anew, which repairs the key that the case before damaged. The case
    // that drops sync_state has to stay last, because configure() updates that table.
    configure_all();
    exec(c.sql);
    LogCapture log;
    EXPECT_FALSE(bf::relay_context(db()).has_value()) << c.what;
    const auto lines = area_lines(log);
    ASSERT_EQ(lines.size(), 1u) << c.what;
    // Only the start is compared, since the config warning goes on with the database's own error
    // text.
    EXPECT_EQ(lines[0].substr(0, c.warning.size()), c.warning) << lines[0];
  }

  // A connection a failed holder left behind is not used.
  db::Db poisoned(std::move(sql::Connection::open(":memory:")).value());
  // The exception destroys the guard while the stack unwinds, which marks the lock as poisoned.
  // The catch lets the test go on, but the mark stays and relay_context must report it.
  try {
    auto g = poisoned.lock();
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
  LogCapture log;
  EXPECT_FALSE(bf::relay_context(poisoned).has_value());
  EXPECT_EQ(area_lines(log),
            std::vector<std::string>{"warning|attachment objects: db mutex poisoned: poisoned lock: another task failed inside"});
}

TEST_F(LaunchTest, ThreadOneLogsItsReArmAndPassOutcomes) {
  db::DbRef dbref = state->db.get();
  op_log::EngineRef engine = state->engine.get();
  // Holds what the two installed passes will answer. They read it through a shared pointer at each
  // run, so a case can change the results without installing them again.
  struct Pass {
    base::Result<uint64_t> upload;
    base::Result<uint64_t> fetch;
  };
  auto install = [](std::shared_ptr<Pass> p, std::shared_ptr<int> runs) {
    bf::LaunchPasses passes;
    // The replaced passes count their runs and check the user id, which shows that the thread
    // handed them the context built from the database. No relay is contacted.
    passes.upload = [p, runs](db::Db&, const fs::path&, const bf::RelayContext& c, op_log::OpLogEngine&) {
      EXPECT_EQ(c.user_id, kUserId);
      ++*runs;
      return p->upload;
    };
    passes.fetch = [p, runs](db::Db&, const fs::path&, const bf::RelayContext&) {
      ++*runs;
      return p->fetch;
    };
    bf::set_launch_passes(std::move(passes));
  };
  auto runs = std::make_shared<int>(0);
  auto pass = std::make_shared<Pass>(Pass{uint64_t{0}, uint64_t{0}});
  install(pass, runs);

  // Sync not set up, nothing swept: the thread logs nothing and runs no pass.
  {
    // The passes are already installed, so a count of zero is due to the missing sync set-up
    // alone.
    LogCapture log;
    bf::run_thread1(handle, dbref, engine);
    EXPECT_TRUE(area_lines(log).empty());
    EXPECT_EQ(*runs, 0);
  }

  // A swept row named by a page again; both passes with something done.
  const std::string h(64, 'a');
  // The row is marked as swept and the page below names its hash, which is what the re-arm looks
  // for. The first case clears the mark, so later cases expect no re-arm line.
  exec("INSERT INTO attachments (blob_hash, filename, size_bytes, created_at, last_seen_at, gc_swept) VALUES ('" + h +
       "', 'f', 1, 't', 't', 1)");
  exec("INSERT INTO pages (id, date, page_number, content_json, created_at, updated_at) VALUES ('p1', '2024-03-10', 1, "
       "'{\"content\":[{\"type\":\"attachment\",\"attrs\":{\"blob_hash\":\"" + h + "\"}}]}', 't', 't')");
  configure_all();
  // The lines are compared whole and in order: re-arm, upload, fetch. A pass that answers 0 adds
  // no line.
  struct Case {
    const char* what;
    base::Result<uint64_t> upload, fetch;
    bool dir_fails;
    std::vector<std::string> lines;
  } cases[] = {
      {"both did something", uint64_t{2}, uint64_t{3}, false,
       {"info|attachment re-arm: 1 swept row(s) are referenced again",
        "info|object upload: sent 2 previously-authorised attachment(s)",
        "info|object fetch: fetched 3 referenced attachment(s)"}},
      {"nothing to do", uint64_t{0}, uint64_t{0}, false, {}},
      {"both failed", base::Err{"relay away"}, base::Err{"relay still away"}, false,
       {"warning|object upload failed (silent): relay away", "warning|object fetch failed (silent): relay still away"}},
      {"no data directory", uint64_t{5}, uint64_t{5}, true,
       {"warning|object upload failed (silent): no dir here", "warning|object fetch failed (silent): no dir here"}},
  };
  for (const auto& c : cases) {
    *pass = Pass{c.upload, c.fetch};
    *runs = 0;
    // The failing directory goes into a copy, so the shared handle still works for the last part
    // of the test.
    attachments::AppHandle app = handle;
    if (c.dir_fails) app.data_dir = []() -> base::Result<fs::path> { return base::Err{"no dir here"}; };
    LogCapture log;
    bf::run_thread1(app, dbref, engine);
    EXPECT_EQ(area_lines(log), c.lines) << c.what;
    // Each pass runs once, which makes 2. Without a data directory neither starts: the 5 it would
    // have answered never appears, and each logs a warning instead.
    EXPECT_EQ(*runs, c.dir_fails ? 0 : 2) << c.what;
  }

  // A failed re-arm is logged and the passes still run.
  exec("DROP TABLE attachments");
  *pass = Pass{uint64_t{0}, uint64_t{0}};
  *runs = 0;
  LogCapture log;
  // The missing table breaks only the re-arm, as the installed passes do not touch the database.
  // Both still run, and their zeros add no line.
  bf::run_thread1(handle, dbref, engine);
  EXPECT_EQ(area_lines(log), std::vector<std::string>{"warning|attachment re-arm failed (silent): no such table: attachments"});
  EXPECT_EQ(*runs, 2);
}

TEST_F(LaunchTest, ThreadTwoLogsTheSweepOnlyWhenItDidSomething) {
  db::DbRef dbref = state->db.get();
  op_log::EngineRef engine = state->engine.get();
  // Thread 2 also sweeps unfinished attachment files, so only the lines about the image backfill
  // are kept here.
  auto lines_of_run = [&] {
    LogCapture log;
    bf::run_thread2(handle, dbref, engine);
    std::vector<std::string> out;
    for (const auto& l : area_lines(log))
      if (l.find("image backfill:") != std::string::npos || l.find("image backfill failed") != std::string::npos)
        out.push_back(l);
    return out;
  };
  // With no pages there is nothing to convert, and a run without effect stays silent.
  EXPECT_TRUE(lines_of_run().empty());

  fs::create_directories(data_dir() / "images");
  const fs::path img = data_dir() / "images" / "a.png";
  std::ofstream(img, std::ios::binary) << "png bytes";
  auto page = [&](const std::string& id, int n, const std::string& path) {
    // The nested braces give {"content":[{"type":"localImage","attrs":{"localPath":...}}]}. The
    // list around the single node becomes an array because its element is not a key and value
    // pair.
    const base::json doc = {{"content", {{{"type", "localImage"}, {"attrs", {{"localPath", path}}}}}}};
    auto g = db().lock();
    ASSERT_TRUE(g->conn()
                    .execute("INSERT INTO pages (id, date, page_number, content_json, created_at, updated_at) "
                             "VALUES (?1, '2024-03-10', ?2, ?3, 't', 't')",
                             id, int64_t{n}, doc.dump())
                    .ok());
  };
  page("p1", 1, img.string());
  EXPECT_EQ(lines_of_run(), std::vector<std::string>{"info|image backfill: 1 images across 1 pages converted, 0 pages deferred"});

  // This path lies outside the images directory, and its page is counted as deferred. The first
  // page, converted in the run before, is not counted again.
  page("p2", 2, "/etc/passwd");
  EXPECT_EQ(lines_of_run(), std::vector<std::string>{"info|image backfill: 0 images across 0 pages converted, 1 pages deferred"});

  exec("DELETE FROM pages");
  exec("DROP TABLE pages");
  const auto failed = lines_of_run();
  ASSERT_EQ(failed.size(), 1u);
  // Only the start is compared; what follows is the error text of the database.
  EXPECT_EQ(failed[0].rfind("warning|image backfill failed (silent): ", 0), 0u) << failed[0];
}

TEST_F(LaunchTest, ASourceNameThatIsNotUtf8IsStoredAsUntitled) {
  // In UTF-8 the byte e9 opens a sequence of three, but the s after it cannot continue one, so the
  // name is invalid.
  const fs::path file = dir.path() / "r\xe9sum\xe9.pdf";  // Latin-1 bytes
  std::ofstream(file, std::ios::binary) << "cv";
  // Calls the function directly, since JSON text is UTF-8 and could not carry this name through
  // the command table.
  auto added = attachments::commands::attachment_add(handle, db(), *state->engine.get(), file.string(), false);
  ASSERT_TRUE(added.ok()) << added.error();
  EXPECT_EQ(added->filename, "untitled");
  // "untitled" has no extension, so there is no type, although the source file ends in .pdf.
  EXPECT_EQ(added->mime_type, std::nullopt) << "the type comes from the stored name";
  EXPECT_EQ(count("SELECT COUNT(*) FROM attachments WHERE filename = 'untitled'"), 1);
  // A valid name beside it is kept as it is.
  const fs::path named = dir.path() / "r\xc3\xa9sum\xc3\xa9.pdf";
  // Other bytes than in the first file give this one its own hash and row.
  std::ofstream(named, std::ios::binary) << "cv 2";
  auto kept = attachments::commands::attachment_add(handle, db(), *state->engine.get(), named.string(), false);
  ASSERT_TRUE(kept.ok()) << kept.error();
  // The pair c3 a9 is one valid UTF-8 character, so the name is kept byte for byte and its .pdf
  // ending gives the type.
  EXPECT_EQ(kept->filename, "r\xc3\xa9sum\xc3\xa9.pdf");
  EXPECT_EQ(kept->mime_type, "application/pdf");
}

}  // namespace
