/*
 * Looks up a single trail by id, stepping a prepared statement once.
 */
#include "journal/trail_reads.hpp"

namespace commands {

base::Result<bool> lineage_exists(sql::Connection& conn, const std::string& id) {
  QV_ASSIGN(sql::Statement st, conn.prepare("SELECT id FROM lineages WHERE id = ?"));
  QV_TRY(st.bind(1, id));
  return st.step();
}

base::Result<std::optional<std::string>> lineage_mode(sql::Connection& conn, const std::string& id) {
  QV_ASSIGN(sql::Statement st, conn.prepare("SELECT mode FROM lineages WHERE id = ?"));
  QV_TRY(st.bind(1, id));
  QV_ASSIGN(bool has, st.step());
  // A missing trail is an answer, not a failure: fold_lineage_inner turns it into a not-found
  // error, while check_continuous_invariant lets it pass.
  if (!has) return std::optional<std::string>();
  QV_ASSIGN(std::string mode, st.row().text(0));
  return std::optional<std::string>(std::move(mode));
}

}  // namespace commands
