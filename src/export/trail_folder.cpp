#include "export/trail_folder.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <system_error>
#include <utility>

#include "base/durable.hpp"
#include "base/write_all.hpp"
#include "base/failure_code.hpp"
#include "export/refusal.hpp"
#include "export/target.hpp"

namespace trail_export {
namespace {

namespace fs = std::filesystem;

// Large enough for any attachment; a bigger "image" is not one of ours.
constexpr off_t kMaxImageBytes = 104857600;

std::string os_text(int e) { return std::system_category().message(e); }

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  bool ok() const { return fd_ >= 0; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  // Closes now, answering close's own error (0 when none).
  int close() {
    if (fd_ < 0) return 0;
    return ::close(std::exchange(fd_, -1)) == 0 ? 0 : errno;
  }

 private:
  int fd_ = -1;
};

// The normal components of R, or the refusal.
base::Result<std::vector<std::string>> components(const std::string& relative) {
  if (!relative.empty() && relative[0] == '/') return base::Err{"relative_path must not be absolute", base::code::kExportPathRefused};
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= relative.size()) {
    size_t end = relative.find('/', start);
    if (end == std::string::npos) end = relative.size();
    std::string part = relative.substr(start, end - start);
    start = end + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") return base::Err{"parent-dir traversal rejected", base::code::kExportPathRefused};
    out.push_back(std::move(part));
  }
  return out;
}

bool has_nul(const std::string& s) { return s.find('\0') != std::string::npos; }

// Folders and files the export makes are the user's alone; what was there
// before keeps its mode.
// (Files are 0600 from their staging file.)
constexpr mode_t kFolderMode = 0700;

// Deeper and wider than any trail tree the export writes.
constexpr int kSweepDepth = 64;
constexpr int kSweepFolders = 10000;

// Creates the folder and its missing parents, each kFolderMode and flushed
// into its parent; 0 or errno.
int make_folders(const fs::path& folder) { return base::make_dirs_durably(folder, kFolderMode); }

// The chosen folder itself, as given (a link to a folder is the user's
// choice); created with its parents when asked and missing. errno on failure.
base::Result<Fd> open_folder(const std::string& folder, bool create) {
  Fd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.ok()) return fd;
  if (errno != ENOENT || !create) return base::Err{os_text(errno)};
  if (int e = make_folders(folder)) return base::Err{os_text(e)};
  fd = Fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.ok()) return base::Err{os_text(errno)};
  return fd;
}

// Walks `dirs` below `dir`, each made when missing (when `create`) and
// opened without following a link. Answers the last folder, or errno.
int walk(Fd& dir, const std::vector<std::string>& dirs, size_t count, bool create) {
  for (size_t i = 0; i < count; ++i) {
    const std::string& name = dirs[i];
    if (has_nul(name)) return EINVAL;
    if (create) {
      if (int e = base::make_dir_durably_at(dir.get(), name.c_str(), kFolderMode)) return e;
    }
    // O_PATH opens a link itself, so a link is told apart from a file.
    Fd next(::openat(dir.get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!next.ok()) return errno;
    struct stat st {};
    if (::fstat(next.get(), &st) != 0) return errno;
    if (S_ISLNK(st.st_mode)) return ELOOP;
    if (!S_ISDIR(st.st_mode)) return ENOTDIR;
    dir = std::move(next);
  }
  return 0;
}

using base::write_all;

int copy_all(int from, int to) {
  char buf[1 << 16];
  for (;;) {
    ssize_t n = ::read(from, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return 0;
    if (int e = write_all(to, buf, static_cast<size_t>(n))) return e;
  }
}

// Whether two open regular files hold the same bytes.
bool same_bytes(int a, int b) {
  struct stat sa {}, sb {};
  if (::fstat(a, &sa) != 0 || ::fstat(b, &sb) != 0 || !S_ISREG(sa.st_mode) || !S_ISREG(sb.st_mode) ||
      sa.st_size != sb.st_size)
    return false;
  char ba[1 << 16], bb[1 << 16];
  for (;;) {
    ssize_t n = ::read(a, ba, sizeof ba);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return n == 0 && ::read(b, bb, 1) == 0;
    for (ssize_t got = 0; got < n;) {
      const ssize_t m = ::read(b, bb + got, static_cast<size_t>(n - got));
      if (m < 0 && errno == EINTR) continue;
      if (m <= 0) return false;
      got += m;
    }
    if (std::memcmp(ba, bb, static_cast<size_t>(n)) != 0) return false;
  }
}

bool within(const std::string& path, const std::string& root) {
  return path.size() > root.size() && path.compare(0, root.size(), root) == 0 && path[root.size()] == '/';
}

// The source opened for reading when it is a regular file within the cap
// that really lies in the data directory's images/ or blobs/ (judged from
// the opened file, so a link swapped in meanwhile changes nothing).
Fd open_source(const std::string& src, const std::optional<fs::path>& data_dir) {
  if (!data_dir || src.empty() || has_nul(src)) return Fd();
  Fd in(::open(src.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!in.ok()) return Fd();
  struct stat st {};
  if (::fstat(in.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > kMaxImageBytes) return Fd();
  char real[PATH_MAX];
  const std::string link = "/proc/self/fd/" + std::to_string(in.get());
  const ssize_t n = ::readlink(link.c_str(), real, sizeof real - 1);
  if (n <= 0) return Fd();
  const std::string opened(real, static_cast<size_t>(n));
  for (const char* folder : {"images", "blobs"}) {
    char* root = ::realpath((*data_dir / folder).c_str(), nullptr);
    if (!root) continue;
    const bool inside = within(opened, root);
    std::free(root);
    if (inside) {
      // Reads block again, as for any regular file.
      (void)::fcntl(in.get(), F_SETFL, ::fcntl(in.get(), F_GETFL) & ~O_NONBLOCK);
      return in;
    }
  }
  return Fd();
}

// Fills a staging file beside `name` in `dir` and puts it in place durably
// on `name` (replacing what is there, or only when nothing is), so a failed
// or killed write, or a power cut, never leaves a part under the final name.
// 0 or errno.
template <class Fill>
int write_staged(int dir, const std::string& name, bool replace, Fill fill) {
  std::string staging;
  Fd out(export_::create_staging_at(dir, staging));
  if (!out.ok()) return errno;
  int e = fill(out.get());
  if (e == 0)
    e = base::put_in_place_at(dir, out.get(), staging.c_str(), name.c_str(),
                              replace ? base::OnExisting::Replace : base::OnExisting::Refuse);
  if (e != 0) {
    (void)::unlinkat(dir, staging.c_str(), 0);
    return e;
  }
  // Closed last: the lock keeps a sweep away until the name is final.
  return out.close();
}

// Removes what killed exports left in `dir` and the folders below it that an
// export writes (never a hidden one), links never followed. `budget` bounds
// how many folders are visited, so a folder holding far more than an export
// (a home folder chosen by mistake) costs little.
void sweep_tree(int dir, int depth, int& budget) {
  export_::sweep_staging_at(dir);
  if (depth <= 0) return;
  const std::vector<std::string> folders = export_::names_at(dir, [](std::string_view name, unsigned char type) {
    return !name.empty() && name[0] != '.' && (type == DT_DIR || type == DT_UNKNOWN);
  });
  for (const std::string& name : folders) {
    if (--budget < 0) return;
    Fd sub(::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (sub.ok()) sweep_tree(sub.get(), depth - 1, budget);
  }
}

template <class T, class Read>
base::Result<std::vector<T>> collect(sql::Connection& conn, const char* sql, const char* what, Read read) {
  auto st = conn.prepare(sql);
  if (!st.ok()) return base::Err{std::string("prepare ") + what + ": " + st.error()};
  std::vector<T> out;
  while (true) {
    auto has = st->step();
    if (!has.ok()) return base::Err{std::string("collect ") + what + ": " + has.error()};
    if (!*has) break;
    auto row = read(st->row());
    if (!row.ok()) return base::Err{std::string("collect ") + what + ": " + row.error()};
    out.push_back(std::move(row).value());
  }
  return out;
}

base::ordered_json opt(const std::optional<std::string>& v) { return v ? base::ordered_json(*v) : base::ordered_json(); }

}  // namespace

base::ordered_json ExportData::to_json() const {
  using base::ordered_json;
  ordered_json out = ordered_json::object();
  ordered_json& ls = out["lineages"] = ordered_json::array();
  for (const auto& l : lineages)
    ls.push_back({{"id", l.id}, {"name", l.name}, {"mode", l.mode}, {"parent_id", opt(l.parent_id)},
                  {"created_at", l.created_at}});
  ordered_json& ps = out["pages"] = ordered_json::array();
  for (const auto& p : pages)
    ps.push_back({{"id", p.id},
                  {"date", p.date},
                  {"page_number", p.page_number},
                  {"lineage_id", opt(p.lineage_id)},
                  {"what_matters_now", opt(p.what_matters_now)},
                  {"content_json", opt(p.content_json)},
                  {"created_at", p.created_at},
                  {"updated_at", p.updated_at}});
  ordered_json& pins_json = out["pins"] = ordered_json::array();
  for (const auto& p : pins)
    pins_json.push_back({{"id", p.id},
                         {"lineage_id", opt(p.lineage_id)},
                         {"source_page_id", p.source_page_id},
                         {"object_type", p.object_type},
                         {"title", opt(p.title)},
                         {"content", p.content},
                         {"position", p.position},
                         {"auto_insert", p.auto_insert},
                         {"created_at", p.created_at},
                         {"updated_at", p.updated_at}});
  out["skipped_orphan_pin_count"] = skipped_orphan_pin_count;
  return out;
}

base::Result<fs::path> safe_join(const fs::path& folder, const std::string& relative) {
  QV_ASSIGN(std::vector<std::string> parts, components(relative));
  fs::path out = folder;
  for (const std::string& part : parts) out /= part;
  // Holds by construction; kept as the last word on confinement.
  auto [f, o] = std::mismatch(folder.begin(), folder.end(), out.begin(), out.end());
  if (f != folder.end() && !f->empty()) return base::Err{"path escapes target dir", base::code::kExportPathRefused};
  (void)o;
  return out;
}

base::Result<ExportData> list_data(sql::Connection& conn) {
  ExportData data;
  QV_ASSIGN(data.lineages,
            collect<ExportLineage>(
                conn, "SELECT id, name, mode, parent_id, created_at FROM lineages ORDER BY parent_id ASC NULLS FIRST, name ASC",
                "lineages", [](const sql::Row& r) -> base::Result<ExportLineage> {
                  ExportLineage l;
                  QV_ASSIGN(l.id, r.text(0));
                  QV_ASSIGN(l.name, r.text(1));
                  QV_ASSIGN(l.mode, r.text(2));
                  QV_ASSIGN(l.parent_id, r.opt_text(3));
                  QV_ASSIGN(l.created_at, r.text(4));
                  return l;
                }));
  QV_ASSIGN(data.pages, collect<ExportPage>(conn,
                                            "SELECT id, date, page_number, lineage_id, what_matters_now, content_json,\n"
                                            "                    created_at, updated_at\n"
                                            "             FROM pages\n"
                                            "             ORDER BY date ASC, page_number ASC",
                                            "pages", [](const sql::Row& r) -> base::Result<ExportPage> {
                                              ExportPage p;
                                              QV_ASSIGN(p.id, r.text(0));
                                              QV_ASSIGN(p.date, r.text(1));
                                              QV_ASSIGN(p.page_number, r.i64(2));
                                              QV_ASSIGN(p.lineage_id, r.opt_text(3));
                                              QV_ASSIGN(p.what_matters_now, r.opt_text(4));
                                              QV_ASSIGN(p.content_json, r.opt_text(5));
                                              QV_ASSIGN(p.created_at, r.text(6));
                                              QV_ASSIGN(p.updated_at, r.text(7));
                                              return p;
                                            }));
  auto orphans = conn.query_row("SELECT COUNT(*) FROM shared_objects WHERE source_page_id IS NULL",
                                [](const sql::Row& r) { return r.i64(0); });
  if (!orphans.ok()) return base::Err{"count orphan pins: " + orphans.error()};
  data.skipped_orphan_pin_count = *orphans;
  QV_ASSIGN(data.pins, collect<ExportPin>(conn,
                                          "SELECT id, lineage_id, source_page_id, object_type, title, content,\n"
                                          "                    position, auto_insert, created_at, updated_at\n"
                                          "             FROM shared_objects\n"
                                          "             WHERE source_page_id IS NOT NULL\n"
                                          "             ORDER BY position ASC",
                                          "pins", [](const sql::Row& r) -> base::Result<ExportPin> {
                                            ExportPin p;
                                            QV_ASSIGN(p.id, r.text(0));
                                            QV_ASSIGN(p.lineage_id, r.opt_text(1));
                                            QV_ASSIGN(p.source_page_id, r.text(2));
                                            QV_ASSIGN(p.object_type, r.text(3));
                                            QV_ASSIGN(p.title, r.opt_text(4));
                                            QV_ASSIGN(p.content, r.text(5));
                                            QV_ASSIGN(p.position, r.i64(6));
                                            QV_ASSIGN(p.auto_insert, r.flag(7));
                                            QV_ASSIGN(p.created_at, r.text(8));
                                            QV_ASSIGN(p.updated_at, r.text(9));
                                            return p;
                                          }));
  return data;
}

base::Result<ExportData> export_trail_folder_list_data(db::Db& db) {
  QV_TRY(export_::refuse_without_journal("export"));
  QV_ASSIGN(db::Db::Guard guard, db.lock());
  QV_TRY(export_::refuse_without_journal("export", &guard.conn()));
  return list_data(guard.conn());
}

base::Status export_trail_folder_prepare(const std::string& target_dir, bool overwrite) {
  if (target_dir.empty()) return base::Err{"empty target path"};
  // What a killed export into this folder left goes first, so it neither
  // stays nor makes the folder look used. Below the folder only on an
  // overwrite: otherwise anything below it makes it not empty anyway.
  if (auto folder = open_folder(target_dir, false); folder.ok()) {
    int budget = kSweepFolders;
    sweep_tree(folder->get(), overwrite ? kSweepDepth : 0, budget);
  }
  struct stat st {};
  if (::stat(target_dir.c_str(), &st) != 0) {
    if (int e = make_folders(target_dir)) return base::Err{"create target dir: " + os_text(e)};
  } else if (S_ISDIR(st.st_mode)) {
    DIR* dir = ::opendir(target_dir.c_str());
    if (!dir) return base::Err{"read target dir: " + os_text(errno)};
    bool any = false;
    for (;;) {
      errno = 0;
      const dirent* e = ::readdir(dir);
      if (!e) {
        any = any || errno != 0;  // an entry that cannot be read counts
        break;
      }
      const std::string_view name = e->d_name;
      if (name != "." && name != "..") {
        any = true;
        break;
      }
    }
    ::closedir(dir);
    if (any && !overwrite) return base::Err{"folder is not empty", base::code::kFolderNotEmpty};
  } else {
    return base::Err{"target exists and is not a folder", base::code::kNotAFolder};
  }

  auto folder = open_folder(target_dir, false);
  if (!folder.ok()) return base::Err{"create images dir: " + folder.error()};
  struct stat images {};
  if (::fstatat(folder->get(), "images", &images, AT_SYMLINK_NOFOLLOW) != 0) {
    if (int e = base::make_dir_durably_at(folder->get(), "images", kFolderMode))
      return base::Err{"create images dir: " + os_text(e)};
  }
  return {};
}

base::Status export_trail_folder_write(const std::string& target_dir, const std::string& relative_path,
                                       const std::string& content) {
  QV_TRY(safe_join(target_dir, relative_path));
  QV_ASSIGN(std::vector<std::string> parts, components(relative_path));
  auto folder = open_folder(target_dir, true);
  if (!folder.ok()) return base::Err{"create parent: " + folder.error()};
  Fd dir = std::move(folder).value();
  const size_t parents = parts.empty() ? 0 : parts.size() - 1;
  if (int e = walk(dir, parts, parents, true)) return base::Err{"create parent: " + os_text(e)};

  const std::string name = parts.empty() ? "." : parts.back();
  if (has_nul(name)) return base::Err{"write file: " + os_text(EINVAL)};
  // Only a regular file there is replaced: a link, a folder or a pipe
  // answers as opening it for writing would.
  struct stat st {};
  if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(st.st_mode)) {
    Fd there(::openat(dir.get(), name.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!there.ok()) return base::Err{"write file: " + os_text(errno)};
    return base::Err{"write file: not a regular file"};
  }
  if (int e = write_staged(dir.get(), name, true, [&](int fd) { return write_all(fd, content.data(), content.size()); }))
    return base::Err{"write file: " + os_text(e)};
  return {};
}

base::Result<bool> export_trail_folder_copy_image(const std::string& target_dir, const std::string& src_path,
                                                  const std::string& dest_filename,
                                                  const std::optional<fs::path>& data_dir,
                                                  const std::optional<std::string>& subfolder) {
  const std::string into = subfolder.value_or("images");
  if (into != "images" && into != "files") return base::Err{"folder must be images or files"};
  const std::string relative = into + "/" + dest_filename;
  QV_TRY(safe_join(target_dir, relative));
  QV_ASSIGN(std::vector<std::string> parts, components(relative));
  const size_t parents = parts.size() - 1;
  const std::string& name = parts.back();

  Fd in = open_source(src_path, data_dir);

  // Anything already there, a link included, is left alone. A plain file
  // holding this image's bytes (an earlier export into the same folder)
  // still counts as this run's image, so a rerun's README counts it.
  if (auto folder = open_folder(target_dir, false); folder.ok()) {
    Fd dir = std::move(folder).value();
    struct stat st {};
    if (walk(dir, parts, parents, false) == 0 && !has_nul(name) &&
        ::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      if (!in.ok() || !S_ISREG(st.st_mode)) return false;
      Fd there(::openat(dir.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
      return there.ok() && same_bytes(in.get(), there.get());
    }
  }

  if (!in.ok()) return false;

  auto folder = open_folder(target_dir, true);
  if (!folder.ok()) return base::Err{"create dest parent: " + folder.error()};
  Fd dir = std::move(folder).value();
  if (int e = walk(dir, parts, parents, true)) return base::Err{"create dest parent: " + os_text(e)};
  if (has_nul(name)) return base::Err{"copy image: " + os_text(EINVAL)};
  // A half copy under the final name would be kept forever: the next try
  // finds it and skips.
  if (int e = write_staged(dir.get(), name, false, [&](int fd) { return copy_all(in.get(), fd); }))
    return base::Err{"copy image: " + os_text(e)};
  return true;
}

base::Result<base::ordered_json> export_trail_zip_share(const std::vector<ZipTextFile>&, const std::vector<ZipImage>&,
                                                        const std::optional<ZipTextFile>&) {
  return base::Err{"export to one zip works on android; here, export to a folder"};
}

}  // namespace trail_export
