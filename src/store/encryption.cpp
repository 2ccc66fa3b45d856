/*
 * Opens SQLite files with or without a key, and converts one between plain and encrypted by
 * building a staging copy and renaming it over the original. migrate_to_encrypted and rekey_file
 * only fill in a Plan; convert_file carries it out: export, optional prepare, sync, verification,
 * removal of the write-ahead log, rename. Openings end in a probe query, because a key that does
 * not fit shows only once a page is read. The launch-time functions deal with what an interrupted
 * run left, judging by which files exist, their headers and their modification times.
 */
#include "store/encryption.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <vector>

#include <openssl/crypto.h>

#include "base/durable.hpp"
#include "base/log.hpp"

namespace crypto {
namespace {

auto logger() { return base::log::get("quorvel_lib::crypto"); }

// Counting the rows of sqlite_master forces SQLite to read the first page, where a wrong key or a
// foreign file shows itself; opening and setting a key succeed without reading it. A zero-length
// file passes, since SQLite takes it as an empty database.
base::Status probe(sql::Connection& conn) {
  QV_ASSIGN(sql::Statement st, conn.prepare("SELECT count(*) FROM sqlite_master;"));
  while (true) {
    QV_ASSIGN(bool more, st.step());
    if (!more) break;
  }
  return {};
}

// Only the last extension is replaced, so the callers' extensions repeat ".db": "vurorov.db" with
// ".db.bak" gives "vurorov.db.bak".
std::filesystem::path with_extension(const std::filesystem::path& p, const char* ext) {
  std::filesystem::path out = p;
  out.replace_extension(ext);
  return out;
}

base::Err prefixed(const char* prefix, const std::string& detail) { return base::Err{std::string(prefix) + detail}; }

// Creates the staging file and copies the whole database of `source`
// (already open, keyed as it is) into it, keyed with `key` ("" writes a plain
// file).
base::Status export_into(sql::Connection& source, const std::filesystem::path& staging, const std::string& key,
                         const char* schema, const char* attach_error) {
  // The copy holds the whole journal: private from its first byte, not
  // narrowed later. SQLite gives its journal file the same mode.
  const int fd = ::open(staging.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  // O_EXCL refuses any existing name, a symbolic link included. The empty file made here is one
  // SQLite accepts as a new database, so the ATTACH below fills it and its mode stays 0600.
  if (fd < 0) return prefixed(attach_error, std::strerror(errno));
  ::close(fd);

  // The schema names are fixed words of this file, never input.
  const std::string attach = std::string("ATTACH DATABASE ?1 AS ") + schema + " KEY ?2;";
  // Path and key are bound, so quotes in either need no escaping. The KEY clause is there even for
  // a plain copy: without it SQLCipher would give the attached database the key of the main one.
  if (auto n = source.execute(attach, staging.string(), key); !n.ok()) return prefixed(attach_error, n.error());

  const std::string export_sql = std::string("SELECT sqlcipher_export('") + schema + "');";
  if (auto st = source.exec(export_sql); !st.ok()) return prefixed("sqlcipher_export failed: ", st.error());
  // Detaching lets go of the copy, so the later steps open it afresh from its file with
  // connections of their own.
  if (auto st = source.exec(std::string("DETACH DATABASE ") + schema + ";"); !st.ok())
    return prefixed("failed to detach: ", st.error());
  return {};
}

// Opens the complete staging copy with its new key and lets `prepare` write
// into it; secure_delete, because what it replaces may be a passphrase.
base::Status prepare_staged(const std::filesystem::path& staging, const std::optional<std::string>& key,
                            const PrepareStaged& prepare) {
  auto opened = key ? open_encrypted(staging, *key) : open_unencrypted(staging);
  if (!opened.ok()) return opened.take_error();
  // The setting belongs to the connection and is not stored in the file, so it has to be made
  // here, before prepare writes its first row.
  QV_TRY(opened->exec("PRAGMA secure_delete=ON;"));
  return prepare(*opened);
}

// The finished copy opens with its new key (a plain one with none) and its
// pages and indexes hold together.
base::Status verify_staged(const std::filesystem::path& staging, const std::optional<std::string>& key) {
  if (!key && check_db_encrypted(staging)) return base::Err{"Query is not read-only"};
  // A new connection reads the copy the way a later launch will, with the target key and nothing
  // carried over from the export.
  QV_ASSIGN(sql::Connection check, key ? open_encrypted(staging, *key) : open_unencrypted(staging));
  // A sound database answers with the single word "ok"; other text describes damage and goes into
  // the error.
  QV_ASSIGN(std::string verdict, check.query_row("PRAGMA quick_check;", [](const sql::Row& r) { return r.text(0); }));
  if (verdict != "ok") return base::Err{"quick_check: " + verdict};
  return {};
}

// Folds the journal's write-ahead log into it and removes the log, then
// closes the journal. The log's frames belong to the file being replaced
// (before an encryption they are its plaintext), so none may outlive it.
base::Status retire_wal(sql::Connection& source, const std::filesystem::path& path) {
  auto mode = source.query_row("PRAGMA journal_mode=DELETE;", [](const sql::Row& r) { return r.text(0); });
  if (!mode.ok()) return prefixed("failed to set journal mode: ", mode.error());
  if (*mode != "delete") return prefixed("failed to set journal mode: ", *mode);
  source.close();
  std::error_code ec;
  // SQLite finds a log by its name beside the database, so one left here would be matched with the
  // new file after the rename. The source is closed first, so its own handle cannot be what keeps
  // the log.
  const std::filesystem::path wal = path.string() + "-wal";
  if (std::filesystem::exists(std::filesystem::symlink_status(wal, ec)))
    return base::Err{"failed to set journal mode: the write-ahead log is still in use"};
  return {};
}

// The steps every conversion shares. The journal stays in place, untouched
// but for its log, until one rename puts the finished copy over it; on any
// failure before that the copy goes and the journal is as it was.
struct Plan {
  std::optional<std::string> from, to;  // keys of the journal and of the copy; none: plain
  std::filesystem::path staging;
  // Spliced into SQL text by export_into, unlike the path and the key, so it must stay a plain
  // literal word.
  const char* schema;
  // The three prefixes name the step that failed and go in front of the database's own message.
  const char* open_error;
  const char* attach_error;
  const char* verify_error;
};

// What another connection writes to the journal after the export would be missing from the copy,
// so the caller must keep the file to itself for the whole call. The source connection stays open
// past the export because retire_wal needs it to fold the log in.
base::Status convert_file(const std::filesystem::path& path, const Plan& plan, ConversionFiles& files,
                          const PrepareStaged& prepare) {
  const std::filesystem::path staging_journal = plan.staging.string() + "-journal";
  // An old staging file would make the exclusive creation in export_into fail, and an old
  // "-journal" beside the new copy could be taken by SQLite for a rollback to carry out on it.
  files.remove(plan.staging);
  files.remove(staging_journal);
  // Error returns from the export onwards go through here, so none leaves a copy behind. An empty
  // prefix passes on a text that export_into or retire_wal has already prefixed.
  auto fail = [&](const char* prefix, const std::string& detail) -> base::Status {
    files.remove(plan.staging);
    files.remove(staging_journal);
    return prefixed(prefix, detail);
  };

  auto source = plan.from ? open_encrypted(path, *plan.from) : open_unencrypted(path);
  if (!source.ok()) return prefixed(plan.open_error, source.error());
  if (auto st = export_into(*source, plan.staging, plan.to.value_or(std::string()), plan.schema, plan.attach_error);
      !st.ok()) {
    // After a failed export the staging copy may still be attached to this connection; closing it
    // first releases the file before it is removed.
    source->close();
    return fail("", st.error());
  }
  files.reached("exported");
  if (prepare) {
    if (auto st = prepare_staged(plan.staging, plan.to, prepare); !st.ok())
      return fail("failed to prepare the new db: ", st.error());
    files.reached("prepared");
  }

  // On disk, file and name, before it is trusted to replace anything.
  const std::filesystem::path dir = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
  // Contents first, then the folder entry. If the rename could reach the disk ahead of the
  // contents, a power cut might leave the journal's path on an incomplete file.
  if (auto ec = files.sync(plan.staging)) return fail("failed to write the new db: ", ec.message());
  if (auto ec = files.sync(dir)) return fail("failed to write the new db: ", ec.message());
  // Checked before retire_wal, so a bad copy is thrown away while even the journal's log is still
  // untouched.
  if (auto st = verify_staged(plan.staging, plan.to); !st.ok()) return fail(plan.verify_error, st.error());
  files.reached("verified");

  if (auto st = retire_wal(*source, path); !st.ok()) return fail("", st.error());
  // Both paths lie in the same folder, as they differ only in extension, so the rename stays
  // within one file system and swaps the files in a single step.
  if (auto ec = files.rename(plan.staging, path)) return fail("failed to replace db file: ", ec.message());
  // The journal is converted; a crash before the folder reaches the disk
  // brings back the old one whole, which the next launch opens as before.
  if (auto ec = files.sync(dir))
    logger()->warn("could not sync the data directory after a conversion: {}", ec.message());
  return {};
}

// Looks at the first 16 bytes without opening a database. A plain file starts with this fixed text
// and its closing zero byte, while SQLCipher's default format starts with a random salt. A short,
// unreadable or linked file answers false, and O_NONBLOCK keeps a named pipe from blocking the
// open.
bool has_plain_header(const std::filesystem::path& path) {
  static const char kHeader[16] = {'S', 'Q', 'L', 'i', 't', 'e', ' ', 'f', 'o', 'r', 'm', 'a', 't', ' ', '3', '\0'};
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return false;
  char header[16];
  const bool read_all = ::read(fd, header, sizeof header) == static_cast<ssize_t>(sizeof header);
  ::close(fd);
  return read_all && std::memcmp(header, kHeader, sizeof header) == 0;
}

// The backup and the copies moved aside from it (vurorov.db.bak-<ms>).
std::vector<std::filesystem::path> backups_of(const std::filesystem::path& db_path) {
  // The dash in the prefix matters: "vurorov.db.bak-17" is taken, "vurorov.db.bak2" is not. A
  // folder that cannot be opened gives an empty list. Paths are collected first, so callers delete
  // only after the listing is over.
  std::vector<std::filesystem::path> out;
  const auto backup = backup_path(db_path);
  const std::string aside_prefix = backup.filename().string() + "-";
  std::error_code ec;
  const auto dir = db_path.has_parent_path() ? db_path.parent_path() : std::filesystem::path(".");
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    const std::string name = entry.path().filename().string();
    if (name == backup.filename().string() || name.starts_with(aside_prefix)) out.push_back(entry.path());
  }
  return out;
}

// A bare name such as "vurorov.db" has an empty parent path, which cannot be opened or synced, so
// "." stands in for it.
std::filesystem::path folder_of(const std::filesystem::path& db_path) {
  return db_path.has_parent_path() ? db_path.parent_path() : std::filesystem::path(".");
}

// A removed copy stays removed through a power cut only once its folder is
// on disk; a plaintext one would come back beside the encrypted journal.
void sync_removals(const std::filesystem::path& db_path) {
  if (const int e = base::sync_path(folder_of(db_path)))
    logger()->warn("could not flush the data directory after removing a conversion's copies: {}", std::strerror(e));
}

// Gives four paths whether or not they exist: both staging names, each followed by the rollback
// journal SQLite would put beside it.
std::vector<std::filesystem::path> staging_files_of(const std::filesystem::path& db_path) {
  std::vector<std::filesystem::path> out;
  for (const auto& staging : {staging_encrypted_path(db_path), staging_rekeyed_path(db_path)}) {
    out.push_back(staging);
    out.push_back(staging.string() + "-journal");
  }
  return out;
}

}  // namespace

// Must run before anything reads the file, since SQLCipher needs the key from the first page on.
// Success means only that the key was accepted for use; whether it fits is left to probe.
base::Status apply_key(sql::Connection& conn, const std::string& passphrase) {
  if (passphrase.find('\0') != std::string::npos) return base::Err{kNulInPassphrase};
  int rc = sqlite3_key_v2(conn.raw(), "main", passphrase.data(), static_cast<int>(passphrase.size()));
  if (rc != SQLITE_OK) return base::Err{conn.errmsg()};
  return {};
}

base::Result<sql::Connection> open_encrypted(const std::filesystem::path& path, const std::string& passphrase) {
  QV_ASSIGN(sql::Connection conn, sql::Connection::open(path.string()));
  QV_TRY(apply_key(conn, passphrase));
  QV_TRY(probe(conn));
  return conn;
}

base::Result<sql::Connection> open_unencrypted(const std::filesystem::path& path) {
  QV_ASSIGN(sql::Connection conn, sql::Connection::open(path.string()));
  QV_TRY(probe(conn));
  return conn;
}

// Matches SQLite's message anywhere in the text, so an error that already carries a prefix, as in
// "failed to open encrypted db: file is not a database", is recognised too. Rewording errors on
// the way here must keep that phrase.
bool is_wrong_key_error(const std::string& error) {
  return error.find("file is not a database") != std::string::npos;
}

// Adds at most one cause, the directory before the file. A missing file adds nothing, so the
// database's own message then stands alone.
std::string open_failure_text(const std::filesystem::path& db_path, const std::string& error) {
  std::string out = "failed to open database: " + error;
  const std::filesystem::path dir = db_path.has_parent_path() ? db_path.parent_path() : ".";
  if (::access(dir.c_str(), W_OK) != 0) {
    out += " (the data directory " + dir.string() + " cannot be written: " + std::strerror(errno) + ")";
  } else if (::access(db_path.c_str(), R_OK | W_OK) != 0 && errno != ENOENT) {
    out += " (" + db_path.filename().string() + " cannot be read and written: " + std::strerror(errno) + ")";
  }
  return out;
}

// The existence test comes before the opening, and a missing file answers false. After that every
// failure answers true, also one that has nothing to do with a key, such as a file that may not be
// read. A zero-length file counts as plain.
bool check_db_encrypted(const std::filesystem::path& path) {
  std::error_code ec;
  auto st = std::filesystem::status(path, ec);
  if (ec || !std::filesystem::exists(st)) return false;
  auto conn = sql::Connection::open(path.string());
  if (!conn.ok()) return true;
  return !probe(*conn).ok();
}

void ConversionFiles::reached(std::string_view) {}

std::error_code ConversionFiles::rename(const std::filesystem::path& from, const std::filesystem::path& to) {
  std::error_code ec;
  std::filesystem::rename(from, to, ec);
  return ec;
}

std::error_code ConversionFiles::rename_noreplace(const std::filesystem::path& from, const std::filesystem::path& to) {
  // The kernel checks and renames in one step, so nothing can appear at the target in between.
  // Only EINVAL (the flag is not supported there) and ENOSYS (no such call) lead to the fallback;
  // other errors, EEXIST among them, are the answer.
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  if (errno != EINVAL && errno != ENOSYS) return {errno, std::generic_category()};
  // File systems without RENAME_NOREPLACE: a hard link fails on an existing
  // target just the same.
  if (::link(from.c_str(), to.c_str()) != 0) return {errno, std::generic_category()};
  // Between the link and this unlink the file has both names, so it is never without one. If the
  // old name cannot go, the new one is taken back; errno is saved first because the second unlink
  // may change it.
  if (::unlink(from.c_str()) != 0) {
    const int saved = errno;
    (void)::unlink(to.c_str());
    return {saved, std::generic_category()};
  }
  return {};
}

// A missing file is no error here. One that could not be removed comes to light in the next
// conversion, when export_into fails to create it.
void ConversionFiles::remove(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::remove(path, ec);
}

std::error_code ConversionFiles::sync(const std::filesystem::path& path) {
  if (const int e = base::sync_path(path)) return {e, std::generic_category()};
  return {};
}

namespace {
// Not owned: a test keeps its object alive until it has put another pointer or null here.
std::atomic<ConversionFiles*> g_test_files{nullptr};
}  // namespace

// As a default argument this is evaluated at each call, so a replacement takes effect from the
// next conversion on, while a running one keeps the object it was given.
ConversionFiles& real_files() {
  static ConversionFiles files;
  if (ConversionFiles* f = g_test_files.load()) return *f;
  return files;
}

void set_files_for_tests(ConversionFiles* files) { g_test_files.store(files); }

// A further staging name has to be added to staging_files_of as well, or the launch-time removals
// will not find it.
std::filesystem::path staging_encrypted_path(const std::filesystem::path& p) {
  return with_extension(p, ".db.encrypted");
}
std::filesystem::path staging_rekeyed_path(const std::filesystem::path& p) { return with_extension(p, ".db.rekeyed"); }
std::filesystem::path backup_path(const std::filesystem::path& p) { return with_extension(p, ".db.bak"); }

base::Status migrate_to_encrypted(const std::filesystem::path& path, const std::string& passphrase,
                                  ConversionFiles& files, const PrepareStaged& prepare) {
  // Checked before convert_file, so a refused passphrase touches nothing on disk. The export binds
  // the key itself and would not pass through the same check in apply_key.
  if (passphrase.find('\0') != std::string::npos) return base::Err{kNulInPassphrase};
  const Plan plan{std::nullopt,
                  passphrase,
                  staging_encrypted_path(path),
                  "encrypted",
                  "failed to open unencrypted db: ",
                  "failed to attach encrypted db: ",
                  "encrypted db verification failed: "};
  return convert_file(path, plan, files, prepare);
}

base::Status rekey_file(const std::filesystem::path& path, const std::string& current,
                        const std::optional<std::string>& next, ConversionFiles& files,
                        const PrepareStaged& prepare) {
  // Only the new key is checked here, as the current one meets the check in apply_key when the
  // journal is opened. Without a new key the export gets an empty KEY, and the copy is then
  // verified by opening it with none.
  if (next && next->find('\0') != std::string::npos) return base::Err{kNulInPassphrase};
  const Plan plan{current,
                  next,
                  staging_rekeyed_path(path),
                  "staged",
                  "failed to open encrypted db: ",
                  "failed to attach the new db: ",
                  "the re-keyed db did not open: "};
  return convert_file(path, plan, files, prepare);
}

bool restore_interrupted_conversion(const std::filesystem::path& db_path) {
  std::error_code ec;
  // Looks at the name itself without following links, so even a dangling link at the journal's
  // path counts as present and stops the restore.
  if (std::filesystem::exists(std::filesystem::symlink_status(db_path, ec))) return false;
  const auto backup = backup_path(db_path);
  if (!std::filesystem::is_regular_file(std::filesystem::symlink_status(backup, ec))) return false;
  // Never over a file that appeared meanwhile.
  if (auto err = real_files().rename_noreplace(backup, db_path)) {
    logger()->warn("could not restore the database from its backup after an interrupted conversion: {}",
                   err.message());
    return false;
  }
  // The file is already back in place, so a failed sync is only logged and the answer stays true.
  // If a power cut undoes the move, the backup is there again for the next launch.
  if (auto err = real_files().sync(folder_of(db_path)))
    logger()->warn("could not flush the data directory after restoring the database: {}", err.message());
  logger()->warn("restored the database from its backup after an interrupted conversion");
  return true;
}

void remove_unfinished_copies(const std::filesystem::path& db_path) {
  std::error_code ec;
  // With nothing at the journal's path no staging copy is deleted, so this can never take the last
  // file left.
  if (!std::filesystem::exists(std::filesystem::symlink_status(db_path, ec))) return;
  bool removed = false;
  for (const auto& staging : staging_files_of(db_path)) {
    std::error_code sec;
    // Skips missing names, and also links and folders, which a conversion does not create.
    if (!std::filesystem::is_regular_file(std::filesystem::symlink_status(staging, sec))) continue;
    if (std::filesystem::remove(staging, sec)) {
      removed = true;
      logger()->info("removed {} left by an unfinished conversion", staging.filename().string());
    }
  }
  if (removed) sync_removals(db_path);
}

void remove_conversion_leftovers(const std::filesystem::path& db_path, bool journal_encrypted) {
  std::error_code ec;
  bool removed = false;
  for (const auto& staging : staging_files_of(db_path)) {
    if (std::filesystem::remove(staging, ec)) {
      removed = true;
      logger()->info("removed {} left by an interrupted conversion", staging.filename().string());
    }
  }
  // Read before the backups are judged: if the journal's time cannot be had there is nothing to
  // compare with, and the loop below runs over an empty list, keeping them all.
  const auto journal_time = std::filesystem::last_write_time(db_path, ec);
  for (const auto& backup : ec ? std::vector<std::filesystem::path>() : backups_of(db_path)) {
    std::error_code bec;
    if (!std::filesystem::is_regular_file(std::filesystem::symlink_status(backup, bec))) continue;
    // Plaintext beside an encrypted journal goes whatever its age, as it would undo the
    // encryption.
    const bool plain_beside_encrypted = journal_encrypted && has_plain_header(backup);
    const auto backup_time = std::filesystem::last_write_time(backup, bec);
    // Equal times count as old: with the journal at 10:00:00, a backup of 10:00:00 goes and one of
    // 10:00:01 stays, unless it is such a plaintext one. A backup whose time cannot be read counts
    // as newer.
    const bool not_newer = !bec && backup_time <= journal_time;
    if (!plain_beside_encrypted && !not_newer) continue;
    if (std::filesystem::remove(backup, bec)) {
      removed = true;
      logger()->info("removed the old copy {} left by a conversion", backup.filename().string());
    }
  }
  // Whatever went, went for good before the launch goes on.
  if (removed) sync_removals(db_path);
}

// The order matters: in write-ahead mode VACUUM puts the rewritten pages into the log, and the
// checkpoint then moves them into the file and cuts the log to zero length. VACUUM fails inside an
// open transaction.
base::Status compact_free_space(sql::Connection& conn) {
  QV_TRY(conn.exec("VACUUM;"));
  return conn.exec("PRAGMA wal_checkpoint(TRUNCATE);");
}

base::Status remove_all_conversion_files(const std::filesystem::path& db_path) {
  std::vector<std::filesystem::path> all = staging_files_of(db_path);
  for (auto& b : backups_of(db_path)) all.push_back(std::move(b));
  base::Status first;
  bool removed = false;
  for (const auto& p : all) {
    std::error_code ec;
    // The removal stands left of the "||" so that it runs for each path; the other way round, the
    // first success would skip all later ones. A path that does not exist sets no error.
    removed = std::filesystem::remove(p, ec) || removed;
    if (ec && first.ok()) first = base::Err{p.filename().string() + ": " + ec.message()};
  }
  if (removed) sync_removals(db_path);
  return first;
}

// The flag counts only in the first initialisation of libcrypto; after one without it, the exit
// handler is already registered.
void keep_ciphers_through_exit() { OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr); }

}  // namespace crypto
