/*
 * Fills the command table by passing it to the page, pin, line and trail registrars in turn.
 */
#include "journal/register.hpp"
#include "journal/pages.hpp"
#include "journal/pins.hpp"
#include "journal/lines.hpp"
#include "journal/trails.hpp"

namespace commands {

void register_journal(command::CommandTable& table) {
  (void)table;
  register_pages(table);
  register_pins(table);
  register_lines_blocks(table);
  register_trails(table);
}

}  // namespace commands
