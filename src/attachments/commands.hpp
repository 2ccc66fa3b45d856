// The attachment commands over the blob store and the attachments table:
// the shared insert path, add, list, local source and size, open, consent
// and local collection, and the walk that finds which blobs documents name.
// Callers: the command table (register.hpp), the legacy sweep, the merge.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "base/ts_type.hpp"
#include "base/result.hpp"
#include "op_log/op_log.hpp"
#include "store/db.hpp"
#include "sync/worker_slot.hpp"

namespace attachments {

namespace fs = std::filesystem;

// What the attachment code needs of the running application: its data
// directory and the system's opener. The application layer fills it.
struct AppHandle {
  std::function<base::Result<fs::path>()> data_dir;
  // Opens a file with the default application, detached.
  std::function<base::Status(const fs::path&)> open_path;
};

// Largest attachment accepted (100 MiB).
inline constexpr int64_t kMaxAttachmentBytes = 104857600;

// The attachment record answered to the page.
struct AttachmentDto {
  std::string blob_hash;
  std::string filename;
  std::optional<std::string> mime_type;
  int64_t size_bytes = 0;
  bool sync = false;
  bool has_local = false;
  std::string created_at;
  bool operator==(const AttachmentDto&) const = default;
  // Its JSON's shape as the page sees it, key for key with its to_json.
  static constexpr const char* ts_name = "AttachmentDto";
  static auto ts_fields() {
    return std::make_tuple(base::ts::field("blob_hash", &AttachmentDto::blob_hash),
                           base::ts::field("filename", &AttachmentDto::filename),
                           base::ts::field("mime_type", &AttachmentDto::mime_type),
                           base::ts::field("size_bytes", &AttachmentDto::size_bytes),
                           base::ts::field("sync", &AttachmentDto::sync),
                           base::ts::field("has_local", &AttachmentDto::has_local),
                           base::ts::field("created_at", &AttachmentDto::created_at));
  }
};

void to_json(base::ordered_json& j, const AttachmentDto& d);

// "file is {n} bytes; v0.4 caps attachments at 104857600".
std::string cap_message(uint64_t n);

// The MIME type of a file name by its extension, none when unknown.
std::optional<std::string> mime_for_filename(std::string_view filename);

// UTC RFC 3339 of `ms`, with 3 fraction digits unless they are all zero.
std::string time_text(int64_t ms);

// Refuses while the journal is locked ("unlock the app first") or while the
// connection is the empty stand-in, where a collection would see no
// references and delete every blob.
base::Status refuse_without_journal(const sql::Connection& conn);

}  // namespace attachments

namespace attachments::commands {

using Bytes = std::vector<uint8_t>;

// Hashes and writes the bytes, then records the row under the lock. No
// operation, no wake. The bytes are read in place, never copied.
base::Result<AttachmentDto> insert_attachment(const AppHandle& app, db::Db& db, std::span<const uint8_t> bytes,
                                              const std::string& filename,
                                              const std::optional<std::string>& mime_type,
                                              std::optional<bool> sync);

base::Result<AttachmentDto> attachment_add(const AppHandle& app, db::Db& db, op_log::OpLogEngine& engine,
                                           const std::string& source_path, std::optional<bool> sync);
base::Result<AttachmentDto> attachment_add_bytes(const AppHandle& app, db::Db& db, op_log::OpLogEngine& engine,
                                                 const Bytes& bytes, const std::string& filename,
                                                 const std::optional<std::string>& mime_type,
                                                 std::optional<bool> sync);
base::Result<std::vector<AttachmentDto>> attachment_list(db::Db& db);
base::Result<std::optional<std::string>> attachment_local_src(const AppHandle& app, const std::string& blob_hash);
base::Result<int64_t> attachment_local_bytes(db::Db& db);
// Hands a read-only copy named after `filename` (in opened/<hash>/ under
// the data directory) to the opener, never the blob itself.
base::Status attachment_open(const AppHandle& app, const std::string& blob_hash, const std::string& filename);

// The name a copy for the opener gets: path separators, control characters
// and the names "." and ".." cannot leave the folder; empty gives "file".
std::string sanitized_filename(std::string_view filename);

// Removes the opener's copies (opened/ under the data directory).
void remove_opened_copies(const fs::path& data_dir);

// Removes the temporary files of blob writes that never finished (a killed
// add leaves a whole plaintext copy); a write still running keeps its file.
// Outcomes go to the log only.
void remove_unfinished_writes(const fs::path& root);

// Consent change. Holds the database lock for the read and the transaction;
// the relay deletion runs after it is released.
base::Status attachment_set_sync_inner(db::Db& db, op_log::OpLogEngine& engine, sync::worker::WorkerSlot& slot,
                                       const std::string& blob_hash, bool sync);

// Local collection; holds the database lock for the whole run. Keeps what
// documents reference, rows created within the last hour and blob files
// modified within the last hour; also removes unfinished writes (not counted).
base::Result<int64_t> attachment_gc(const AppHandle& app, db::Db& db);

// Adds every string `attrs.blob_hash` found at any depth of `value`.
void walk_blob_hashes(const base::json& value, std::set<std::string>& out);

// Every 64-hex value following "blob_hash" in a text that does not parse.
void scan_blob_hashes(std::string_view text, std::set<std::string>& out);

// The blob hashes every page document and pin content names. The caller
// holds the database lock.
base::Result<std::set<std::string>> referenced_blob_hashes(sql::Connection& conn);

}  // namespace attachments::commands
