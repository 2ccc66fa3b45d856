// Page and pin reference tables: rebuilt for a page from its document on
// every save. Callers hold the database lock.
#pragma once

#include <set>
#include <string>

#include "base/json.hpp"
#include "base/result.hpp"
#include "store/sqlite.hpp"

namespace commands {

void collect_page_ref_targets(const base::json& node, std::set<std::string>& out);
void collect_pin_ref_targets(const base::json& node, std::set<std::string>& out);

base::Status refresh_page_refs(sql::Connection& conn, const std::string& page_id, const std::string& doc_text);
base::Status refresh_pin_refs(sql::Connection& conn, const std::string& page_id, const std::string& doc_text);
// The same from a document already read; null when it does not parse.
base::Status refresh_page_refs(sql::Connection& conn, const std::string& page_id, const base::json* doc);
base::Status refresh_pin_refs(sql::Connection& conn, const std::string& page_id, const base::json* doc);

// The page's rows replaced by these targets, already collected.
base::Status write_page_refs(sql::Connection& conn, const std::string& page_id, const std::set<std::string>& targets);
base::Status write_pin_refs(sql::Connection& conn, const std::string& page_id, const std::set<std::string>& targets);

}  // namespace commands
