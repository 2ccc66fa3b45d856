// The export rows of the real command table: the save-dialog commands with a
// fake shell, the targets they refuse, the refusals while the journal is
// locked or not open, and the binding of the archive share's records.
#include <chrono>
#include <future>

#include "app/app_fixture.hpp"
#include "app/desktop/fake_host.hpp"
#include "export/export_fixture.hpp"
#include "store/lock_state.hpp"

namespace {

using namespace export_testing;

// 2024-03-10T12:00:00Z.
constexpr int64_t kNoon = 1'710'072'000'000;

// A shell whose save dialog answers at once with `answer`, where nullopt stands for a dismissed
// dialog. A test sets `answer` before it sends the command and reads `asked` afterwards; `asked`
// keeps growing for the whole test, so its size tells how many dialogs were opened.
struct DialogHost : desktop_testing::FakeHost {
  std::optional<std::filesystem::path> answer;
  std::vector<desktop::SaveDialog> asked;
  // Runs after the request is recorded and before the answer is returned, so what it changes falls
  // between a command's opening of the dialog and its write.
  std::function<void()> while_open;
  std::optional<std::filesystem::path> choose_save_path(const desktop::SaveDialog& d) override {
    asked.push_back(d);
    // Calling an empty std::function throws, and most tests leave this one unset.
    if (while_open) while_open();
    return answer;
  }
};

class ExportCommandsTest : public ::testing::Test,
                           public app_testing::AppFixture,
                           public app_testing::FixedClockAndZone {
 protected:
  ExportCommandsTest() : FixedClockAndZone(kNoon) {}
  // The zone and the clock are set before start(), so startup already runs at noon UTC. The host
  // is attached last, because attach needs the state.
  void SetUp() override {
    set_tz("UTC");
    set_now(kNoon);
    ASSERT_TRUE(start().ok());
    host = std::make_shared<DialogHost>();
    desktop::attach(*state, host);
  }
  void TearDown() override { desktop::detach(*state); }

  // The answer of a command, or a test failure when none comes in 10 s.
  command::Answer call_within(std::string_view name, std::string args) {
    // The callback shares ownership of the promise, so the promise lives as long as the callback
    // does. A promise cannot be copied and can be set once, so a second answer to the same call
    // would throw.
    auto done = std::make_shared<std::promise<command::Answer>>();
    auto answer = done->get_future();
    dispatcher->invoke(std::string(name), command::Payload::json(std::move(args)),
                       [done](command::Answer a) { done->set_value(std::move(a)); });
    // The bound turns a deadlock into a reported failure. ADD_FAILURE only records it, so the
    // abort below is what ends the run, and tests after this one in the same process do not
    // execute.
    if (answer.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      ADD_FAILURE() << name << " did not answer";
      std::abort();  // it waits on a lock this thread holds
    }
    return answer.get();
  }

  // Puts the empty stand-in in place of the journal, as locking does.
  void stand_in(bool locked) {
    // The guard lives to the end of the function, so the connection and the mark that explains it
    // change under one hold of the lock. The journal's file stays on disk; the connection alone is
    // swapped for an empty in-memory one.
    auto guard = state->db.get()->lock();
    (void)guard->replace(std::move(sql::Connection::open(":memory:")).value());
    if (locked) {
      // With this path set the commands answer "unlock the app first".
      commands::LOCKED_DB_PATH.set(data_dir() / "vurorov.db");
    } else {
      commands::STARTUP_FAILURE.set(commands::StartupFailure{"could not open", "x", false});
    }
  }

  // These paths have to lie outside data_dir(), since the export commands refuse targets in there.
  fs::path target(const char* name) const { return dir.path() / name; }
  std::shared_ptr<DialogHost> host;
};

TEST_F(ExportCommandsTest, BackupAsksWithItsNameThenWritesAndReplaces) {
  ok("create_new_page", R"({"date":"2024-03-01"})");
  // The default name follows the local zone: noon UTC on the 10th plus 14 hours is 02:00 on the
  // 11th, hence 20240311-020000. In UTC it would be 20240310-120000.
  set_tz("Pacific/Kiritimati");  // UTC+14: already the 11th there
  // The quote in the name would end an unescaped SQL or shell string early, so the backup and the
  // check below must both cope with it.
  host->answer = target("it's.db");
  EXPECT_EQ(answer("backup_database_gui"), target("it's.db").string());
  ASSERT_EQ(host->asked.size(), 1u);
  EXPECT_EQ(host->asked[0].title, "save database backup");
  EXPECT_EQ(host->asked[0].default_name, "quorvel-backup-20240311-020000.db");
  EXPECT_TRUE(host->asked[0].filters.empty());
  // The backup is read by a separate SQLite client. The path travels as sys.argv[1], so sh() is
  // the one place that quotes it, and print adds the newline in "1\n".
  EXPECT_EQ(run(std::string(kPython) + " -c 'import sys, sqlite3; print(sqlite3.connect(sys.argv[1]).execute("
                                       "\"SELECT COUNT(*) FROM pages\").fetchone()[0])' " + sh(target("it's.db").string()))
                .out,
            "1\n");
  // The dialog confirmed replacing the file: the second backup replaces it.
  ok("create_new_page", R"({"date":"2024-03-02"})");
  // A first copy left in place would still count one page, so the two below shows that the file
  // was replaced.
  EXPECT_EQ(answer("backup_database_gui"), target("it's.db").string());
  EXPECT_EQ(run(std::string(kPython) + " -c 'import sys, sqlite3; print(sqlite3.connect(sys.argv[1]).execute("
                                       "\"SELECT COUNT(*) FROM pages\").fetchone()[0])' " + sh(target("it's.db").string()))
                .out,
            "2\n");
}

TEST_F(ExportCommandsTest, ExportAsksWithItsNameAndFilterThenAnswersTheCount) {
  ok("create_new_page", R"({"date":"2024-03-01"})");
  ok("create_new_page", R"({"date":"2024-03-01"})");
  ok("create_new_page", R"({"date":"2024-03-05"})");
  set_tz("Pacific/Kiritimati");
  host->answer = target("out.zip");
  // The answer is the number of pages written: two on the 1st and one on the 5th.
  EXPECT_EQ(answer("export_pages_gui", R"({"format":"Markdown"})"), 3);
  ASSERT_EQ(host->asked.size(), 1u);
  EXPECT_EQ(host->asked[0].title, "save export as");
  EXPECT_EQ(host->asked[0].default_name, "quorvel-export-2024-03-11.zip");
  // An ASSERT, because filters[0] below must not be read from an empty list.
  ASSERT_EQ(host->asked[0].filters.size(), 1u);
  EXPECT_EQ(host->asked[0].filters[0].name, "zip archive");
  EXPECT_EQ(host->asked[0].filters[0].extensions, std::vector<std::string>{"zip"});
  // A null `to` leaves the range open at its end. From the 2nd on, both pages of the 1st drop out
  // and one remains.
  EXPECT_EQ(answer("export_pages_gui", R"({"format":"txt","from":"2024-03-02","to":null})"), 1);
  // unzip -Z1 prints one entry name a line. The same out.zip held three pages before, so a single
  // name shows that the archive was replaced and not added to.
  EXPECT_EQ(run("unzip -Z1 " + sh(target("out.zip").string())).out, "2024-03-05-p1.txt\n");
}

TEST_F(ExportCommandsTest, ArchivesAreWrittenPrivateWhateverTheMask) {
  ok("create_new_page", R"({"date":"2024-03-01"})");
  // A mask of 0 takes no permission bits away, so a file created with the usual 0666 would keep
  // them all. The 0600 below must therefore come from the writer itself. The old mask returns at
  // the end of the scope.
  Umask open_mask(0);
  host->answer = target("out.zip");
  EXPECT_EQ(answer("export_pages_gui", R"({"format":"md"})"), 1);
  // mode_of gives 0 for a missing file, so this also fails when nothing was written.
  EXPECT_EQ(mode_of(target("out.zip")), 0600u);
  host->answer = target("backup.db");
  EXPECT_EQ(answer("backup_database_gui"), target("backup.db").string());
  EXPECT_EQ(mode_of(target("backup.db")), 0600u);
}

// A save dialog that confirmed replacing the journal, or pointed into the
// data folder, writes nothing.
TEST_F(ExportCommandsTest, TheJournalAndTheDataFolderAreNeverTargets) {
  ok("create_new_page", R"({"date":"2024-03-01"})");
  // The journal and its -wal and -shm companions lie in the data folder too, yet they get the
  // narrower message; the folder's message is for other paths inside it.
  const fs::path journal = data_dir() / "vurorov.db";
  struct Case {
    const char* command;
    const char* args;
    fs::path answer;
    // The whole message, whose start depends on the command: "backup failed: " or "failed to
    // create zip file: ".
    std::string error;
  } cases[] = {
      {"backup_database_gui", "{}", journal, "backup failed: " + journal.string() + " is the journal's own file"},
      {"backup_database_gui", "{}", journal.string() + "-wal",
       "backup failed: " + journal.string() + "-wal is the journal's own file"},
      {"export_pages_gui", R"({"format":"md"})", journal,
       "failed to create zip file: " + journal.string() + " is the journal's own file"},
      {"export_pages_gui", R"({"format":"md"})", journal.string() + "-shm",
       "failed to create zip file: " + journal.string() + "-shm is the journal's own file"},
      {"export_pages_gui", R"({"format":"md"})", data_dir() / "images" / "x.zip",
       "failed to create zip file: " + (data_dir() / "images" / "x.zip").string() + " is inside the app's data folder"},
      {"backup_database_gui", "{}", data_dir() / "backup.db",
       "backup failed: " + (data_dir() / "backup.db").string() + " is inside the app's data folder"},
  };
  // Names are compared at any depth, so a leftover temporary file or a newly made images folder
  // would show. Contents are not compared, which is why the page count is asked for at the end.
  const auto before = entries(data_dir());
  for (const Case& c : cases) {
    host->answer = c.answer;
    EXPECT_EQ(error_of(c.command, c.args), c.error) << c.command << " " << c.answer;
  }
  EXPECT_EQ(entries(data_dir()), before);
  EXPECT_EQ(answer("get_page_count_for_date", R"({"date":"2024-03-01"})"), 1);
}

TEST_F(ExportCommandsTest, RefusalsBeforeAndAfterTheDialog) {
  // Neither a format that is unknown nor one that is missing may open a dialog, which the empty
  // `asked` below confirms for both.
  EXPECT_EQ(error_of("export_pages_gui", R"({"format":"pdf"})"), "unknown export format: pdf");
  EXPECT_EQ(error_of("export_pages_gui", "{}"),
            "invalid args `format` for command `export_pages_gui`: command export_pages_gui missing required key format");
  EXPECT_TRUE(host->asked.empty());

  // A picker may hand back a URL in place of a path. One that is no file URL is refused, and the
  // message repeats it unchanged, both slashes included.
  host->answer = std::filesystem::path("https://example.com/x.zip");
  EXPECT_EQ(error_of("export_pages_gui", R"({"format":"md"})"),
            "the file picker returned https://example.com/x.zip, which cannot be written to directly");
  host->answer = std::filesystem::path("file:///" + target("via-url.db").string().substr(1));
  EXPECT_EQ(answer("backup_database_gui"), target("via-url.db").string());

  desktop::detach(*state);
  EXPECT_EQ(error_of("backup_database_gui"), "the save dialog needs the desktop shell");
}

TEST_F(ExportCommandsTest, DismissingAnswersTheCancelTextWithoutTheLock) {
  host->answer = std::nullopt;
  auto held = state->db.get()->lock();  // a command that took the lock would never answer
  ASSERT_TRUE(held.ok());
  // Sent through call_within because the lock is held here: a command that waited for it would end
  // the run after 10 seconds instead of hanging it.
  auto backup = call_within("backup_database_gui", "{}");
  EXPECT_EQ(backup.error(), "backup cancelled");
  auto pages = call_within("export_pages_gui", R"({"format":"json"})");
  EXPECT_EQ(pages.error(), "export cancelled");
}

TEST_F(ExportCommandsTest, LockedOrNotOpenJournalIsNotExported) {
  stand_in(true);
  // A usable answer is ready, so a command that checked the lock too late would leave both a
  // recorded dialog and a file behind.
  host->answer = target("x.zip");
  for (const auto& [name, args] : std::vector<std::pair<const char*, const char*>>{
           {"backup_database_gui", "{}"}, {"export_pages_gui", R"({"format":"md"})"},
           {"export_trail_folder_list_data", "{}"}})
    EXPECT_EQ(error_of(name, args), "unlock the app first") << name;
  EXPECT_TRUE(host->asked.empty());
  EXPECT_FALSE(fs::exists(target("x.zip")));

  commands::LOCKED_DB_PATH.clear();
  commands::STARTUP_FAILURE.set(commands::StartupFailure{"could not open", "x", false});
  EXPECT_EQ(error_of("backup_database_gui"), "the journal is not open, so there is nothing to back up");
  EXPECT_EQ(error_of("export_pages_gui", R"({"format":"md"})"), "the journal is not open, so there is nothing to export");
  EXPECT_EQ(error_of("export_trail_folder_list_data"), "the journal is not open, so there is nothing to export");
}

TEST_F(ExportCommandsTest, LockingWhileTheDialogIsOpenStopsTheWrite) {
  host->answer = target("late.zip");
  // The journal is open when the command starts and locked when the dialog returns, so a check
  // made before the dialog is not enough. stand_in takes the database lock, so a command holding
  // it while the dialog is open would deadlock here.
  host->while_open = [this] { stand_in(true); };
  EXPECT_EQ(error_of("export_pages_gui", R"({"format":"md"})"), "unlock the app first");
  EXPECT_FALSE(fs::exists(target("late.zip")));
}

TEST_F(ExportCommandsTest, FolderCommandsRunThroughTheTable) {
  const std::string folder = target("trail-export").string();
  ok("export_trail_folder_prepare", base::json{{"targetDir", folder}, {"overwrite", false}}.dump());
  // Nothing here creates the folder "t", so the write has to make the parents of a relative path.
  ok("export_trail_folder_write",
     base::json{{"targetDir", folder}, {"relativePath", "t/p.md"}, {"content", "# p"}}.dump());
  EXPECT_EQ(read_file(target("trail-export") / "t" / "p.md"), "# p");
  fs::create_directories(data_dir() / "images");
  write_file(data_dir() / "images" / "a.png", "png");
  // The same bytes as the image in the data folder, so the refusal below can rest on where the
  // source lies and not on what it holds.
  write_file(target("elsewhere.png"), "png");
  auto copy = [&](const fs::path& src) {
    return answer("export_trail_folder_copy_image",
                  base::json{{"targetDir", folder}, {"srcPath", src.string()}, {"destFilename", "a.png"}}.dump());
  };
  // Tried before a.png exists in the export, so this false cannot come from a name already taken.
  // It is an answer, not an error.
  EXPECT_EQ(copy(target("elsewhere.png")), false);
  EXPECT_EQ(copy(data_dir() / "images" / "a.png"), true);
  EXPECT_EQ(copy(data_dir() / "images" / "a.png"), true);  // already there, the same image
  // Different bytes under a destination name already in use: the copy answers false and the first
  // image stays, as the read below confirms.
  write_file(data_dir() / "images" / "b.png", "other");
  EXPECT_EQ(answer("export_trail_folder_copy_image",
                   base::json{{"targetDir", folder}, {"srcPath", (data_dir() / "images" / "b.png").string()},
                              {"destFilename", "a.png"}}.dump()),
            false);
  EXPECT_EQ(read_file(target("trail-export") / "images" / "a.png"), "png");
  auto data = answer("export_trail_folder_list_data");
  EXPECT_EQ(data["skipped_orphan_pin_count"], 0);
  EXPECT_TRUE(data["pages"].is_array());
}

TEST_F(ExportCommandsTest, ShareBindsItsRecordsThenAlwaysRefuses) {
  // The answer once all arguments bind. A row expecting it shows its input was accepted; the other
  // rows fail earlier, while binding.
  const std::string fixed = "export to one zip works on android; here, export to a folder";
  const std::string bad = "invalid args `";
  // The rows fix how records bind: an unknown key is ignored, a record may be a list of its fields
  // in order, and `readme` may be null or absent. A key repeated inside a record is an error, even
  // in a later record of the list.
  struct Case {
    const char* args;
    std::string error;
  } cases[] = {
      {R"({"files":[],"images":[]})", fixed},
      {R"({"files":[{"path":"a","content":"b","extra":1}],"images":[{"srcPath":"s","destFilename":"d"}],"readme":null})",
       fixed},
      {R"({"files":[["a","b"]],"images":[],"readme":{"path":"README.md","content":"r"}})", fixed},
      {R"({"files":[{"path":"a"}],"images":[]})",
       bad + "files` for command `export_trail_zip_share`: missing field `content`"},
      {R"({"files":[{"path":"a","content":"b","path":"c"}],"images":[]})",
       bad + "files` for command `export_trail_zip_share`: duplicate field `path`"},
      {R"({"files":[{"path":"a","content":"b"},{"content":"x","path":"y","content":"z"}],"images":[]})",
       bad + "files` for command `export_trail_zip_share`: duplicate field `content`"},
      {R"({"files":[],"images":[{"srcPath":"s","srcPath":"t","destFilename":"d"}]})",
       bad + "images` for command `export_trail_zip_share`: duplicate field `srcPath`"},
      {R"({"files":[],"images":[],"readme":{"path":"a","content":"b","content":"c"}})",
       bad + "readme` for command `export_trail_zip_share`: duplicate field `content`"},
      // A repeated top-level key replaces the whole value, repeats and all.
      {R"({"files":[{"path":"a","path":"b","content":"c"}],"files":[],"images":[]})", fixed},
      {R"({"files":{},"images":[]})", bad + "files` for command `export_trail_zip_share`: invalid type: map, expected a sequence"},
      {R"({"files":[]})",
       bad + "images` for command `export_trail_zip_share`: command export_trail_zip_share missing required key images"},
  };
  for (const Case& c : cases) EXPECT_EQ(error_of("export_trail_zip_share", c.args), c.error) << c.args;
  // Checked by its start and one phrase, which leaves open how the message describes the value it
  // found.
  const std::string mistyped = error_of("export_trail_zip_share", R"({"files":[{"path":1,"content":"b"}],"images":[]})");
  // rfind from position 0 can match at the very start or not at all, so a result of 0 means
  // "starts with".
  EXPECT_EQ(mistyped.rfind(bad + "files` for command `export_trail_zip_share`: invalid type: ", 0), 0u) << mistyped;
  EXPECT_NE(mistyped.find("expected a string"), std::string::npos) << mistyped;
}

}  // namespace
