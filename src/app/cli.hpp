// The launch grammar: the program's arguments and links of the quorvel
// scheme become launch actions. Pure functions; the launch, a second launch
// and opened links all go through them.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"

namespace cli {

// In variant order; the order also fixes the JSON tags' order.
enum class ActionKind { Toggle, Show, Hidden, Today, NewPage, Capture, Page, Pin, File, Unknown };

struct Action {
  ActionKind kind = ActionKind::Show;
  std::string value;  // capture text, page or pin id, path, or the raw unknown text

  bool operator==(const Action&) const = default;
};

inline constexpr std::string_view kUsage =
    "usage: quorvel [--toggle | --new-page | --capture <text> | --hidden] "
    "[quorvel://today | quorvel://new | quorvel://page/<id> | quorvel://pin/<id>]";

// The JSON tag of a kind ("new-page", ...).
std::string_view kind_tag(ActionKind kind);
// Whether the kind carries a value.
bool carries_value(ActionKind kind);

// {"kind": tag[, "value": text]}, "kind" first.
base::ordered_json to_json(const Action& action);
base::ordered_json to_json(const std::vector<Action>& actions);

// The arguments (program path excluded) as actions; never empty.
std::vector<Action> parse_args(const std::vector<std::string>& args);

// One link as one action; a link not understood is unknown with the link.
Action parse_link(std::string_view link);

// %XX decoding; malformed escapes pass through; the result is valid UTF-8.
std::string percent_decode(std::string_view text);

// What a launch asks to be printed instead of starting: --help (or -h) and
// --version, as any program answers them.
enum class Info { Help, Version };

// Help when an action is the argument --help or -h, else Version for
// --version, else none. It reads the actions, so the text after --capture
// is never taken for one.
std::optional<Info> info_request(const std::vector<Action>& actions);

// "quorvel {version}" and the help below the usage text; each ends with a
// line break.
std::string version_text();
std::string help_text();

// The refusal message when any action is unknown: the unknown values joined
// by spaces after "quorvel: not understood: ", a line break, the usage text.
std::optional<std::string> refusal(const std::vector<Action>& actions);

}  // namespace cli
