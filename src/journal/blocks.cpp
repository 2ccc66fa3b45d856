/*
 * Reads and edits blocks and their items in the database. Reads fetch the blocks first, then the
 * items with one further query per block; appends compute the next position, insert, and read the
 * row back. Every command takes the database lock once at its start, and the helpers work on the
 * connection it guards without locking themselves.
 */
#include "journal/blocks.hpp"

#include <limits>
#include <utility>

#include "base/clock.hpp"
#include "journal/focus.hpp"
#include "journal/missing.hpp"

namespace commands {
namespace {

using models::Block;
using models::BlockItem;
using models::BlockWithItems;

// Appends each block with its items by position.
base::Status append_with_items(sql::Connection& conn, std::vector<Block> blocks, std::vector<BlockWithItems>& out) {
  for (auto& b : blocks) {
    // The query needs b.id, so it runs before b is moved below. Results go behind what out already
    // holds, which lets the inherited read collect several pages in one list.
    QV_ASSIGN(auto items,
              conn.query_all<BlockItem>("SELECT * FROM block_items WHERE block_id = ? ORDER BY position ASC",
                                        BlockItem::from_row, b.id));
    out.push_back(BlockWithItems{std::move(b), std::move(items)});
  }
  return {};
}

// After the last one; a row already at the largest position is joined there
// rather than wrapped around to the front.
base::Result<int64_t> next_position(sql::Connection& conn, const char* sql, const std::string& owner) {
  // The statements passed in select an aggregate, which yields one row even for an owner without
  // entries; COALESCE makes that 0, so the first entry gets position 1, and one added after 7 gets
  // 8.
  QV_ASSIGN(int64_t last, conn.query_row(sql, [](const sql::Row& r) { return r.i64(0); }, owner));
  return last < std::numeric_limits<int64_t>::max() ? last + 1 : last;
}

}  // namespace

base::Result<std::vector<BlockWithItems>> get_blocks_for_page(db::Db& db, const std::string& page_id) {
  QV_ASSIGN(auto guard, db.lock());
  sql::Connection& conn = guard.conn();
  QV_ASSIGN(auto blocks, conn.query_all<Block>("SELECT * FROM blocks WHERE page_id = ? ORDER BY position ASC",
                                               Block::from_row, page_id));
  std::vector<BlockWithItems> out;
  QV_TRY(append_with_items(conn, std::move(blocks), out));
  return out;
}

base::Result<std::vector<BlockWithItems>> get_inherited_shared_blocks(db::Db& db, const std::string& page_id) {
  QV_ASSIGN(auto guard, db.lock());
  sql::Connection& conn = guard.conn();
  QV_ASSIGN(auto ancestors, ancestor_page_ids(conn, page_id));
  std::vector<BlockWithItems> out;
  // Positions count within one page, so the result keeps the ancestors' order and sorts by
  // position only inside each page.
  for (const auto& ancestor : ancestors) {
    QV_ASSIGN(auto blocks,
              conn.query_all<Block>("SELECT * FROM blocks WHERE page_id = ? AND is_shared = 1 ORDER BY position ASC",
                                    Block::from_row, ancestor));
    QV_TRY(append_with_items(conn, std::move(blocks), out));
  }
  return out;
}

base::Status update_block_item_text(db::Db& db, const std::string& item_id, const std::string& text) {
  QV_ASSIGN(auto guard, db.lock());
  QV_ASSIGN(int64_t changed, guard.conn().execute("UPDATE block_items SET text = ? WHERE id = ?", text, item_id));
  // No changed row means no item has this id; the caller gets an error and not a silent success.
  if (changed == 0) return base::code_err(kBlockItemNotFound);
  return {};
}

base::Status update_block_item_state(db::Db& db, const std::string& item_id, const std::string& state) {
  QV_ASSIGN(auto guard, db.lock());
  QV_ASSIGN(int64_t changed, guard.conn().execute("UPDATE block_items SET state = ? WHERE id = ?", state, item_id));
  if (changed == 0) return base::code_err(kBlockItemNotFound);
  return {};
}

base::Status promote_block_to_shared(db::Db& db, const std::string& block_id) {
  QV_ASSIGN(auto guard, db.lock());
  QV_ASSIGN(int64_t changed, guard.conn().execute("UPDATE blocks SET is_shared = 1 WHERE id = ?", block_id));
  if (changed == 0) return base::code_err(kBlockNotFound);
  return {};
}

base::Result<BlockWithItems> create_block(db::Db& db, const std::string& page_id, const std::string& block_type,
                                          const std::optional<std::string>& name) {
  QV_ASSIGN(auto guard, db.lock());
  sql::Connection& conn = guard.conn();
  const std::string id = base::uuid_v4();
  const std::string now = base::rfc3339_now();
  // The maximum is read under the same guard as the insert, so another append through this Db
  // cannot slip in between.
  QV_ASSIGN(int64_t position,
            next_position(conn, "SELECT COALESCE(MAX(position), 0) FROM blocks WHERE page_id = ?", page_id));
  QV_TRY(conn.execute(
      "INSERT INTO blocks (id, page_id, block_type, name, position, created_at) VALUES (?, ?, ?, ?, ?, ?)", id, page_id,
      block_type, name, position, now));
  // Read back so the answer carries the stored row, including columns the insert leaves to the
  // table, such as is_shared.
  QV_ASSIGN(Block block, conn.query_row("SELECT * FROM blocks WHERE id = ?", Block::from_row, id));
  return BlockWithItems{std::move(block), {}};
}

// Follows the steps of create_block, with positions counted per block instead of per page.
base::Result<BlockItem> add_block_item(db::Db& db, const std::string& block_id, const std::string& text) {
  QV_ASSIGN(auto guard, db.lock());
  sql::Connection& conn = guard.conn();
  const std::string id = base::uuid_v4();
  const std::string now = base::rfc3339_now();
  QV_ASSIGN(int64_t position,
            next_position(conn, "SELECT COALESCE(MAX(position), 0) FROM block_items WHERE block_id = ?", block_id));
  QV_TRY(conn.execute(
      "INSERT INTO block_items (id, block_id, text, state, position, created_at) VALUES (?, ?, ?, 'open', ?, ?)", id,
      block_id, text, position, now));
  return conn.query_row("SELECT * FROM block_items WHERE id = ?", BlockItem::from_row, id);
}

}  // namespace commands
