// The operation log: every change to synchronised content is recorded as an
// operation stamped with the hybrid logical clock. Commands build operations
// through the builders below while holding the database lock; the engine
// stamps and stores them as "local_only" rows of op_log.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"
#include "store/sqlite.hpp"

namespace op_log {

// ---- Operation kinds ----

bool is_valid_op_kind(std::string_view text);

class OpKindError {
 public:
  explicit OpKindError(std::string text) : text_(std::move(text)) {}
  const std::string& text() const { return text_; }
  // "invalid op kind "…" — must match ^[a-z][a-z0-9_]{0,31}$"
  std::string message() const;

 private:
  std::string text_;
};

class OpKind {
 public:
  // Validated construction for texts from outside.
  static std::variant<OpKind, OpKindError> parse(std::string_view text);
  static OpKind page_blob() { return OpKind("page_blob"); }
  static OpKind page_yjs() { return OpKind("page_yjs"); }
  static OpKind pin_op() { return OpKind("pin_op"); }
  static OpKind lineage_op() { return OpKind("lineage_op"); }
  static OpKind setting_op() { return OpKind("setting_op"); }
  static OpKind attachment_blob() { return OpKind("attachment_blob"); }
  static OpKind tombstone() { return OpKind("tombstone"); }
  const std::string& text() const { return text_; }
  bool operator==(const OpKind&) const = default;

 private:
  explicit OpKind(std::string text) : text_(std::move(text)) {}
  std::string text_;
};

// One operation before it is recorded.
struct Op {
  OpKind kind;
  std::optional<std::string> doc_id;
  base::json payload;
  int32_t stream_id = 0;
};

// Device-local settings keys: stored, never recorded, backfilled or synced.
bool is_device_local_setting(std::string_view key);

// The document id a device records with an operation of this kind and
// payload (the row it changes); none for settings and pin reorders. Received
// operations carry it too, so the backfill sees their rows as covered.
std::optional<std::string> doc_id_of(std::string_view kind, const base::json& payload);

// ---- Hybrid logical clock ----

struct Hlc {
  uint64_t physical_ms = 0;
  uint32_t logical = 0;
  // physical_ms << 16 | low 16 bits of logical.
  int64_t packed() const;
  bool operator==(const Hlc&) const = default;
};

class HlcGenerator {
 public:
  // Reads hlc_state row 1; no row starts at (0, 0).
  static base::Result<HlcGenerator> load(sql::Connection& conn);
  explicit HlcGenerator(Hlc last = {}) : last_(last) {}
  HlcGenerator(HlcGenerator&& o) noexcept : last_(o.last()) {}

  // Issues and persists the next value for the wall-clock reading `now_ms`;
  // on a failed write the in-memory value stays as it was. Never issues a
  // value that packs at or below one issued before: when the counter would
  // pass 0xFFFF the physical part advances by one instead.
  base::Result<Hlc> next_at(sql::Connection& conn, uint64_t now_ms);

  // Takes the larger of the current value and the one stored in conn's
  // hlc_state (used when the real database replaces a placeholder).
  base::Status absorb_stored(sql::Connection& conn);

  Hlc last() const;

 private:
  mutable std::mutex mu_;
  Hlc last_;
};

// ---- Engine ----

class OpLogEngine {
 public:
  explicit OpLogEngine(HlcGenerator clock) : clock_(std::move(clock)) {}

  // Records the operation as a "local_only" row and raises the clock columns
  // of the row it changed. The caller holds the database lock on conn.
  // With `replaces`, the row of that rowid goes in the same change, if it is
  // still unsent (see unsent_save).
  base::Result<std::pair<std::string, Hlc>> apply(sql::Connection& conn, Op op,
                                                  std::optional<int64_t> replaces = std::nullopt);

  // apply, logging a warning instead of failing; answers whether it recorded.
  bool try_apply(sql::Connection& conn, Op op, std::optional<int64_t> replaces = std::nullopt);

  HlcGenerator& clock() { return clock_; }

 private:
  HlcGenerator clock_;
};

using EngineRef = std::shared_ptr<OpLogEngine>;

// ---- Builders (none fails its caller; failures are logged) ----
// Each answers whether its operation was recorded, for callers that undo a
// failed record's partial writes on their own.

bool emit_page(OpLogEngine& engine, sql::Connection& conn, const std::string& page_id, const std::string& op_name,
               base::json fields, std::optional<int64_t> replaces = std::nullopt);
bool emit_pin(OpLogEngine& engine, sql::Connection& conn, const std::string& pin_id, const std::string& op_name,
              base::json fields);
bool emit_lineage(OpLogEngine& engine, sql::Connection& conn, const std::string& lineage_id,
                  const std::string& op_name, base::json fields);
bool emit_setting(OpLogEngine& engine, sql::Connection& conn, const std::string& key,
                  const std::optional<std::string>& value);
bool emit_page_yjs(OpLogEngine& engine, sql::Connection& conn, const std::string& page_id,
                   const std::vector<uint8_t>& update, const std::string& content_json,
                   std::optional<int64_t> replaces = std::nullopt);

// ---- Superseded saves ----

// The newest save of a page (`kind` with sub-operation `op_name`) that has
// never left this device: written here, still "local_only" and not yet
// sealed for the relay. No peer has seen it, so the page's next save of the
// same kind may take its place (OpLogEngine::apply's `replaces`) as long as
// the new one carries everything the old one did.
// The payload is read only when asked for: a save that replaces the row
// whole needs its rowid alone, and copying a large document out of its
// overflow pages is most of the lookup's cost.
struct UnsentSave {
  int64_t rowid = 0;
  std::string payload;  // the stored payload text, when read
};
enum class ReadPayload : bool { No, Yes };
base::Result<std::optional<UnsentSave>> unsent_save(sql::Connection& conn, const OpKind& kind,
                                                    const std::string& page_id, std::string_view op_name,
                                                    ReadPayload read = ReadPayload::Yes);

// Raises one per-field stamp of a pin ("shared_objects") or trail
// ("lineages") row, never lowering it; `table` is one of those two names.
base::Status raise_field_stamp(sql::Connection& conn, const char* table, const std::string& row_id,
                               const char* field, int64_t hlc_ts);

}  // namespace op_log
