// What the pull holds back and what that means for this device: counts by
// reason, whether it lacks the account's newest keys, the lowest sequence
// number it has not settled, and the kind a payload names itself.
#include <array>
#include <utility>

#include "engine/pass/passes.hpp"
#include "sync_config/config.hpp"

inline namespace quorvel {
namespace sync::pull {

base::Result<HeldCounts> held_counts(sql::Connection& conn) {
  HeldCounts out;
  using Count = std::pair<std::string, int64_t>;
  QV_ASSIGN(auto rows, conn.query_all<Count>(
                           "SELECT reason, COUNT(*) FROM held_ops GROUP BY reason",
                           [](const sql::Row& r) -> base::Result<Count> {
                             QV_ASSIGN(std::string reason, r.text(0));
                             QV_ASSIGN(int64_t n, r.i64(1));
                             return std::make_pair(std::move(reason), n);
                           }));
  for (const auto& [reason, n] : rows) {
    if (reason == kHeldNoKey)
      out.no_key += n;
    else if (reason == kHeldUnopened)
      out.unopened += n;
    else
      out.unauthored += n;
  }
  return out;
}

base::Result<bool> missing_newest_keys(sql::Connection& conn) {
  QV_ASSIGN(int64_t current, config::get_current_epoch(conn));
  // The newest epoch seen: the relay's answer at the last adoption, and the
  // epochs of operations held for want of their key.
  QV_ASSIGN(std::optional<int64_t> newest,
            conn.query_row("SELECT MAX(e) FROM (SELECT MAX(epoch) AS e FROM held_ops WHERE reason = ?1 UNION ALL "
                           "SELECT CAST(value AS INTEGER) FROM op_log_meta WHERE key = 'relay_current_epoch')",
                           [](const sql::Row& r) { return r.opt_i64(0); }, std::string(kHeldNoKey)));
  if (!newest || *newest <= current) return false;
  QV_ASSIGN(auto secret, config::get_epoch_secret(conn, *newest));
  return !secret.has_value();
}

base::Result<std::optional<int64_t>> lowest_unsettled_seq(sql::Connection& conn) {
  // Through the failed-op index (`+` keeps the planner off the sequence
  // index, whose walk in order reads every row of the log up to a failed one).
  return conn.query_row(
      "SELECT MIN(s) FROM (SELECT MIN(user_seq) AS s FROM op_log WHERE merge_error IS NOT NULL AND +user_seq IS NOT "
      "NULL UNION ALL SELECT MIN(user_seq) FROM held_ops)",
      [](const sql::Row& r) { return r.opt_i64(0); });
}

std::optional<std::string_view> kind_told_by(const base::json& payload) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 33> kSubOps = {{
      {"backfill_page_initial_state", "page_blob"},
      {"clone_page_for_new_day", "page_blob"},
      {"create_new_page", "page_blob"},
      {"delete_line", "page_blob"},
      {"get_or_create_today", "page_blob"},
      {"insert_line_at", "page_blob"},
      {"reorder_lines", "page_blob"},
      {"save_line", "page_blob"},
      {"save_page_content", "page_blob"},
      {"save_trail_content", "page_blob"},
      {"set_focus_lineage", "page_blob"},
      {"set_focus_parent", "page_blob"},
      {"strike_line", "page_blob"},
      {"update_line_text", "page_blob"},
      {"update_what_matters_now", "page_blob"},
      {"update_what_shifted", "page_blob"},
      {"yjs_update", "page_yjs"},
      {"backfill_create_pin", "pin_op"},
      {"create_pin", "pin_op"},
      {"reorder_pins", "pin_op"},
      {"update_pin_auto_insert", "pin_op"},
      {"update_pin_content", "pin_op"},
      {"update_pin_scope", "pin_op"},
      {"update_pin_status", "pin_op"},
      {"backfill_create_lineage", "lineage_op"},
      {"create_lineage", "lineage_op"},
      {"rename_lineage", "lineage_op"},
      {"set_lineage_parent", "lineage_op"},
      {"set", "setting_op"},
      {"cleanup_orphan_page", "tombstone"},
      {"delete_lineage", "tombstone"},
      {"delete_page", "tombstone"},
      {"fold_lineage", "tombstone"},
  }};
  if (!payload.is_object()) return std::nullopt;
  const auto it = payload.find("op");
  if (it == payload.end() || !it->is_string()) return std::nullopt;
  const std::string& op = it->get_ref<const std::string&>();
  if (op == "delete_pin") return "tombstone";
  if (op == "attachment_blob") return "attachment_blob";
  for (const auto& [name, kind] : kSubOps)
    if (name == op) return kind;
  return std::nullopt;
}

}  // namespace sync::pull
}  // namespace quorvel
