// A stable text dump of a database's schema: sqlite_master entries and the
// column list of every table.
#pragma once

#include <string>

#include "store/sqlite.hpp"

// Walks sqlite_master once, writing out each entry and noting the tables, then appends the columns
// of each noted table. Sorting by type and name keeps the text independent of the order objects
// were created in.
inline std::string dump_schema(sql::Connection& conn) {
  std::string out;
  auto st = conn.prepare(
      "SELECT type, name, tbl_name, sql FROM sqlite_master "
      "WHERE name NOT LIKE 'sqlite_autoindex%' ORDER BY type, name");
  std::vector<std::string> tables;
  while (*st->step()) {
    auto row = st->row();
    std::string type = *row.as_text(0), name = *row.as_text(1);
    out += type + " " + name + " ON " + *row.as_text(2) + "\n  " + row.as_text(3).value_or("") + "\n";
    if (type == "table") tables.push_back(name);
  }
  for (const auto& t : tables) {
    auto info = conn.prepare("SELECT cid, name, type, \"notnull\", dflt_value, pk FROM pragma_table_info(?)");
    (void)info->bind(1, t);
    out += "columns " + t + "\n";
    while (*info->step()) {
      auto row = info->row();
      // dflt_value is SQL NULL for a column declared without a default, which prints as
      // default=NULL.
      out += "  " + *row.as_text(0) + " " + *row.as_text(1) + " " + *row.as_text(2) + " notnull=" +
             *row.as_text(3) + " default=" + row.as_text(4).value_or("NULL") + " pk=" + *row.as_text(5) + "\n";
    }
  }
  return out;
}
