// The attachment object passes against the test relay: upload with its
// candidates, back-off and failure paths, fetch with its checks, one pass of
// each kind at a time, the tick's wiring, the launch run, and a shutdown
// while a large object is on its way up.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <limits>
#include <mutex>
#include <thread>

#include "attachments/backfill.hpp"
#include "attachments/commands.hpp"
#include "attachments/store.hpp"
#include "engine/fixture.hpp"
#include "sync/envelope.hpp"
#include "engine/pass/objects.hpp"
#include "sync/wire/attachment_blob.hpp"
#include "sync/wire/attachment_object.hpp"
#include "sync/wire/http.hpp"
#include "engine/worker/worker.hpp"

namespace bf = attachments::backfill;
namespace fs = std::filesystem;
using engine_test::Device;
using engine_test::relay;
using testing_support::FixedClock;
using testing_support::LogCapture;
using namespace std::chrono;

namespace {

// Guards g_fetched: some tests run the fetch on a second thread, so the callback may push a count
// while the test thread reads or clears the list.
std::mutex g_fetched_mu;
std::vector<uint64_t> g_fetched;  // every count the fetched callback was called with

// Copies the list under the lock, so a test can compare the result without holding the mutex.
std::vector<uint64_t> fetched_calls() {
  std::lock_guard lk(g_fetched_mu);
  return g_fetched;
}

// Polls every 20 ms on the steady clock and asks once more after the deadline, so a condition that
// came true during the last sleep still counts. The bool lets the caller stop the test with
// ASSERT_TRUE.
bool wait_for(const std::function<bool()>& done, milliseconds limit = seconds(30)) {
  const auto end = steady_clock::now() + limit;
  while (steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(milliseconds(20));
  }
  return done();
}

// Shared helpers for these tests: `up` and `down` run one pass on the calling thread, and the rest
// read the outcome back from the relay's request log, the device's database and its blob
// directory.
class Objects : public engine_test::RelayFixture {
 protected:
  // The base fixture goes first. The pass state and the fetched list belong to the process, not to
  // the fixture object, so both are cleared here or one test's once-only log lines and counts
  // would leak into the next.
  void SetUp() override {
    RelayFixture::SetUp();
    bf::reset_object_pass_state_for_tests();
    // The static initialiser installs the callback once per process. The lambda captures nothing
    // and writes only to globals, so it stays valid after this fixture object is gone.
    static const bool installed = [] {
      bf::set_fetched_callback([](uint64_t n) {
        std::lock_guard lk(g_fetched_mu);
        g_fetched.push_back(n);
      });
      return true;
    }();
    (void)installed;
    std::lock_guard lk(g_fetched_mu);
    g_fetched.clear();
  }

  // The lambda holds its own copy of the root path, so the handle does not depend on the Device
  // staying alive.
  static attachments::AppHandle handle_of(const Device& d) {
    attachments::AppHandle h;
    h.data_dir = [root = d.root()]() -> base::Result<fs::path> { return root; };
    return h;
  }

  // A consented local attachment of `content`; answers its hash.
  static std::string add(Device& d, const std::string& content, std::optional<std::string> mime = std::nullopt) {
    const std::vector<uint8_t> bytes(content.begin(), content.end());
    // Every attachment gets the same file name; rows are told apart by content hash alone, so
    // tests must add distinct contents to get distinct rows.
    auto added = attachments::commands::insert_attachment(handle_of(d), *d.j.db, bytes, "f.bin", mime, true);
    EXPECT_TRUE(added.ok()) << added.error();
    // A function that returns a value cannot use ASSERT, so a failed insert is reported by the
    // EXPECT above and the caller goes on with an empty hash.
    return added.ok() ? added->blob_hash : std::string();
  }

  // Runs one upload pass directly, without the worker. The value is the number of objects sent and
  // recorded; an object that fails is left out of the count and does not turn the result into an
  // error.
  base::Result<uint64_t> up(Device& d) {
    return bf::run_object_upload_at(*d.j.db, d.root(), url, user_id, d.keys, user, d.engine);
  }
  // The fetch counterpart of `up`: the value counts the objects whose bytes were checked and
  // stored in this pass.
  base::Result<uint64_t> down(Device& d) { return bf::run_object_fetch_at(*d.j.db, d.root(), url, user_id, d.keys, user); }

  // Logged requests since `since` whose method is `method` and whose
  // target contains `part`.
  static std::vector<nlohmann::json> calls(const std::string& method, const std::string& part, int64_t since = 0) {
    std::vector<nlohmann::json> out;
    // `since` is exclusive: a test takes last_seq() before a step and then sees only the requests
    // made after it.
    for (const auto& r : requests(since))
      if (r.at("method") == method && r.at("target").get<std::string>().find(part) != std::string::npos)
        out.push_back(r);
    return out;
  }
  // The sequence number of the newest logged request, or 0 for an empty log, which as `since`
  // selects the log from its start.
  static int64_t last_seq() {
    auto r = requests();
    return r.empty() ? 0 : r.back().at("seq").get<int64_t>();
  }
  // The relay's state groups objects by account, so the total is a sum over the accounts.
  static std::size_t relay_objects() {
    auto s = relay().state();
    std::size_t n = 0;
    for (const auto& a : s.at("accounts")) n += a.at("objects").size();
    return n;
  }
  // Tells a test that a request has reached the relay and is parked by a "hold" fault. An entry
  // may have no verdict or a null one, so both are checked before the comparison.
  static bool relay_holds_a_request() {
    for (const auto& r : requests()) {
      auto v = r.find("verdict");
      if (v != r.end() && v->is_string() && *v == "held") return true;
    }
    return false;
  }
  // The column name is spliced into the SQL because SQLite cannot bind identifiers; the callers
  // pass literals. A NULL column and a failed query both read as "NULL".
  static std::string row_text(Device& d, const std::string& column, const std::string& h) {
    auto g = d.j.lock();
    auto v = g->query_row("SELECT " + column + " FROM attachments WHERE blob_hash = ?1",
                          [](const sql::Row& r) { return r.opt_text(0); }, h);
    return v.ok() && *v ? **v : std::string("NULL");
  }
  // Answers -1 when the query fails, a value that no expectation in these tests uses, so a missing
  // row cannot pass for a zero count.
  static int64_t row_int(Device& d, const std::string& column, const std::string& h) {
    auto g = d.j.lock();
    auto v = g->query_row("SELECT " + column + " FROM attachments WHERE blob_hash = ?1",
                          [](const sql::Row& r) { return r.i64(0); }, h);
    return v.ok() ? *v : -1;
  }
  // Counts reference operations in any state, whether still local or already committed.
  static int64_t blob_ops(Device& d) { return d.j.count("SELECT COUNT(*) FROM op_log WHERE op_kind = 'attachment_blob'"); }
  // Removes only the bytes; the row keeps its has_local flag, so a test that wants the file
  // fetched must also set that to 0. A failed ASSERT here leaves this helper, not the calling
  // test.
  static void remove_blob(Device& d, const std::string& h) {
    ASSERT_TRUE(attachments::store::delete_blob(d.root(), h).ok());
  }
  // A file that cannot be opened reads as an empty string, so comparing with non-empty content
  // also proves that the file exists.
  static std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // Reads the file straight from its place on disk, blobs/<first two characters>/<hash>, so the
  // check also pins the directory layout.
  static std::string blob_on_disk(Device& d, const std::string& h) {
    return read_file(d.root() / "blobs" / h.substr(0, 2) / h);
  }
};

// The name the blob store would give these bytes. Tests use it to make well-formed hashes for rows
// that have no content behind them.
std::string hash_of(const std::string& s) {
  return attachments::store::hash_hex(std::span(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
}

}  // namespace

// ---- Upload ----

TEST_F(Objects, UploadedObjectsReachTheOtherDeviceSmallestFirst) {
  auto a = enrol();
  auto b = enrol();
  // Added in the order 10, 5000, 300, so an upload in insertion order would fail the size checks
  // below.
  const std::string c10(10, 'a'), c5000(5000, 'b'), c300(300, 'c');
  const std::string h10 = add(*a, c10, "image/png"), h5000 = add(*a, c5000), h300 = add(*a, c300);
  LogCapture log;
  // Taken after both enrolments, so their requests stay out of the counts.
  const int64_t since = last_seq();
  auto sent = up(*a);
  ASSERT_TRUE(sent.ok()) << sent.error();
  EXPECT_EQ(*sent, 3u);

  // Smallest first; each body is the plaintext plus 32 bytes, under its BLAKE3.
  auto puts = calls("PUT", "/attachments/", since);
  ASSERT_EQ(puts.size(), 3u);
  // With the 32 added bytes: 10 gives 42, 300 gives 332 and 5000 gives 5032.
  EXPECT_EQ(puts[0].at("body_size"), 42);
  EXPECT_EQ(puts[1].at("body_size"), 332);
  EXPECT_EQ(puts[2].at("body_size"), 5032);
  // The key recorded on the row must be the one the PUT used, since other devices will ask the
  // relay for exactly that name.
  EXPECT_NE(puts[0].at("target").get<std::string>().find(row_text(*a, "object_key", h10)), std::string::npos);
  for (const auto& h : {h10, h300, h5000}) {
    // A 32-byte BLAKE3 hash written as hex has 64 characters.
    EXPECT_EQ(row_text(*a, "object_key", h).size(), 64u);
    EXPECT_EQ(row_int(*a, "object_epoch", h), 0);
    EXPECT_EQ(row_int(*a, "upload_attempts", h), 0);
  }
  EXPECT_EQ(relay_objects(), 3u);

  // The reference operation carries the row's MIME type, the size, the key and the epoch.
  ASSERT_EQ(a->j.count("SELECT COUNT(*) FROM op_log WHERE op_kind = 'attachment_blob' AND state = 'local_only'"), 3);
  // The payload is stored as a blob, hence the cast; doc_id holds the attachment's hash, which
  // ties the operation to its row.
  auto payload = a->j.text("SELECT CAST(payload_blob AS TEXT) FROM op_log WHERE doc_id = '" + h10 + "'");
  ASSERT_TRUE(payload);
  auto parsed = sync::wire::attachment_blob::AttachmentBlobPayload::from_slice(*payload);
  ASSERT_TRUE(parsed.ok()) << parsed.error();
  EXPECT_EQ(parsed->mime_type, std::optional<std::string>("image/png"));
  EXPECT_EQ(parsed->size_bytes, 10);
  EXPECT_EQ(parsed->object_key, std::optional<std::string>(row_text(*a, "object_key", h10)));
  EXPECT_EQ(parsed->object_epoch, std::optional<int64_t>(0));
  // A reference operation points at the object and carries no inline content.
  EXPECT_TRUE(parsed->chunks_b64.empty());

  // Nothing left to send: no relay call.
  const int64_t quiet = last_seq();
  // The rows now have an object key, which takes them out of the candidates.
  auto again = up(*a);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, 0u);
  EXPECT_TRUE(requests(quiet).empty());

  // B merges the references and fetches the objects, smallest first.
  ASSERT_TRUE(upload(*a).ok());
  // B learns of the files only through A's operations, so A's upload of them has to come before
  // this pull. The pull creates the rows; the bytes follow in the object fetch.
  auto pulled = pull_pass(*b);
  ASSERT_TRUE(pulled.ok()) << pulled.error().display();
  auto due = bf::pending_object_fetch(*b->j.db);
  ASSERT_TRUE(due.ok()) << due.error();
  ASSERT_EQ(due->size(), 3u);
  EXPECT_EQ((*due)[0].blob_hash, h10);
  EXPECT_EQ((*due)[1].blob_hash, h300);
  EXPECT_EQ((*due)[2].blob_hash, h5000);
  auto got = down(*b);
  ASSERT_TRUE(got.ok()) << got.error();
  EXPECT_EQ(*got, 3u);
  // The callback gets one total for the whole pass, not one call per file. The later pass that
  // fetches nothing adds no entry, so it is not called with 0.
  EXPECT_EQ(fetched_calls(), std::vector<uint64_t>{3});
  EXPECT_EQ(blob_on_disk(*b, h10), c10);
  EXPECT_EQ(blob_on_disk(*b, h5000), c5000);
  EXPECT_EQ(b->j.count("SELECT COUNT(*) FROM attachments WHERE has_local = 1"), 3);
  auto none = down(*b);
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(*none, 0u);
  EXPECT_EQ(fetched_calls(), std::vector<uint64_t>{3});

  // The captured log covers both devices' passes and must not contain the account's content master
  // key.
  sync_store_test::expect_no_secret_in(
      log.lines(), {std::vector<uint8_t>(user.content_master_key.bytes().begin(), user.content_master_key.bytes().end())});
}

// Checks the candidate query alone, on a bare journal with hand-written rows and no relay. Most of
// the rows break one condition each; the others sit just inside one.
TEST_F(Objects, CandidatesAreConsentedLocalUnsentDueAndNotDeliveredInline) {
  sync_store_test::Journal j;
  // One attachment row and, when op_state is set, one operation for it. The name is hashed to make
  // blob_hash, and a null object_key is stored as SQL NULL.
  struct Row {
    std::string name;
    int sync, has_local;
    const char* object_key;
    int64_t retry_at, size;
    const char* op_state;  // an attachment_blob op for the row, or none
    std::string op_payload;
  };
  // Builds a payload of either kind. With chunks it is an inline delivery, so the object key and
  // epoch are dropped; without chunks it stays a reference.
  const auto payload = [](const std::string& name, std::vector<std::string> chunks) {
    auto p = sync::wire::attachment_blob::build_reference_payload(hash_of(name), std::nullopt, 1, "k", 0, 1);
    p.chunks_b64 = std::move(chunks);
    if (!p.chunks_b64.empty()) {
      p.object_key.reset();
      p.object_epoch.reset();
    }
    return p.to_value().dump();
  };
  // The query runs at time 1000, so a retry time of 1000 is due and 1001 is not. Only a committed
  // operation with inline chunks counts as delivered: a reference, an unreadable payload, or
  // inline chunks that are still local_only all leave the row a candidate.
  const std::vector<Row> rows = {
      {"due", 1, 1, nullptr, 1000, 5, nullptr, ""},
      {"later", 1, 1, nullptr, 1001, 2, nullptr, ""},
      {"unsynced", 0, 1, nullptr, 0, 2, nullptr, ""},
      {"remote", 1, 0, nullptr, 0, 2, nullptr, ""},
      {"sent", 1, 1, "k", 0, 2, nullptr, ""},
      {"inline", 1, 1, nullptr, 0, 2, "committed", payload("inline", {"AAAA"})},
      {"reference-only", 1, 1, nullptr, 0, 3, "committed", payload("reference-only", {})},
      {"garbled", 1, 1, nullptr, 0, 4, "committed", "not json"},
      {"inline-unsent", 1, 1, nullptr, 0, 1, "local_only", payload("inline-unsent", {"AAAA"})},
  };
  {
    auto g = j.lock();
    int n = 0;
    for (const Row& r : rows) {
      const std::string h = hash_of(r.name);
      ASSERT_TRUE(g->execute("INSERT INTO attachments (blob_hash, filename, size_bytes, sync, has_local, created_at, "
                             "last_seen_at, object_key, upload_retry_at_ms) VALUES (?1, 'f', ?2, ?3, ?4, 't', 't', ?5, ?6)",
                             h, r.size, int64_t{r.sync}, int64_t{r.has_local},
                             r.object_key ? std::optional<std::string>(r.object_key) : std::nullopt, r.retry_at)
                      .ok());
      if (!r.op_state) continue;
      // The payload is bound as text and cast, so the column holds a blob. The counter gives each
      // operation its own id and advances only for rows that have one.
      ASSERT_TRUE(g->execute("INSERT INTO op_log (op_id, op_kind, doc_id, payload_blob, hlc_ts, state, applied_at, "
                             "created_at) VALUES (?1, 'attachment_blob', ?2, CAST(?3 AS BLOB), 1, ?4, 0, 0)",
                             "op" + std::to_string(++n), h, r.op_payload, std::string(r.op_state))
                      .ok());
    }
  }
  auto due = bf::pending_object_upload_at(*j.db, 1000);
  ASSERT_TRUE(due.ok()) << due.error();
  std::vector<std::string> got;
  for (const auto& c : *due) got.push_back(c.blob_hash);
  // The sizes 1, 3, 4 and 5 set this order, which differs from the order of insertion.
  EXPECT_EQ(got, (std::vector<std::string>{hash_of("inline-unsent"), hash_of("reference-only"), hash_of("garbled"),
                                           hash_of("due")}));
}

TEST(ObjectBackOff, DelaysDoubleFromAMinuteToAnHour) {
  // From the first failure on, the delay is 60000 * 2^(attempts - 1), capped at 3600000. Six
  // attempts give 1920000; seven would give 3840000 and hit the cap. Zero is treated like one, and
  // 1000 shows that a huge count still lands on the cap instead of overflowing.
  const std::vector<std::pair<int64_t, int64_t>> table = {
      {0, 60000},   {1, 60000},   {2, 120000},  {3, 240000},  {4, 480000},
      {5, 960000},  {6, 1920000}, {7, 3600000}, {17, 3600000}, {1000, 3600000},
  };
  for (const auto& [attempts, delay] : table) EXPECT_EQ(bf::back_off_delay_ms(attempts), delay) << attempts;

  // The 7th failure waits an hour; a retry time saturates; a missing row
  // records nothing and does not fail.
  sync_store_test::Journal j;
  j.exec("INSERT INTO attachments (blob_hash, filename, size_bytes, created_at, last_seen_at, upload_attempts) "
         "VALUES ('h', 'f', 1, 't', 't', 6)");
  // The stored count goes from 6 to 7 first and the delay is taken from the new count, so the
  // retry time is 1000 + 3600000.
  bf::back_off(*j.db, "h", 1000);
  EXPECT_EQ(j.count("SELECT upload_attempts FROM attachments"), 7);
  EXPECT_EQ(j.count("SELECT upload_retry_at_ms FROM attachments"), 1000 + 3600000);
  // Only 5 ms remain before the largest int64, so adding an hour would overflow; the retry time
  // must stop at the maximum.
  bf::back_off(*j.db, "h", std::numeric_limits<int64_t>::max() - 5);
  EXPECT_EQ(j.count("SELECT upload_retry_at_ms FROM attachments"), std::numeric_limits<int64_t>::max());
  bf::back_off(*j.db, "missing", 0);
  EXPECT_EQ(j.count("SELECT COUNT(*) FROM attachments"), 1);
}

// Each failing PUT backs the row off from the start of its pass and deletes
// the object the relay may have kept; a success clears the count.
TEST_F(Objects, FailingPutsBackOffAndDeleteWhatTheRelayMayHaveKept) {
  // A fixed clock makes the stored retry times exact, so they can be compared for equality.
  FixedClock clock(testing_support::kT);
  const int64_t t0 = testing_support::kT;
  auto a = enrol();
  const std::string h = add(*a, std::string(100, 'x'));
  // The PUT fault has to last through every failing step, until clear_faults below. The DELETE
  // fault is there for the first step, where the clean-up itself fails.
  fault("PUT", "/attachments/", {{"status", 500}, {"body", "{}"}}, 0);
  fault("DELETE", "/attachments/", {{"status", 500}, {"body", "{}"}}, 1);

  struct Step {
    int64_t at;
    int64_t attempts;  // after the pass
    int64_t retry_at;
    std::size_t puts;  // PUTs the pass made
  };
  // Each delay counts from the pass that failed. The second PUT, at t0 + 60000, waits 120000 and
  // is due again at t0 + 180000; the third then waits 240000, to t0 + 420000. The step at t0 +
  // 59999 is 1 ms early and must change nothing, while t0 + 60000 itself is already due.
  const std::vector<Step> steps = {
      {t0, 1, t0 + 60000, 1},
      {t0 + 59999, 1, t0 + 60000, 0},  // not due yet
      {t0 + 60000, 2, t0 + 60000 + 120000, 1},
      {t0 + 180000, 3, t0 + 180000 + 240000, 1},
  };
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const Step& s = steps[i];
    clock.set(s.at);
    LogCapture log;
    const int64_t since = last_seq();
    auto sent = up(*a);
    // A refused object is not an error of the pass: it answers ok with a count of 0.
    ASSERT_TRUE(sent.ok()) << sent.error();
    EXPECT_EQ(*sent, 0u) << i;
    EXPECT_EQ(row_int(*a, "upload_attempts", h), s.attempts) << i;
    EXPECT_EQ(row_int(*a, "upload_retry_at_ms", h), s.retry_at) << i;
    EXPECT_EQ(calls("PUT", "/attachments/", since).size(), s.puts) << i;
    // A 500 does not tell whether the relay kept the body, so each failed PUT is followed by one
    // DELETE of the same object.
    EXPECT_EQ(calls("DELETE", "/attachments/", since).size(), s.puts) << i;
    if (s.puts > 0) {
      EXPECT_TRUE(log.contains("object upload: put " + h + ": relay returned 500")) << i;
    }
    if (i == 0) {
      // A failed clean-up is only logged; the back-off checked above is recorded all the same.
      EXPECT_TRUE(log.contains("could not delete the possibly-committed object ")) << ::testing::PrintToString(log.lines());
    }
  }
  EXPECT_EQ(row_text(*a, "object_key", h), "NULL");
  EXPECT_EQ(blob_ops(*a), 0);

  relay().clear_faults();
  // Exactly the retry time that the third failure left behind.
  clock.set(t0 + 420000);
  auto sent = up(*a);
  ASSERT_TRUE(sent.ok());
  EXPECT_EQ(*sent, 1u);
  // Success resets both the count and the retry time, so a later failure would start again from
  // the shortest delay.
  EXPECT_EQ(row_int(*a, "upload_attempts", h), 0);
  EXPECT_EQ(row_int(*a, "upload_retry_at_ms", h), 0);
  EXPECT_EQ(relay_objects(), 1u);
}

// Failures before the PUT: a blob gone from the store is retried every pass
// without a back-off; a current epoch whose key is not held backs off.
TEST_F(Objects, NothingIsSentWithoutTheBytesOrTheKey) {
  auto a = enrol();
  const std::string gone = add(*a, "gone bytes");
  remove_blob(*a, gone);
  // The second pass proves that there is no wait: had the first one set a retry time, the row
  // would be skipped and the warning would not appear again.
  for (int pass = 0; pass < 2; ++pass) {
    LogCapture log;
    auto sent = up(*a);
    ASSERT_TRUE(sent.ok());
    EXPECT_EQ(*sent, 0u);
    EXPECT_TRUE(log.contains("object upload: " + gone + " is not in the blob store"));
    EXPECT_EQ(row_int(*a, "upload_attempts", gone), 0);
  }
  // Removes the row whose bytes are gone, so the next pass deals only with the new attachment.
  a->j.exec("DELETE FROM attachments");

  const std::string h = add(*a, "sealed later");
  {
    // Makes epoch 7 current without giving the device its key. The block releases the database
    // lock before the pass needs it.
    auto g = a->j.lock();
    ASSERT_TRUE(sync::config::set_current_epoch(g.conn(), 7).ok());
  }
  LogCapture log;
  const int64_t since = last_seq();
  auto sent = up(*a);
  ASSERT_TRUE(sent.ok());
  EXPECT_EQ(*sent, 0u);
  EXPECT_TRUE(log.contains("object upload: put " + h + ": no content key for epoch 7 on attachment object upload"))
      << ::testing::PrintToString(log.lines());
  EXPECT_EQ(row_int(*a, "upload_attempts", h), 1);
  // Sealing fails before any network use, so there is no PUT and no object to delete, though the
  // attempt still counts.
  EXPECT_TRUE(requests(since).empty());
}

// A failed recording changes neither the row nor the log, backs off and
// removes the object; the size recorded is the file's, not the row's.
TEST_F(Objects, FailedRecordingLeavesNothingBehind) {
  auto a = enrol();
  const std::string h = add(*a, std::string(300, 'r'));
  // A deliberately wrong size shows which value is recorded: it must stay 1 after the failure and
  // become 300 after the success.
  a->j.exec("UPDATE attachments SET size_bytes = 1");
  // Makes each insert into op_log abort after the object has already been sent. Setting the key on
  // the row and writing the operation must then fail together, or the row would count as sent
  // while no other device ever heard of it.
  a->j.exec("CREATE TEMP TRIGGER no_ops BEFORE INSERT ON op_log BEGIN SELECT RAISE(ABORT, 'boom'); END");
  LogCapture log;
  auto sent = up(*a);
  ASSERT_TRUE(sent.ok());
  EXPECT_EQ(*sent, 0u);
  EXPECT_TRUE(log.contains("object upload: record reference for " + h + ": ")) << ::testing::PrintToString(log.lines());
  EXPECT_EQ(row_text(*a, "object_key", h), "NULL");
  EXPECT_EQ(row_int(*a, "size_bytes", h), 1);
  EXPECT_EQ(row_int(*a, "upload_attempts", h), 1);
  EXPECT_EQ(blob_ops(*a), 0);
  // The PUT succeeded, so an empty relay here means that the pass deleted the object again.
  EXPECT_EQ(relay_objects(), 0u);

  a->j.exec("DROP TRIGGER no_ops");
  // Clears the wait left by the failure; otherwise the row would not be due and the next pass
  // would send nothing.
  a->j.exec("UPDATE attachments SET upload_retry_at_ms = 0");
  ASSERT_EQ(*up(*a), 1u);
  EXPECT_EQ(row_int(*a, "size_bytes", h), 300);
  auto payload = a->j.text("SELECT CAST(payload_blob AS TEXT) FROM op_log");
  ASSERT_TRUE(payload);
  EXPECT_EQ(sync::wire::attachment_blob::AttachmentBlobPayload::from_slice(*payload)->size_bytes, 300);
}

// Consent withdrawn while the PUT is in flight: the object is deleted and
// nothing is recorded or counted.
TEST_F(Objects, ConsentWithdrawnInFlightDeletesTheObject) {
  auto a = enrol();
  const std::string h = add(*a, "withdrawn");
  // The relay parks the PUT until release("put"), which leaves a window to change the row while
  // its object is on the way.
  fault("PUT", "/attachments/", {{"hold", "put"}});
  LogCapture log;
  // Starts as an error, so a pass that never assigned a result cannot look like a success. It is
  // read only after the join.
  base::Result<uint64_t> sent = base::Err{"not run"};
  std::thread pass([&] { sent = up(*a); });
  ASSERT_TRUE(wait_for(relay_holds_a_request));
  // The row was consented when the pass picked it, so the pass has to look at the consent again
  // after the PUT and before it records anything.
  a->j.exec("UPDATE attachments SET sync = 0");
  relay().release("put");
  pass.join();
  ASSERT_TRUE(sent.ok()) << sent.error();
  EXPECT_EQ(*sent, 0u);
  EXPECT_TRUE(log.contains("object upload: " + h + " was un-synced while its object was in flight; deleting "));
  EXPECT_EQ(row_text(*a, "object_key", h), "NULL");
  // Withdrawn consent is not a failure, so no attempt is counted.
  EXPECT_EQ(row_int(*a, "upload_attempts", h), 0);
  EXPECT_EQ(blob_ops(*a), 0);
  EXPECT_EQ(relay_objects(), 0u);
}

// One pass of each kind at a time: a second caller answers 0 at once and
// makes no relay call; the running pass finishes alone.
TEST_F(Objects, ASecondPassOfTheSameKindAnswersZero) {
  auto a = enrol();
  const std::string h = add(*a, "only once");
  fault("PUT", "/attachments/", {{"hold", "put"}});
  base::Result<uint64_t> first = base::Err{"not run"};
  std::thread pass([&] { first = up(*a); });
  ASSERT_TRUE(wait_for(relay_holds_a_request));
  // Taken once the first PUT is parked, so any request logged after this point would come from the
  // second pass.
  const int64_t since = last_seq();
  auto second = up(*a);
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(*second, 0u);
  EXPECT_TRUE(requests(since).empty());
  // The other kind is not held back by it.
  auto fetch = down(*a);
  // The upload is still parked at this point; the fetch has its own guard and runs to its end.
  ASSERT_TRUE(fetch.ok());
  relay().release("put");
  pass.join();
  ASSERT_TRUE(first.ok()) << first.error();
  EXPECT_EQ(*first, 1u);
  EXPECT_EQ(blob_ops(*a), 1);
  EXPECT_EQ(relay_objects(), 1u);

  // The same for the fetch.
  a->j.exec("UPDATE attachments SET has_local = 0");
  // With has_local at 0 and the bytes gone, the device's own upload becomes something to fetch, so
  // no second device is needed.
  remove_blob(*a, h);
  fault("GET", "/attachments/", {{"hold", "get"}});
  base::Result<uint64_t> got = base::Err{"not run"};
  std::thread fetching([&] { got = down(*a); });
  ASSERT_TRUE(wait_for(relay_holds_a_request));
  auto other = down(*a);
  ASSERT_TRUE(other.ok());
  EXPECT_EQ(*other, 0u);
  relay().release("get");
  fetching.join();
  ASSERT_TRUE(got.ok()) << got.error();
  EXPECT_EQ(*got, 1u);
  // Only the pass that did the work calls the callback; the one turned away reports nothing.
  EXPECT_EQ(fetched_calls(), std::vector<uint64_t>{1});
}

// ---- Fetch ----

TEST_F(Objects, FetchTakesOnlyBytesThatOpenAndHashToTheRowsName) {
  auto a = enrol();
  const std::string c1 = "first file", c2 = "second file, swept";
  const std::string h1 = add(*a, c1), h2 = add(*a, c2);
  ASSERT_EQ(*up(*a), 2u);
  const std::string k1 = row_text(*a, "object_key", h1);
  // The wrong size lets the test see that a fetch writes the real length back to the row.
  a->j.exec("UPDATE attachments SET has_local = 0, size_bytes = 999");
  remove_blob(*a, h1);
  remove_blob(*a, h2);
  // h1 sealed by an older build without an epoch; h2 swept.
  a->j.exec("UPDATE attachments SET object_epoch = NULL WHERE blob_hash = '" + h1 + "'");
  a->j.exec("UPDATE attachments SET gc_swept = 1 WHERE blob_hash = '" + h2 + "'");

  // Objects the relay holds that do not open.
  const auto put_raw = [&](const std::string& bytes) {
    const sync::Bytes body(bytes.begin(), bytes.end());
    // The raw bytes are stored under their own hash, so the object matches its name on the relay
    // and the failure must come later, when the device tries to open it.
    const std::string key = sync::envelope::blob_hash_hex(body);
    auto put = sync::wire::attachment_object::put_attachment(url, a->keys, user_id, key, body);
    EXPECT_TRUE(put.ok()) << put.error().display();
    return key;
  };
  // Fifty bytes are long enough to be parsed and then fail authentication; "short" ends before the
  // op_id prefix does.
  const std::string k_garbage = put_raw(std::string(50, 'g')), k_short = put_raw("short");
  // A row that must not be fetched, with the log line its failure leaves.
  struct Remote {
    std::string hash;
    std::string key;
    std::optional<int64_t> epoch;
    std::string warning;  // the line expected at every pass; empty for none
  };
  // This row points at k1, an object that opens correctly but holds the first file. Only the hash
  // of the plaintext reveals that it is not the content the row names.
  const std::string mismatch = hash_of("what the row names");
  const std::string absent_key(64, 'f');
  // The first two rows share k1. In the second, the hash is a relative path: the comparison with
  // the real hash fails, so the bytes are discarded before such a name is used for a file. The two
  // epoch 7 rows and the keyless one expect no warning of their own; the loop below checks them by
  // count.
  const std::vector<Remote> remotes = {
      {mismatch, k1, 0, "object fetch: hash mismatch for " + mismatch + " (relay returned " + h1 + "), discarding"},
      {"../../escape", k1, 0, "object fetch: hash mismatch for ../../escape (relay returned " + h1 + "), discarding"},
      {hash_of("garbage"), k_garbage, 0,
       "object fetch: " + hash_of("garbage") + " at " + k_garbage +
           ": decrypt object at epoch 0: aead authentication failed (wrong key, flipped op_id, or corrupted ciphertext)"},
      {hash_of("short"), k_short, 0,
       "object fetch: " + hash_of("short") + " at " + k_short +
           ": decrypt object at epoch 0: ciphertext shorter than op_id prefix"},
      {hash_of("absent"), absent_key, 0,
       "object fetch: " + hash_of("absent") + " at " + absent_key + ": relay returned 404"},
      {hash_of("epoch7 a"), std::string(64, '7'), 7, ""},
      {hash_of("epoch7 b"), std::string(64, '8'), 7, ""},
      {hash_of("no key"), "", 0, ""},
  };
  {
    auto g = a->j.lock();
    for (const Remote& r : remotes)
      ASSERT_TRUE(g->execute("INSERT INTO attachments (blob_hash, filename, size_bytes, sync, has_local, created_at, "
                             "last_seen_at, object_key, object_epoch) VALUES (?1, 'f', 1, 1, 0, 't', 't', ?2, ?3)",
                             r.hash, r.key, r.epoch)
                      .ok());
  }
  // Inserted on its own because Remote holds its key as a plain string and cannot express SQL
  // NULL. Together with the "no key" row it makes the 2 in the log line below.
  a->j.exec("INSERT INTO attachments (blob_hash, filename, size_bytes, sync, has_local, created_at, last_seen_at) "
            "VALUES ('" + hash_of("null key") + "', 'f', 1, 1, 0, 't', 't')");

  // Two passes separate the kinds of failure. Bad or absent objects are asked for and warned about
  // each time, since the relay may later answer correctly; the epoch and missing-key lines appear
  // only once per process.
  for (int pass = 0; pass < 2; ++pass) {
    LogCapture log;
    const int64_t since = last_seq();
    auto got = down(*a);
    ASSERT_TRUE(got.ok()) << got.error();
    // Only the first file is stored: its missing epoch does not stop it from opening, and the
    // swept second file is passed over.
    EXPECT_EQ(*got, pass == 0 ? 1u : 0u) << pass;
    for (const Remote& r : remotes)
      if (!r.warning.empty()) {
        EXPECT_TRUE(log.contains(r.warning)) << pass << ": " << r.warning;
      }
    // Two rows of an epoch this device lacks: one line in the process, no GET.
    const std::string epoch_line = "this device holds no content key for epoch 7";
    int epoch_lines = 0;
    // Adds 1 for each line that contains the text, so a repeat within one pass is caught as well.
    for (const auto& l : log.lines()) epoch_lines += l.find(epoch_line) != std::string::npos;
    EXPECT_EQ(epoch_lines, pass == 0 ? 1 : 0) << pass;
    EXPECT_TRUE(calls("GET", std::string(64, '7'), since).empty());
    // Rows without a key are never asked for, and counted once.
    EXPECT_EQ(log.contains("object fetch: 2 referenced attachment(s) carry no object key and can never be fetched"),
              pass == 0)
        << ::testing::PrintToString(log.lines());
  }
  EXPECT_EQ(blob_on_disk(*a, h1), c1);
  EXPECT_EQ(row_int(*a, "has_local", h1), 1);
  // The 999 written earlier has been replaced by the real length.
  EXPECT_EQ(row_int(*a, "size_bytes", h1), static_cast<int64_t>(c1.size()));
  EXPECT_EQ(a->j.count("SELECT COUNT(*) FROM attachments WHERE has_local = 1"), 1);
  EXPECT_FALSE(fs::exists(a->root() / "blobs" / mismatch.substr(0, 2) / mismatch));
  EXPECT_FALSE(fs::exists(a->root().parent_path() / "escape"));
  EXPECT_EQ(fetched_calls(), std::vector<uint64_t>{1});

  // The swept row is fetched once its mark is cleared.
  a->j.exec("UPDATE attachments SET gc_swept = 0");
  auto later = down(*a);
  ASSERT_TRUE(later.ok());
  // Its object stayed on the relay all along; the mark alone kept it from being fetched.
  EXPECT_EQ(*later, 1u);
  EXPECT_EQ(blob_on_disk(*a, h2), c2);
  EXPECT_EQ(fetched_calls(), (std::vector<uint64_t>{1, 1}));
}

// An object answered with another object's bytes, or damaged ones, is a
// relay fault: nothing is stored, the sync error says so, and the next pass
// fetches it again.
TEST_F(Objects, ObjectsOfAnotherNameAreTheSyncErrorAndFetchedAgain) {
  // The first round answers with a valid object of the wrong name, the second with altered bytes.
  // Both must be caught by checking the bytes against the key that was asked for.
  for (const bool other : {true, false}) {
    SCOPED_TRACE(other ? "another object's bytes" : "damaged bytes");
    relay().reset();
    auto a = enrol();
    const std::string c1 = "the first file", c2 = "the second file";
    const std::string h1 = add(*a, c1), h2 = add(*a, c2);
    ASSERT_EQ(*up(*a), 2u);
    const std::string k1 = row_text(*a, "object_key", h1), k2 = row_text(*a, "object_key", h2);
    a->j.exec("UPDATE attachments SET has_local = 0");
    remove_blob(*a, h1);
    remove_blob(*a, h2);
    // Matches only the first file's key, so the second file still arrives and the pass counts 1.
    fault("GET", "/attachments/" + k1, other ? nlohmann::json{{"blob_of", k2}} : nlohmann::json{{"damage", "flip"}});
    auto got = down(*a);
    ASSERT_TRUE(got.ok()) << got.error();
    EXPECT_EQ(*got, 1u);
    EXPECT_EQ(row_int(*a, "has_local", h1), 0);
    // The pass itself answers ok; the relay's fault shows only in the stored sync error.
    ASSERT_TRUE(a->cfg().last_error.has_value());
    EXPECT_NE(a->cfg().last_error->find("bytes of another name"), std::string::npos) << *a->cfg().last_error;
    // The fault is not cleared by hand, so this pass also shows that it applied to one GET only.
    // The row stayed a candidate and there is no back-off to wait for.
    auto again = down(*a);
    ASSERT_TRUE(again.ok()) << again.error();
    EXPECT_EQ(*again, 1u);
    EXPECT_EQ(blob_on_disk(*a, h1), c1);
    EXPECT_EQ(blob_on_disk(*a, h2), c2);
  }
}

// A fetch on a thread whose stop flag is set ends at once: the waiting GET
// returns and no further row is asked for.
TEST_F(Objects, StoppedFetchEndsWithoutTheRemainingRows) {
  auto a = enrol();
  const std::string h1 = add(*a, "one"), h2 = add(*a, "two!");
  ASSERT_EQ(*up(*a), 2u);
  a->j.exec("UPDATE attachments SET has_local = 0");
  remove_blob(*a, h1);
  remove_blob(*a, h2);
  // Holds whichever file is asked for first, and would hold the second too if the pass went on to
  // it.
  fault("GET", "/attachments/", {{"hold", "get"}}, 0);
  const int64_t since = last_seq();
  std::atomic<bool> stop{false};
  base::Result<uint64_t> got = base::Err{"not run"};
  std::thread fetching([&] {
    // The stop flag is tied to the thread that makes the requests, so it has to be set up inside
    // this lambda and not on the test thread.
    sync::wire::http::ScopedStop watch(&stop);
    got = down(*a);
  });
  ASSERT_TRUE(wait_for(relay_holds_a_request));
  const auto start = steady_clock::now();
  stop.store(true);
  fetching.join();
  // The GET is released only after the join, so the quick return must come from the flag and not
  // from an answer.
  EXPECT_LT(steady_clock::now() - start, seconds(2));
  relay().release("get");
  ASSERT_TRUE(got.ok()) << got.error();
  EXPECT_EQ(*got, 0u);
  // Two rows were waiting but only one GET was made: the pass saw the stop and did not try the
  // next row.
  EXPECT_EQ(calls("GET", "/attachments/", since).size(), 1u);
  EXPECT_EQ(a->j.count("SELECT COUNT(*) FROM attachments WHERE has_local = 0"), 2);
  EXPECT_TRUE(fetched_calls().empty());
}

// ---- The tick, the launch and the shutdown ----

// The tick uploads the object before it posts the operations, so one tick
// on A and one on B carry a file across.
TEST_F(Objects, OneTickEachCarriesAFileAcross) {
  auto a = enrol(true);
  auto b = enrol(true);
  const std::string h = add(*a, "across in one tick");
  // The real passes, as the worker would run them, so the order of the steps within a tick is
  // tested too.
  const auto hooks = sync::worker::default_tick_hooks();
  LogCapture log;
  auto ta = sync::worker::tick_with(a->j.db, user, a->keys, a->engine, hooks);
  ASSERT_EQ(ta.kind, sync::worker::TickOutcome::Kind::Ran) << ta.message;
  EXPECT_TRUE(ta.changed);
  // Committed after a single tick: the operation written by the object upload went out in the same
  // tick. Had the operations been posted first, it would still be local_only here.
  EXPECT_EQ(a->j.count("SELECT COUNT(*) FROM op_log WHERE op_kind = 'attachment_blob' AND state = 'committed'"), 1);
  auto tb = sync::worker::tick_with(b->j.db, user, b->keys, b->engine, hooks);
  ASSERT_EQ(tb.kind, sync::worker::TickOutcome::Kind::Ran) << tb.message;
  // B's one tick has to pull the reference before it fetches objects, or it would not yet know the
  // file.
  EXPECT_EQ(blob_on_disk(*b, h), "across in one tick");
  EXPECT_EQ(row_int(*b, "has_local", h), 1);
  EXPECT_TRUE(log.contains("sync tick: uploaded 1 attachment object(s)"));
  EXPECT_TRUE(log.contains("sync tick: fetched 1 referenced attachment(s)"));
}

// The launch thread runs the real passes once they are installed.
TEST_F(Objects, LaunchThreadRunsBothPasses) {
  auto a = enrol();
  auto b = enrol();
  const std::string h = add(*a, "sent at launch");
  bf::install_launch_passes();
  auto engine = std::make_shared<op_log::OpLogEngine>(op_log::HlcGenerator());
  {
    LogCapture log;
    // Called directly, not on a new thread, so the pass has finished when the log is checked.
    bf::run_thread1(handle_of(*a), a->j.db, engine);
    EXPECT_TRUE(log.contains("object upload: sent 1 previously-authorised attachment(s)"));
  }
  // The launch run on A sent only the object; B needs A's operations as well before it has a row
  // to fetch.
  ASSERT_TRUE(upload(*a).ok());
  ASSERT_TRUE(pull_pass(*b).ok());
  LogCapture log;
  bf::run_thread1(handle_of(*b), b->j.db, engine);
  EXPECT_TRUE(log.contains("object fetch: fetched 1 referenced attachment(s)"));
  EXPECT_EQ(blob_on_disk(*b, h), "sent at launch");
  // The installed passes are shared by the whole process, so they are taken out again for the
  // tests that follow.
  bf::set_launch_passes({});
}

// Dropping the worker while a 100 MiB object waits on the relay returns
// promptly, and the interrupted upload is no failure of the object.
TEST_F(Objects, ShutdownMidObjectUploadIsPrompt) {
  auto a = enrol(true);
  std::string big(static_cast<std::size_t>(attachments::kMaxAttachmentBytes), '\0');
  // Changes one byte in every 4096, which gives the content some variety without filling the whole
  // buffer.
  for (std::size_t i = 0; i < big.size(); i += 4096) big[i] = static_cast<char>(i / 4096);
  const std::string h = add(*a, big);
  // The store has its own copy on disk, so this one is let go before the upload needs memory for
  // the body.
  big.clear();
  big.shrink_to_fit();
  fault("PUT", "/attachments/", {{"hold", "big"}});
  auto engine = std::make_shared<op_log::OpLogEngine>(op_log::HlcGenerator());
  LogCapture log;
  auto spawned = sync::worker::spawn_if_configured(a->j.db, engine, seconds(30), std::nullopt);
  ASSERT_TRUE(spawned.ok()) << spawned.error();
  ASSERT_TRUE(spawned->has_value());
  // Allows 60 seconds instead of the usual 30, because the whole object has to be read and sealed
  // before its PUT can reach the relay.
  ASSERT_TRUE(wait_for(relay_holds_a_request, seconds(60)));
  const auto start = steady_clock::now();
  // Destroys the worker while the relay still holds the PUT. The hold is released only after the
  // time check, so a worker that waited for an answer would miss the 3 seconds.
  spawned->reset();
  EXPECT_LT(steady_clock::now() - start, seconds(3));
  relay().release("big");
  // Let the relay finish with the body before the suite moves on.
  ASSERT_TRUE(wait_for([] {
    // A null status marks a PUT that the relay has not finished answering.
    for (const auto& r : calls("PUT", "/attachments/"))
      if (r.at("status").is_null()) return false;
    return true;
  }));
  // An attempt counted here would make the object wait after the next start, although nothing was
  // wrong with it.
  EXPECT_EQ(row_int(*a, "upload_attempts", h), 0);
  EXPECT_EQ(row_text(*a, "object_key", h), "NULL");
  EXPECT_EQ(blob_ops(*a), 0);
  // The transport error shows that the PUT had started and was cut off, so the zero attempts above
  // are not the result of an upload that never ran.
  EXPECT_TRUE(log.contains("object upload: put " + h + ": transport: ")) << ::testing::PrintToString(log.lines());
}
