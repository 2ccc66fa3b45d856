/*
 * Parses a shortcut text into a set of modifier bits and an X keysym name, and writes that pair
 * back as a grab string. parse_accelerator lowers the text, splits it at '+' and looks up each
 * part with modifier_of or keysym_of. Both tables therefore hold lower-case names only, and the
 * first part that does not fit ends the parse with its reason.
 */
#include "app/desktop/accelerator.hpp"

#include <array>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/text.hpp"

namespace desktop {
namespace {

// Returns 0 for a token that is no modifier, which callers use as the test. Aliases share a bit:
// "cmdorctrl" means control, while "cmd" alone means super.
uint8_t modifier_of(std::string_view token) {
  static const std::array<std::pair<std::string_view, uint8_t>, 13> names = {{
      {"shift", kShift},
      {"ctrl", kControl},
      {"control", kControl},
      {"commandorcontrol", kControl},
      {"cmdorctrl", kControl},
      {"cmdorcontrol", kControl},
      {"commandorctrl", kControl},
      {"alt", kAlt},
      {"option", kAlt},
      {"super", kSuper},
      {"meta", kSuper},
      {"cmd", kSuper},
      {"command", kSuper},
  }};
  for (const auto& [name, bit] : names)
    if (token == name) return bit;
  return 0;
}

// The keysym of a key token, or "" when the token names no key.
std::string keysym_of(std::string_view token, bool& function_key) {
  function_key = false;
  if (token.size() == 1) {
    const char c = token[0];
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return std::string(token);
  }
  // Accepts f1 to f24 without a leading zero, so "f12" gives "F12" while "f05" and "f25" fail. A
  // lone "f" was already taken as a letter above. Two- or three-character tokens starting with 'f'
  // never reach the table below, so a name of that shape added there would not be found.
  if (token.size() >= 2 && token.size() <= 3 && token[0] == 'f') {
    int n = 0;
    for (char c : token.substr(1)) {
      if (c < '0' || c > '9') return "";
      n = n * 10 + (c - '0');
    }
    if (token[1] == '0' || n < 1 || n > 24) return "";
    function_key = true;
    return fmt::format("F{}", n);
  }
  // The plus key is available only by its name, because the '+' character separates tokens.
  static const std::array<std::pair<std::string_view, std::string_view>, 47> names = {{
      {"space", "space"},         {"enter", "Return"},        {"return", "Return"},
      {"tab", "Tab"},             {"escape", "Escape"},       {"esc", "Escape"},
      {"backspace", "BackSpace"}, {"delete", "Delete"},       {"del", "Delete"},
      {"insert", "Insert"},       {"home", "Home"},           {"end", "End"},
      {"pageup", "Page_Up"},      {"pagedown", "Page_Down"},  {"up", "Up"},
      {"down", "Down"},           {"left", "Left"},           {"right", "Right"},
      {"arrowup", "Up"},          {"arrowdown", "Down"},      {"arrowleft", "Left"},
      {"arrowright", "Right"},    {"printscreen", "Print"},   {"plus", "plus"},
      {"-", "minus"},             {"minus", "minus"},         {"=", "equal"},
      {"equal", "equal"},         {",", "comma"},             {"comma", "comma"},
      {".", "period"},            {"period", "period"},       {"/", "slash"},
      {"slash", "slash"},         {";", "semicolon"},         {"semicolon", "semicolon"},
      {"'", "apostrophe"},        {"quote", "apostrophe"},    {"[", "bracketleft"},
      {"bracketleft", "bracketleft"}, {"]", "bracketright"},  {"bracketright", "bracketright"},
      {"\\", "backslash"},        {"backslash", "backslash"}, {"`", "grave"},
      {"backquote", "grave"},     {"grave", "grave"},
  }};
  for (const auto& [name, sym] : names)
    if (token == name) return std::string(sym);
  return "";
}

// Expects exactly one bit; kSuper is covered by the default.
std::string_view modifier_name(uint8_t bit) {
  switch (bit) {
    case kShift: return "shift";
    case kControl: return "ctrl";
    case kAlt: return "alt";
    default: return "super";
  }
}

}  // namespace

// The order of modifiers is fixed here, so "shift+super+w" and "super+shift+w" give the same
// string.
std::string Accelerator::grab_string() const {
  std::string out;
  if (modifiers & kSuper) out += "<Super>";
  if (modifiers & kControl) out += "<Control>";
  if (modifiers & kAlt) out += "<Alt>";
  if (modifiers & kShift) out += "<Shift>";
  return out + keysym;
}

base::Result<Accelerator> parse_accelerator(std::string_view text) {
  const std::string lower = base::text::ascii_lower(text);
  if (lower.empty()) return base::Err{"nothing given"};
  std::vector<std::string_view> tokens;
  // The tokens are views into lower, which must stay alive and unchanged until the parse ends.
  std::string_view rest = lower;
  while (true) {
    const size_t plus = rest.find('+');
    tokens.push_back(rest.substr(0, plus));
    if (plus == std::string_view::npos) break;
    rest.remove_prefix(plus + 1);
  }
  Accelerator accel;
  // Everything before the last token must be a modifier. "ctrl++" has an empty middle token and
  // fails here, whereas "ctrl+" has only an empty last token and fails below.
  for (size_t i = 0; i + 1 < tokens.size(); ++i) {
    const std::string_view t = tokens[i];
    if (t.empty()) return base::Err{"an empty part between '+' signs"};
    const uint8_t bit = modifier_of(t);
    if (!bit) {
      bool fkey = false;
      // Looks the token up as a key merely to choose the clearer message: "w+ctrl" reports that
      // the key w is not last, not an unknown modifier.
      if (!keysym_of(t, fkey).empty()) return base::Err{fmt::format("the key {} is not last", t)};
      return base::Err{fmt::format("unknown modifier {}", t)};
    }
    // Compares bits, not spellings, so "ctrl+control+k" is refused as ctrl given twice.
    if (accel.modifiers & bit) return base::Err{fmt::format("{} given twice", modifier_name(bit))};
    accel.modifiers |= bit;
  }
  const std::string_view key = tokens.back();
  if (key.empty()) return base::Err{tokens.size() == 1 ? "nothing given" : "no key after the modifiers"};
  if (modifier_of(key)) return base::Err{"no key after the modifiers"};
  // Function keys are exempt from the modifier rule below: "f5" and "shift+f5" pass, while "w" and
  // "shift+w" do not.
  bool function_key = false;
  accel.keysym = keysym_of(key, function_key);
  if (accel.keysym.empty()) return base::Err{fmt::format("unknown key {}", key)};
  // A grab of a plain or shifted key would take it from every program.
  if (!function_key && !(accel.modifiers & (kControl | kAlt | kSuper)))
    return base::Err{"needs super, ctrl or alt"};
  return accel;
}

}  // namespace desktop
