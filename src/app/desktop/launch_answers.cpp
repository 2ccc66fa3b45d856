#include "app/desktop/launch_answers.hpp"

#include <optional>

#include "base/json.hpp"

namespace desktop {
namespace {

class Gathered {
 public:
  explicit Gathered(command::Dispatcher& d) : d_(d) {}

  // The answer's value, kept for the page, or none when the read failed.
  std::optional<base::json> read(std::string_view cmd, const base::json& args = nullptr) {
    std::optional<std::string> text = keep(cmd, args);
    if (!text) return std::nullopt;
    base::json value = base::json::parse(*text, nullptr, false);
    if (value.is_discarded()) return std::nullopt;
    return value;
  }

  // The same, for a read whose answer only the page looks at: its text.
  std::optional<std::string> keep(std::string_view cmd, const base::json& args = nullptr) {
    const std::string args_text = args.dump();
    command::TextAnswer a = d_.dispatch_text(cmd, args.is_null() ? std::string_view("{}") : std::string_view(args_text));
    if (!a.ok()) return std::nullopt;
    if (!out_.empty()) out_ += ',';
    out_ += R"({"cmd":)" + base::json(cmd).dump() + R"(,"args":)" + args_text + R"(,"value":)" + *a + '}';
    return std::move(*a);
  }

  std::optional<base::json> setting(std::string_view key) { return read("get_setting", {{"key", key}}); }

  std::string text(const std::optional<base::json>& date) const {
    return R"({"date":)" + (date && date->is_string() ? date->dump() : std::string("null")) + R"(,"answers":[)" +
           out_ + "]}";
  }

 private:
  command::Dispatcher& d_;
  std::string out_;
};

bool is_true(const std::optional<base::json>& v) { return v && v->is_boolean() && v->get<bool>(); }

}  // namespace

std::string gather_launch_answers(command::Dispatcher& dispatcher) {
  Gathered g(dispatcher);
  // The root's reads, all sent at once.
  for (std::string_view key : {"try_new_shell", "canvas_tone", "canvas_font_family", "canvas_font_size", "ui_scale"})
    g.keep("get_setting", {{"key", key}});
  const auto failure = g.read("startup_failure");
  const auto encrypted = g.read("check_encryption_status");
  g.keep("get_setting", {{"key", "lock_timeout_minutes"}});
  const auto onboarded = g.read("check_onboarding_complete");
  // A failure's screen, the lock screen or onboarding comes first.
  if (!failure || !failure->is_null() || !encrypted || is_true(encrypted) || !is_true(onboarded)) return g.text({});
  // The page view's start: the clean-ups beside the last page's settings.
  const auto restore = g.setting("restore_last_page");
  const auto last = g.setting("last_open_page_id");
  if (!g.keep("cleanup_orphan_pages") || !g.keep("cleanup_empty_day_markers")) return g.text({});
  g.keep("get_setting", {{"key", "edit_earlier_pages"}});
  const bool restores = restore && *restore == "true" && last && last->is_string() && !last->get<std::string>().empty();
  if (restores || !restore || !last) return g.text({});
  // Today's page, then its trail list, pins, count and list of the day.
  const auto today = g.read("get_or_create_today");
  const base::json* page = today && today->is_object() && today->contains("page") ? &(*today)["page"] : nullptr;
  if (!page || !page->is_object() || !page->contains("date") || !(*page)["date"].is_string()) return g.text({});
  const base::json date = (*page)["date"];
  const base::json lineage = page->value("lineage_id", base::json());
  g.keep("get_lineages");
  g.keep("get_pins", {{"lineageId", nullptr}});
  if (lineage.is_string()) g.keep("get_pins", {{"lineageId", lineage}});
  g.keep("get_page_count_for_date", {{"date", date}});
  g.keep("get_focuses_for_date", {{"date", date}});
  return g.text(date);
}

std::string with_launch_answers(std::string html, std::string_view answers) {
  const size_t head_end = html.find("</head>");
  if (head_end == std::string::npos) return html;
  // "<" only stands inside the JSON's strings, where \u003c reads the same:
  // nothing in the answers can close the block.
  std::string block = R"(<script type="application/json" id=")" + std::string(kLaunchAnswersId) + R"(">)";
  for (char c : answers) {
    if (c == '<') block += "\\u003c";
    else block += c;
  }
  block += "</script>";
  html.insert(head_end, block);
  return html;
}

}  // namespace desktop
