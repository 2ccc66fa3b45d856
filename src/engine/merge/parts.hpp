// The building blocks of the merge: log look-ups, page creation and
// resurrection, per-field stamps of pins and trails, trail redirection and
// the upkeep after a merged document. All run on the connection the merge's
// caller has locked; a database failure is answered as its message text.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.hpp"
#include "base/log.hpp"
#include "base/result.hpp"
#include "journal/pin_divergence.hpp"
#include "store/sqlite.hpp"
#include "engine/merge/merge.hpp"

inline namespace quorvel {
namespace sync::merge {

using OptText = std::optional<std::string>;

// The merge's one logger.
std::shared_ptr<spdlog::logger> logger();

// A logged row's payload as JSON text, or NULL when it is not valid JSON.
inline constexpr const char* kPayloadText =
    "CASE WHEN json_valid(CAST(payload_blob AS TEXT)) THEN CAST(payload_blob AS TEXT) END";

// A value the log wrote and the clock it wrote it at, read from a row of
// (value, hlc_ts).
struct LoggedWrite {
  OptText value;
  int64_t hlc = 0;
};
base::Result<LoggedWrite> logged_write_from(const sql::Row& row);

// ---- Clock value ----

// The payload's "hlc_ts" as a signed 64-bit integer; anything else is 0.
int64_t clock_of(const base::json& payload);

// ---- Log look-ups (a failed read finds nothing) ----

struct TombstonePath {
  const char* op;
  const char* path;
};
inline constexpr TombstonePath kPageTombstones[] = {{"delete_page", "$.page_id"}};
inline constexpr TombstonePath kPinTombstones[] = {{"delete_pin", "$.pin_id"}};
inline constexpr TombstonePath kTrailTombstones[] = {{"delete_lineage", "$.lineage_id"},
                                                     {"fold_lineage", "$.source_id"}};

// Whether a logged removal of the row is at least as new as `hlc`.
bool deleted_after(sql::Connection& conn, std::span<const TombstonePath> list, const std::string& id, int64_t hlc);
std::optional<int64_t> user_delete_hlc(sql::Connection& conn, const std::string& page_id);
std::optional<int64_t> gc_tombstone_hlc(sql::Connection& conn, const std::string& page_id);
std::optional<int64_t> max_content_op_hlc(sql::Connection& conn, const std::string& page_id);
// Date and page number of the page's first create operation; a cloned
// page's create carries no number and answers the date's next free one.
std::optional<std::pair<std::string, int64_t>> create_op_fields(sql::Connection& conn, const std::string& page_id);
// The pins whose create names the page as their source.
base::Result<std::vector<std::string>> pins_created_on(sql::Connection& conn, const std::string& page_id);
// The newest clock value of a create operation of a pin or trail.
std::optional<int64_t> newest_create_hlc(sql::Connection& conn, std::string_view kind, std::string_view id_path,
                                         const std::string& id);

// ---- Pages ----

base::Result<int64_t> next_free_page_number(sql::Connection& conn, const std::string& date);
std::optional<std::string> hlc_to_rfc3339(int64_t hlc);
base::Status ensure_page_exists(sql::Connection& conn, const std::string& page_id, int64_t hlc);
base::Status insert_page_with_collision_resolution(sql::Connection& conn, const std::string& page_id,
                                                   const std::string& date, int64_t page_number,
                                                   const OptText& lineage_id, const OptText& content_json,
                                                   const OptText& what_matters_now, const OptText& what_shifted,
                                                   int64_t hlc, const std::string& merge_time);
// Numbers the pages of a date from their claims when one was moved off it.
base::Status renumber_date(sql::Connection& conn, const std::string& date);
base::Status restore_page_field_from_log(sql::Connection& conn, const std::string& page_id, const char* sub_op,
                                         const char* member, const char* column, const char* stamp);
bool row_is_stalable(sql::Connection& conn, const char* table, const std::string& id, int64_t hlc);
base::Result<OptText> lineage_parent(sql::Connection& conn, const std::string& lineage_id);

// ---- Pins and trails: per-field stamps ----

// The field's stamp: its entry, else the row's applied_hlc_ts; none when
// the row does not exist.
base::Result<std::optional<int64_t>> field_stamp(sql::Connection& conn, const char* table, const std::string& id,
                                                 const char* field);
base::Status set_field_stamp(sql::Connection& conn, const char* table, const std::string& id, const char* field,
                             int64_t hlc);

// Where a row naming trail `id` ends up when that trail was folded or
// deleted: pages, pins and child trails move differently on a deletion.
enum class TrailUse { Page, Pin, ChildTrail };
// `walked`, when given, receives the removed trails the walk went through;
// `removing`, when given, is the trail whose removal is being merged.
OptText redirect_trail(sql::Connection& conn, const OptText& id, TrailUse use,
                       std::set<std::string>* walked = nullptr, const std::string* removing = nullptr);
// A removal of a trail already removed here that is now the trail's newest:
// the rows an older removal moved, and those redirected through it, move
// again as this one moves them, as on the devices where it came first.
base::Status follow_newest_removal(sql::Connection& conn, const std::string& trail_id);

// ---- Upkeep ----

void rescue_walk(const base::json& node, std::vector<std::string>& out);
base::Status rescue_orphaned_pins(sql::Connection& conn, const std::string& page_id, const std::string& doc_text);
void reindex_page_and_refs(sql::Connection& conn, const std::string& page_id);
void rearm_swept_attachments(sql::Connection& conn, const std::string& doc_text);
void rearm_swept_attachments_of_row(sql::Connection& conn, const char* select_sql, const std::string& id);

// While one is alive, the page upkeep below goes to `upkeep` (none: runs
// at once) instead of running.
class HeldUpkeep {
 public:
  explicit HeldUpkeep(DeferredUpkeep* upkeep);
  ~HeldUpkeep();
  HeldUpkeep(const HeldUpkeep&) = delete;
  HeldUpkeep& operator=(const HeldUpkeep&) = delete;

 private:
  DeferredUpkeep* previous_;
};

// The upkeep of a merged page document, logging its failures.
void content_upkeep(sql::Connection& conn, const std::string& page_id, const std::string* op_doc, bool rearm_stored);

// ---- Kinds (the answer, or a database failure's text) ----

base::Result<MergeOutcome> merge_pin_op(sql::Connection& conn, const base::json& p, int64_t hlc);
base::Result<MergeOutcome> merge_lineage_op(sql::Connection& conn, const base::json& p, int64_t hlc);
base::Result<MergeOutcome> merge_setting(sql::Connection& conn, const base::json& p, int64_t hlc);
base::Result<MergeOutcome> merge_page_blob(sql::Connection& conn, const base::json& p, int64_t hlc);
base::Result<MergeOutcome> merge_page_yjs(sql::Connection& conn, const base::json& p, int64_t hlc);
base::Result<MergeOutcome> merge_tombstone(sql::Connection& conn, const base::json& p, int64_t hlc);
base::Result<MergeOutcome> merge_attachment_blob(sql::Connection& conn, std::span<const uint8_t> payload,
                                                 const base::json& p);

// ---- Payload readers ----

// A required string member: none when absent or not a string.
const std::string* req_string(const base::json& obj, const char* key);
// A string member or null: SQL NULL for anything but a string.
OptText opt_string(const base::json& obj, const char* key);
// The payload's "fields" object (an empty object when absent).
const base::json& fields_of(const base::json& payload);

}  // namespace sync::merge
}  // namespace quorvel
