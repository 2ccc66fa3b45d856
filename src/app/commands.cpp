#include "app/commands.hpp"

#include "command/binder.hpp"
#include "app/desktop/commands.hpp"
#include "app/desktop/host.hpp"
#include "app/settings.hpp"
#include "app/state.hpp"
#include "export/register.hpp"
#include "journal/register.hpp"
#include "lock/lock_commands.hpp"
#include "sync/keys.hpp"

namespace app {
namespace {

base::Result<std::string> generate_phrase() { return sync::keys::sync_generate_phrase(); }

// The export area's view of the running application: the shell's save
// dialog and the data directory. Every dispatcher here runs over an AppState.
export_::ExportHooks export_hooks() {
  export_::ExportHooks hooks;
  hooks.save_prompt = [](StateSource& source) -> export_::SavePrompt {
    std::shared_ptr<desktop::Host> host = desktop::host_of(static_cast<AppState&>(source));
    return [host](const export_::SaveRequest& request) -> base::Result<std::optional<std::string>> {
      if (!host) return base::Err{"the save dialog needs the desktop shell"};
      desktop::SaveDialog dialog{request.title, request.default_name, std::nullopt, {}};
      for (const auto& f : request.filters) dialog.filters.push_back(desktop::FileFilter{f.name, f.extensions});
      auto chosen = host->choose_save_path(dialog);
      if (!chosen) return std::optional<std::string>();
      return std::optional<std::string>(chosen->string());
    };
  };
  hooks.data_dir = [](StateSource& source) -> std::optional<std::filesystem::path> {
    auto dir = static_cast<AppState&>(source).platform->app_data_dir();
    if (!dir.ok()) return std::nullopt;
    return *dir;
  };
  return hooks;
}

}  // namespace

void register_commands(CommandTable& table) {
  commands::register_settings(table);
  commands::register_journal(table);
  commands::register_lock(table);
  desktop::register_commands(table);
  export_::register_export(table, export_hooks());
  table.add(command("sync_generate_phrase", Mode::Sync, generate_phrase));
}

const CommandTable& command_table() {
  static const CommandTable* table = [] {
    auto* t = new CommandTable();
    register_commands(*t);
    return t;
  }();
  return *table;
}

}  // namespace app
