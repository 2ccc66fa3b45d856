// Pin caches: every save of a page document refreshes the caches of the pins
// it hosts (and orphans or re-opens pins, and works out their divergence
// flags), then records one pin operation per changed cache. Callers hold the
// database lock.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"
#include "op_log/op_log.hpp"
#include "store/sqlite.hpp"

namespace commands {

// The title of a changed cache: not given (stored title unchanged),
// cleared (NULL) or a text.
struct TitleNotGiven {};
struct TitleCleared {};
using CacheTitle = std::variant<TitleNotGiven, TitleCleared, std::string>;

struct PinCacheChange {
  std::string pin_id;
  std::string content;
  CacheTitle title;
};

// Pin id → copies of its hosting nodes, in document order.
using HostingMap = std::map<std::string, std::vector<base::json>>;

void collect_pin_nodes(const base::json& node, HostingMap& map);

// `doc_text` is the document exactly as stored in the page's content_json.
base::Result<std::vector<PinCacheChange>> refresh_pin_caches(sql::Connection& conn, const std::string& page_id,
                                                             const std::string& doc_text);
// The same from the document already read; null when it does not parse.
base::Result<std::vector<PinCacheChange>> refresh_pin_caches(sql::Connection& conn, const std::string& page_id,
                                                             const base::json* doc);

// The same from the hosting map of a document that parsed.
base::Result<std::vector<PinCacheChange>> refresh_pin_caches(sql::Connection& conn, const std::string& page_id,
                                                             const HostingMap& map);

// Records the update_pin_content operation of one change; answers whether
// it was recorded (a failure is logged).
bool emit_pin_cache_change(op_log::OpLogEngine& engine, sql::Connection& conn, const PinCacheChange& change);

// Records one update_pin_content operation per change.
void emit_pin_cache_changes(op_log::OpLogEngine& engine, sql::Connection& conn,
                            const std::vector<PinCacheChange>& changes);

}  // namespace commands
