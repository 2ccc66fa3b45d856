// The trail tests' fixture: the page fixture (fixed clock and time zone,
// recorded operations) with bound row writers for pages, pins and trails.
#pragma once

#include <optional>
#include <string>

#include "pages_fixture.hpp"

namespace trails_testing {

using base::json;
using std::nullopt;
using std::optional;
using std::string;

class TrailsTest : public pages_testing::PagesTest {
 protected:
  template <class... A>
  void run(const string& sql, const A&... args) {
    auto guard = state->db.get()->lock();
    auto r = guard->conn().execute(sql, args...);
    ASSERT_TRUE(r.ok()) << sql << ": " << r.error();
  }

  // A trail row written directly (fixed time, so listing order is known).
  void trail(const string& id, const string& mode = "discrete", const optional<string>& parent = nullopt,
             const string& created_at = "2024-01-01T00:00:00.000000+00:00") {
    run("INSERT INTO lineages (id, name, created_at, mode, parent_id) VALUES (?, ?, ?, ?, ?)", id, "name-" + id,
        created_at, mode, parent);
  }

  struct PageRow {
    string id;
    string date = "2024-03-01";
    int64_t number = 1;
    optional<string> lineage = nullopt;
    optional<string> content = nullopt;
    optional<string> what_matters_now = nullopt;
    string created_at = "2024-03-01T08:00:00.000000+00:00";
    string updated_at = "2024-03-01T08:00:00.000000+00:00";
  };
  void page(const PageRow& p) {
    run("INSERT INTO pages (id, date, page_number, lineage_id, content_json, what_matters_now, created_at, "
        "updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
        p.id, p.date, p.number, p.lineage, p.content, p.what_matters_now, p.created_at, p.updated_at);
  }

  void pin(const string& id, const optional<string>& lineage, const optional<string>& source_page = nullopt,
           const string& status = "open") {
    run("INSERT INTO shared_objects (id, lineage_id, source_page_id, object_type, content, status, position, "
        "created_at, updated_at) VALUES (?, ?, ?, 'note', 'c', ?, 1, '2024-01-01', '2024-01-01')",
        id, lineage, source_page, status);
  }

  // One column of one row, "<null>" for NULL, "<none>" when no row.
  string cell(const string& sql, const string& arg) {
    auto guard = state->db.get()->lock();
    auto v = guard->conn().query_row(sql, [](const sql::Row& r) { return r.opt_text(0); }, arg);
    if (!v.ok()) return v.error() == sql::kNoRows ? "<none>" : "<error " + v.error() + ">";
    return v->value_or("<null>");
  }
  string page_trail(const string& id) { return cell("SELECT lineage_id FROM pages WHERE id = ?", id); }
  string pin_trail(const string& id) { return cell("SELECT lineage_id FROM shared_objects WHERE id = ?", id); }
  string parent_of(const string& id) { return cell("SELECT parent_id FROM lineages WHERE id = ?", id); }

  // The recorded payloads since the mark, clock values blanked.
  std::vector<string> payloads() {
    std::vector<string> out;
    for (auto& op : ops()) out.push_back(op.kind + " " + golden(op.payload, "\x01"));
    return out;
  }
};

}  // namespace trails_testing
