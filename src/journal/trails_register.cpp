// The rows of the trail commands.
#include "command/binder.hpp"
#include "command/record_answer.hpp"
#include "journal/canonical.hpp"
#include "journal/day_markers.hpp"
#include "journal/ground.hpp"
#include "journal/tevalo.hpp"
#include "journal/thread.hpp"
#include "journal/trail_content.hpp"
#include "journal/trail_pages.hpp"
#include "journal/trails.hpp"

namespace commands {
namespace {

using command::answer::as_json;

}  // namespace

// Each row ties a command name to its function, with one binder per parameter in the function's
// own order. Commands that change the database are wrapped in `writing`; the reads are added bare.
// Functions that answer with a value go through `as_json`, while those that return only a status,
// such as delete_lineage and set_focus_lineage, are passed as they are.
void register_trails(command::CommandTable& t) {
  using command::arg;
  using command::command;
  using command::Mode;
  using command::state;
  using command::stored_text;
  using op_log::OpLogEngine;
  using sync::worker::WorkerSlot;
  using OptText = std::optional<std::string>;

  // `mode` and `parentId` may be left empty: the trail is then stored as "discrete" and as a root.
  t.add(writing(command("create_lineage", Mode::Sync, as_json<create_lineage>, state<db::Db>("db"),
                        state<OpLogEngine>("engine"), state<WorkerSlot>("workerSlot"), stored_text("name"),
                        stored_text<OptText>("mode"), arg<OptText>("parentId"))));
  t.add(command("get_lineages", Mode::Sync, as_json<get_lineages>, state<db::Db>("db")));
  t.add(writing(command("rename_lineage", Mode::Sync, as_json<rename_lineage>, state<db::Db>("db"),
                        state<OpLogEngine>("engine"), state<WorkerSlot>("workerSlot"), arg<std::string>("lineageId"),
                        stored_text("newName"))));
  // An empty `newParentId` is a real request here: it makes the trail a root.
  t.add(writing(command("set_lineage_parent", Mode::Sync, as_json<set_lineage_parent>, state<db::Db>("db"),
                        state<OpLogEngine>("engine"), state<WorkerSlot>("workerSlot"), arg<std::string>("lineageId"),
                        arg<OptText>("newParentId"))));
  // Both ids are strings, so swapping these two binders would still compile and would fold the
  // target into the source.
  t.add(writing(command("fold_lineage", Mode::Sync, as_json<fold_lineage>, state<db::Db>("db"),
                        state<OpLogEngine>("engine"), state<WorkerSlot>("workerSlot"), arg<std::string>("sourceId"),
                        arg<std::string>("targetId"))));
  // An empty `targetLineageId` sends the pages to no trail and the pins to the parent trail.
  t.add(writing(command("delete_lineage", Mode::Sync, delete_lineage, state<db::Db>("db"), state<OpLogEngine>("engine"),
                        state<WorkerSlot>("workerSlot"), arg<std::string>("lineageId"),
                        arg<OptText>("targetLineageId"))));
  t.add(command("get_lineage_path", Mode::Sync, as_json<get_lineage_path>, state<db::Db>("db"),
                arg<std::string>("lineageId")));
  // An empty `lineageId` takes the page off its trail.
  t.add(writing(command("set_focus_lineage", Mode::Sync, set_focus_lineage, state<db::Db>("db"),
                        state<OpLogEngine>("engine"), state<WorkerSlot>("workerSlot"), arg<std::string>("pageId"),
                        arg<OptText>("lineageId"))));
  // Answers full bundles with lines, by date; get_lineage_path above takes the same argument but
  // answers summaries by creation time.
  t.add(command("get_trail_pages", Mode::Sync, as_json<get_trail_pages>, state<db::Db>("db"),
                arg<std::string>("lineageId")));
  t.add(command("get_trail_page_counts", Mode::Sync, as_json<get_trail_page_counts>, state<db::Db>("db")));
  t.add(command("get_trail_pin_counts", Mode::Sync, as_json<get_trail_pin_counts>, state<db::Db>("db")));
  t.add(command("get_canonical_trail_page", Mode::Sync, as_json<get_canonical_trail_page>, state<db::Db>("db"),
                arg<std::string>("lineageId")));
  // This row binds neither the engine nor the worker slot, so the function receives just the
  // database and the two ids.
  t.add(writing(command("append_page_to_canonical", Mode::Sync, as_json<append_page_to_canonical>, state<db::Db>("db"),
                        arg<std::string>("sourcePageId"), arg<std::string>("lineageId"))));
  t.add(writing(command("save_trail_content", Mode::Sync, save_trail_content, state<db::Db>("db"),
                        state<OpLogEngine>("engine"), state<WorkerSlot>("workerSlot"), arg<std::string>("lineageId"),
                        arg<std::string>("pageId"), stored_text("contentJson"))));
  t.add(writing(command("cleanup_empty_day_markers", Mode::Sync, cleanup_empty_day_markers, state<db::Db>("db"))));
  // `limit` and `offset` are plain integers and have to be given; only `orderBy` is optional.
  t.add(command("get_thread", Mode::Sync, as_json<get_thread>, state<db::Db>("db"), arg<int64_t>("limit"),
                arg<int64_t>("offset"), arg<OptText>("orderBy")));
  t.add(command("get_ground_data", Mode::Sync, as_json<get_ground_data>, state<db::Db>("db")));
  // The two integers stand side by side, as do the two time texts. Swapping either pair would
  // compile and store the values in each other's place, so keep them in the order of the
  // function's parameters.
  t.add(writing(command("save_tevalo_session", Mode::Sync, as_json<save_tevalo_session>, state<db::Db>("db"),
                        arg<std::string>("pageId"), arg<int64_t>("intendedMin"), arg<int64_t>("actualSec"),
                        arg<bool>("completed"), stored_text("startedAt"), stored_text("endedAt"))));
  t.add(command("get_tevalo_sessions_for_date", Mode::Sync, as_json<get_tevalo_sessions_for_date>,
                state<db::Db>("db"), arg<std::string>("date")));
}

}  // namespace commands
