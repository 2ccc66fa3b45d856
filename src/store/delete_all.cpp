#include "store/delete_all.hpp"

#include "base/durable.hpp"
#include "base/log.hpp"
#include "store/encryption.hpp"
#include "base/failure_code.hpp"
#include "store/lock_state.hpp"

namespace commands {
namespace {

auto logger() { return base::log::get("quorvel_lib::commands"); }

// Referencing tables before the tables they reference.
constexpr const char* kStatements[] = {
    "DELETE FROM tevalo_sessions",
    "DELETE FROM shared_objects",
    "DELETE FROM block_items",
    "DELETE FROM blocks",
    "DELETE FROM session_markers",
    "DELETE FROM pages_fts",
    "DELETE FROM lines",
    "DELETE FROM pages",
    "DELETE FROM lineages",
    "DELETE FROM settings",
    "DELETE FROM op_log",
    "DELETE FROM op_log_meta",
    "DELETE FROM held_ops",
    "DELETE FROM hlc_state",
    "UPDATE sync_state SET last_seen_user_seq = 0 WHERE id = 1",
    "DELETE FROM attachments",
    "DELETE FROM page_refs",
    "DELETE FROM pin_refs",
    "DELETE FROM owed_page_upkeep",
};

}  // namespace

base::Status delete_all_data_inner(sql::Connection& conn, const std::optional<std::filesystem::path>& blob_dir) {
  // The deleted writing must not stay readable in freed space: zeroed as
  // it is deleted, then the file is rewritten without its free pages.
  const auto before = conn.query_row("PRAGMA secure_delete;", [](const sql::Row& r) { return r.i64(0); });
  (void)conn.exec("PRAGMA secure_delete=ON;");
  for (const char* statement : kStatements) (void)conn.execute(statement);
  if (auto st = crypto::compact_free_space(conn); !st.ok())
    logger()->warn("delete_all_data: could not compact the file: {}", st.error());
  if (before.ok() && *before == 0) (void)conn.exec("PRAGMA secure_delete=OFF;");
  // Copies a conversion left beside the file hold the same writing.
  if (const std::string path = conn.main_path(); !path.empty()) {
    if (auto st = crypto::remove_all_conversion_files(path); !st.ok())
      logger()->warn("delete_all_data: could not remove an old copy: {}", st.error());
  }
  if (!blob_dir) return {};
  std::error_code ec;
  if (!std::filesystem::exists(std::filesystem::status(*blob_dir, ec))) return {};
  std::filesystem::remove_all(*blob_dir, ec);
  if (ec) return base::Err{"the writing is gone, but its files could not be removed: " + ec.message()};
  // Gone through a power cut too.
  (void)base::sync_parent(*blob_dir);
  return {};
}

base::Status delete_all_data(const db::DbRef& db, const std::optional<std::filesystem::path>& data_dir) {
  QV_ASSIGN(db::Db::Guard guard, db->lock());
  if (guard->main_path().empty()) {
    if (LOCKED_DB_PATH.get()) return base::Err{"unlock the app first", base::code::kLocked};
    return base::Err{"the journal is not open, so there is nothing to delete"};
  }
  std::optional<std::filesystem::path> blobs;
  if (data_dir) {
    blobs = *data_dir / "blobs";
    // The read-only copies handed to the opener hold attachment bytes too.
    std::error_code ec;
    std::filesystem::remove_all(*data_dir / "opened", ec);
  }
  return delete_all_data_inner(guard.conn(), blobs);
}

}  // namespace commands
