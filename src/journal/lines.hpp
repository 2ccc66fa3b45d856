// Lines: the older line-based page model. Every command here locks the
// database for its whole run and, when it changed a line, records one page
// operation and wakes the sync worker under that lock. Only save_line and
// update_line_text rewrite the page's search row (from the line texts).
// Also home of the command-table rows of lines, blocks, focuses and session
// markers (register_lines_blocks).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "command/args.hpp"
#include "command/dispatch.hpp"
#include "sync/worker_slot.hpp"
#include "base/result.hpp"
#include "op_log/op_log.hpp"
#include "store/db.hpp"
#include "store/models.hpp"

namespace command {

// `input` of save_line: an object or an array of three values. Its text
// and state are stored, so they refuse U+0000 as every stored text does.
template <>
struct ArgReader<models::SaveLineInput> {
  static base::Result<models::SaveLineInput> read(const base::json& v) {
    QV_ASSIGN(models::SaveLineInput input, models::SaveLineInput::from_json(v));
    if (input.text.find('\0') != std::string::npos || input.state.find('\0') != std::string::npos)
      return base::Err{kNulInText};
    return input;
  }
};

}  // namespace command

namespace commands {

// Appends a line after the page's last one.
base::Result<models::Line> save_line(db::Db& db, op_log::OpLogEngine& engine, sync::worker::WorkerSlot& slot,
                                     const std::string& page_id, const models::SaveLineInput& input);

// An id that names no line changes nothing, records nothing, answers null.
base::Status update_line_text(db::Db& db, op_log::OpLogEngine& engine, sync::worker::WorkerSlot& slot,
                              const std::string& line_id, const std::string& text);

// Opens a slot at `position` (lines at or after it move down by one). A
// position outside the 32-bit range is refused.
base::Result<models::Line> insert_line_at(db::Db& db, op_log::OpLogEngine& engine, sync::worker::WorkerSlot& slot,
                                          const std::string& page_id, int64_t position, const std::string& text);

base::Status strike_line(db::Db& db, op_log::OpLogEngine& engine, sync::worker::WorkerSlot& slot,
                         const std::string& line_id, const std::string& state);

// Removes the line and closes the gap it leaves.
base::Status delete_line(db::Db& db, op_log::OpLogEngine& engine, sync::worker::WorkerSlot& slot,
                         const std::string& line_id);

// Numbers the named lines of the page from 1 in the given order; ids that
// are not lines of the page are skipped. A page id that names no page is
// refused.
base::Status reorder_lines(db::Db& db, op_log::OpLogEngine& engine, sync::worker::WorkerSlot& slot,
                           const std::string& page_id, const std::vector<std::string>& line_ids);

// Adds the rows of the line, focus, session-marker and block commands.
void register_lines_blocks(command::CommandTable& table);

}  // namespace commands
