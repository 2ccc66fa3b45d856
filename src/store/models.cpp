/*
 * Converts between table rows, in-memory records and JSON, and decodes the one record that arrives
 * as JSON. Rows are read by column name, and the first strict read that fails ends the conversion
 * with its error. SaveLineInput has two ways in: text runs through a SAX handler that keeps
 * repeated top-level keys visible, a parsed value is walked directly, and both end in the same
 * field checks. The queries at the end bind an id and hand the matching from_row to the connection
 * as row reader. No state is kept between calls.
 */
#include "store/models.hpp"
#include "base/quote.hpp"

#include <charconv>
#include <cmath>
#include <limits>
#include <utility>

namespace models {

namespace {

using base::json;

// An empty optional becomes JSON null, so the key stays in the object instead of vanishing.
template <class T>
ordered_json opt(const std::optional<T>& v) {
  return v ? ordered_json(*v) : ordered_json(nullptr);
}
// Chosen when the caller passes std::move(field): the contained text moves into the JSON instead
// of being copied.
template <class T>
ordered_json opt(std::optional<T>&& v) {
  return v ? ordered_json(std::move(*v)) : ordered_json(nullptr);
}

template <class T>
ordered_json records(const std::vector<T>& items) {
  // Starts as an array, so an empty vector is written as [] and not as null.
  ordered_json out = ordered_json::array();
  for (const auto& item : items) out.push_back(item.to_json());
  return out;
}

// A flag that reads as false whatever goes wrong: the column may be NULL,
// of another type, or missing from an older table.
bool lenient_flag(const sql::Row& row, std::string_view column) {
  auto v = row.i64(column);
  // Any nonzero integer counts as true, so a stored 2 reads as true.
  return v.ok() && *v != 0;
}

// Shared by both Pin readers. It leaves source_page_lineage_id untouched, because a plain pins row
// need not have that column.
Result<Pin> read_pin(const sql::Row& row) {
  Pin p;
  QV_ASSIGN(p.id, row.text("id"));
  QV_ASSIGN(p.lineage_id, row.opt_text("lineage_id"));
  QV_ASSIGN(p.source_page_id, row.opt_text("source_page_id"));
  QV_ASSIGN(p.object_type, row.text("object_type"));
  QV_ASSIGN(p.title, row.opt_text("title"));
  QV_ASSIGN(p.content, row.text("content"));
  QV_ASSIGN(p.status, row.text("status"));
  QV_ASSIGN(p.position, row.i64("position"));
  // These two flags bypass QV_ASSIGN, so a failure here cannot fail the whole pin as it does for
  // the other columns.
  p.auto_insert = lenient_flag(row, "auto_insert");
  p.diverged = lenient_flag(row, "diverged");
  QV_ASSIGN(p.created_at, row.text("created_at"));
  QV_ASSIGN(p.updated_at, row.text("updated_at"));
  return p;
}

// ---- SaveLineInput decoding ----
// Error texts use the usual JSON-reader wording ("missing field `text`",
// "invalid type: floating point, expected i64").

// The kind of value only, never the value: it is the user's text.
std::string describe(const json& v) {
  switch (v.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return "boolean";
    // The parser stores non-negative integers as unsigned and negative ones as signed; both get
    // the same name in messages.
    case json::value_t::number_integer:
    case json::value_t::number_unsigned: return "integer";
    case json::value_t::number_float: return "floating point";
    case json::value_t::string: return "string";
    case json::value_t::array: return "sequence";
    case json::value_t::object: return "map";
    default: return "bytes";
  }
}

constexpr const char* kStructName = "struct SaveLineInput";

// For a pause of 1.5 this gives "invalid type: floating point, expected i64".
base::Err invalid_type(const json& v, const char* expected) {
  return base::err("invalid type: " + describe(v) + ", expected " + expected);
}

// n is the number of elements found, not the index of the missing one: an empty array reports
// length 0.
base::Err invalid_length(size_t n) {
  return base::err("invalid length " + std::to_string(n) + ", expected " + kStructName + " with 3 elements");
}

Result<std::string> read_string(const json& v) {
  if (!v.is_string()) return invalid_type(v, "a string");
  return v.get<std::string>();
}

// Null gives an empty optional. A float is refused even when it is whole, so 5.0 is an error while
// 5 is accepted.
Result<std::optional<int64_t>> read_pause(const json& v) {
  if (v.is_null()) return std::optional<int64_t>{};
  // Must come before the is_number_integer() test, which is also true for unsigned values. Without
  // the range check 9223372036854775808, one above the int64_t maximum, would turn negative in the
  // cast.
  if (v.is_number_unsigned()) {
    auto u = v.get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
      return base::err("invalid value: integer out of range, expected i64");
    return std::optional<int64_t>{static_cast<int64_t>(u)};
  }
  if (v.is_number_integer()) return std::optional<int64_t>{v.get<int64_t>()};
  return invalid_type(v, "i64");
}

// Borrows its value: the JSON it points into must outlive the entry and stay unmodified.
struct Entry {
  std::string key;
  const json* value;
};

// Members in the order they were read; a key may repeat when read from text.
Result<SaveLineInput> from_entries(const std::vector<Entry>& entries) {
  std::optional<std::string> text, state;
  // The outer optional says whether the key was seen, the inner one whether its value was a
  // number. With a single optional, a second "pause_duration_ms" after a null would go unnoticed.
  std::optional<std::optional<int64_t>> pause;
  for (const auto& e : entries) {
    if (e.key == "text") {
      // Tested before the value is read, so a repeated key is reported as a duplicate even if its
      // second value has the wrong type.
      if (text) return base::err("duplicate field `text`");
      QV_ASSIGN(text, read_string(*e.value));
    } else if (e.key == "state") {
      if (state) return base::err("duplicate field `state`");
      QV_ASSIGN(state, read_string(*e.value));
    } else if (e.key == "pause_duration_ms") {
      if (pause) return base::err("duplicate field `pause_duration_ms`");
      QV_ASSIGN(std::optional<int64_t> v, read_pause(*e.value));
      pause.emplace(v);
    }
  }
  // Reached once all entries have been read, so a wrong type or a duplicate is reported ahead of a
  // missing field. With both fields missing, `text` is the one named.
  if (!text) return base::err("missing field `text`");
  if (!state) return base::err("missing field `state`");
  // An absent pause and a null pause both end up as an empty optional.
  return SaveLineInput{std::move(*text), std::move(*state), pause.value_or(std::nullopt)};
}

// Length checks alternate with the reads so that the first problem from the left is the one
// reported: [5] fails on the type of element 0, while ["a"] fails with length 1. For the same
// reason a fourth element is refused after the first three have been read.
Result<SaveLineInput> from_array(const json& arr) {
  size_t n = arr.size();
  if (n < 1) return invalid_length(0);
  QV_ASSIGN(std::string text, read_string(arr[0]));
  if (n < 2) return invalid_length(1);
  QV_ASSIGN(std::string state, read_string(arr[1]));
  if (n < 3) return invalid_length(2);
  QV_ASSIGN(std::optional<int64_t> pause, read_pause(arr[2]));
  if (n > 3) return invalid_length(n);
  return SaveLineInput{std::move(text), std::move(state), pause};
}

// Builds the value from JSON text, keeping the members of a top-level object
// as an ordered list so that a repeated key can be seen.
class EntrySax : public nlohmann::json_sax<json> {
 public:
  // Each value event goes to add(), which decides where the value belongs. Returning true lets the
  // parser continue; false stops it.
  bool null() override { return add(nullptr); }
  bool boolean(bool v) override { return add(v); }
  bool number_integer(number_integer_t v) override { return add(v); }
  bool number_unsigned(number_unsigned_t v) override { return add(v); }
  bool number_float(number_float_t v, const string_t&) override { return add(v); }
  bool string(string_t& v) override { return add(std::move(v)); }
  bool binary(binary_t& v) override { return add(json::binary(std::move(v))); }
  bool start_object(std::size_t) override { return enter(json::object()); }
  bool key(string_t& k) override {
    // Held in the innermost open object until its value arrives. A key event comes after
    // start_object, so frames_ is not empty here.
    frames_.back().key = std::move(k);
    return true;
  }
  bool end_object() override { return leave(); }
  bool start_array(std::size_t) override { return enter(json::array()); }
  bool end_array() override { return leave(); }
  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception&) override {
    // Keeps the position and drops the library's own message, which can quote the input.
    error_ = "malformed JSON at byte " + std::to_string(position);
    return false;
  }

  const std::optional<std::string>& error() const { return error_; }
  const json& root() const { return root_; }
  // The entries point into members_, so they are valid while this handler lives and parses nothing
  // more.
  std::vector<Entry> entries() const {
    std::vector<Entry> out;
    for (const auto& [k, v] : members_) out.push_back(Entry{k, &v});
    return out;
  }

 private:
  // A container still being filled. The key is the last one read in an object; in an array it
  // stays empty.
  struct Frame {
    json value;
    std::string key;
  };

  bool enter(json container) {
    // Checked before the push, so exactly kMaxJsonDepth open containers are allowed and the next
    // one stops the parse.
    if (frames_.size() >= static_cast<size_t>(base::kMaxJsonDepth)) {
      error_ = "json nesting deeper than " + std::to_string(base::kMaxJsonDepth);
      return false;
    }
    frames_.push_back(Frame{std::move(container), {}});
    return true;
  }

  bool leave() {
    // The frame is popped before add() runs, so the finished container lands in its parent, or in
    // root_ when it was the outermost. Adding it first would put it inside itself.
    Frame f = std::move(frames_.back());
    frames_.pop_back();
    return add(std::move(f.value));
  }

  // For {"text":"a","x":{"k":1}}, "a" goes to members_ under "text"; 1 goes into the inner object
  // under "k"; when that object closes, it goes to members_ under "x". The outer object itself
  // stays empty and becomes root_.
  bool add(json v) {
    // Nothing is open, so this value is the whole document: a bare scalar or the outermost
    // container just closed.
    if (frames_.empty()) {
      root_ = std::move(v);
      return true;
    }
    // Arrays are tested first because a top-level array also has one frame, yet must keep its
    // elements. Below the top level a repeated key overwrites the earlier value.
    Frame& f = frames_.back();
    if (f.value.is_array())
      f.value.push_back(std::move(v));
    else if (frames_.size() == 1)
      members_.emplace_back(f.key, std::move(v));
    else
      f.value[f.key] = std::move(v);
    return true;
  }

  // Open containers, outermost first; the size is the current nesting depth.
  std::vector<Frame> frames_;
  // Members of a top-level object in reading order, repeats included; empty for other documents.
  std::vector<std::pair<std::string, json>> members_;
  // Complete for arrays and scalars; for a top-level object just its type is of use, since the
  // members are kept apart.
  json root_;
  std::optional<std::string> error_;
};

}  // namespace

// ---- Page ----

ordered_json Page::to_json() const {
  // The key order is the order of these assignments. A key added or renamed here needs the same
  // change in ts_fields().
  ordered_json j = ordered_json::object();
  j["id"] = id;
  j["date"] = date;
  j["page_number"] = page_number;
  j["context"] = opt(context);
  j["what_matters_now"] = opt(what_matters_now);
  j["what_shifted"] = opt(what_shifted);
  j["what_shifted_complete"] = what_shifted_complete;
  j["what_shifted_edited"] = what_shifted_edited;
  j["voice_memo_path"] = opt(voice_memo_path);
  j["voice_memo_transcript"] = opt(voice_memo_transcript);
  j["created_at"] = created_at;
  j["updated_at"] = updated_at;
  j["parent_id"] = opt(parent_id);
  j["is_open"] = is_open;
  j["lineage_id"] = opt(lineage_id);
  j["content_json"] = opt(content_json);
  // Written as an array of byte numbers. A present but empty blob gives [], while an absent one
  // leaves the key out.
  if (yjs_state) j["yjs_state"] = *yjs_state;
  return j;
}

// Lookup by name makes column order irrelevant and ignores extra columns, which suits the SELECT *
// queries below.
Result<Page> Page::from_row(const sql::Row& row) {
  Page p;
  QV_ASSIGN(p.id, row.text("id"));
  QV_ASSIGN(p.date, row.text("date"));
  QV_ASSIGN(p.page_number, row.i64("page_number"));
  QV_ASSIGN(p.context, row.opt_text("context"));
  QV_ASSIGN(p.what_matters_now, row.opt_text("what_matters_now"));
  QV_ASSIGN(p.what_shifted, row.opt_text("what_shifted"));
  QV_ASSIGN(p.what_shifted_complete, row.flag("what_shifted_complete"));
  QV_ASSIGN(p.what_shifted_edited, row.flag("what_shifted_edited"));
  QV_ASSIGN(p.voice_memo_path, row.opt_text("voice_memo_path"));
  QV_ASSIGN(p.voice_memo_transcript, row.opt_text("voice_memo_transcript"));
  QV_ASSIGN(p.created_at, row.text("created_at"));
  QV_ASSIGN(p.updated_at, row.text("updated_at"));
  QV_ASSIGN(p.parent_id, row.opt_text("parent_id"));
  QV_ASSIGN(p.is_open, row.flag("is_open"));
  QV_ASSIGN(p.lineage_id, row.opt_text("lineage_id"));
  QV_ASSIGN(p.content_json, row.opt_text("content_json"));
  // The index is checked before it is dereferenced, and the storage type before the blob is read.
  // Any failure leaves the field absent and the page still loads.
  if (auto i = row.index_of("yjs_state"); i.ok() && row.type(*i) == sql::Type::Blob) {
    auto bytes = row.blob(*i);
    if (bytes.ok()) p.yjs_state = std::move(bytes).value();
  }
  return p;
}

// ---- PageSummary ----

ordered_json PageSummary::to_json() const& { return PageSummary(*this).to_json(); }

// Moves the texts: a search answers every matching page's whole document.
ordered_json PageSummary::to_json() && {
  ordered_json j = ordered_json::object();
  // ordered_json keeps its members in a vector; 16 is the number of keys set below, so the vector
  // need not grow while they are added.
  j.get_ref<ordered_json::object_t&>().reserve(16);
  // From here on the summary's texts are moved out, so it must not be read afterwards. The const&
  // overload works on a copy for that reason.
  j["id"] = std::move(id);
  j["date"] = std::move(date);
  j["page_number"] = page_number;
  j["preview_lines"] = std::move(preview_lines);
  j["what_matters_now"] = opt(std::move(what_matters_now));
  j["what_shifted"] = opt(std::move(what_shifted));
  j["what_shifted_complete"] = what_shifted_complete;
  j["is_open"] = is_open;
  j["parent_id"] = opt(std::move(parent_id));
  j["lineage_id"] = opt(std::move(lineage_id));
  j["line_count"] = line_count;
  j["created_at"] = std::move(created_at);
  j["content_json"] = opt(std::move(content_json));
  j["pin_count"] = pin_count;
  j["backlink_count"] = backlink_count;
  j["updated_at"] = opt(std::move(updated_at));
  return j;
}

// ---- Line, SessionMarker, PageWithLines ----

ordered_json Line::to_json() const {
  ordered_json j = ordered_json::object();
  j["id"] = id;
  j["page_id"] = page_id;
  j["position"] = position;
  j["text"] = text;
  j["state"] = state;
  j["margin_mark"] = margin_mark;
  j["is_commitment"] = is_commitment;
  j["commitment_confirmed"] = commitment_confirmed;
  j["commitment_closed"] = commitment_closed;
  j["commitment_context"] = opt(commitment_context);
  // Null when no pause was recorded, which stays distinct from a pause of 0.
  j["pause_duration_ms"] = opt(pause_duration_ms);
  j["created_at"] = created_at;
  return j;
}

Result<Line> Line::from_row(const sql::Row& row) {
  Line l;
  QV_ASSIGN(l.id, row.text("id"));
  QV_ASSIGN(l.page_id, row.text("page_id"));
  QV_ASSIGN(l.position, row.i64("position"));
  QV_ASSIGN(l.text, row.text("text"));
  QV_ASSIGN(l.state, row.text("state"));
  // These flags are read strictly, unlike those of a pin: an unreadable value fails the whole
  // line.
  QV_ASSIGN(l.margin_mark, row.flag("margin_mark"));
  QV_ASSIGN(l.is_commitment, row.flag("is_commitment"));
  QV_ASSIGN(l.commitment_confirmed, row.flag("commitment_confirmed"));
  QV_ASSIGN(l.commitment_closed, row.flag("commitment_closed"));
  QV_ASSIGN(l.commitment_context, row.opt_text("commitment_context"));
  QV_ASSIGN(l.pause_duration_ms, row.opt_i64("pause_duration_ms"));
  QV_ASSIGN(l.created_at, row.text("created_at"));
  return l;
}

ordered_json SessionMarker::to_json() const {
  ordered_json j = ordered_json::object();
  j["id"] = id;
  j["page_id"] = page_id;
  j["timestamp"] = timestamp;
  j["label"] = opt(label);
  return j;
}

Result<SessionMarker> SessionMarker::from_row(const sql::Row& row) {
  SessionMarker m;
  QV_ASSIGN(m.id, row.text("id"));
  QV_ASSIGN(m.page_id, row.text("page_id"));
  QV_ASSIGN(m.timestamp, row.text("timestamp"));
  QV_ASSIGN(m.label, row.opt_text("label"));
  return m;
}

ordered_json PageWithLines::to_json() const {
  ordered_json j = ordered_json::object();
  // The page stays a nested object beside its lines, so the ids of page and lines cannot collide.
  j["page"] = page.to_json();
  j["lines"] = records(lines);
  j["session_markers"] = records(session_markers);
  return j;
}

// ---- Block, BlockItem, BlockWithItems ----

ordered_json Block::to_json() const {
  ordered_json j = ordered_json::object();
  j["id"] = id;
  j["page_id"] = page_id;
  j["block_type"] = block_type;
  j["name"] = opt(name);
  j["position"] = position;
  j["is_shared"] = is_shared;
  j["created_at"] = created_at;
  return j;
}

Result<Block> Block::from_row(const sql::Row& row) {
  Block b;
  QV_ASSIGN(b.id, row.text("id"));
  QV_ASSIGN(b.page_id, row.text("page_id"));
  QV_ASSIGN(b.block_type, row.text("block_type"));
  // A NULL name is accepted and left empty; the other columns of a block are required.
  QV_ASSIGN(b.name, row.opt_text("name"));
  QV_ASSIGN(b.position, row.i64("position"));
  QV_ASSIGN(b.is_shared, row.flag("is_shared"));
  QV_ASSIGN(b.created_at, row.text("created_at"));
  return b;
}

ordered_json BlockItem::to_json() const {
  ordered_json j = ordered_json::object();
  j["id"] = id;
  j["block_id"] = block_id;
  j["text"] = text;
  j["state"] = state;
  j["position"] = position;
  j["created_at"] = created_at;
  return j;
}

Result<BlockItem> BlockItem::from_row(const sql::Row& row) {
  BlockItem it;
  QV_ASSIGN(it.id, row.text("id"));
  QV_ASSIGN(it.block_id, row.text("block_id"));
  QV_ASSIGN(it.text, row.text("text"));
  QV_ASSIGN(it.state, row.text("state"));
  QV_ASSIGN(it.position, row.i64("position"));
  QV_ASSIGN(it.created_at, row.text("created_at"));
  return it;
}

ordered_json BlockWithItems::to_json() const {
  ordered_json j = ordered_json::object();
  j["block"] = block.to_json();
  // Items appear in vector order; no sorting by position happens here.
  j["items"] = records(items);
  return j;
}

// ---- Lineage ----

ordered_json Lineage::to_json() const {
  ordered_json j = ordered_json::object();
  j["id"] = id;
  j["name"] = name;
  j["created_at"] = created_at;
  j["mode"] = mode;
  j["parent_id"] = opt(parent_id);
  return j;
}

Result<Lineage> Lineage::from_row(const sql::Row& row) {
  Lineage l;
  QV_ASSIGN(l.id, row.text("id"));
  QV_ASSIGN(l.name, row.text("name"));
  QV_ASSIGN(l.created_at, row.text("created_at"));
  // The text is passed on as stored; this reader does not compare it with the known modes.
  QV_ASSIGN(l.mode, row.text("mode"));
  QV_ASSIGN(l.parent_id, row.opt_text("parent_id"));
  return l;
}

// ---- Pin ----

ordered_json Pin::to_json() const {
  ordered_json j = ordered_json::object();
  j["id"] = id;
  j["lineage_id"] = opt(lineage_id);
  j["source_page_id"] = opt(source_page_id);
  // Null for a pin read by from_row(); from_row_joined() is the reader that can fill it.
  j["source_page_lineage_id"] = opt(source_page_lineage_id);
  j["object_type"] = object_type;
  j["title"] = opt(title);
  j["content"] = content;
  j["status"] = status;
  j["position"] = position;
  j["auto_insert"] = auto_insert;
  j["diverged"] = diverged;
  j["created_at"] = created_at;
  j["updated_at"] = updated_at;
  return j;
}

Result<Pin> Pin::from_row(const sql::Row& row) { return read_pin(row); }

Result<Pin> Pin::from_row_joined(const sql::Row& row) {
  // The pin's own columns keep their strict rules here; failing softly applies to the joined
  // column alone.
  QV_ASSIGN(Pin p, read_pin(row));
  auto trail = row.opt_text("source_page_lineage_id");
  if (trail.ok()) p.source_page_lineage_id = std::move(trail).value();
  return p;
}

// ---- Records built by queries ----

ordered_json PinRefRow::to_json() const {
  ordered_json j = ordered_json::object();
  j["id"] = id;
  j["title"] = opt(title);
  // Optional here, although a full Pin requires its content.
  j["content"] = opt(content);
  j["updated_at"] = updated_at;
  j["scope_label"] = scope_label;
  j["lineage_id"] = opt(lineage_id);
  return j;
}

ordered_json MentionRow::to_json() const {
  ordered_json j = ordered_json::object();
  j["page_id"] = page_id;
  j["date"] = date;
  j["page_number"] = page_number;
  j["what_matters_now"] = opt(what_matters_now);
  j["lineage_id"] = opt(lineage_id);
  // Null stays possible for the mode independently of lineage_id, as each optional is written on
  // its own.
  j["lineage_mode"] = opt(lineage_mode);
  return j;
}

ordered_json TevaloSession::to_json() const {
  ordered_json j = ordered_json::object();
  j["id"] = id;
  j["page_id"] = page_id;
  j["intended_min"] = intended_min;
  j["actual_sec"] = actual_sec;
  j["completed"] = completed;
  j["started_at"] = started_at;
  j["ended_at"] = ended_at;
  return j;
}

Result<TevaloSession> TevaloSession::from_row(const sql::Row& row) {
  TevaloSession s;
  QV_ASSIGN(s.id, row.text("id"));
  QV_ASSIGN(s.page_id, row.text("page_id"));
  QV_ASSIGN(s.intended_min, row.i64("intended_min"));
  QV_ASSIGN(s.actual_sec, row.i64("actual_sec"));
  // Read strictly, so a session whose flag is unreadable gives an error and not an unfinished
  // session.
  QV_ASSIGN(s.completed, row.flag("completed"));
  QV_ASSIGN(s.started_at, row.text("started_at"));
  QV_ASSIGN(s.ended_at, row.text("ended_at"));
  return s;
}

ordered_json FoldResult::to_json() const {
  ordered_json j = ordered_json::object();
  j["pages_moved"] = pages_moved;
  j["pins_moved"] = pins_moved;
  return j;
}

ordered_json ShiftEntry::to_json() const {
  ordered_json j = ordered_json::object();
  j["date"] = date;
  j["text"] = text;
  j["what_matters_now"] = opt(what_matters_now);
  return j;
}

ordered_json GroundData::to_json() const {
  ordered_json j = ordered_json::object();
  j["first_write_date"] = opt(first_write_date);
  j["total_pages"] = total_pages;
  // Converts straight to an array of strings, in vector order; records() is for items that have a
  // to_json() of their own.
  j["writing_dates"] = writing_dates;
  j["recent_shifts"] = records(recent_shifts);
  return j;
}

// ---- SaveLineInput ----

ordered_json SaveLineInput::to_json() const {
  // The result can be fed back to from_json(), since a null pause is accepted there.
  ordered_json j = ordered_json::object();
  j["text"] = text;
  j["state"] = state;
  j["pause_duration_ms"] = opt(pause_duration_ms);
  return j;
}

Result<SaveLineInput> SaveLineInput::from_json(const json& value) {
  if (value.is_array()) return from_array(value);
  // A bare string, for example, gives "invalid type: string, expected struct SaveLineInput".
  if (!value.is_object()) return invalid_type(value, kStructName);
  std::vector<Entry> entries;
  // Stores addresses inside the caller's value, which outlives the entries used in this call.
  for (const auto& [k, v] : value.items()) entries.push_back(Entry{k, &v});
  return from_entries(entries);
}

Result<SaveLineInput> SaveLineInput::from_text(std::string_view text) {
  EntrySax sax;
  bool ok = base::sax_parse(text, &sax);
  // The handler's text is preferred; "invalid JSON" covers a parse that fails without the handler
  // having recorded a reason.
  if (!ok || sax.error()) return base::err(sax.error().value_or("invalid JSON"));
  // Uses the recorded members, because the root object is empty at this point; passing it to
  // from_json() would report `text` as missing.
  if (sax.root().is_object()) return from_entries(sax.entries());
  // Arrays and scalars have no top-level keys to repeat, so the parsed-value route is enough.
  return from_json(sax.root());
}

// ---- Shared single-row queries ----

Result<Page> query_page_by_id(sql::Connection& conn, std::string_view id) {
  // The id is bound to the placeholder and never becomes part of the SQL text.
  return conn.query_row("SELECT * FROM pages WHERE id = ?", Page::from_row, id);
}

Result<Page> query_first_page_of_lineage(sql::Connection& conn, std::string_view lineage_id) {
  // created_at is read as text, so the order is that of the strings and matches time as long as
  // the stamps share one format. Equal stamps leave the choice of page open.
  return conn.query_row("SELECT * FROM pages WHERE lineage_id = ? ORDER BY created_at ASC LIMIT 1", Page::from_row,
                        lineage_id);
}

Result<Line> query_line_by_id(sql::Connection& conn, std::string_view id) {
  return conn.query_row("SELECT * FROM lines WHERE id = ?", Line::from_row, id);
}

Result<SessionMarker> query_session_marker_by_id(sql::Connection& conn, std::string_view id) {
  return conn.query_row("SELECT * FROM session_markers WHERE id = ?", SessionMarker::from_row, id);
}

}  // namespace models
