#include "app/commands.hpp"

#include "app/settings.hpp"
#include "journal/register.hpp"

namespace app {

void register_commands(CommandTable& table) {
  commands::register_settings(table);
  commands::register_journal(table);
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
