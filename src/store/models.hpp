// The journal's records: what the commands hand to the front end as JSON and
// read from table rows. to_json() writes the fields in declaration order;
// from_row() reads each field from the column of its name with strict storage
// types and fails with the binding's invalid-column-type text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"
#include "store/sqlite.hpp"

namespace models {

using base::ordered_json;
using base::Result;

struct Page {
  std::string id;
  std::string date;
  int64_t page_number = 0;
  std::optional<std::string> context;
  std::optional<std::string> what_matters_now;
  std::optional<std::string> what_shifted;
  bool what_shifted_complete = false;
  bool what_shifted_edited = false;
  std::optional<std::string> voice_memo_path;
  std::optional<std::string> voice_memo_transcript;
  std::string created_at;
  std::string updated_at;
  std::optional<std::string> parent_id;
  bool is_open = false;
  std::optional<std::string> lineage_id;
  std::optional<std::string> content_json;
  // Left out of the JSON when absent. Never fails to read: NULL, a value that
  // is not a BLOB and a missing column all give absent.
  std::optional<std::vector<uint8_t>> yjs_state;

  ordered_json to_json() const;
  static Result<Page> from_row(const sql::Row& row);
};

struct PageSummary {
  std::string id;
  std::string date;
  int64_t page_number = 0;
  std::vector<std::string> preview_lines;
  std::optional<std::string> what_matters_now;
  std::optional<std::string> what_shifted;
  bool what_shifted_complete = false;
  bool is_open = false;
  std::optional<std::string> parent_id;
  std::optional<std::string> lineage_id;
  int64_t line_count = 0;
  std::string created_at;
  std::optional<std::string> content_json;
  int64_t pin_count = 0;
  int64_t backlink_count = 0;
  std::optional<std::string> updated_at;

  ordered_json to_json() const&;
  ordered_json to_json() &&;
};

struct Line {
  std::string id;
  std::string page_id;
  int64_t position = 0;
  std::string text;
  std::string state;
  bool margin_mark = false;
  bool is_commitment = false;
  bool commitment_confirmed = false;
  bool commitment_closed = false;
  std::optional<std::string> commitment_context;
  std::optional<int64_t> pause_duration_ms;
  std::string created_at;

  ordered_json to_json() const;
  static Result<Line> from_row(const sql::Row& row);
};

struct SessionMarker {
  std::string id;
  std::string page_id;
  std::string timestamp;
  std::optional<std::string> label;

  ordered_json to_json() const;
  static Result<SessionMarker> from_row(const sql::Row& row);
};

struct PageWithLines {
  Page page;
  std::vector<Line> lines;
  std::vector<SessionMarker> session_markers;

  ordered_json to_json() const;
};

struct Block {
  std::string id;
  std::string page_id;
  std::string block_type;
  std::optional<std::string> name;
  int64_t position = 0;
  bool is_shared = false;
  std::string created_at;

  ordered_json to_json() const;
  static Result<Block> from_row(const sql::Row& row);
};

struct BlockItem {
  std::string id;
  std::string block_id;
  std::string text;
  std::string state;
  int64_t position = 0;
  std::string created_at;

  ordered_json to_json() const;
  static Result<BlockItem> from_row(const sql::Row& row);
};

struct BlockWithItems {
  Block block;
  std::vector<BlockItem> items;

  ordered_json to_json() const;
};

// A trail.
struct Lineage {
  std::string id;
  std::string name;
  std::string created_at;
  std::string mode;  // "continuous" or "discrete"
  std::optional<std::string> parent_id;

  ordered_json to_json() const;
  static Result<Lineage> from_row(const sql::Row& row);
};

struct Pin {
  std::string id;
  std::optional<std::string> lineage_id;
  std::optional<std::string> source_page_id;
  std::optional<std::string> source_page_lineage_id;
  std::string object_type;
  std::optional<std::string> title;
  std::string content;
  std::string status;
  int64_t position = 0;
  bool auto_insert = false;
  bool diverged = false;
  std::string created_at;
  std::string updated_at;

  ordered_json to_json() const;
  // Leaves source_page_lineage_id null. auto_insert and diverged read as
  // false on any failure, so a table still lacking `diverged` can be read.
  static Result<Pin> from_row(const sql::Row& row);
  // Also reads source_page_lineage_id from the result column of that name;
  // a missing column or an unreadable value gives null.
  static Result<Pin> from_row_joined(const sql::Row& row);
};

// A pin as a reference or mention candidate.
struct PinRefRow {
  std::string id;
  std::optional<std::string> title;
  std::optional<std::string> content;
  std::string updated_at;
  std::string scope_label;
  std::optional<std::string> lineage_id;

  ordered_json to_json() const;
};

// A page as a mention or backlink.
struct MentionRow {
  std::string page_id;
  std::string date;
  int64_t page_number = 0;
  std::optional<std::string> what_matters_now;
  std::optional<std::string> lineage_id;
  std::optional<std::string> lineage_mode;

  ordered_json to_json() const;
};

// A timed writing session.
struct TevaloSession {
  std::string id;
  std::string page_id;
  int64_t intended_min = 0;
  int64_t actual_sec = 0;
  bool completed = false;
  std::string started_at;
  std::string ended_at;

  ordered_json to_json() const;
  static Result<TevaloSession> from_row(const sql::Row& row);
};

struct FoldResult {
  int64_t pages_moved = 0;
  int64_t pins_moved = 0;

  ordered_json to_json() const;
};

struct ShiftEntry {
  std::string date;
  std::string text;
  std::optional<std::string> what_matters_now;

  ordered_json to_json() const;
};

struct GroundData {
  std::optional<std::string> first_write_date;
  int64_t total_pages = 0;
  std::vector<std::string> writing_dates;
  std::vector<ShiftEntry> recent_shifts;

  ordered_json to_json() const;
};

// The input record of the line-append command. Keys other than "text",
// "state" and "pause_duration_ms" are ignored; an array of exactly three
// values (text, state, pause) is accepted too. Errors name the key or the
// value the way a JSON reader does ("missing field `text`").
struct SaveLineInput {
  std::string text;
  std::string state;
  std::optional<int64_t> pause_duration_ms;

  ordered_json to_json() const;
  // From a parsed value. A parsed object holds each key once, so this form
  // never reports a duplicate field.
  static Result<SaveLineInput> from_json(const base::json& value);
  // From JSON text: also refuses a key given twice ("duplicate field `text`").
  // Nesting deeper than base::kMaxJsonDepth is refused.
  static Result<SaveLineInput> from_text(std::string_view text);
};

// Single-row queries shared by the journal commands. No row answers
// sql::kNoRows unchanged.
Result<Page> query_page_by_id(sql::Connection& conn, std::string_view id);
// The trail's earliest-created page (a continuous trail's canonical page).
Result<Page> query_first_page_of_lineage(sql::Connection& conn, std::string_view lineage_id);
Result<Line> query_line_by_id(sql::Connection& conn, std::string_view id);
Result<SessionMarker> query_session_marker_by_id(sql::Connection& conn, std::string_view id);

}  // namespace models
