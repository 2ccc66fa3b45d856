/*
 * Stores attachment bytes as files named by their hash and keeps one table row for each hash, with
 * consent, local presence and collection state. Both add commands end in insert_attachment, which
 * writes the file before it takes the database lock and records the row. Opening works on a copy
 * under opened/. A consent change commits locally first, then contacts the relay with the lock
 * released, then wakes sync. Collection gathers the hashes that documents name, adds recent rows
 * and deletes other blob files, so a missed reference would cost data.
 */
#include "attachments/commands.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "base/failure_code.hpp"
#include "attachments/backfill.hpp"
#include "attachments/op_builders.hpp"
#include "attachments/store.hpp"
#include "base/clock.hpp"
#include "base/durable.hpp"
#include "base/log.hpp"
#include "base/regular_file.hpp"
#include "command/args.hpp"
#include "store/lock_state.hpp"
#include "sync_config/config.hpp"
#include "sync/key_store.hpp"
#include "sync/sync_wake.hpp"
#include "sync/wire/attachment_object.hpp"

namespace attachments {
namespace {

auto logger() { return base::log::get("quorvel_lib::attachments"); }

std::string os_error(int e) { return fmt::format("{} (os error {})", std::strerror(e), e); }

// Valid text comes back from the lossy conversion unchanged, so a difference means some bytes were
// not UTF-8.
bool valid_utf8(std::string_view s) { return base::text::lossy_utf8(s) == s; }

}  // namespace

// A missing MIME type is written as null, not left out, so the page finds the same seven keys in
// each record.
void to_json(base::ordered_json& j, const AttachmentDto& d) {
  j = base::ordered_json::object();
  j["blob_hash"] = d.blob_hash;
  j["filename"] = d.filename;
  j["mime_type"] = d.mime_type ? base::ordered_json(*d.mime_type) : base::ordered_json(nullptr);
  j["size_bytes"] = d.size_bytes;
  j["sync"] = d.sync;
  j["has_local"] = d.has_local;
  j["created_at"] = d.created_at;
}

std::string cap_message(uint64_t n) {
  return fmt::format("file is {} bytes; v0.4 caps attachments at {}", n, kMaxAttachmentBytes);
}

// Lowercases ASCII letters only, independent of the locale: "Photo.JPG" becomes "photo.jpg" and
// gives image/jpeg.
std::optional<std::string> mime_for_filename(std::string_view filename) {
  std::string lower(filename);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  // The last dot decides: "a.tar.zip" gives "zip". A name ending in a dot yields an empty
  // extension, which matches no entry.
  const auto dot = lower.rfind('.');
  if (dot == std::string::npos) return std::nullopt;
  const std::string ext = lower.substr(dot + 1);
  static const std::pair<const char*, const char*> kTable[] = {
      {"md", "text/plain"},       {"txt", "text/plain"},      {"csv", "text/csv"},       {"json", "application/json"},
      {"pdf", "application/pdf"}, {"zip", "application/zip"}, {"png", "image/png"},      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},     {"gif", "image/gif"},       {"webp", "image/webp"},    {"svg", "image/svg+xml"},
      {"mp3", "audio/mpeg"},      {"wav", "audio/wav"},       {"mp4", "video/mp4"},      {"webm", "video/webm"},
  };
  for (const auto& [e, m] : kTable)
    if (ext == e) return std::string(m);
  return std::nullopt;
}

// 5000 ms is written without a fraction, 5250 ms with ".250".
std::string time_text(int64_t ms) { return base::rfc3339_utc(ms, ms % 1000 == 0 ? 0 : 3); }

// The lock test comes first, so a locked journal gets the answer with the kLocked code; the second
// refusal carries no code. attachment_gc must pass this before it reads any references.
base::Status refuse_without_journal(const sql::Connection& conn) {
  if (::commands::LOCKED_DB_PATH.get()) return base::Err{"unlock the app first", base::code::kLocked};
  if (::commands::STARTUP_FAILURE.get() || conn.main_path().empty())
    return base::Err{"the journal is not open, so its attachments cannot be changed"};
  return {};
}

}  // namespace attachments

namespace attachments::commands {
namespace {

using attachments::logger;

// The source's bytes, a regular file of at most the cap; the cap text is
// marked so that it goes out without the caller's prefix.
base::Result<Bytes> read_regular_file(const std::string& path) {
  base::RegularFileRead read = base::read_regular_file(path, kMaxAttachmentBytes);
  switch (read.outcome) {
    case base::RegularFileRead::Outcome::Read: return std::move(read.bytes);
    case base::RegularFileRead::Outcome::SystemError: return base::Err{os_error(read.error)};
    case base::RegularFileRead::Outcome::NotRegular: return base::Err{"not a regular file"};
    case base::RegularFileRead::Outcome::TooLarge: return base::Err{"\x01" + cap_message(read.size)};
  }
  // Reached only for an outcome outside the four cases; it gives the function a result on that
  // path too.
  return base::Err{"not a regular file"};
}

// The cap marker keeps the cap text free of the caller's prefix.
base::Err prefixed(const std::string& prefix, const std::string& text) {
  if (!text.empty() && text[0] == '\x01') return base::Err{text.substr(1)};
  return base::Err{prefix + text};
}

}  // namespace

// The blob is hashed and written without the lock, so a large file does not hold up other database
// work. If the row then fails, the file stays behind without one, and attachment_gc can take it
// once it is over an hour old and unreferenced.
base::Result<AttachmentDto> insert_attachment(const AppHandle& app, db::Db& db, std::span<const uint8_t> bytes,
                                              const std::string& filename,
                                              const std::optional<std::string>& mime_type,
                                              std::optional<bool> sync) {
  if (bytes.empty()) return base::Err{"file is empty"};
  // Checked here as well because attachment_add_bytes arrives without passing read_regular_file.
  // Exactly 104857600 bytes is still accepted.
  if (bytes.size() > static_cast<size_t>(kMaxAttachmentBytes)) return base::Err{cap_message(bytes.size())};
  QV_ASSIGN(fs::path root, backfill::app_data_dir_of(app));
  auto stored = store::store_blob(root, bytes);
  if (!stored.ok()) return base::Err{"write blob: " + stored.error()};
  const std::string hash = std::move(stored).value();
  // An empty MIME type counts as not given, so the extension decides then too.
  std::optional<std::string> mime = (mime_type && !mime_type->empty()) ? mime_type : mime_for_filename(filename);
  const int64_t now = backfill::now_ms();
  const std::string now_text = time_text(now);

  QV_ASSIGN(auto guard, db.lock());
  sql::Connection& conn = guard.conn();
  bool consent = false;
  int64_t retry_at = 0;
  // An explicit choice wins and leaves the retry time at 0. Without one, consent follows whether
  // sync is active, and a configuration that fails to load counts as inactive.
  if (sync) {
    consent = *sync;
  } else if (auto cfg = sync::config::load(conn); cfg.ok() && cfg->is_active()) {
    consent = true;
    // Twenty seconds ahead: an add at 1000000 ms stores 1020000.
    retry_at = now + 20000;
  }
  // Adding known bytes again refreshes the name, type and last_seen_at, and clears gc_swept
  // because the file is back. The columns sync, created_at and upload_retry_at_ms are not in the
  // update list, so an existing row keeps its values whatever this call asked for.
  QV_TRY(conn.execute(
      "INSERT INTO attachments (blob_hash, filename, mime_type, size_bytes, sync, has_local, created_at, "
      "last_seen_at, upload_retry_at_ms) VALUES (?1, ?2, ?3, ?4, ?5, 1, ?6, ?6, ?7) "
      "ON CONFLICT(blob_hash) DO UPDATE SET filename = excluded.filename, mime_type = excluded.mime_type, "
      "size_bytes = excluded.size_bytes, has_local = 1, gc_swept = 0, last_seen_at = excluded.last_seen_at",
      hash, filename, mime, static_cast<int64_t>(bytes.size()), consent ? int64_t{1} : int64_t{0}, now_text,
      retry_at));
  // Read back because a conflict keeps the earlier consent: adding with sync true over a row
  // holding 0 answers false.
  QV_ASSIGN(bool stored_sync, conn.query_row(
                                  "SELECT sync FROM attachments WHERE blob_hash = ?1",
                                  [](const sql::Row& r) { return r.flag(0); }, hash));
  // A collection between the write and the lock may have removed the file;
  // the row now says it is here, so it must be.
  if (!store::has_local(root, hash)) {
    if (auto w = store::write_blob(root, hash, bytes); !w.ok()) return base::Err{"write blob: " + w.error()};
  }
  return AttachmentDto{hash, filename, mime, static_cast<int64_t>(bytes.size()), stored_sync, true, now_text};
}

base::Result<AttachmentDto> attachment_add(const AppHandle& app, db::Db& db, op_log::OpLogEngine&,
                                           const std::string& source_path, std::optional<bool> sync) {
  // The open would stop at the NUL and read another file than the one named.
  if (source_path.find('\0') != std::string::npos) return base::Err{command::kNulInSourcePath};
  auto bytes = read_regular_file(source_path);
  if (!bytes.ok()) return prefixed("read source: ", bytes.error());
  std::string name = fs::path(source_path).filename().string();
  // "untitled" has no extension and no MIME type is passed on, so such a file is stored without a
  // type.
  if (name.empty() || !valid_utf8(name)) name = "untitled";
  return insert_attachment(app, db, *bytes, name, std::nullopt, sync);
}

base::Result<AttachmentDto> attachment_add_bytes(const AppHandle& app, db::Db& db, op_log::OpLogEngine&,
                                                 const Bytes& bytes, const std::string& filename,
                                                 const std::optional<std::string>& mime_type,
                                                 std::optional<bool> sync) {
  return insert_attachment(app, db, bytes, filename, mime_type, sync);
}

// Newest first. The row reader takes columns by position, so the SELECT list and the indexes must
// change together.
base::Result<std::vector<AttachmentDto>> attachment_list(db::Db& db) {
  QV_ASSIGN(auto guard, db.lock());
  return guard->query_all<AttachmentDto>(
      "SELECT blob_hash, filename, mime_type, size_bytes, sync, has_local, created_at FROM attachments "
      "ORDER BY created_at DESC",
      [](const sql::Row& r) -> base::Result<AttachmentDto> {
        AttachmentDto d;
        QV_ASSIGN(d.blob_hash, r.text(0));
        QV_ASSIGN(d.filename, r.text(1));
        QV_ASSIGN(d.mime_type, r.opt_text(2));
        QV_ASSIGN(d.size_bytes, r.i64(3));
        QV_ASSIGN(d.sync, r.flag(4));
        QV_ASSIGN(d.has_local, r.flag(5));
        QV_ASSIGN(d.created_at, r.text(6));
        return d;
      });
}

// Looks at the disk, not at the row's has_local. A blob that is not here is a successful answer
// without a value, not an error.
base::Result<std::optional<std::string>> attachment_local_src(const AppHandle& app, const std::string& blob_hash) {
  QV_ASSIGN(fs::path root, backfill::app_data_dir_of(app));
  if (!store::has_local(root, blob_hash)) return std::optional<std::string>();
  QV_ASSIGN(fs::path path, store::path_for(root, blob_hash));
  return std::optional<std::string>(base::text::lossy_utf8(path.string()));
}

// SUM over no rows is NULL in SQL; COALESCE turns that into 0 so the integer read works. The total
// comes from the rows, not from file sizes on disk.
base::Result<int64_t> attachment_local_bytes(db::Db& db) {
  QV_ASSIGN(auto guard, db.lock());
  return guard->query_row("SELECT COALESCE(SUM(size_bytes), 0) FROM attachments WHERE has_local = 1",
                          [](const sql::Row& r) { return r.i64(0); });
}

// Replacing byte by byte cannot damage multi-byte characters, whose bytes are all 0x80 or above in
// UTF-8. "../a/b" becomes ".._a_b", a single name inside the folder.
std::string sanitized_filename(std::string_view filename) {
  std::string out = base::text::lossy_utf8(filename);
  for (char& c : out)
    if (c == '/' || c == '\\' || (static_cast<unsigned char>(c) < 0x20) || c == 0x7f) c = '_';
  if (out.empty() || out == "." || out == "..") return "file";
  if (out.size() > 200) out.resize(200);  // a file name is at most 255 bytes
  // The cut at 200 can split a multi-byte character, so the text is converted once more. The gap
  // up to 255 leaves room for a replacement character, which takes three bytes.
  return base::text::lossy_utf8(out);
}

// Best effort: the error code is dropped, and a missing folder is not an error for remove_all.
void remove_opened_copies(const fs::path& data_dir) {
  std::error_code ec;
  fs::remove_all(data_dir / "opened", ec);
}

// A failure is logged and swallowed, so attachment_gc carries on with its collection even when
// this step did not work.
void remove_unfinished_writes(const fs::path& root) {
  auto removed = store::remove_stale_parts(root);
  if (!removed.ok())
    logger()->warn("attachment part sweep failed (silent): {}", removed.error());
  else if (*removed > 0)
    logger()->info("attachment part sweep: removed {} unfinished blob file(s)", *removed);
}

namespace {

// A fresh read-only copy: editing it cannot change the stored blob, which
// a hard link would allow.
base::Result<fs::path> make_open_copy(const fs::path& root, const fs::path& blob, const std::string& hash,
                                      const std::string& filename) {
  // One folder per hash keeps two blobs with the same file name from replacing each other's copy.
  const fs::path dir = root / "opened" / hash;
  if (const int e = base::make_dirs_durably(dir, 0777)) return base::Err{os_error(e)};
  const fs::path target = dir / sanitized_filename(filename);
  // The copy grows under a random hidden name and takes the final name only when complete, so two
  // opens at once do not write into the same file.
  const fs::path part = dir / ("." + base::uuid_v4() + ".part");
  std::error_code ec;
  fs::copy_file(blob, part, fs::copy_options::overwrite_existing, ec);
  if (ec) return base::Err{ec.message()};
  ::chmod(part.c_str(), 0444);
  // Opened after the chmod, hence read-only. O_NOFOLLOW makes the open fail if the name is a
  // symbolic link.
  const int fd = ::open(part.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  // Holds either the errno of the failed open or the result of put_in_place; zero means the copy
  // is under its final name. Otherwise the part file is removed.
  int e = fd < 0 ? errno : base::put_in_place(fd, part, target);
  if (fd >= 0) ::close(fd);
  if (e != 0) {
    ::unlink(part.c_str());
    return base::Err{os_error(e)};
  }
  return target;
}

}  // namespace

// The caller gets a general sentence and always the code kAttachmentOpenFailed; the underlying
// error text goes to the log only. A file that is not on this device is answered without a log
// line.
base::Status attachment_open(const AppHandle& app, const std::string& blob_hash, const std::string& filename) {
  auto root = backfill::app_data_dir_of(app);
  if (!root.ok()) {
    logger()->warn("attachment_open: no app data dir: {}", root.error());
    return base::Err{"could not reach this app's own storage", base::code::kAttachmentOpenFailed};
  }
  if (!store::has_local(*root, blob_hash)) return base::Err{"file not on this device", base::code::kAttachmentOpenFailed};
  auto path = store::path_for(*root, blob_hash);
  if (!path.ok()) {
    logger()->warn("attachment_open: no path for blob {}: {}", blob_hash, path.error());
    return base::Err{"could not find where this file is kept", base::code::kAttachmentOpenFailed};
  }
  auto copy = make_open_copy(*root, *path, blob_hash, filename);
  if (!copy.ok()) {
    logger()->warn("attachment_open: copy for {} failed: {}", blob_hash, copy.error());
    return base::Err{"could not hand this file to another app", base::code::kAttachmentOpenFailed};
  }
  // An application layer that installed no opener is handled as a failed open, since calling an
  // empty std::function would throw.
  base::Status opened = app.open_path ? app.open_path(*copy) : base::Status(base::Err{"no opener"});
  if (!opened.ok()) {
    logger()->warn("attachment_open: opener failed for {}: {}", blob_hash, opened.error());
    return base::Err{"could not hand this file to another app", base::code::kAttachmentOpenFailed};
  }
  return {};
}

// Works in three stages: read and transaction under the lock, relay deletion without it, then the
// wake. The local change stands once committed, whatever happens to the deletion or the wake.
base::Status attachment_set_sync_inner(db::Db& db, op_log::OpLogEngine& engine, sync::worker::WorkerSlot& slot,
                                       const std::string& blob_hash, bool sync) {
  struct RowState {
    bool sync = false;
    bool has_local = false;
    std::optional<std::string> object_key;
    std::optional<std::string> mime_type;
    int64_t size_bytes = 0;
  };
  // What the deletion needs, taken out of the database while the lock is held so the request can
  // run after its release.
  struct Relay {
    std::string url;
    std::string user_id;
    sync::keys::DeviceKeys device;
  };
  std::optional<Relay> relay;
  RowState row;
  bool inline_delivered = false;
  bool withdrawal = false;
  {
    QV_ASSIGN(auto guard, db.lock());
    sql::Connection& conn = guard.conn();
    QV_ASSIGN(row, conn.query_row(
                       "SELECT sync, has_local, object_key, mime_type, size_bytes FROM attachments WHERE blob_hash = ?1",
                       [](const sql::Row& r) -> base::Result<RowState> {
                         RowState s;
                         QV_ASSIGN(s.sync, r.flag(0));
                         QV_ASSIGN(s.has_local, r.flag(1));
                         QV_ASSIGN(s.object_key, r.opt_text(2));
                         QV_ASSIGN(s.mime_type, r.opt_text(3));
                         QV_ASSIGN(s.size_bytes, r.i64(4));
                         return s;
                       },
                       blob_hash));
    QV_ASSIGN(inline_delivered, backfill::delivered_inline(conn, blob_hash));
    // True only for a change from on to off. Setting off again on a row already off revokes
    // nothing.
    withdrawal = row.sync && !sync;
    // Without an active configuration or stored device keys, relay stays empty: the revocation is
    // still recorded below, and only the deletion request is skipped.
    if (withdrawal && row.object_key) {
      if (auto cfg = sync::config::load(conn); cfg.ok() && cfg->is_active()) {
        if (auto keys = sync::keys::load_device_keys(conn); keys.ok() && *keys)
          relay.emplace(Relay{*cfg->relay_url, *cfg->user_id, std::move(**keys)});
      }
    }
    QV_TRY(conn.exec("BEGIN"));
    // The lambda gathers the first failure of the flag, the revocation, the key reset or the
    // COMMIT itself, so one ROLLBACK covers them all. The recorded operation and the row therefore
    // change together or not at all.
    auto body = [&]() -> base::Status {
      QV_TRY(conn.execute("UPDATE attachments SET sync = ?1 WHERE blob_hash = ?2", sync ? int64_t{1} : int64_t{0},
                          blob_hash));
      if (withdrawal && row.object_key) {
        // Uses the key from the row read earlier; the next statement clears it in the table, and
        // the relay deletion still needs it afterwards.
        QV_TRY(op_log::emit_attachment_revocation(engine, conn, blob_hash, row.mime_type, row.size_bytes,
                                                  *row.object_key));
        QV_TRY(conn.execute("UPDATE attachments SET object_key = NULL, object_epoch = NULL WHERE blob_hash = ?1",
                            blob_hash));
      }
      return conn.exec("COMMIT");
    }();
    if (!body.ok()) {
      (void)conn.exec("ROLLBACK");
      return body;
    }
  }
  // Runs after the commit and outside the lock, so a slow relay blocks no database user. A failure
  // is logged and the call still succeeds.
  if (withdrawal && row.object_key && relay) {
    auto deleted = sync::wire::attachment_object::delete_attachment(relay->url, relay->device, relay->user_id,
                                                                    *row.object_key);
    if (!deleted.ok())
      logger()->warn(
          "attachment_set_sync: delete_attachment for {} (object {}) failed (local flag stays off; relay object may "
          "still exist): {}",
          blob_hash, *row.object_key, deleted.error().display());
  }
  // An immediate wake needs consent going from off to on, a local file, and bytes that did not
  // already travel inline. Off to on without a local file, or on to on, takes the scheduled wake
  // instead.
  const bool wake_now = sync && row.has_local && !row.sync && !inline_delivered;
  if (wake_now) {
    // The handle is empty when no worker is in the slot, and the mutex keeps it in place while the
    // flag is set.
    std::lock_guard lk(slot.mu);
    if (slot.handle) slot.handle->wake_state()->wake = true;
  } else if (auto guard = db.lock(); guard.ok()) {
    ::commands::schedule_sync_wake(slot, guard->conn());
  }
  return {};
}

// Takes the string as it stands, without checking that it is a hash. The set absorbs repeats.
void walk_blob_hashes(const base::json& value, std::set<std::string>& out) {
  if (value.is_array()) {
    for (const auto& v : value) walk_blob_hashes(v, out);
  } else if (value.is_object()) {
    auto attrs = value.find("attrs");
    if (attrs != value.end() && attrs->is_object()) {
      auto h = attrs->find("blob_hash");
      if (h != attrs->end() && h->is_string()) out.insert(h->get<std::string>());
    }
    // Goes through attrs again as an ordinary child, so hashes nested deeper inside attributes are
    // found too.
    for (const auto& [_, v] : value.items()) walk_blob_hashes(v, out);
  }
}

void scan_blob_hashes(std::string_view text, std::set<std::string>& out) {
  static constexpr std::string_view kKey = "blob_hash";
  size_t pos = 0;
  while ((pos = text.find(kKey, pos)) != std::string_view::npos) {
    // Steps over the characters between key and value: in "blob_hash":"ab… that is the quote,
    // colon and quote. Backslashes are skipped as well, for JSON escaped inside a string. The NUL
    // test is needed because strchr also matches the terminator of its set.
    size_t i = pos + kKey.size();
    pos = i;
    while (i < text.size() && std::strchr(" \t\r\n:\"\\", text[i]) && text[i] != '\0') ++i;
    // The length test comes before the cut, so a hash truncated at the end of the text is not
    // taken.
    if (i + 64 <= text.size() && store::is_blob_hash(text.substr(i, 64))) out.insert(std::string(text.substr(i, 64)));
  }
}

// A failing query or row ends the walk with an error, never a partial set; attachment_gc then
// stops before it deletes anything.
base::Result<std::set<std::string>> referenced_blob_hashes(sql::Connection& conn) {
  std::set<std::string> out;
  for (const char* sql : {"SELECT content_json FROM pages WHERE content_json IS NOT NULL",
                          "SELECT content FROM shared_objects WHERE content IS NOT NULL"}) {
    QV_ASSIGN(auto st, conn.prepare(sql));
    while (true) {
      QV_ASSIGN(bool has, st.step());
      if (!has) break;
      QV_ASSIGN(std::string text, st.row().text(0));
      auto doc = base::parse_json(text);
      // A document that does not parse still protects what it names.
      if (doc.ok()) walk_blob_hashes(*doc, out);
      else scan_blob_hashes(text, out);
    }
  }
  return out;
}

base::Result<int64_t> attachment_gc(const AppHandle& app, db::Db& db) {
  QV_ASSIGN(fs::path root, backfill::app_data_dir_of(app));
  QV_ASSIGN(auto guard, db.lock());
  sql::Connection& conn = guard.conn();
  QV_TRY(refuse_without_journal(conn));
  QV_ASSIGN(std::set<std::string> referenced, referenced_blob_hashes(conn));
  const int64_t now = backfill::now_ms();
  // One hour is 3600000 ms. The same cutoff serves for row creation and for file modification
  // times.
  const int64_t cutoff_ms = now - 3600 * 1000;
  // Kept apart from the referenced set, because only referenced rows get gc_swept cleared below,
  // not those that are merely recent.
  std::set<std::string> keep = referenced;
  QV_ASSIGN(auto recent, conn.query_all<std::string>(
                             "SELECT blob_hash FROM attachments WHERE created_at >= ?1",
                             [](const sql::Row& r) { return r.text(0); }, time_text(cutoff_ms)));
  keep.insert(recent.begin(), recent.end());
  for (const auto& h : referenced)
    QV_TRY(conn.execute("UPDATE attachments SET gc_swept = 0 WHERE blob_hash = ?1 AND gc_swept = 1", h));
  remove_unfinished_writes(root);
  QV_ASSIGN(auto listed, store::list_all(root));
  int64_t count = 0;
  for (const auto& h : listed) {
    if (keep.count(h)) continue;
    // A file written within the hour may belong to an add that has not
    // recorded its row yet.
    QV_ASSIGN(fs::path path, store::path_for(root, h));
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0) {
      // Seconds and nanoseconds become milliseconds: 10 s and 250000000 ns give 10250.
      const int64_t mtime_ms = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
      if (mtime_ms >= cutoff_ms) continue;
    }
    QV_TRY(store::delete_blob(root, h));
    // The row stays and is marked as swept, which lets the launch re-arm find it if a document
    // names the blob again. A file without a row updates nothing but is still counted.
    QV_TRY(conn.execute("UPDATE attachments SET has_local = 0, gc_swept = 1 WHERE blob_hash = ?1", h));
    ++count;
  }
  return count;
}

}  // namespace attachments::commands
