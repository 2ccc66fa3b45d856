#include "journal/pin_divergence.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>
#include <vector>

#include "base/clock.hpp"
#include "base/json.hpp"
#include "journal/pin_cache.hpp"
#include "store/document_scan.hpp"

namespace commands {
namespace {

struct PageStanding {
  bool found = false;
  int64_t saved = 0;  // the stamp of its last content save
  std::set<std::string> hosted;
};

struct PinStanding {
  std::string id, status;
  std::optional<std::string> source;
  int64_t created = 0;  // the stamp of its source, written at its create
  int64_t status_stamp = 0;
  int64_t diverged = 0;  // the flag as stored
};

constexpr const char* kPinSelect =
    "SELECT id, status, source_page_id, COALESCE((SELECT hlc_ts FROM field_stamps WHERE table_name = "
    "'shared_objects' AND row_id = shared_objects.id AND field = 'source_page_id'), applied_hlc_ts), "
    "COALESCE((SELECT hlc_ts FROM field_stamps WHERE table_name = 'shared_objects' AND row_id = shared_objects.id "
    "AND field = 'status'), applied_hlc_ts), diverged FROM shared_objects ";

base::Result<PinStanding> pin_from(const sql::Row& row) {
  PinStanding p;
  QV_ASSIGN(p.id, row.text(0));
  QV_ASSIGN(p.status, row.text(1));
  QV_ASSIGN(p.source, row.opt_text(2));
  QV_ASSIGN(p.created, row.i64(3));
  QV_ASSIGN(p.status_stamp, row.i64(4));
  QV_ASSIGN(p.diverged, row.i64(5));
  return p;
}

bool no_content_type(std::string_view) { return false; }

// The pins a document hosts, read in one pass over its text: a pull works
// the flags out after every save of a pin's page, and building a 50 KB
// document's tree to read a few ids cost more than the rest of the upkeep.
// A text the pass does not read to its end (not JSON, a repeated member,
// nesting past the limit) is left to the tree, which settles it as before.
std::set<std::string> hosted_pins(const std::string& text) {
  std::set<std::string> out;
  search::DocumentScan scan = search::scan_document(text, no_content_type);
  if (scan.parsed) {
    for (auto& h : scan.hosting) out.insert(std::move(h.pin_id));
    return out;
  }
  if (auto doc = base::parse_json(text); doc.ok()) {
    HostingMap map;
    collect_pin_nodes(*doc, map);
    for (const auto& entry : map) out.insert(entry.first);
  }
  return out;
}

// A missing page, a NULL document and one that does not parse host nothing.
base::Result<PageStanding> page_standing(sql::Connection& conn, const std::string& page_id) {
  using Page = std::pair<int64_t, std::optional<std::string>>;
  auto page = conn.query_row("SELECT hlc_content, content_json FROM pages WHERE id = ?",
                             [](const sql::Row& row) -> base::Result<Page> {
                               QV_ASSIGN(int64_t stamp, row.i64(0));
                               QV_ASSIGN(std::optional<std::string> doc, row.opt_text(1));
                               return Page{stamp, std::move(doc)};
                             },
                             page_id);
  PageStanding out;
  if (!page.ok()) {
    if (page.error() == sql::kNoRows) return out;
    return page.take_error();
  }
  out.found = true;
  out.saved = page->first;
  if (page->second) out.hosted = hosted_pins(*page->second);
  return out;
}

// The status a save of the pin's source page gives it: a save newer than
// the pin's create and its last status write opens an open or orphaned pin
// it hosts and orphans one it no longer hosts. The device that saves holds
// nothing newer than its own save; every device that merges the save works
// out the same from the same rows. None where no such save speaks for the
// pin: it keeps the status last written.
std::optional<const char*> saved_status(const PinStanding& pin, const PageStanding& page) {
  const bool open = pin.status == "open" || pin.status == "orphaned";
  if (!open || !pin.source || !page.found || page.saved <= std::max(pin.created, pin.status_stamp))
    return std::nullopt;
  return page.hosted.count(pin.id) ? "open" : "orphaned";
}

// The flag marks exactly the pins such a save orphaned.
base::Status write_flag(sql::Connection& conn, const PinStanding& pin, const PageStanding& page) {
  const std::optional<const char*> status = saved_status(pin, page);
  const int64_t flag = status && std::string_view(*status) == "orphaned" ? 1 : 0;
  const bool moves = status && pin.status != *status;
  // A save mostly leaves every pin as it was: no statement for those.
  if (pin.diverged == flag && !moves) return {};
  if (moves) {
    // The status write's stamp stays: a later write gates against it alike everywhere.
    QV_TRY(conn.execute("UPDATE shared_objects SET status = ?, diverged = ?, updated_at = ? WHERE id = ?",
                        std::string(*status), flag, base::rfc3339_now(), pin.id));
    return {};
  }
  QV_TRY(conn.execute("UPDATE shared_objects SET diverged = ? WHERE id = ? AND diverged != ?", flag, pin.id, flag));
  return {};
}

base::Status write_page_flags(sql::Connection& conn, const std::string& page_id, const PageStanding* given) {
  QV_ASSIGN(auto pins, conn.query_all<PinStanding>(std::string(kPinSelect) + "WHERE source_page_id = ?", pin_from,
                                                   page_id));
  // Most pages hold no pin: their document is then not read.
  if (pins.empty()) return {};
  PageStanding read;
  if (!given) {
    QV_ASSIGN(read, page_standing(conn, page_id));
    given = &read;
  }
  for (const auto& pin : pins) QV_TRY(write_flag(conn, pin, *given));
  return {};
}

}  // namespace

base::Status derive_page_pin_divergence(sql::Connection& conn, const std::string& page_id) {
  return write_page_flags(conn, page_id, nullptr);
}

base::Status derive_saved_page_pin_divergence(sql::Connection& conn, const std::string& page_id,
                                              const std::set<std::string>& hosted) {
  PageStanding page;
  page.found = true;
  page.saved = std::numeric_limits<int64_t>::max();
  page.hosted = hosted;
  return write_page_flags(conn, page_id, &page);
}

base::Status derive_pin_divergence(sql::Connection& conn, const std::string& pin_id) {
  auto pin = conn.query_row(std::string(kPinSelect) + "WHERE id = ?", pin_from, pin_id);
  if (!pin.ok()) {
    if (pin.error() == sql::kNoRows) return {};
    return pin.take_error();
  }
  PageStanding page;
  if (pin->source) {
    QV_ASSIGN(page, page_standing(conn, *pin->source));
  }
  return write_flag(conn, *pin, page);
}

}  // namespace commands
