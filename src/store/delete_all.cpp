#include "store/delete_all.hpp"

#include "store/lock_state.hpp"

namespace commands {
namespace {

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
    "DELETE FROM hlc_state",
    "UPDATE sync_state SET last_seen_user_seq = 0 WHERE id = 1",
    "DELETE FROM attachments",
    "DELETE FROM page_refs",
    "DELETE FROM pin_refs",
};

}  // namespace

base::Status delete_all_data_inner(sql::Connection& conn, const std::optional<std::filesystem::path>& blob_dir) {
  for (const char* statement : kStatements) (void)conn.execute(statement);
  if (!blob_dir) return {};
  std::error_code ec;
  if (!std::filesystem::exists(std::filesystem::status(*blob_dir, ec))) return {};
  std::filesystem::remove_all(*blob_dir, ec);
  if (ec) return base::Err{"the writing is gone, but its files could not be removed: " + ec.message()};
  return {};
}

base::Status delete_all_data(const db::DbRef& db, const std::optional<std::filesystem::path>& data_dir) {
  QV_ASSIGN(db::Db::Guard guard, db->lock());
  if (guard->main_path().empty()) {
    if (LOCKED_DB_PATH.get()) return base::Err{"unlock the app first"};
    return base::Err{"the journal is not open, so there is nothing to delete"};
  }
  std::optional<std::filesystem::path> blobs;
  if (data_dir) blobs = *data_dir / "blobs";
  return delete_all_data_inner(guard.conn(), blobs);
}

}  // namespace commands
