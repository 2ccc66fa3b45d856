// Pin divergence: a pin is flagged, and orphaned, when its source page holds
// a document, saved after the pin was made and after its status was last
// written, that no longer hosts it; such a save that hosts it opens it. The
// one rule for the flag and that status, worked out from the rows alone, so
// that every device holding the same rows holds the same pin whatever order
// the writes came in and whichever device saved the page.
// Every write that bears on it calls one of these: a page save here or
// merged, a pin's create or status write, its page's removal or return.
// Callers hold the database lock.
#pragma once

#include <set>
#include <string>

#include "base/result.hpp"
#include "store/sqlite.hpp"

namespace commands {

// The flag and status of every pin whose source is `page_id`, from the page's stored
// document and the stamp of its last save.
base::Status derive_page_pin_divergence(sql::Connection& conn, const std::string& page_id);

// The same while this device saves the page: `hosted` are the pins its new
// document hosts, and the save counts as newer than every stamp held here,
// as the clock of its operation, recorded next, will be.
base::Status derive_saved_page_pin_divergence(sql::Connection& conn, const std::string& page_id,
                                              const std::set<std::string>& hosted);

// The flag and status of one pin (none when the pin is not here).
base::Status derive_pin_divergence(sql::Connection& conn, const std::string& pin_id);

}  // namespace commands
