#include "sync/pulled.hpp"

inline namespace quorvel {
namespace sync {
namespace {

std::optional<std::string> text_of(const base::json& payload, const char* member) {
  auto it = payload.find(member);
  if (it == payload.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

void PulledChanges::note(std::string_view kind, const base::json& payload) {
  if (all) return;
  if (!payload.is_object()) {
    all = true;
    return;
  }
  auto page = [&](const char* member) {
    if (auto id = text_of(payload, member)) pages.insert(std::move(*id));
    else all = true;
  };
  auto trail = [&](const char* member) {
    if (auto id = text_of(payload, member)) trails.insert(std::move(*id));
  };
  if (kind == "page_blob" || kind == "page_yjs") {
    // A page's write works out its pins' divergence flags, and a trail
    // write moves its pins with it.
    page("page_id");
    pins = true;
  } else if (kind == "pin_op") {
    pins = true;
  } else if (kind == "lineage_op") {
    if (!text_of(payload, "lineage_id")) all = true;
    trail("lineage_id");
  } else if (kind == "setting_op") {
    settings = true;
  } else if (kind == "attachment_blob") {
    // Attachments have an event of their own.
  } else if (kind == "tombstone") {
    const std::optional<std::string> op = text_of(payload, "op");
    if (op == "delete_page" || op == "cleanup_orphan_page") {
      page("page_id");
      pins = true;  // a removed page releases its pins
    } else if (op == "delete_pin") {
      pins = true;
    } else if (op == "fold_lineage" || op == "delete_lineage") {
      // Their pages and pins move to the other trail; the page side
      // re-reads what it holds of either.
      trail("source_id");
      trail("target_id");
      trail("lineage_id");
      trail("target_lineage_id");
      pins = true;
      if (trails.empty()) all = true;
    } else {
      all = true;
    }
  } else {
    all = true;
  }
  if (pages.size() + trails.size() > kMaxIds) all = true;
}

void PulledChanges::add(const PulledChanges& other) {
  all = all || other.all;
  pins = pins || other.pins;
  settings = settings || other.settings;
  pages.insert(other.pages.begin(), other.pages.end());
  trails.insert(other.trails.begin(), other.trails.end());
  if (pages.size() + trails.size() > kMaxIds) all = true;
}

std::optional<std::string> PulledChanges::payload() const {
  if (all) return std::nullopt;
  base::json out = base::json::object();
  out["pages"] = base::json::array();
  for (const auto& id : pages) out["pages"].push_back(id);
  out["trails"] = base::json::array();
  for (const auto& id : trails) out["trails"].push_back(id);
  out["pins"] = pins;
  out["settings"] = settings;
  return out.dump();
}

}  // namespace sync
}  // namespace quorvel
