// The attachment rows of the real command table over a started application:
// adds and their limits, consent, collection, open, and the refusals while
// the journal is locked or not open.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>

#include "app/app_fixture.hpp"
#include "app/desktop/fake_host.hpp"
#include "attachments/backfill.hpp"
#include "attachments/store.hpp"
#include "store/lock_state.hpp"
#include "attachments/attachment_values.hpp"

namespace {

namespace fs = std::filesystem;

// 2024-03-10T12:00:00Z.
using attachments_testing::kNoon;
using attachments_testing::kHello;

// Takes the place of the desktop host: it records each path it is asked to open, in call order,
// and answers success. A test can then inspect the path without a viewer being launched.
struct OpenerHost : desktop_testing::FakeHost {
  std::vector<fs::path> opened;
  base::Status open_path(const fs::path& p) override {
    opened.push_back(p);
    return {};
  }
};

// Each test sends commands by name with JSON arguments, then reads the database or the blob
// directory to see what was stored. The clock stands at kNoon until a test moves it with set_now,
// so expected times can be written out literally.
class AttachmentCommandsTest : public ::testing::Test,
                               public app_testing::AppFixture,
                               public app_testing::FixedClockAndZone {
 protected:
  AttachmentCommandsTest() : FixedClockAndZone(kNoon) {}
  // The clock is set before start(), so whatever the launch stamps already carries kNoon. attach
  // dereferences state, so it comes after start() is known to have succeeded.
  void SetUp() override {
    set_now(kNoon);
    ASSERT_TRUE(start().ok());
    host = std::make_shared<OpenerHost>();
    desktop::attach(*state, host);
  }
  void TearDown() override { desktop::detach(*state); }

  // Writes the bytes as a JSON array of numbers, so "hi" is sent as [104,105]. The name is pasted
  // in unescaped and must hold no quote or backslash; extra is raw JSON that starts with its own
  // comma, such as ,"sync":true.
  base::json add_bytes(const std::string& text, const std::string& name, const std::string& extra = "") {
    std::string arr = "[";
    // The cast to uint8_t keeps bytes above 127 positive where char is signed; byte 0xe9 must be
    // sent as 233, not as -23.
    for (size_t i = 0; i < text.size(); ++i) arr += (i ? "," : "") + std::to_string(uint8_t(text[i]));
    arr += "]";
    return answer("attachment_add_bytes", R"({"bytes":)" + arr + R"(,"filename":")" + name + "\"" + extra + "}");
  }
  // Puts the database into states that a test wants without going through a command. The guard is
  // released on return, so the command that follows can take the lock. A failed ASSERT leaves only
  // this helper; the test itself goes on.
  void exec(const std::string& sql) {
    auto guard = state->db.get()->lock();
    auto st = guard->conn().exec(sql);
    ASSERT_TRUE(st.ok()) << sql << ": " << st.error();
  }
  // Answers the first column as text. A NULL and a failed query both come back as nullopt, so a
  // nullopt alone does not tell which of the two happened.
  std::optional<std::string> text(const std::string& sql) {
    auto guard = state->db.get()->lock();
    auto v = guard->conn().query_row(sql, [](const sql::Row& r) { return r.opt_text(0); });
    return v.ok() ? *v : std::nullopt;
  }
  // Blobs are spread over directories by the first two characters of their hash: one that starts
  // with ab lies in blobs/ab under its full hash.
  fs::path blob(const std::string& h) const { return data_dir() / "blobs" / h.substr(0, 2) / h; }
  // Gives the path as a quoted and escaped JSON string, ready to be pasted into a request.
  std::string q(const fs::path& p) const { return base::json(p.string()).dump(); }

  std::shared_ptr<OpenerHost> host;
};

TEST_F(AttachmentCommandsTest, AddBytesAnswersTheRecordInOrder) {
  const auto a = add_bytes("hello", "notes.md");
  EXPECT_EQ(a.dump(), std::string(R"({"blob_hash":")") + kHello +
                          R"(","created_at":"2024-03-10T12:00:00+00:00","filename":"notes.md","has_local":true,)"
                          R"("mime_type":"text/plain","size_bytes":5,"sync":false})");
  // Declaration order on the wire.
  auto raw = ok("attachment_list");
  // The 14 characters are exactly [{"blob_hash": so only the position of the first key is checked.
  // The raw text is used because a parsed object need not keep the order of its keys.
  EXPECT_EQ(raw.substr(0, 14), R"([{"blob_hash":)");
  EXPECT_TRUE(fs::exists(blob(kHello)));
  // An add logs no attachment_blob operation. The withdrawal tests build on this when they expect
  // exactly one.
  EXPECT_EQ(count("SELECT COUNT(*) FROM op_log WHERE op_kind = 'attachment_blob'"), 0);
}

// The type follows from what stands after the last dot, in either case: archive.tar.gz is looked
// up as gz, which gives null, while .png alone still counts as a png. A mimeType argument wins
// over the name unless it is empty or null.
TEST_F(AttachmentCommandsTest, MimeTypesByName) {
  struct Case {
    const char* name;
    const char* extra;
    base::json mime;
  } cases[] = {
      {"REPORT.PDF", "", "application/pdf"},  {"notes.md", "", "text/plain"},   {"archive.tar.gz", "", nullptr},
      {"photo.", "", nullptr},                {"README", "", nullptr},          {".png", "", "image/png"},
      {"a.png", R"(,"mimeType":"")", "image/png"}, {"a.png", R"(,"mimeType":"text/x-custom")", "text/x-custom"},
      {"x.webm", R"(,"mimeType":null)", "video/webm"},
  };
  int i = 0;
  for (const auto& c : cases) {
    // The counter gives each case its own body ("body 0", "body 1"), hence its own hash and row.
    // Equal bytes would update the row of the case before.
    auto a = add_bytes("body " + std::to_string(i++), c.name, c.extra);
    EXPECT_EQ(a["mime_type"], c.mime) << c.name << c.extra;
  }
}

// The limit is inclusive: 104857600 bytes (100 * 1024 * 1024) are accepted and one byte more is
// refused, with both numbers in the message.
TEST_F(AttachmentCommandsTest, SizeLimitsAndSourceFiles) {
  EXPECT_EQ(error_of("attachment_add_bytes", R"({"bytes":[],"filename":"a"})"), "file is empty");
  const fs::path big = dir.path() / "big.bin";
  // truncate needs an existing file, so the comma expression first creates it and then yields its
  // path. Growing the file this way writes no data, which keeps the test quick despite the size.
  ASSERT_EQ(::truncate((std::ofstream(big), big).c_str(), 104857601), 0);
  EXPECT_EQ(error_of("attachment_add", R"({"sourcePath":)" + q(big) + "}"),
            "file is 104857601 bytes; v0.4 caps attachments at 104857600");
  ASSERT_EQ(::truncate(big.c_str(), 104857600), 0);
  auto a = answer("attachment_add", R"({"sourcePath":)" + q(big) + "}");
  EXPECT_EQ(a["size_bytes"], 104857600);
  EXPECT_EQ(a["filename"], "big.bin");

  // Opening a pipe that has no writer can block, and /dev/zero has no end. Without a check of the
  // file type these cases could hang instead of failing.
  const fs::path fifo = dir.path() / "pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(error_of("attachment_add", R"({"sourcePath":)" + q(fifo) + "}"), "read source: not a regular file");
  EXPECT_EQ(error_of("attachment_add", R"({"sourcePath":"/dev/zero"})"), "read source: not a regular file");
  EXPECT_EQ(error_of("attachment_add", R"({"sourcePath":)" + q(dir.path()) + "}"), "read source: not a regular file");
  EXPECT_EQ(error_of("attachment_add", R"({"sourcePath":)" + q(dir.path() / "missing") + "}"),
            "read source: No such file or directory (os error 2)");

}

// A NUL would cut the path short and open another file than the one named
// ("ok.png\0.exe" opens ok.png); the stored name and type refuse it too.
TEST_F(AttachmentCommandsTest, PathsAndNamesHoldingANulAreRefused) {
  const fs::path png = dir.path() / "ok.png";
  // The file that a cut path would reach does exist. An add that stopped at the NUL would
  // therefore succeed and be noticed, instead of failing for a missing file.
  std::ofstream(png, std::ios::binary) << "png";
  // The explicit length 5 is needed: built from the literal alone, the string would end at its
  // leading NUL and be empty.
  const std::string cut = png.string() + std::string("\0.exe", 5);
  EXPECT_EQ(error_of("attachment_add", R"({"sourcePath":)" + base::json(cut).dump() + "}"),
            "the source path contains a NUL character");
  EXPECT_EQ(error_of("attachment_add_bytes", R"({"bytes":[1],"filename":"ok.png\u0000.exe"})"),
            "invalid args `filename` for command `attachment_add_bytes`: the text contains a NUL character (U+0000)");
  EXPECT_EQ(error_of("attachment_add_bytes", R"({"bytes":[1],"filename":"a","mimeType":"image/png\u0000"})"),
            "invalid args `mimeType` for command `attachment_add_bytes`: the text contains a NUL character (U+0000)");
  // No row was added and not even the blobs directory was made, so the refusals come before
  // anything is written there.
  EXPECT_EQ(count("SELECT COUNT(*) FROM attachments"), 0);
  EXPECT_FALSE(fs::exists(data_dir() / "blobs"));
  // The same file under its plain path is accepted, which shows that the NUL was the only reason
  // for the refusal.
  EXPECT_EQ(answer("attachment_add", R"({"sourcePath":)" + q(png) + "}")["filename"], "ok.png");
}

// A killed add leaves its temporary file, a whole plaintext copy: it is
// written private, and collection and the launch remove it, while a part
// that a writer still holds and other names stay.
TEST_F(AttachmentCommandsTest, UnfinishedWritesArePrivateAndSweptUnlessHeld) {
  // This add creates the shard directory for the parts below, and a finished blob that both sweeps
  // must leave alone.
  add_bytes("hello", "a.txt");
  struct stat st {};
  ASSERT_EQ(::stat(blob(kHello).c_str(), &st), 0);
  // A rename keeps the mode, so the mode of the finished blob tells that of its part.
  EXPECT_EQ(st.st_mode & 0777, 0600u) << "the part it was renamed from";

  const fs::path shard = blob(kHello).parent_path();
  // A part is named by the hash, a dot, 32 characters and .part. The file notes.part shares only
  // the ending, so a sweep that matched on the ending alone would delete it.
  auto part = [&](char fill) { return shard / (std::string(kHello) + "." + std::string(32, fill) + ".part"); };
  const fs::path held = part('b'), other = shard / "notes.part";
  std::ofstream(held) << "hel";
  std::ofstream(other) << "mine";
  const int fd = ::open(held.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // The lock is what marks this part as in use, so fd stays open until both sweeps have run;
  // closing it would release the lock. flock belongs to the open file description, so it also
  // conflicts with another open of the file within this same process.
  ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);

  attachments::AppHandle handle;
  handle.data_dir = [d = data_dir()]() -> base::Result<fs::path> { return d; };
  struct Sweeper {
    const char* what;
    std::function<void()> run;
  } sweepers[] = {
      {"collection", [&] { EXPECT_EQ(answer("attachment_gc"), 0) << "parts are not counted"; }},
      {"launch", [&] { attachments::backfill::run_thread2(handle, state->db.get(), state->engine.get()); }},
  };
  // Each sweeper needs a new stale part because the one before has removed it. The held part,
  // notes.part and the blob must survive both.
  for (const auto& s : sweepers) {
    const fs::path stale = part('a');
    // No lock is held on this part, as after a writer's death, when the system drops its locks. It
    // is also brand new, so the sweep must not wait for it to age.
    std::ofstream(stale) << "hello";
    ::chmod(stale.c_str(), 0644);
    s.run();
    EXPECT_FALSE(fs::exists(stale)) << s.what;
    EXPECT_TRUE(fs::exists(held)) << s.what;
    EXPECT_TRUE(fs::exists(other)) << s.what;
    EXPECT_TRUE(fs::exists(blob(kHello))) << s.what;
  }
  ::close(fd);
}

// The sync argument counts only while the row is new: after the withdrawal the second add asks for
// sync again and still answers false.
TEST_F(AttachmentCommandsTest, ReAddKeepsFirstTimeAndConsentAndClearsTheSweep) {
  add_bytes("hello", "a.txt", R"(,"sync":true)");
  // Consent given before sync is set up leaves this time at 0; the next test shows the value for a
  // new row once sync is set up.
  EXPECT_EQ(count("SELECT upload_retry_at_ms FROM attachments"), 0);
  ok("attachment_set_sync", std::string(R"({"blobHash":")") + kHello + R"(","sync":false})");
  // Marks the row as if collection had taken its file. A re-add has to clear the mark, since the
  // bytes are present again.
  exec("UPDATE attachments SET gc_swept = 1");
  set_now(kNoon + 1234);
  auto again = add_bytes("hello", "b.txt", R"(,"sync":true)");
  EXPECT_EQ(again["sync"], false);
  // The answer carries the time of this add, 1234 ms after noon, while the row keeps the first
  // one. A fraction is printed only when there is one.
  EXPECT_EQ(again["created_at"], "2024-03-10T12:00:01.234+00:00");
  EXPECT_EQ(text("SELECT created_at FROM attachments"), "2024-03-10T12:00:00+00:00");
  EXPECT_EQ(text("SELECT filename FROM attachments"), "b.txt");
  EXPECT_EQ(count("SELECT gc_swept FROM attachments"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM attachments"), 1);
}

// With no sync argument, consent defaults to off before sync is set up and to on afterwards. The
// earlier row is not the subject of the second check, which selects by filename.
TEST_F(AttachmentCommandsTest, ConsentDefaultsFollowTheSyncSetUp) {
  add_bytes("one", "a.txt");
  EXPECT_EQ(count("SELECT sync FROM attachments"), 0);
  exec("UPDATE sync_state SET enabled = 1, relay_url = 'http://127.0.0.1:1', user_id = 'u', device_id = 'd'");
  auto a = add_bytes("two", "b.txt");
  EXPECT_EQ(a["sync"], true);
  // A consented add plans its upload retry 20 seconds after the add.
  EXPECT_EQ(count("SELECT upload_retry_at_ms FROM attachments WHERE filename = 'b.txt'"), kNoon + 20000);
}

TEST_F(AttachmentCommandsTest, LocalSrcBytesAndOpen) {
  EXPECT_EQ(answer("attachment_local_bytes"), 0);
  // The slashes in this name have no effect on where the blob lies, since its path is made from
  // the hash alone.
  add_bytes("hello", "Q3 report/../x.pdf");
  EXPECT_EQ(answer("attachment_local_src", std::string(R"({"blobHash":")") + kHello + "\"}"), blob(kHello).string());
  // Text that is not a hash answers null and is not turned into a path.
  EXPECT_EQ(answer("attachment_local_src", R"({"blobHash":"../x"})"), nullptr);
  EXPECT_EQ(answer("attachment_local_bytes"), 5);

  ok("attachment_open", std::string(R"({"blobHash":")") + kHello + R"(","filename":"../../evil.pdf"})");
  ASSERT_EQ(host->opened.size(), 1u);
  const fs::path copy = host->opened[0];
  // Slashes become underscores and dots stay, so ../../evil.pdf turns into the single component
  // .._.._evil.pdf inside a directory named by the hash.
  EXPECT_EQ(copy, data_dir() / "opened" / kHello / ".._.._evil.pdf");
  struct stat st {};
  ASSERT_EQ(::stat(copy.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0444);
  struct stat original {};
  ASSERT_EQ(::stat(blob(kHello).c_str(), &original), 0);
  // A different inode proves a real copy. With a hard link the mode 0444 would apply to the blob
  // too, and a change to the opened file would alter it.
  EXPECT_NE(st.st_ino, original.st_ino);

  // A well-formed hash without a blob and a path in place of a hash get the same answer, and the
  // host's list still holds one entry, so neither reached it.
  EXPECT_EQ(error_of("attachment_open", std::string(R"({"blobHash":")") + std::string(64, 'f') + R"(","filename":"a"})"),
            "file not on this device");
  EXPECT_EQ(error_of("attachment_open", R"({"blobHash":"../../etc/passwd","filename":"a"})"), "file not on this device");
  EXPECT_EQ(host->opened.size(), 1u);
  // The opened copies hold the user's content outside the blobs directory, so deleting all data
  // has to remove them as well.
  ok("delete_all_data");
  EXPECT_FALSE(fs::exists(data_dir() / "opened"));
}

TEST_F(AttachmentCommandsTest, WithdrawalRecordsOneRevocationAndClearsTheObject) {
  add_bytes("hello", "a.txt", R"(,"sync":true)");
  const std::string key(64, 'c');
  // Key and epoch are written by hand, as if an upload had finished. A row without a key has no
  // relay copy, and withdrawing it would log no revocation.
  exec("UPDATE attachments SET object_key = '" + key + "', object_epoch = 3");
  auto wake = run_worker();
  ok("attachment_set_sync", std::string(R"({"blobHash":")") + kHello + R"(","sync":false})");
  EXPECT_EQ(count("SELECT sync FROM attachments"), 0);
  // The key leaves the row but goes into the logged operation, checked below, which is then what
  // still names the object.
  EXPECT_EQ(count("SELECT COUNT(*) FROM attachments WHERE object_key IS NULL AND object_epoch IS NULL"), 1);
  // The payload is stored as a blob; the cast lets text() read the JSON in it.
  auto payload = text("SELECT CAST(payload_blob AS TEXT) FROM op_log WHERE op_kind = 'attachment_blob'");
  ASSERT_TRUE(payload);
  auto p = base::json::parse(*payload);
  EXPECT_EQ(p["revoked"], true);
  EXPECT_EQ(p["object_key"], key);
  EXPECT_EQ(p["blob_hash"], kHello);
  EXPECT_EQ(count("SELECT stream_id FROM op_log WHERE op_kind = 'attachment_blob'"), 1);
  EXPECT_EQ(text("SELECT doc_id FROM op_log WHERE op_kind = 'attachment_blob'"), kHello);
  // A withdrawal does not wake the worker at once but sets a wake time two seconds ahead.
  EXPECT_FALSE(wake->wake.load());
  EXPECT_EQ(wake->wake_at_ms.load(), kNoon + 2000);

  // Consent again to a local file: the worker wakes at once.
  ok("attachment_set_sync", std::string(R"({"blobHash":")") + kHello + R"(","sync":true})");
  EXPECT_TRUE(wake->wake.load());
  // Giving consent again logs nothing; the count is still that of the one revocation.
  EXPECT_EQ(count("SELECT COUNT(*) FROM op_log WHERE op_kind = 'attachment_blob'"), 1);
}

TEST_F(AttachmentCommandsTest, AFailedRevocationLeavesRowAndLogUnchanged) {
  add_bytes("hello", "a.txt", R"(,"sync":true)");
  exec("UPDATE attachments SET object_key = 'k', object_epoch = 1");
  // The trigger makes each insert into op_log fail at will, and its text comes back at the end of
  // the command's error.
  exec("CREATE TRIGGER no_ops BEFORE INSERT ON op_log BEGIN SELECT RAISE(ABORT, 'no ops today'); END");
  const int64_t ops = count("SELECT COUNT(*) FROM op_log");
  EXPECT_EQ(error_of("attachment_set_sync", std::string(R"({"blobHash":")") + kHello + R"(","sync":false})"),
            "attachment_blob op_log apply failed: no ops today");
  // The row change and the log entry must take effect together. A row that lost its key without a
  // logged revocation would leave nothing to name the object.
  EXPECT_EQ(count("SELECT sync FROM attachments"), 1);
  EXPECT_EQ(text("SELECT object_key FROM attachments"), "k");
  EXPECT_EQ(count("SELECT COUNT(*) FROM op_log"), ops);
  EXPECT_EQ(error_of("attachment_set_sync", R"({"blobHash":"nope","sync":false})"), "Query returned no rows");
}

// A blob is collected only when no page or shared object names it and both its row and its file
// are over an hour old. Here nested is named deep inside a page, pinned only by a shared object,
// broken by damaged JSON, and loose by nothing.
TEST_F(AttachmentCommandsTest, CollectionKeepsReferencedRecentAndFreshFiles) {
  auto nested = add_bytes("nested", "n.png")["blob_hash"].get<std::string>();
  auto pinned = add_bytes("pinned", "p.png")["blob_hash"].get<std::string>();
  auto broken = add_bytes("broken", "b.png")["blob_hash"].get<std::string>();
  auto loose = add_bytes("loose", "l.png")["blob_hash"].get<std::string>();
  exec("INSERT INTO pages (id, date, page_number, content_json, created_at, updated_at) VALUES ('p1', '2024-03-10', 1, "
       "'{\"type\":\"doc\",\"content\":[{\"type\":\"bulletList\",\"content\":[{\"type\":\"listItem\",\"content\":[{"
       "\"type\":\"attachment\",\"attrs\":{\"blob_hash\":\"" + nested + "\"}}]}]}]}', 't', 't')");
  // This content is cut off and has a space after the colon, so it neither parses nor matches a
  // compact text search. It must still keep its attachment.
  exec("INSERT INTO pages (id, date, page_number, content_json, created_at, updated_at) VALUES ('p2', '2024-03-10', 2, "
       "'{\"attrs\":{\"blob_hash\": \"" + broken + "\"', 't', 't')");
  exec("INSERT INTO shared_objects (id, source_page_id, object_type, content, created_at, updated_at) "
       "VALUES ('s1', 'p1', 'note', "
       "'{\"attrs\":{\"blob_hash\":\"" + pinned + "\"}}', 't', 't')");
  // Within the hour everything stays.
  EXPECT_EQ(answer("attachment_gc"), 0);
  // An hour on: the unreferenced row goes once its file is old too.
  set_now(kNoon + 3601 * 1000);
  EXPECT_EQ(answer("attachment_gc"), 0) << "its file was written just now";
  // File times come from the system clock and do not follow set_now, so they are set back by hand
  // to 1000 seconds after the epoch. All four files are aged, which leaves the references as the
  // only reason for three to stay.
  for (const auto& h : {nested, pinned, broken, loose}) {
    struct timespec old[2] = {{1000, 0}, {1000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, blob(h).c_str(), old, 0), 0);
  }
  EXPECT_EQ(answer("attachment_gc"), 1);
  EXPECT_FALSE(fs::exists(blob(loose)));
  // Packs two flags into one number: 1 means has_local is 0 and gc_swept is 1, while a row not yet
  // collected would give 10. The row itself outlives its file.
  EXPECT_EQ(count("SELECT has_local * 10 + gc_swept FROM attachments WHERE blob_hash = '" + loose + "'"), 1);
  for (const auto& h : {nested, pinned, broken}) EXPECT_TRUE(fs::exists(blob(h))) << h;
  EXPECT_EQ(answer("attachment_local_src", R"({"blobHash":")" + loose + "\"}"), nullptr);
}

TEST_F(AttachmentCommandsTest, RefusedWhileTheJournalIsNotOpen) {
  add_bytes("hello", "a.txt");
  for (bool locked : {true, false}) {
    {
      // Swaps in an empty in-memory database, where a query on attachments would fail with another
      // error. The expected text thus shows that the refusal comes first. The inner block frees
      // the lock before the commands run.
      auto guard = state->db.get()->lock();
      (void)guard->replace(std::move(sql::Connection::open(":memory:")).value());
    }
    if (locked) commands::LOCKED_DB_PATH.set(data_dir() / "vurorov.db");
    else commands::STARTUP_FAILURE.set(commands::StartupFailure{"could not open", "x", false});
    const std::string expected = locked ? "unlock the app first" : "the journal is not open, so nothing was written";
    EXPECT_EQ(error_of("attachment_gc"), expected);
    EXPECT_EQ(error_of("attachment_add_bytes", R"({"bytes":[1],"filename":"a"})"), expected);
    EXPECT_EQ(error_of("attachment_add", R"({"sourcePath":"/etc/hostname"})"), expected);
    // Both values are process-wide, so they are cleared before the next round and the next test.
    commands::LOCKED_DB_PATH.clear();
    commands::STARTUP_FAILURE.clear();
  }
  // The empty database has no row for this blob, so a collection that went ahead could have taken
  // it for unreferenced.
  EXPECT_TRUE(fs::exists(blob(kHello)));
}

}  // namespace
