// Launch-time attachment work over a started application: the legacy image
// sweep, the re-arm, inline delivery, the fetched callback and the
// attachment operation builders' payloads.
#include <fstream>

#include "app/app_fixture.hpp"
#include "attachments/backfill.hpp"
#include "attachments/op_builders.hpp"
#include "attachments/store.hpp"
#include "journal/page_save.hpp"
#include "attachments/attachment_values.hpp"

namespace {

namespace fs = std::filesystem;
namespace bf = attachments::backfill;

using attachments_testing::kNoon;

// Fixture for tests against a started application. Tests seed rows through page() and exec(), put
// files in the images folder with image(), run the function under test with handle and db(), then
// read back through stored() or count queries. The helpers that touch the database take its lock
// for their own duration, so a test must not hold a guard while it calls them.
class BackfillTest : public ::testing::Test, public app_testing::AppFixture, public app_testing::FixedClockAndZone {
 protected:
  BackfillTest() : FixedClockAndZone(kNoon) {}
  void SetUp() override {
    // The clock is set before the application starts, so start-up already sees noon; converted
    // attachments take their created_at from this reading.
    set_now(kNoon);
    ASSERT_TRUE(start().ok());
    // image() opens files directly under this folder, and a file stream does not create missing
    // directories.
    fs::create_directories(data_dir() / "images");
    // The lambda captures the path by value, so handle keeps no reference back into the fixture.
    handle.data_dir = [d = data_dir()]() -> base::Result<fs::path> { return d; };
  }
  db::Db& db() { return *state->db.get(); }
  void exec(const std::string& sql) {
    auto guard = db().lock();
    auto st = guard->conn().exec(sql);
    ASSERT_TRUE(st.ok()) << sql << ": " << st.error();
  }
  // All pages share one date, so callers tell them apart by id and page number n. The document
  // goes through dump(), which means this helper can only store valid JSON.
  void page(const std::string& id, int n, const base::json& doc) {
    auto guard = db().lock();
    auto st = guard->conn().execute(
        "INSERT INTO pages (id, date, page_number, content_json, created_at, updated_at) "
        "VALUES (?1, '2024-03-10', ?2, ?3, 't', 't')",
        id, int64_t{n}, doc.dump());
    ASSERT_TRUE(st.ok()) << st.error();
  }
  // The id must exist: the query result is dereferenced without a check.
  std::string stored(const std::string& id) {
    auto guard = db().lock();
    return *guard->conn().query_row(
        "SELECT content_json FROM pages WHERE id = ?1", [](const sql::Row& r) { return r.text(0); }, id);
  }
  fs::path image(const std::string& name, const std::string& body) {
    const fs::path p = data_dir() / "images" / name;
    // The stream is a temporary, so it is flushed and closed at the end of this statement and the
    // bytes are on disk before the path is returned.
    std::ofstream(p, std::ios::binary) << body;
    return p;
  }
  static base::json node(const base::json& attrs) { return {{"type", "localImage"}, {"attrs", attrs}}; }

  attachments::AppHandle handle;
};

TEST_F(BackfillTest, SweepConvertsNodesWithTheirAttributes) {
  const auto a = image("beach.JPG", "beach bytes").string();
  const auto b = image("cat.png", "cat bytes").string();
  // Three nodes probe the attribute rules: one at top level with a blank alt, one nested in a
  // paragraph with wrongly typed collapsed and display values, and one whose localPath is only
  // spaces.
  page("p1", 1,
       {{"type", "doc"},
        {"content",
         {node({{"localPath", a}, {"alt", "  "}, {"display", "inline"}, {"collapsed", true}, {"width", 320}}),
          {{"type", "paragraph"}, {"marks", {1}}, {"content", {node({{"localPath", b}, {"alt", " Sunset "},
                                                                      {"collapsed", "true"}, {"display", 5}})}}},
          node({{"localPath", "   "}})}}});
  auto counts = bf::run_sweep(handle, db(), *state->engine.get());
  ASSERT_TRUE(counts.ok()) << counts.error();
  // One page changed, two nodes converted, none deferred. The node with the blank path is neither
  // converted nor a reason to defer its page.
  EXPECT_EQ(*counts, (bf::SweepCounts{1, 2, 0}));
  auto doc = base::json::parse(stored("p1"));
  const auto& first = doc["content"][0];
  EXPECT_EQ(first["type"], "attachment");
  // The blank alt falls back to the file's own name, and the upper-case JPG extension still yields
  // image/jpeg. The size is 11, the length of "beach bytes", and created_at is the fixed noon.
  EXPECT_EQ(first["attrs"].dump(),
            R"({"blob_hash":")" + attachments::store::hash_hex(std::vector<uint8_t>{'b','e','a','c','h',' ','b','y','t','e','s'}) +
                R"(","collapsed":true,"created_at":"2024-03-10T12:00:00+00:00","display":"inline",)"
                R"("filename":"beach.JPG","kind":"image","mime_type":"image/jpeg","size_bytes":11,"sync":false,"width":320})");
  const auto& second = doc["content"][1]["content"][0]["attrs"];
  // The alt is trimmed and replaces cat.png as the filename. The MIME type follows that filename,
  // so "Sunset", having no extension, gives null. The string "true" is not accepted as a boolean
  // and the number 5 is not a display, so both take their defaults.
  EXPECT_EQ(second["filename"], "Sunset");
  EXPECT_EQ(second["mime_type"], nullptr);
  EXPECT_EQ(second["collapsed"], false);
  EXPECT_EQ(second["display"], "block");
  EXPECT_EQ(second["width"], nullptr);
  EXPECT_EQ(doc["content"][2]["type"], "localImage");
  // Both conversions also leave a local row with sync off, matching the false in the node.
  EXPECT_EQ(count("SELECT COUNT(*) FROM attachments WHERE sync = 0"), 2);
}

TEST_F(BackfillTest, SweepDefersPagesItMustNotRead) {
  fs::create_directories(dir.path() / "elsewhere");
  const fs::path outside = dir.path() / "elsewhere" / "x.png";
  std::ofstream(outside) << "secret";
  // The link itself sits in the images folder but its target does not, so a check on the path text
  // alone would accept it.
  fs::create_symlink(outside, data_dir() / "images" / "link.png");
  const std::string missing = (data_dir() / "images" / "gone.png").string();
  struct Case {
    std::string path;
    std::string warning;
  } cases[] = {
      {outside.string(), "read " + outside.string() + ": not in this app's image folders"},
      {(data_dir() / "images" / "link.png").string(),
       "read " + (data_dir() / "images" / "link.png").string() + ": not in this app's image folders"},
      {(data_dir() / "images" / ".." / ".." / "elsewhere" / "x.png").string(), "not in this app's image folders"},
      {"/etc/passwd", "read /etc/passwd: not in this app's image folders"},
      {missing, "read " + missing + ": No such file or directory"},
  };
  // n supplies both the id and the page number, giving d1 to d5.
  int n = 0;
  for (const auto& c : cases) {
    ++n;
    page("d" + std::to_string(n), n, {{"content", {node({{"localPath", c.path}})}}});
  }
  page("bad", 99, nullptr);
  // page() cannot store malformed text, so the row is overwritten directly. The text still
  // contains the localImage name but does not parse.
  exec("UPDATE pages SET content_json = '{\"localImage\" oops' WHERE id = 'bad'");
  // The capture has to exist before the sweep runs, or the warnings would be missed.
  testing_support::LogCapture log;
  auto counts = bf::run_sweep(handle, db(), *state->engine.get());
  ASSERT_TRUE(counts.ok());
  // Six deferred pages: the five cases plus the unparsable one. Deferral does not make the sweep
  // itself fail.
  EXPECT_EQ(*counts, (bf::SweepCounts{0, 0, 6}));
  for (const auto& c : cases) EXPECT_TRUE(log.contains(c.warning)) << c.warning;
  EXPECT_EQ(count("SELECT COUNT(*) FROM attachments"), 0);
}

TEST_F(BackfillTest, SweepDefersAPageChangedWhileConverting) {
  const auto a = image("a.png", "a bytes").string();
  page("p1", 1, {{"content", {node({{"localPath", a}})}}});
  const std::string before = stored("p1");
  auto converted = bf::convert_doc(*new base::json(base::json::parse(before)), [](const base::json&) {
    return base::Result<base::json>(base::json::object());
  });
  EXPECT_EQ(*converted, 1u);
  // The added space makes the expected content differ from the stored text by one character,
  // standing in for an edit made during conversion. The save must then refuse and leave the row as
  // it was.
  auto saved = commands::save_page_content_inner_if_unchanged(db(), "p1", before + " ", "{}");
  ASSERT_FALSE(saved.ok());
  EXPECT_EQ(saved.error(), "page changed while converting");
  EXPECT_EQ(stored("p1"), before);
}

TEST_F(BackfillTest, RearmOnlyWhatDocumentsName) {
  const std::string h1(64, '1'), h2(64, '2');
  for (const auto& h : {h1, h2})
    exec("INSERT INTO attachments (blob_hash, filename, size_bytes, created_at, last_seen_at, gc_swept) VALUES ('" +
         h + "', 'f', 1, 't', 't', 1)");
  // The guard is a temporary that lives until the end of this statement, so the lock is free again
  // when page() takes it.
  EXPECT_TRUE(*bf::any_swept_rows(db().lock()->conn()));
  page("host", 1, base::json::object());
  // Only h1 is named, and only by a shared object: the host page's document is empty. References
  // therefore have to be looked for outside pages too.
  exec("INSERT INTO shared_objects (id, source_page_id, object_type, content, created_at, updated_at) "
       "VALUES ('s1', 'host', 'note', "
       "'[{\"attrs\":{\"blob_hash\":\"" + h1 + "\"}}]', 't', 't')");
  EXPECT_EQ(*bf::rearm_referenced_attachments(db()), 1u);
  EXPECT_EQ(count("SELECT gc_swept FROM attachments WHERE blob_hash = '" + h2 + "'"), 1);
  // A second run finds nothing to do, because h1 is no longer marked as swept and h2 is still
  // unreferenced.
  EXPECT_EQ(*bf::rearm_referenced_attachments(db()), 0u);
}

TEST_F(BackfillTest, BuildersRecordGoldenPayloadsAndInlineDeliveryCounts) {
  const std::string h(64, 'a');
  exec("INSERT INTO attachments (blob_hash, filename, size_bytes, created_at, last_seen_at) VALUES ('" + h +
       "', 'cat.png', 9, 't', 't')");
  {
    // The inner scope releases the lock before the outer guard below takes it.
    auto guard = db().lock();
    auto& engine = *state->engine.get();
    ASSERT_TRUE(op_log::emit_attachment_blob(engine, guard->conn(), h, "image/png", 9, "key1", 4).ok());
    ASSERT_TRUE(op_log::emit_attachment_revocation(engine, guard->conn(), h, std::nullopt, 9, "key1").ok());
  }
  auto guard = db().lock();
  // The filter is part of the test: a row with another stream or state would drop out and break
  // the count of two. Ordering by hlc_ts puts the blob before its revocation.
  auto rows = *guard->conn().query_all<std::string>(
      "SELECT CAST(payload_blob AS TEXT) FROM op_log WHERE op_kind = 'attachment_blob' AND stream_id = 1 "
      "AND doc_id = ?1 AND state = 'local_only' ORDER BY hlc_ts",
      [](const sql::Row& r) { return r.text(0); }, h);
  ASSERT_EQ(rows.size(), 2u);
  // The timestamp is only required to be positive, then removed so the remaining payload can be
  // compared exactly.
  auto strip = [](std::string s) {
    auto j = base::json::parse(s);
    EXPECT_GT(j["hlc_ts"].get<int64_t>(), 0);
    j.erase("hlc_ts");
    return j.dump();
  };
  // The filename was not passed to the builder; it matches the one in the attachments row.
  EXPECT_EQ(strip(rows[0]), R"({"blob_hash":")" + h +
                                R"(","chunks_b64":[],"filename":"cat.png","mime_type":"image/png","object_epoch":4,)"
                                R"("object_key":"key1","op":"attachment_blob","size_bytes":9})");
  // A revocation carries the revoked flag and no filename, while the absent MIME type and epoch
  // are written as null rather than left out.
  EXPECT_EQ(strip(rows[1]), R"({"blob_hash":")" + h +
                                R"(","chunks_b64":[],"mime_type":null,"object_epoch":null,"object_key":"key1",)"
                                R"("op":"attachment_blob","revoked":true,"size_bytes":9})");
  // No clock column of any table moves for these kinds.
  EXPECT_FALSE(*bf::delivered_inline(guard->conn(), h));
  // Committing the rows is not enough to count as inline delivery, since their chunk lists are
  // empty.
  ASSERT_TRUE(guard->conn().exec("UPDATE op_log SET state = 'committed'").ok());
  EXPECT_FALSE(*bf::delivered_inline(guard->conn(), h));
  // This row is both committed and has a chunk, the combination that turns the answer to true.
  ASSERT_TRUE(guard->conn()
                  .execute("INSERT INTO op_log (op_id, op_kind, doc_id, stream_id, payload_blob, hlc_ts, state, "
                           "applied_at, created_at) VALUES ('x', 'attachment_blob', ?1, 1, CAST(?2 AS BLOB), 1, "
                           "'committed', 0, 0)",
                           h, R"({"op":"attachment_blob","blob_hash":")" + h +
                                  R"(","mime_type":null,"size_bytes":1,"chunks_b64":["YQ=="],"hlc_ts":1})")
                  .ok());
  EXPECT_TRUE(*bf::delivered_inline(guard->conn(), h));
}

TEST(FetchedCallback, TheFirstStays) {
  // The slot lives for the process, so the callbacks hold nothing of the test.
  static std::vector<uint64_t> first, second;
  // The expectations hold only if nothing else in the process has filled the slot earlier.
  bf::set_fetched_callback([](uint64_t n) { first.push_back(n); });
  bf::set_fetched_callback([](uint64_t n) { second.push_back(n); });
  // A count of zero does not reach the callback, so first ends up holding just the 3.
  bf::notify_fetched(0);
  bf::notify_fetched(3);
  EXPECT_EQ(first, std::vector<uint64_t>{3});
  EXPECT_TRUE(second.empty());
}

}  // namespace
