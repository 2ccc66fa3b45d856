#include "store/open.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <system_error>

#include "base/durable.hpp"
#include "base/log.hpp"
#include "store/encryption.hpp"
#include "store/keystore.hpp"
#include "store/schema.hpp"

namespace db {
namespace {

auto logger() { return base::log::get("quorvel_lib::db"); }

bool ignorable(const std::string& message) {
  return message.find("duplicate column") != std::string::npos ||
         message.find("already exists") != std::string::npos;
}

// Whether shared_objects still has its first form (source_page_id NOT NULL).
bool needs_013(sql::Connection& conn) {
  auto st = conn.prepare("PRAGMA table_info(shared_objects)");
  if (!st.ok()) return false;
  while (true) {
    auto more = st->step();
    if (!more.ok() || !*more) return false;
    sql::Row row = st->row();
    auto name = row.text(1);
    auto notnull = row.i64(3);
    if (!name.ok() || !notnull.ok()) continue;
    if (*name == "source_page_id" && *notnull == 1) return true;
  }
}

base::Status recreate_013(sql::Connection& conn) {
  QV_TRY(conn.exec("PRAGMA foreign_keys = OFF;"));
  base::Status st = conn.exec("BEGIN;");
  if (st.ok()) {
    st = conn.exec(kShared013Recreate);
    if (st.ok()) st = conn.exec("COMMIT;");
    if (!st.ok()) (void)conn.exec("ROLLBACK;");
  }
  (void)conn.exec("PRAGMA foreign_keys = ON;");
  return st;
}

}  // namespace

bool looks_plaintext(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  char header[16];
  if (!in.read(header, sizeof header)) return false;
  static const char kHeader[16] = {'S', 'Q', 'L', 'i', 't', 'e', ' ', 'f', 'o', 'r', 'm', 'a', 't', ' ', '3', '\0'};
  return std::equal(header, header + 16, kHeader);
}

base::Status run_migration_list(sql::Connection& conn, std::span<const std::string_view> migrations) {
  for (std::string_view text : migrations) {
    QV_TRY(conn.exec("BEGIN;"));
    base::Status st = conn.exec(text);
    if (st.ok() || ignorable(st.error())) {
      // An ignored failure keeps what ran before it in the same text.
      base::Status done = conn.exec("COMMIT;");
      if (!done.ok()) {
        (void)conn.exec("ROLLBACK;");
        return base::Err{"migration error: " + done.error()};
      }
      continue;
    }
    (void)conn.exec("ROLLBACK;");
    return base::Err{"migration error: " + st.error()};
  }
  return {};
}

base::Status run_migrations(sql::Connection& conn) {
  QV_TRY(run_migration_list(conn, kMigrations));
  if (needs_013(conn)) {
    base::Status st = recreate_013(conn);
    if (!st.ok()) return base::Err{"migration 013 error: " + st.error()};
  }
  return {};
}

base::Result<DbRef> init_db(const std::filesystem::path& data_dir, const std::optional<std::string>& passphrase) {
  std::error_code ec;
  (void)base::make_dirs_durably(data_dir, 0777);  // a failure shows in the open below
  const std::filesystem::path path = data_dir / kDbFileName;
  // A conversion of an older build cut short between its renames left the
  // journal in the backup.
  crypto::restore_interrupted_conversion(path);
  // A copy a killed conversion was writing goes now, not once a key opens the
  // journal: a decrypting one holds the writing of an encrypted journal.
  crypto::remove_unfinished_copies(path);

  sql::Connection conn;
  bool keyed = false;
  const auto meta = std::filesystem::status(path, ec);
  if (ec || !std::filesystem::exists(meta)) {
    auto created = sql::Connection::open(path.string());
    if (!created.ok()) return base::Err{"failed to create database: " + created.error()};
    conn = std::move(created).value();
    // The journal is private to its user; SQLite gives -wal and -shm the same mode.
    std::filesystem::permissions(path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write,
                                 std::filesystem::perm_options::replace, ec);
  } else {
    std::optional<std::string> plain_error;
    if (passphrase) {
      auto enc = crypto::open_encrypted(path, *passphrase);
      if (enc.ok()) {
        conn = std::move(enc).value();
        keyed = true;
      } else if (!crypto::is_wrong_key_error(enc.error())) {
        // The key may well fit: the file or its directory is what failed.
        return base::Err{crypto::open_failure_text(path, enc.error())};
      } else {
        logger()->info("encrypted open failed, falling back to unencrypted");
        auto plain = crypto::open_unencrypted(path);
        if (plain.ok()) {
          crypto::delete_key();
          conn = std::move(plain).value();
        } else {
          plain_error = plain.error();
        }
      }
    } else {
      auto plain = crypto::open_unencrypted(path);
      if (plain.ok())
        conn = std::move(plain).value();
      else
        plain_error = plain.error();
    }
    if (plain_error) {
      if (looks_plaintext(path) || !crypto::is_wrong_key_error(*plain_error))
        return base::Err{crypto::open_failure_text(path, *plain_error)};
      return base::Err{std::string(kNeedsPassphrase) + ": " + *plain_error};
    }
  }

  if (auto st = conn.exec("PRAGMA journal_mode=WAL;"); !st.ok()) {
    conn.close();
    return base::Err{"failed to set WAL mode: " + st.error()};
  }
  if (auto st = run_migrations(conn); !st.ok()) {
    conn.close();
    return st.take_error();
  }
  // The journal opened and migrated, so it is the good copy.
  crypto::remove_conversion_leftovers(path, keyed);
  return std::make_shared<Db>(std::move(conn));
}

base::Status create_database(const std::filesystem::path& path) {
  // O_EXCL: never adopt a file someone else put there in the meantime.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return base::Err{"failed to create database: " + std::string(std::strerror(errno))};
  ::close(fd);
  base::Status st = [&]() -> base::Status {
    auto created = sql::Connection::open(path.string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX);
    if (!created.ok()) return base::Err{"failed to create database: " + created.error()};
    sql::Connection conn = std::move(created).value();
    if (auto wal = conn.exec("PRAGMA journal_mode=WAL;"); !wal.ok())
      return base::Err{"failed to set WAL mode: " + wal.error()};
    return run_migrations(conn);
  }();
  if (!st.ok()) {
    // A half-made file would pass for a journal on the next run.
    std::error_code ec;
    for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(path.string() + suffix, ec);
  }
  return st;
}

base::Result<DbRef> init_placeholder() {
  QV_ASSIGN(sql::Connection conn, sql::Connection::open(":memory:"));
  QV_TRY(run_migrations(conn));
  return std::make_shared<Db>(std::move(conn));
}

}  // namespace db
