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
#include "base/ts_type.hpp"
#include "store/sqlite.hpp"

namespace models {

namespace ts = base::ts;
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
  // Its JSON's shape as the page sees it, key for key with to_json().
  static constexpr const char* ts_name = "Page";
  static auto ts_fields() {
    return std::make_tuple(ts::field("id", &Page::id), ts::field("date", &Page::date),
                           ts::field("page_number", &Page::page_number), ts::field("context", &Page::context),
                           ts::field("what_matters_now", &Page::what_matters_now),
                           ts::field("what_shifted", &Page::what_shifted),
                           ts::field("what_shifted_complete", &Page::what_shifted_complete),
                           ts::field("what_shifted_edited", &Page::what_shifted_edited),
                           ts::field("voice_memo_path", &Page::voice_memo_path),
                           ts::field("voice_memo_transcript", &Page::voice_memo_transcript),
                           ts::field("created_at", &Page::created_at), ts::field("updated_at", &Page::updated_at),
                           ts::field("parent_id", &Page::parent_id), ts::field("is_open", &Page::is_open),
                           ts::field("lineage_id", &Page::lineage_id), ts::field("content_json", &Page::content_json),
                           ts::field_omitted_when_absent("yjs_state", &Page::yjs_state));
  }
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
  // Its JSON's shape as the page sees it, key for key with to_json().
  static constexpr const char* ts_name = "PageSummary";
  static auto ts_fields() {
    return std::make_tuple(ts::field("id", &PageSummary::id), ts::field("date", &PageSummary::date),
                           ts::field("page_number", &PageSummary::page_number),
                           ts::field("preview_lines", &PageSummary::preview_lines),
                           ts::field("what_matters_now", &PageSummary::what_matters_now),
                           ts::field("what_shifted", &PageSummary::what_shifted),
                           ts::field("what_shifted_complete", &PageSummary::what_shifted_complete),
                           ts::field("is_open", &PageSummary::is_open), ts::field("parent_id", &PageSummary::parent_id),
                           ts::field("lineage_id", &PageSummary::lineage_id),
                           ts::field("line_count", &PageSummary::line_count),
                           ts::field("created_at", &PageSummary::created_at),
                           ts::field("content_json", &PageSummary::content_json),
                           ts::field("pin_count", &PageSummary::pin_count),
                           ts::field("backlink_count", &PageSummary::backlink_count),
                           ts::field("updated_at", &PageSummary::updated_at));
  }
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
  // Its JSON's shape as the page sees it, key for key with to_json().
  static constexpr const char* ts_name = "Line";
  static auto ts_fields() {
    return std::make_tuple(ts::field("id", &Line::id), ts::field("page_id", &Line::page_id),
                           ts::field("position", &Line::position), ts::field("text", &Line::text),
                           ts::field("state", &Line::state), ts::field("margin_mark", &Line::margin_mark),
                           ts::field("is_commitment", &Line::is_commitment),
                           ts::field("commitment_confirmed", &Line::commitment_confirmed),
                           ts::field("commitment_closed", &Line::commitment_closed),
                           ts::field("commitment_context", &Line::commitment_context),
                           ts::field("pause_duration_ms", &Line::pause_duration_ms),
                           ts::field("created_at", &Line::created_at));
  }
  static Result<Line> from_row(const sql::Row& row);
};

struct SessionMarker {
  std::string id;
  std::string page_id;
  std::string timestamp;
  std::optional<std::string> label;

  ordered_json to_json() const;
  // Its JSON's shape as the page sees it, key for key with to_json().
  static constexpr const char* ts_name = "SessionMarker";
  static auto ts_fields() {
    return std::make_tuple(ts::field("id", &SessionMarker::id), ts::field("page_id", &SessionMarker::page_id),
                           ts::field("timestamp", &SessionMarker::timestamp),
                           ts::field("label", &SessionMarker::label));
  }
  static Result<SessionMarker> from_row(const sql::Row& row);
};

struct PageWithLines {
  Page page;
  std::vector<Line> lines;
  std::vector<SessionMarker> session_markers;

  ordered_json to_json() const;
  // Its JSON's shape as the page sees it, key for key with to_json().
  static constexpr const char* ts_name = "PageWithLines";
  static auto ts_fields() {
    return std::make_tuple(ts::field("page", &PageWithLines::page), ts::field("lines", &PageWithLines::lines),
                           ts::field("session_markers", &PageWithLines::session_markers));
  }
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
  // Its JSON's shape as the page sees it, key for key with to_json().
  static constexpr const char* ts_name = "Block";
  static auto ts_fields() {
    return std::make_tuple(ts::field("id", &Block::id), ts::field("page_id", &Block::page_id),
                           ts::field("block_type", &Block::block_type), ts::field("name", &Block::name),
                           ts::field("position", &Block::position), ts::field("is_shared", &Block::is_shared),
                           ts::field("created_at", &Block::created_at));
  }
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
  // Its JSON's shape as the page sees it, key for key with to_json().
  static constexpr const char* ts_name = "BlockItem";
  static auto ts_fields() {
    return std::make_tuple(ts::field("id", &BlockItem::id), ts::field("block_id", &BlockItem::block_id),
                           ts::field("text", &BlockItem::text), ts::field("state", &BlockItem::state),
                           ts::field("position", &BlockItem::position),
                           ts::field("created_at", &BlockItem::created_at));
  }
  static Result<BlockItem> from_row(const sql::Row& row);
};

struct BlockWithItems {
  Block block;
  std::vector<BlockItem> items;

  ordered_json to_json() const;
  // Its JSON's shape as the page sees it, key for key with to_json().
  static constexpr const char* ts_name = "BlockWithItems";
  static auto ts_fields() {
    return std::make_tuple(ts::field("block", &BlockWithItems::block), ts::field("items", &BlockWithItems::items));
  }
};

// A trail.
struct Lineage {
  std::string id;
  std::string name;
  std::string created_at;
  std::string mode;  // "continuous" or "discrete"
  std::optional<std::string> parent_id;

  ordered_json to_json() const;
  // Its JSON's shape as the page sees it, key for key with to_json().
  static constexpr const char* ts_name = "Lineage";
  static auto ts_fields() {
    return std::make_tuple(ts::field("id", &Lineage::id), ts::field("name", &Lineage::name),
                           ts::field("created_at", &Lineage::created_at), ts::field("mode", &Lineage::mode),
                           ts::field("parent_id", &Lineage::parent_id));
  }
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
  // Its JSON's shape as the page sees it, key for key with to_json().
  static constexpr const char* ts_name = "Pin";
  static auto ts_fields() {
    return std::make_tuple(ts::field("id", &Pin::id), ts::field("lineage_id", &Pin::lineage_id),
                           ts::field("source_page_id", &Pin::source_page_id),
                           ts::field("source_page_lineage_id", &Pin::source_page_lineage_id),
                           ts::field("object_type", &Pin::object_type), ts::field("title", &Pin::title),
                           ts::field("content", &Pin::content), ts::field("status", &Pin::status),
                           ts::field("position", &Pin::position), ts::field("auto_insert", &Pin::auto_insert),
                           ts::field("diverged", &Pin::diverged), ts::field("created_at", &Pin::created_at),
                           ts::field("updated_at", &Pin::updated_at));
  }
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
  // Its JSON's shape as the page sees it, key for key with to_json().
  static constexpr const char* ts_name = "PinRefRow";
  static auto ts_fields() {
    return std::make_tuple(ts::field("id", &PinRefRow::id), ts::field("title", &PinRefRow::title),
                           ts::field("content", &PinRefRow::content), ts::field("updated_at", &PinRefRow::updated_at),
                           ts::field("scope_label", &PinRefRow::scope_label),
                           ts::field("lineage_id", &PinRefRow::lineage_id));
  }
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
  // Its JSON's shape as the page sees it, key for key with to_json().
  static constexpr const char* ts_name = "MentionRow";
  static auto ts_fields() {
    return std::make_tuple(ts::field("page_id", &MentionRow::page_id), ts::field("date", &MentionRow::date),
                           ts::field("page_number", &MentionRow::page_number),
                           ts::field("what_matters_now", &MentionRow::what_matters_now),
                           ts::field("lineage_id", &MentionRow::lineage_id),
                           ts::field("lineage_mode", &MentionRow::lineage_mode));
  }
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
  // Its JSON's shape as the page sees it, key for key with to_json().
  static constexpr const char* ts_name = "TevaloSession";
  static auto ts_fields() {
    return std::make_tuple(ts::field("id", &TevaloSession::id), ts::field("page_id", &TevaloSession::page_id),
                           ts::field("intended_min", &TevaloSession::intended_min),
                           ts::field("actual_sec", &TevaloSession::actual_sec),
                           ts::field("completed", &TevaloSession::completed),
                           ts::field("started_at", &TevaloSession::started_at),
                           ts::field("ended_at", &TevaloSession::ended_at));
  }
  static Result<TevaloSession> from_row(const sql::Row& row);
};

struct FoldResult {
  int64_t pages_moved = 0;
  int64_t pins_moved = 0;

  ordered_json to_json() const;
  // Its JSON's shape as the page sees it, key for key with to_json().
  static constexpr const char* ts_name = "FoldResult";
  static auto ts_fields() {
    return std::make_tuple(ts::field("pages_moved", &FoldResult::pages_moved),
                           ts::field("pins_moved", &FoldResult::pins_moved));
  }
};

struct ShiftEntry {
  std::string date;
  std::string text;
  std::optional<std::string> what_matters_now;

  ordered_json to_json() const;
  // Its JSON's shape as the page sees it, key for key with to_json().
  static constexpr const char* ts_name = "ShiftEntry";
  static auto ts_fields() {
    return std::make_tuple(ts::field("date", &ShiftEntry::date), ts::field("text", &ShiftEntry::text),
                           ts::field("what_matters_now", &ShiftEntry::what_matters_now));
  }
};

struct GroundData {
  std::optional<std::string> first_write_date;
  int64_t total_pages = 0;
  std::vector<std::string> writing_dates;
  std::vector<ShiftEntry> recent_shifts;

  ordered_json to_json() const;
  // Its JSON's shape as the page sees it, key for key with to_json().
  static constexpr const char* ts_name = "GroundData";
  static auto ts_fields() {
    return std::make_tuple(ts::field("first_write_date", &GroundData::first_write_date),
                           ts::field("total_pages", &GroundData::total_pages),
                           ts::field("writing_dates", &GroundData::writing_dates),
                           ts::field("recent_shifts", &GroundData::recent_shifts));
  }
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
  // Its JSON's shape as the page sees it, key for key with to_json().
  static constexpr const char* ts_name = "SaveLineInput";
  static auto ts_fields() {
    return std::make_tuple(ts::field("text", &SaveLineInput::text), ts::field("state", &SaveLineInput::state),
                           ts::field("pause_duration_ms", &SaveLineInput::pause_duration_ms));
  }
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
