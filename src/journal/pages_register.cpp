// The rows of the day and page commands.
#include "command/binder.hpp"
#include "command/record_answer.hpp"
#include "journal/clone.hpp"
#include "journal/navigation.hpp"
#include "journal/page_delete.hpp"
#include "journal/page_gc.hpp"
#include "journal/page_save.hpp"
#include "journal/page_text.hpp"
#include "journal/pages.hpp"

namespace commands {
using command::answer::as_json;

// Each row joins a command name to its function and to one binder per parameter, in the order of
// the function's signature: get_page takes db, date, page_number and page_id, and its row lists
// them so. Changing a signature means changing its row. The rows that bind the operation log
// engine are the ones wrapped in writing().
void register_pages(command::CommandTable& t) {
  using command::arg;
  using command::command;
  using command::Mode;
  using command::state;
  using command::stored_text;
  using op_log::OpLogEngine;
  using sync::worker::WorkerSlot;
  using OptText = std::optional<std::string>;
  using OptBytes = std::optional<command::Bytes>;

  // Wrapped in writing() although the name begins like a read: the first call of a day inserts a
  // page.
  t.add(writing(command("get_or_create_today", Mode::Sync, as_json<get_or_create_today>, state<db::Db>("db"),
                        state<OpLogEngine>("engine"), state<WorkerSlot>("workerSlot"))));
  // The date ends up in the new page's row and is bound with stored_text; get_page and
  // get_page_count_for_date only compare a date and use arg.
  t.add(writing(command("create_new_page", Mode::Sync, as_json<create_new_page>, state<db::Db>("db"),
                        state<OpLogEngine>("engine"), state<WorkerSlot>("workerSlot"), stored_text("date"))));
  // All three arguments are optional to the binder; get_page itself insists on date and pageNumber
  // when pageId is missing.
  t.add(command("get_page", Mode::Sync, as_json<get_page>, state<db::Db>("db"), arg<OptText>("date"),
                arg<std::optional<int64_t>>("pageNumber"), arg<OptText>("pageId")));
  // The answer is a plain number, so the function is bound directly, without the as_json that
  // wraps page bundles and summaries.
  t.add(command("get_page_count_for_date", Mode::Sync, get_page_count_for_date, state<db::Db>("db"),
                arg<std::string>("date")));
  t.add(command("get_open_focuses", Mode::Sync, as_json<get_open_focuses>, state<db::Db>("db")));
  // Needs neither the database nor an argument, so it has no binders and takes no lock.
  t.add(command("local_today", Mode::Sync, local_today));
  t.add(command("get_adjacent_page", Mode::Sync, as_json<get_adjacent_page>, state<db::Db>("db"),
                arg<std::string>("pageId"), arg<std::string>("direction")));
  t.add(command("load_page_content_for_modal", Mode::Sync, load_page_content_for_modal, state<db::Db>("db"),
                arg<std::string>("pageId")));
  t.add(writing(command("clone_page_for_new_day", Mode::Sync, as_json<clone_page_for_new_day>, state<db::Db>("db"),
                        state<OpLogEngine>("engine"), state<WorkerSlot>("workerSlot"), arg<std::string>("sourcePageId"),
                        stored_text("targetDate"))));
  t.add(writing(command("save_page_content", Mode::Sync, save_page_content, state<db::Db>("db"),
                        state<OpLogEngine>("engine"), state<WorkerSlot>("workerSlot"), arg<std::string>("pageId"),
                        stored_text("contentJson"), arg<OptBytes>("yjsState"))));
  // The command name differs from the function it runs. This is the one writing row without a
  // WorkerSlot, as the bound function leaves the sync wake out.
  t.add(writing(command("save_page_content_with_pin_refresh", Mode::Sync, save_page_content_without_sync_wake,
                        state<db::Db>("db"), state<OpLogEngine>("engine"), arg<std::string>("pageId"),
                        stored_text("contentJson"), arg<OptBytes>("yjsState"))));
  // Bound to the outer function; the inner one would store the text without waking sync.
  t.add(writing(command("update_what_matters_now", Mode::Sync, update_what_matters_now, state<db::Db>("db"),
                        state<OpLogEngine>("engine"), state<WorkerSlot>("workerSlot"), arg<std::string>("pageId"),
                        stored_text("text"))));
  // The text is optional here, unlike in the row above, because a missing text is how the note is
  // cleared.
  t.add(writing(command("update_what_shifted", Mode::Sync, update_what_shifted, state<db::Db>("db"),
                        state<OpLogEngine>("engine"), state<WorkerSlot>("workerSlot"), arg<std::string>("pageId"),
                        stored_text<OptText>("text"))));
  t.add(writing(command("cleanup_orphan_pages", Mode::Sync, cleanup_orphan_pages, state<db::Db>("db"),
                        state<OpLogEngine>("engine"), state<WorkerSlot>("workerSlot"))));
  t.add(writing(command("delete_focus", Mode::Sync, delete_focus, state<db::Db>("db"), state<OpLogEngine>("engine"),
                        state<WorkerSlot>("workerSlot"), arg<std::string>("pageId"))));
}

}  // namespace commands
