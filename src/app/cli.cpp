/*
 * Turns program arguments and quorvel links into a list of actions, and turns such a list into
 * JSON, a help or version request, or a refusal message. parse_args walks the arguments once and
 * hands each link to parse_link, which passes the query of a capture link on to
 * capture_from_query. Input that is not understood raises no error: it becomes an Unknown action
 * holding its text, and info_request and refusal look for those actions afterwards. No state is
 * kept between calls.
 */
#include "app/cli.hpp"

#include "app/desktop/bridge.hpp"
#include "base/text.hpp"

namespace cli {
namespace {

bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// Returns -1 for a character that is no hex digit, which percent_decode tests before combining two
// digits. 'b' gives 1 + 10 = 11.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Accepts 1 to 64 ASCII letters, digits, '-' or '_'. The explicit ranges do not depend on the
// locale, and a decoded '/' or space makes the id invalid.
bool is_id(std::string_view tail) {
  if (tail.empty() || tail.size() > 64) return false;
  for (char c : tail) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

Action unknown(std::string_view text) { return {ActionKind::Unknown, std::string(text)}; }

// The first "text" key decides: if its value is blank the whole link is unknown, even when a later
// "text" pair has content. Other keys are skipped.
Action capture_from_query(std::string_view link, std::string_view query) {
  size_t start = 0;
  while (start <= query.size()) {
    size_t amp = query.find('&', start);
    if (amp == std::string_view::npos) amp = query.size();
    std::string_view pair = query.substr(start, amp - start);
    size_t eq = pair.find('=');
    std::string_view key = pair.substr(0, eq);
    std::string_view value = eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    if (key == "text") {
      std::string spaced(value);
      // Plus signs become spaces before the escapes are decoded, so an escaped plus survives:
      // "a+b%2Bc" becomes "a b%2Bc" and then "a b+c". The other order would lose it.
      for (char& c : spaced)
        if (c == '+') c = ' ';
      std::string text = percent_decode(spaced);
      if (base::text::is_blank(text)) return unknown(link);
      return {ActionKind::Capture, std::move(text)};
    }
    start = amp + 1;
  }
  return unknown(link);
}

}  // namespace

// The switch has no default, so a compiler that warns about unhandled enumerators can point out a
// kind added without a tag. The last return covers values outside the enumeration.
std::string_view kind_tag(ActionKind kind) {
  switch (kind) {
    case ActionKind::Toggle: return "toggle";
    case ActionKind::Show: return "show";
    case ActionKind::Hidden: return "hidden";
    case ActionKind::Today: return "today";
    case ActionKind::NewPage: return "new-page";
    case ActionKind::Capture: return "capture";
    case ActionKind::Page: return "page";
    case ActionKind::Pin: return "pin";
    case ActionKind::File: return "file";
    case ActionKind::Unknown: return "unknown";
  }
  return "unknown";
}

// A new kind falls into the default, and to_json then leaves its value out, so a kind that uses
// its value must be listed here.
bool carries_value(ActionKind kind) {
  switch (kind) {
    case ActionKind::Capture:
    case ActionKind::Page:
    case ActionKind::Pin:
    case ActionKind::File:
    case ActionKind::Unknown: return true;
    default: return false;
  }
}

base::ordered_json to_json(const Action& action) {
  base::ordered_json out = base::ordered_json::object();
  out["kind"] = std::string(kind_tag(action.kind));
  if (carries_value(action.kind)) out["value"] = action.value;
  return out;
}

base::ordered_json to_json(const std::vector<Action>& actions) {
  base::ordered_json out = base::ordered_json::array();
  for (const auto& a : actions) out.push_back(to_json(a));
  return out;
}

std::vector<Action> parse_args(const std::vector<std::string>& args) {
  std::vector<Action> out;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--toggle") {
      out.push_back({ActionKind::Toggle, {}});
    } else if (arg == "--hidden") {
      out.push_back({ActionKind::Hidden, {}});
    } else if (arg == "--new-page") {
      out.push_back({ActionKind::NewPage, {}});
    } else if (arg == "--capture") {
      // The next argument is the text only if it does not begin with "--"; otherwise --capture
      // itself is reported as unknown and that argument is parsed on its own. Text that begins
      // with "--" needs the "--capture=" form.
      if (i + 1 < args.size() && !starts_with(args[i + 1], "--")) {
        const std::string& text = args[++i];
        // Blank text adds no action, so a launch with nothing else ends up as Show.
        if (!base::text::is_blank(text)) out.push_back({ActionKind::Capture, text});
      } else {
        out.push_back(unknown("--capture"));
      }
    } else if (starts_with(arg, "--capture=")) {
      std::string text = arg.substr(10);
      if (!base::text::is_blank(text)) out.push_back({ActionKind::Capture, std::move(text)});
    } else if (arg == "--dbus-service") {
      // Accepted for desktop launchers that pass it; nothing to do.
    } else if (starts_with(arg, "quorvel:")) {
      out.push_back(parse_link(arg));
    } else if (starts_with(arg, "--")) {
      out.push_back(unknown(arg));
    } else if (starts_with(arg, "file://")) {
      out.push_back({ActionKind::File, percent_decode(std::string_view(arg).substr(7))});
    } else {
      out.push_back({ActionKind::File, arg});
    }
  }
  if (out.empty()) out.push_back({ActionKind::Show, {}});
  return out;
}

Action parse_link(std::string_view link) {
  std::string_view rest;
  if (starts_with(link, "quorvel://"))
    rest = link.substr(10);
  else if (starts_with(link, "quorvel:"))
    rest = link.substr(8);

  std::string_view path = rest;
  std::optional<std::string_view> query;
  if (size_t q = rest.find('?'); q != std::string_view::npos) {
    path = rest.substr(0, q);
    query = rest.substr(q + 1);
  }
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);

  std::string_view head = path;
  std::optional<std::string> tail;
  if (size_t slash = path.find('/'); slash != std::string_view::npos) {
    head = path.substr(0, slash);
    // Decoding comes after the split at the first slash, so an escaped slash cannot move the
    // boundary: "page/a%2Fb" has the tail "a/b", which is_id then rejects.
    std::string decoded = percent_decode(path.substr(slash + 1));
    if (!decoded.empty()) tail = std::move(decoded);
  }

  if (head == "today" && !tail) return {ActionKind::Today, {}};
  if (head == "new" && !tail) return {ActionKind::NewPage, {}};
  if (head == "page" && tail && is_id(*tail)) return {ActionKind::Page, *tail};
  if (head == "pin" && tail && is_id(*tail)) return {ActionKind::Pin, *tail};
  if (head == "capture" && !tail && query) return capture_from_query(link, *query);
  return unknown(link);
}

// Decodes in one pass and never rescans its output, so "%2541" gives "%41" and not "A".
std::string percent_decode(std::string_view text) {
  std::string bytes;
  bytes.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      const int hi = hex_value(text[i + 1]);
      const int lo = hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        bytes.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    // For a malformed escape only the '%' is copied and the scan goes on with the next character,
    // so "%%41" gives "%A".
    bytes.push_back(text[i]);
  }
  // The UTF-8 repair runs on the complete bytes because one character may span several escapes, as
  // in "%C3%A9".
  return base::text::lossy_utf8(bytes);
}

std::optional<Info> info_request(const std::vector<Action>& actions) {
  std::optional<Info> found;
  for (const auto& a : actions) {
    // Help is not a path a person would open: "-h" reaches here as a file.
    if ((a.kind == ActionKind::Unknown && a.value == "--help") || (a.kind == ActionKind::File && a.value == "-h"))
      return Info::Help;
    // Unlike help, this does not return at once, because a later help argument still takes
    // precedence over the version.
    if (a.kind == ActionKind::Unknown && a.value == "--version") found = Info::Version;
  }
  return found;
}

std::string version_text() { return "quorvel " + std::string(desktop::kAppVersion) + "\n"; }

std::string help_text() {
  return std::string(kUsage) +
         "\n"
         "\n"
         "quorvel: a private, local-first journal. A second launch hands its arguments to the one running.\n"
         "\n"
         "  --toggle             show the window, or hide it when it is in front\n"
         "  --new-page           open a new page\n"
         "  --capture <text>     add the text to today's page\n"
         "  --hidden             start with the window hidden when it closes to the tray (as at login)\n"
         "  quorvel://today      open today's page\n"
         "  quorvel://new        open a new page\n"
         "  quorvel://page/<id>  open that page\n"
         "  quorvel://pin/<id>   show the pin on its page\n"
         "  FILE                 attach the file to today's page\n"
         "  -h, --help           print this help and exit\n"
         "  --version            print the version and exit\n";
}

std::optional<std::string> refusal(const std::vector<Action>& actions) {
  std::string joined;
  // Records that an unknown action was seen apart from the joined text, so one with an empty value
  // still leads to a refusal.
  bool any = false;
  for (const auto& a : actions) {
    if (a.kind != ActionKind::Unknown) continue;
    if (any) joined += ' ';
    joined += a.value;
    any = true;
  }
  if (!any) return std::nullopt;
  return "quorvel: not understood: " + joined + "\n" + std::string(kUsage);
}

}  // namespace cli
