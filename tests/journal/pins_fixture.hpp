// A started app over a temp directory for the pin, reference, mention and
// search tests: rows inserted straight into the tables, commands called
// through the real dispatcher, recorded operations read back in order.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "../app/app_fixture.hpp"
#include "base/clock.hpp"
#include "base/json.hpp"

namespace pins_testing {

using base::json;
using std::nullopt;
using std::optional;
using std::string;

// The defaults let a test name just the fields it cares about. Designated initializers must follow
// the order of declaration, so moving a field here can break callers. An optional left empty is
// stored as NULL.
struct PageRow {
  string id;
  string date = "2024-03-01";
  int64_t number = 1;
  // page() writes this value to created_at as well.
  string updated_at = "2024-03-01T08:00:00.000000+00:00";
  optional<string> what_matters_now = nullopt;
  optional<string> lineage_id = nullopt;
  optional<string> content_json = nullopt;
};

// Without a lineage_id the pin is a global one. The divergence flag has no field here, so tests
// that need it set run an UPDATE afterwards.
struct PinRow {
  string id;
  optional<string> lineage_id = nullopt;
  optional<string> source_page_id = nullopt;
  string object_type = "note";
  optional<string> title = nullopt;
  string content = "c";
  string status = "open";
  // Stored as given: pins inserted this way may share a position, which the ordering tests use for
  // ties.
  int64_t position = 1;
  bool auto_insert = false;
  string created_at = "2024-03-01T08:00:00.000000+00:00";
  string updated_at = "2024-03-01T08:00:00.000000+00:00";
};

// One recorded operation, its payload without the engine's clock value.
struct RecordedOp {
  string kind;
  // Empty for an operation on a whole list, such as reorder_pins, which names its pins in the
  // payload.
  optional<string> doc_id = nullopt;
  json payload;
};

// The row helpers write by plain SQL and record no operation, while ok() and error() call real
// commands that may. new_ops() therefore shows what the commands did. The helpers that touch the
// database take the lock themselves, so a test must not hold a guard when it calls them.
class PinsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto st = app.start();
    ASSERT_TRUE(st.ok()) << st.error();
    // Taken after the start, so that anything the start itself records is not counted as a test's
    // operation.
    mark = last_op_rowid();
  }
  // The replaced clock is shared by the whole process; an empty function drops it so that a fixed
  // time does not reach the next test.
  void TearDown() override { base::set_clock_for_tests({}); }

  db::Db& db() { return *app.state->db.get(); }
  op_log::OpLogEngine& engine() { return *app.state->engine.get(); }

  // The wall clock reads `ms` from now on.
  void set_clock(int64_t ms) {
    // The value is captured by copy because the clock function outlives this call.
    base::set_clock_for_tests([ms] { return ms; });
  }

  template <class... A>
  void exec(const string& sql, const A&... args) {
    // A failed ASSERT leaves only this helper: the test is marked as failed but goes on with its
    // next line.
    auto guard = db().lock();
    ASSERT_TRUE(guard.ok());
    auto r = guard->conn().execute(sql, args...);
    ASSERT_TRUE(r.ok()) << sql << ": " << r.error();
  }

  template <class... A>
  optional<string> text(const string& sql, const A&... args) {
    // A NULL column and a failed query both give nullopt, but the failed query also fails the
    // test. EXPECT is used because ASSERT needs a function returning void.
    auto guard = db().lock();
    auto v = guard->conn().query_row(
        sql, [](const sql::Row& r) { return r.opt_text(0); }, args...);
    EXPECT_TRUE(v.ok()) << sql << ": " << (v.ok() ? "" : v.error());
    return v.ok() ? *v : nullopt;
  }

  // The first column of every row, as text.
  template <class... A>
  std::vector<string> column(const string& sql, const A&... args) {
    // Numbers arrive as text, so tests compare with "4" and not 4. A NULL becomes the word "NULL"
    // and looks the same as a stored text of that spelling.
    auto guard = db().lock();
    auto v = guard->conn().query_all<string>(
        sql, [](const sql::Row& r) -> base::Result<string> { return r.as_text(0).value_or("NULL"); }, args...);
    EXPECT_TRUE(v.ok()) << sql << ": " << (v.ok() ? "" : v.error());
    return v.ok() ? *v : std::vector<string>{};
  }

  void trail(const string& id, const string& name, optional<string> parent = nullopt, const string& mode = "discrete") {
    exec("INSERT INTO lineages (id, name, created_at, mode, parent_id) VALUES (?, ?, ?, ?, ?)", id, name,
         "2024-01-01T00:00:00.000000+00:00", mode, parent);
  }

  void page(const PageRow& p) {
    exec(
        "INSERT INTO pages (id, date, page_number, what_matters_now, lineage_id, content_json, created_at, "
        "updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
        p.id, p.date, p.number, p.what_matters_now, p.lineage_id, p.content_json, p.updated_at, p.updated_at);
  }

  void pin(const PinRow& p) {
    exec(
        "INSERT INTO shared_objects (id, lineage_id, source_page_id, object_type, title, content, status, position, "
        "auto_insert, created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
        p.id, p.lineage_id, p.source_page_id, p.object_type, p.title, p.content, p.status, p.position,
        int64_t{p.auto_insert ? 1 : 0}, p.created_at, p.updated_at);
  }

  // An empty log gives 0, and since row ids start at 1, "rowid > 0" then takes in every operation.
  int64_t last_op_rowid() {
    auto guard = db().lock();
    auto n = guard->conn().query_row("SELECT COALESCE(MAX(rowid), 0) FROM op_log",
                                     [](const sql::Row& r) { return r.i64(0); });
    return n.ok() ? *n : -1;
  }

  // Operations recorded since the last call (or since start-up).
  std::vector<RecordedOp> new_ops() {
    std::vector<RecordedOp> out;
    // One guard covers both the rows and the new mark. Were the lock released in between, an
    // operation recorded there would be skipped for good.
    auto guard = db().lock();
    auto rows = guard->conn().query_all<RecordedOp>(
        "SELECT op_kind, doc_id, payload_blob FROM op_log WHERE rowid > ? ORDER BY rowid",
        [](const sql::Row& r) -> base::Result<RecordedOp> {
          RecordedOp op;
          QV_ASSIGN(op.kind, r.text(0));
          QV_ASSIGN(op.doc_id, r.opt_text(1));
          QV_ASSIGN(sql::Bytes blob, r.blob(2));
          op.payload = json::parse(blob.begin(), blob.end());
          op.payload.erase("hlc_ts");
          return op;
        },
        mark);
    EXPECT_TRUE(rows.ok()) << (rows.ok() ? "" : rows.error());
    auto n = guard->conn().query_row("SELECT COALESCE(MAX(rowid), 0) FROM op_log",
                                     [](const sql::Row& r) { return r.i64(0); });
    // Moving the mark makes each operation appear once; a second call with nothing new returns an
    // empty list.
    if (n.ok()) mark = *n;
    return rows.ok() ? *rows : out;
  }

  // The command's answer parsed; fails the test on an error.
  json ok(std::string_view name, const json& args) {
    // Arguments and answer both pass through JSON text, as with an outside caller. After an error
    // the result is null, which equals the normal answer of many commands, so the EXPECT below is
    // what tells them apart.
    command::Answer a = app.call(name, args.dump());
    EXPECT_TRUE(a.ok()) << name << " " << args.dump() << ": " << (a.ok() ? "" : a.error());
    return a.ok() ? json::parse(a->dump()) : json();
  }

  // The command's error text; fails the test when it succeeded.
  string error(std::string_view name, const json& args) {
    command::Answer a = app.call(name, args.dump());
    EXPECT_FALSE(a.ok()) << name << " " << args.dump() << " answered " << (a.ok() ? a->dump() : "");
    return a.ok() ? string() : a.error();
  }

  app_testing::AppFixture app;
  int64_t mark = 0;
};

// Values of one field of every element of a JSON array.
inline std::vector<string> field_of(const json& rows, const char* key) {
  // Meant for text fields: a null becomes "null", and a value of another type makes get<string>()
  // throw.
  std::vector<string> out;
  for (const auto& r : rows) out.push_back(r[key].is_null() ? "null" : r[key].get<string>());
  return out;
}

}  // namespace pins_testing
