#include "store/encryption.hpp"

namespace crypto {
namespace {

base::Status probe(sql::Connection& conn) {
  QV_ASSIGN(sql::Statement st, conn.prepare("SELECT count(*) FROM sqlite_master;"));
  while (true) {
    QV_ASSIGN(bool more, st.step());
    if (!more) break;
  }
  return {};
}

}  // namespace

base::Status apply_key(sql::Connection& conn, const std::string& passphrase) {
  if (passphrase.find('\0') != std::string::npos) return base::Err{"passphrase must not contain U+0000"};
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

}  // namespace crypto
