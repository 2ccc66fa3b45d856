#include "app/commands.hpp"

#include "command/binder.hpp"
#include "app/desktop/commands.hpp"
#include "app/settings.hpp"
#include "journal/register.hpp"
#include "lock/lock_commands.hpp"
#include "sync/keys.hpp"

namespace app {
namespace {

base::Result<std::string> generate_phrase() { return sync::keys::sync_generate_phrase(); }

}  // namespace

void register_commands(CommandTable& table) {
  commands::register_settings(table);
  commands::register_journal(table);
  commands::register_lock(table);
  desktop::register_commands(table);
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
