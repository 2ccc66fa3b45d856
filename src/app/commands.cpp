/*
 * Builds the program's command table and connects the export and attachment code to the running
 * application through callbacks. command_table fills the table on its first call by way of
 * register_commands, and the callbacks receive the state when they are invoked. They reach the
 * desktop shell through its host, and the ones that need it return an error when there is none.
 */
#include "app/commands.hpp"

#include "attachments/backfill.hpp"
#include "attachments/register.hpp"
#include "command/binder.hpp"
#include "app/desktop/commands.hpp"
#include "app/desktop/host.hpp"
#include "app/settings.hpp"
#include "app/state.hpp"
#include "app/sync/sync_commands.hpp"
#include "export/register.hpp"
#include "journal/register.hpp"
#include "lock/lock_commands.hpp"
#include "sync/keys.hpp"
#include "engine/pass/objects.hpp"

namespace app {
namespace {

base::Result<std::string> generate_phrase() { return sync::keys::sync_generate_phrase(); }

// The export area's view of the running application: the shell's save
// dialog and the data directory. Every dispatcher here runs over an AppState.
export_::ExportHooks export_hooks() {
  export_::ExportHooks hooks;
  hooks.save_prompt = [](command::StateSource& source) -> export_::SavePrompt {
    std::shared_ptr<desktop::Host> host = desktop::host_of(static_cast<AppState&>(source));
    // The prompt has three outcomes: an error without a host, success with an empty optional when
    // the host returns no path, and success with the chosen path. It shares ownership of the host
    // and does not refer to the source.
    return [host](const export_::SaveRequest& request) -> base::Result<std::optional<std::string>> {
      if (!host) return base::Err{"the save dialog needs the desktop shell"};
      desktop::SaveDialog dialog{request.title, request.default_name, std::nullopt, {}};
      for (const auto& f : request.filters) dialog.filters.push_back(desktop::FileFilter{f.name, f.extensions});
      auto chosen = host->choose_save_path(dialog);
      if (!chosen) return std::optional<std::string>();
      return std::optional<std::string>(chosen->string());
    };
  };
  // A failed lookup becomes an empty optional, so the reason for the failure is not passed on.
  hooks.data_dir = [](command::StateSource& source) -> std::optional<std::filesystem::path> {
    auto dir = static_cast<AppState&>(source).platform->app_data_dir();
    if (!dir.ok()) return std::nullopt;
    return *dir;
  };
  return hooks;
}

}  // namespace

// The callbacks hold shared pointers to the platform and host instead of a reference to state.
// Both are read once here, so a handle built while there is no host keeps refusing to open paths.
attachments::AppHandle attachment_app_handle(AppState& state) {
  attachments::AppHandle handle;
  std::shared_ptr<Platform> platform = state.platform;
  handle.data_dir = [platform]() -> base::Result<std::filesystem::path> {
    if (!platform) return base::Err{"no application data directory"};
    return platform->app_data_dir();
  };
  std::shared_ptr<desktop::Host> host = desktop::host_of(state);
  handle.open_path = [host](const std::filesystem::path& path) -> base::Status {
    if (!host) return base::Err{"the opener needs the desktop shell"};
    return host->open_path(path);
  };
  return handle;
}

void start_attachment_threads(AppState& state, db::DbRef db, op_log::EngineRef engine) {
  attachments::backfill::install_launch_passes();
  attachments::backfill::run_background(attachment_app_handle(state), std::move(db), std::move(engine));
}

void register_commands(command::CommandTable& table) {
  commands::register_settings(table);
  commands::register_journal(table);
  commands::register_lock(table);
  desktop::register_commands(table);
  export_::register_export(table, export_hooks());
  attachments::register_attachments(
      table, attachments::AttachmentHooks{[](command::StateSource& source) {
        return attachment_app_handle(static_cast<AppState&>(source));
      }});
  table.add(command::command("sync_generate_phrase", command::Mode::Sync, generate_phrase));
  commands::sync_cmd::register_sync(table);
}

// The local static is initialised once, even with concurrent first calls. The table is never
// deleted, so references to it stay valid until the process ends. Registration code must not call
// this function, since re-entering the initialisation is undefined behaviour.
const command::CommandTable& command_table() {
  static const command::CommandTable* table = [] {
    auto* t = new command::CommandTable();
    register_commands(*t);
    return t;
  }();
  return *table;
}

}  // namespace app
