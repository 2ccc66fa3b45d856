// Days and pages: page bundles and lookup, today's page, new pages, the
// open-page list and the local date. Each command takes the database lock
// itself; the _inner functions hold it for their whole run and the commands
// take it a second time only to wake the sync worker. Callers: the
// dispatcher (register_pages), the trails and sync code for the helpers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "command/dispatch.hpp"
#include "sync/worker_slot.hpp"
#include "base/result.hpp"
#include "op_log/op_log.hpp"
#include "store/db.hpp"
#include "store/models.hpp"

namespace commands {

// The page with its lines by position and its session markers by time.
// The caller holds the database lock on conn.
base::Result<models::PageWithLines> load_page_with_lines(sql::Connection& conn, models::Page page);

// By id when given, else by date and number; none when no page matches.
base::Result<std::optional<models::PageWithLines>> get_page(db::Db& db, const std::optional<std::string>& date,
                                                            const std::optional<int64_t>& page_number,
                                                            const std::optional<std::string>& page_id);

// Today's highest-numbered page, creating page 1 (and recording its
// operation) when today has none.
base::Result<models::PageWithLines> get_or_create_today_inner(db::Db& db, op_log::OpLogEngine& engine);
base::Result<models::PageWithLines> get_or_create_today(db::Db& db, op_log::OpLogEngine& engine,
                                                        sync::worker::WorkerSlot& slot);

// A new page after the date's highest; the date text is stored unchecked.
base::Result<models::PageWithLines> create_new_page_inner(db::Db& db, op_log::OpLogEngine& engine,
                                                          const std::string& date);
base::Result<models::PageWithLines> create_new_page(db::Db& db, op_log::OpLogEngine& engine,
                                                    sync::worker::WorkerSlot& slot, const std::string& date);

base::Result<int64_t> get_page_count_for_date(db::Db& db, const std::string& date);

// Open pages, most recently updated first, with their first three lines.
base::Result<std::vector<models::PageSummary>> get_open_focuses(db::Db& db);

// The machine's local date ("%Y-%m-%d") in the time zone TZ names now.
std::string local_today();
// The local date of a wall-clock reading in ms since the epoch.
std::string local_date_at(int64_t ms);

// Adds the day and page commands to the table.
void register_pages(command::CommandTable& table);

}  // namespace commands
