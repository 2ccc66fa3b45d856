#include "journal/register.hpp"

namespace commands {

void register_journal(app::CommandTable& table) {
  (void)table;
}

}  // namespace commands
