/*
 * Does the attachment work of a launch on two detached threads. One marks swept attachments that
 * pages refer to again as live, then, if sync is set up, runs the registered upload and fetch
 * passes. The other clears leftover files and turns localImage nodes in saved pages into
 * attachments. The database lock is taken for short reads and writes and is not held here while
 * image files are read. Callbacks and passes share one mutex and are copied out before they are
 * called; the passes must be set before the threads start.
 */
#include "attachments/backfill.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "attachments/store.hpp"
#include "base/clock.hpp"
#include "base/log.hpp"
#include "journal/page_save.hpp"
#include "sync_config/config.hpp"
#include "sync/key_store.hpp"
#include "sync/wire/attachment_blob.hpp"

namespace attachments::backfill {
namespace {

auto logger() { return base::log::get("quorvel_lib::attachments::backfill"); }

std::mutex g_callback_mu;
FetchedCallback g_callback;
bool g_callback_set = false;
LaunchPasses g_launch_passes;  // under g_callback_mu

std::string os_error(int e) { return fmt::format("{} (os error {})", std::strerror(e), e); }

}  // namespace

int64_t now_ms() { return base::now_ms(); }

base::Result<fs::path> app_data_dir_of(const AppHandle& app) {
  if (!app.data_dir) return base::Err{"no application data directory"};
  return app.data_dir();
}

// No value means there is nothing to do with the relay, whether sync is inactive, keys are absent
// or a read failed; only failures are logged. The result owns its data, so callers use it after
// the database lock is gone.
std::optional<RelayContext> relay_context(db::Db& db) {
  auto guard = db.lock();
  if (!guard.ok()) {
    logger()->warn("attachment objects: db mutex poisoned: {}", guard.error());
    return std::nullopt;
  }
  sql::Connection& conn = guard->conn();
  auto cfg = sync::config::load(conn);
  if (!cfg.ok()) {
    logger()->warn("attachment objects: config load failed: {}", cfg.error());
    return std::nullopt;
  }
  if (!cfg->is_active()) return std::nullopt;
  auto device = sync::keys::load_device_keys(conn);
  if (!device.ok()) {
    logger()->warn("attachment objects: device keys load failed: {}", device.error());
    return std::nullopt;
  }
  if (!*device) return std::nullopt;
  auto user = sync::keys::load_user_keys(conn);
  if (!user.ok()) {
    logger()->warn("attachment objects: user keys load failed: {}", user.error());
    return std::nullopt;
  }
  if (!*user) return std::nullopt;
  // Address and user id are dereferenced without a check of their own, so is_active() has to imply
  // that both are set.
  return RelayContext{*cfg->relay_url, *cfg->user_id, std::move(**device), std::move(**user)};
}

base::Result<bool> any_swept_rows(sql::Connection& conn) {
  return conn.query_row("SELECT EXISTS(SELECT 1 FROM attachments WHERE gc_swept = 1)",
                        [](const sql::Row& r) { return r.flag(0); });
}

base::Result<uint64_t> rearm_referenced_attachments(db::Db& db) {
  QV_ASSIGN(auto guard, db.lock());
  sql::Connection& conn = guard.conn();
  QV_ASSIGN(bool any, any_swept_rows(conn));
  // Collecting the referenced hashes is the costly part, so it is skipped when no row is marked as
  // swept.
  if (!any) return uint64_t{0};
  QV_ASSIGN(auto referenced, commands::referenced_blob_hashes(conn));
  uint64_t count = 0;
  for (const auto& h : referenced) {
    // The gc_swept condition keeps live rows out of the count: with three referenced hashes of
    // which one was swept, the result is 1.
    QV_ASSIGN(int64_t n, conn.execute("UPDATE attachments SET gc_swept = 0 WHERE blob_hash = ?1 AND gc_swept = 1", h));
    count += static_cast<uint64_t>(n);
  }
  return count;
}

// True when a committed operation for this hash carried the chunks itself. An operation that only
// names a relay object parses with empty chunks and does not count.
base::Result<bool> delivered_inline(sql::Connection& conn, const std::string& blob_hash) {
  QV_ASSIGN(auto payloads, conn.query_all<sql::Bytes>(
                               "SELECT payload_blob FROM op_log WHERE op_kind = 'attachment_blob' AND doc_id = ?1 "
                               "AND state = 'committed'",
                               [](const sql::Row& r) -> base::Result<sql::Bytes> {
                                 QV_ASSIGN(auto b, r.opt_blob(0));
                                 // A NULL payload becomes empty bytes, so one such row does not
                                 // fail the whole query.
                                 return b ? *b : sql::Bytes{};
                               },
                               blob_hash));
  for (const auto& bytes : payloads) {
    auto parsed = sync::wire::attachment_blob::AttachmentBlobPayload::from_slice(
        std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    if (parsed.ok() && !parsed->chunks_b64.empty()) return true;
  }
  return false;
}

void set_fetched_callback(FetchedCallback callback) {
  std::lock_guard lk(g_callback_mu);
  // The first call wins, even one with an empty callback, which is why a flag is kept besides the
  // callback.
  if (g_callback_set) return;
  g_callback = std::move(callback);
  g_callback_set = true;
}

void notify_fetched(uint64_t count) {
  FetchedCallback cb;
  {
    std::lock_guard lk(g_callback_mu);
    cb = g_callback;
  }
  // Called on the copy with the mutex free, so the callback may take its time or call back into
  // these functions. A count of 0 is not reported.
  if (count > 0 && cb) cb(count);
}

// ---- Sweep ----

base::Result<std::vector<std::pair<std::string, std::string>>> pages_with_local_images(db::Db& db) {
  // LIKE is a coarse filter that also finds pages whose text merely mentions the word; convert_doc
  // decides on the parsed nodes. The rows are copied out, so the lock is free during the sweep.
  QV_ASSIGN(auto guard, db.lock());
  return guard->query_all<std::pair<std::string, std::string>>(
      "SELECT id, content_json FROM pages WHERE content_json IS NOT NULL AND content_json LIKE '%localImage%'",
      [](const sql::Row& r) -> base::Result<std::pair<std::string, std::string>> {
        QV_ASSIGN(auto id, r.text(0));
        QV_ASSIGN(auto text, r.text(1));
        return std::make_pair(std::move(id), std::move(text));
      });
}

namespace {

std::string_view trim(std::string_view s) {
  const char* ws = " \t\r\n\f\v";
  const auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  const auto e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

// Compares whole path components, so /d/images2/a.png is not inside /d/images although the text
// begins alike. The base itself does not count either, because at least one component must follow.
// Both paths must already be resolved.
bool inside(const fs::path& base, const fs::path& p) {
  auto b = base.begin();
  auto q = p.begin();
  for (; b != base.end(); ++b, ++q)
    if (q == p.end() || *q != *b) return false;
  return q != p.end();
}

// The file at a localPath, read only when it resolves to a regular file
// within the cap under the data directory's images/ or blobs/.
base::Result<commands::Bytes> read_local_image(const fs::path& root, const std::string& path) {
  std::error_code ec;
  // Resolves symbolic links and ".." before the folder test, so the test sees where the file
  // really lies. A file that does not exist fails here.
  const fs::path real = fs::canonical(path, ec);
  if (ec) return base::Err{fmt::format("read {}: {}", path, ec.message())};
  bool allowed = false;
  for (const char* folder : {"images", "blobs"}) {
    // The weak form accepts a folder that has not been created yet, so a missing images/ does not
    // stop a file in blobs/ from being read.
    const fs::path base = fs::weakly_canonical(root / folder, ec);
    if (!ec && inside(base, real)) allowed = true;
  }
  if (!allowed) return base::Err{fmt::format("read {}: not in this app's image folders", path)};
  // O_NONBLOCK keeps the open from hanging on a pipe, and O_NOFOLLOW refuses a symbolic link that
  // took the file's place after it was resolved.
  const int fd = ::open(real.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return base::Err{fmt::format("read {}: {}", path, os_error(errno))};
  struct stat st {};
  // Type and size are asked of the open descriptor, not the path, so they describe the file that
  // is then read.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return base::Err{fmt::format("read {}: not a regular file", path)};
  }
  if (st.st_size > kMaxAttachmentBytes) {
    ::close(fd);
    return base::Err{cap_message(static_cast<uint64_t>(st.st_size))};
  }
  commands::Bytes out(static_cast<size_t>(st.st_size));
  size_t done = 0;
  while (done < out.size()) {
    const ssize_t n = ::read(fd, out.data() + done, out.size() - done);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n < 0) {
      // Saved first because close may overwrite errno.
      const int e = errno;
      ::close(fd);
      return base::Err{fmt::format("read {}: {}", path, os_error(e))};
    }
    // A file that shrank since fstat ends early and the buffer is cut to what was read; bytes
    // added after fstat are not read.
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  ::close(fd);
  out.resize(done);
  return out;
}

}  // namespace

bool is_convertible(const base::json& attrs) {
  auto p = attrs.find("localPath");
  return p != attrs.end() && p->is_string() && !trim(p->get_ref<const std::string&>()).empty();
}

// Prefers the trimmed alt text, then the last part of localPath, then that of src, which is used
// only when localPath is not a string. Both slashes separate: C:\pics\cat.png gives cat.png. A
// path ending in a slash leaves nothing, and the name is then "image".
std::string local_image_filename(const base::json& attrs) {
  if (auto alt = attrs.find("alt"); alt != attrs.end() && alt->is_string()) {
    const auto t = trim(alt->get_ref<const std::string&>());
    if (!t.empty()) return std::string(t);
  }
  std::string path;
  if (auto p = attrs.find("localPath"); p != attrs.end() && p->is_string()) path = p->get<std::string>();
  else if (auto s = attrs.find("src"); s != attrs.end() && s->is_string()) path = s->get<std::string>();
  const auto cut = path.find_last_of("/\\");
  const std::string last = cut == std::string::npos ? path : path.substr(cut + 1);
  return last.empty() ? "image" : last;
}

// File facts come from the stored attachment, while collapsed, display and width carry over from
// the old node. A collapsed or display of the wrong type falls back to false or "block"; width is
// taken as it stands. The old path is not carried over.
base::json converted_attrs(const base::json& old_attrs, const AttachmentDto& added) {
  base::json out = base::json::object();
  out["blob_hash"] = added.blob_hash;
  auto c = old_attrs.find("collapsed");
  out["collapsed"] = (c != old_attrs.end() && c->is_boolean()) ? c->get<bool>() : false;
  out["created_at"] = added.created_at;
  auto d = old_attrs.find("display");
  out["display"] = (d != old_attrs.end() && d->is_string()) ? *d : base::json("block");
  out["filename"] = added.filename;
  out["kind"] = "image";
  out["mime_type"] = added.mime_type ? base::json(*added.mime_type) : base::json(nullptr);
  out["size_bytes"] = added.size_bytes;
  out["sync"] = added.sync;
  auto w = old_attrs.find("width");
  out["width"] = w != old_attrs.end() ? *w : base::json(nullptr);
  return out;
}

// Walks the document depth first, replaces nodes in place and returns how many it replaced. An
// error stops the walk with earlier nodes already changed, so the caller must then throw the
// document away.
base::Result<uint64_t> convert_doc(base::json& doc,
                                   const std::function<base::Result<base::json>(const base::json&)>& convert) {
  uint64_t n = 0;
  if (doc.is_array()) {
    for (auto& v : doc) {
      QV_ASSIGN(uint64_t k, convert_doc(v, convert));
      n += k;
    }
  } else if (doc.is_object()) {
    auto type = doc.find("type");
    if (type != doc.end() && type->is_string() && *type == "localImage") {
      auto a = doc.find("attrs");
      const base::json attrs = (a != doc.end()) ? *a : base::json::object();
      // A node without a usable localPath stays as it is and adds 0, so it does not hold back the
      // page's other images.
      if (!is_convertible(attrs)) return uint64_t{0};
      // Conversion comes before either member is changed, so a node that fails keeps its old type
      // and attributes.
      QV_ASSIGN(base::json next, convert(attrs));
      doc["type"] = "attachment";
      doc["attrs"] = std::move(next);
      return uint64_t{1};
    }
    for (auto& [_, v] : doc.items()) {
      QV_ASSIGN(uint64_t k, convert_doc(v, convert));
      n += k;
    }
  }
  return n;
}

// Each page is converted whole or deferred: one unreadable image among three leaves the stored
// page untouched, and the sweep goes on with the next page. The call itself fails only when the
// list of pages cannot be read.
base::Result<SweepCounts> run_sweep(const AppHandle& app, db::Db& db, op_log::OpLogEngine&) {
  QV_ASSIGN(auto pages, pages_with_local_images(db));
  SweepCounts counts;
  // A missing data directory is not an error yet; it comes up only when an image has to be read,
  // and then defers that page.
  auto root = app_data_dir_of(app);
  for (const auto& [id, text] : pages) {
    auto defer = [&, id = id](const std::string& why) {
      logger()->warn("image backfill skipped page {}: {}", id, why);
      ++counts.pages_deferred;
    };
    auto doc = base::parse_json(text);
    if (!doc.ok()) {
      defer(doc.error());
      continue;
    }
    auto convert = [&](const base::json& attrs) -> base::Result<base::json> {
      auto p = attrs.find("localPath");
      if (p == attrs.end() || !p->is_string()) return base::Err{"localImage has no localPath"};
      const std::string path = p->get<std::string>();
      if (!root.ok()) return base::Err{fmt::format("read {}: {}", path, root.error())};
      QV_ASSIGN(auto bytes, read_local_image(*root, path));
      QV_ASSIGN(auto added, commands::insert_attachment(app, db, bytes, local_image_filename(attrs), std::nullopt,
                                                        false));
      return converted_attrs(attrs, added);
    };
    auto converted = convert_doc(*doc, convert);
    if (!converted.ok()) {
      defer(converted.error());
      continue;
    }
    // Nothing was replaced, so the page is neither saved nor counted.
    if (*converted == 0) continue;
    std::string out;
    // Serialising can throw, and catching it here costs one page rather than the whole sweep.
    try {
      out = doc->dump();
    } catch (const std::exception& e) {
      defer(e.what());
      continue;
    }
    // The text read at the start goes along as the expected content, because the page may have
    // been edited while its images were being read. A refused save defers the page.
    auto saved = ::commands::save_page_content_inner_if_unchanged(db, id, text, out);
    if (!saved.ok()) {
      defer(saved.error());
      continue;
    }
    // Counted after the save, so images of deferred pages are not in the totals.
    ++counts.pages_converted;
    counts.images_converted += *converted;
  }
  return counts;
}

// ---- Launch ----

void set_launch_passes(LaunchPasses passes) {
  // A later call replaces the earlier passes, unlike the fetched callback. A thread that has
  // already copied them keeps its copy.
  std::lock_guard lk(g_callback_mu);
  g_launch_passes = std::move(passes);
}

void run_thread1(const AppHandle& app, const db::DbRef& db, const op_log::EngineRef& engine) {
  // Comes before the relay check because it needs just the local database, so it also runs without
  // sync. A failure is logged and the relay passes still follow.
  auto rearmed = rearm_referenced_attachments(*db);
  if (!rearmed.ok())
    logger()->warn("attachment re-arm failed (silent): {}", rearmed.error());
  else if (*rearmed > 0)
    logger()->info("attachment re-arm: {} swept row(s) are referenced again", *rearmed);
  auto context = relay_context(*db);
  if (!context) return;
  LaunchPasses passes;
  {
    std::lock_guard lk(g_callback_mu);
    passes = g_launch_passes;
  }
  if (passes.upload) {
    auto root = app_data_dir_of(app);
    if (!root.ok()) {
      logger()->warn("object upload failed (silent): {}", root.error());
    } else {
      auto sent = passes.upload(*db, *root, *context, *engine);
      if (!sent.ok())
        logger()->warn("object upload failed (silent): {}", sent.error());
      else if (*sent > 0)
        logger()->info("object upload: sent {} previously-authorised attachment(s)", *sent);
    }
  }
  // Runs whatever became of the upload, so a failed upload does not keep referenced attachments
  // from being fetched.
  if (passes.fetch) {
    auto root = app_data_dir_of(app);
    if (!root.ok()) {
      logger()->warn("object fetch failed (silent): {}", root.error());
    } else {
      auto got = passes.fetch(*db, *root, *context);
      if (!got.ok())
        logger()->warn("object fetch failed (silent): {}", got.error());
      else if (*got > 0)
        logger()->info("object fetch: fetched {} referenced attachment(s)", *got);
    }
  }
}

void run_thread2(const AppHandle& app, const db::DbRef& db, const op_log::EngineRef& engine) {
  // Without a data directory only this cleanup is skipped. It comes before the sweep, which may
  // write new attachment files.
  if (auto root = app_data_dir_of(app); root.ok()) {
    commands::remove_opened_copies(*root);
    commands::remove_unfinished_writes(*root);
  }
  auto counts = run_sweep(app, *db, *engine);
  if (!counts.ok()) {
    logger()->warn("image backfill failed (silent): {}", counts.error());
    return;
  }
  if (counts->pages_converted > 0 || counts->pages_deferred > 0 || counts->images_converted > 0)
    logger()->info("image backfill: {} images across {} pages converted, {} pages deferred",
                   counts->images_converted, counts->pages_converted, counts->pages_deferred);
}

// Both threads run at once and are not joined, so each holds its own copies of the application,
// database and engine handles instead of references to the caller's.
void run_background(AppHandle app, db::DbRef db, op_log::EngineRef engine) {
  std::thread([app, db, engine] { run_thread1(app, db, engine); }).detach();
  std::thread([app, db, engine] { run_thread2(app, db, engine); }).detach();
}

}  // namespace attachments::backfill
