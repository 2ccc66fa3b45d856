/*
 * Builds the text of the program's desktop entries and keeps the files that hold them up to date.
 * Entry text passes through exec_argument and entry, and write_file_atomic puts it on disk only
 * when it differs. register_scheme_handler joins the parts: it looks for an installed launcher,
 * writes or removes the program's own entry and icon, then names the chosen entry in
 * mimeapps.list. XdgLoginItem keeps no on/off flag; the autostart file itself is the state.
 */
#include "app/desktop/desktop_entry.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "base/durable.hpp"

namespace desktop {
namespace fs = std::filesystem;
namespace {

// A missing file and an empty one both read as empty text; only found tells them apart.
std::string read_all(const fs::path& p, bool& found) {
  std::ifstream in(p, std::ios::binary);
  found = static_cast<bool>(in);
  return {std::istreambuf_iterator<char>(in), {}};
}

fs::path absolute_env(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v) return {};
  fs::path p(v);
  return p.is_absolute() ? p : fs::path();
}

// An entry's Exec value and Name with no line breaks in it.
std::string entry(std::string_view exec, bool scheme) {
  // The lines and their order matter beyond looks: write_file_atomic compares whole texts, so any
  // change here rewrites the entries already on disk.
  std::string out = "[Desktop Entry]\nType=Application\nName=quorvel\nComment=a private journal\n";
  out += fmt::format("Exec={}\n", exec);
  out += "Terminal=false\nStartupWMClass=app.quorvel.Quorvel\n";
  if (scheme) out += fmt::format("Icon={}\nNoDisplay=true\nMimeType={};\n", kIconName, kSchemeMime);
  return out;
}

// The values of `key` in an entry's lines.
std::vector<std::string> values_of(const std::string& text, std::string_view key);

// Whether `text` is the link entry older builds wrote under the launcher's
// name: it hides an installed launcher, so it goes.
bool is_old_own_entry(const std::string& text) {
  // The match is on exact text. An entry written by entry() today has an Icon line before
  // NoDisplay, so it does not fit this tail.
  static constexpr std::string_view head =
      "[Desktop Entry]\nType=Application\nName=quorvel\nComment=a private journal\nExec=";
  static constexpr std::string_view tail =
      " %u\nTerminal=false\nStartupWMClass=app.quorvel.Quorvel\nNoDisplay=true\nMimeType=x-scheme-handler/quorvel;\n";
  // The tail starts with " %u" and a newline, so that newline sits 3 past the tail's start.
  // Requiring it to be the first one after the head keeps the Exec value to a single line.
  return text.size() > head.size() + tail.size() && text.compare(0, head.size(), head) == 0 &&
         text.compare(text.size() - tail.size(), tail.size(), tail) == 0 &&
         text.find('\n', head.size()) == text.size() - tail.size() + 3;
}

// A launcher that takes the links and is not hidden.
bool is_launcher(const fs::path& p) {
  bool found = false;
  const std::string text = read_all(p, found);
  if (!found) return false;
  for (const std::string& v : values_of(text, "NoDisplay"))
    if (v == "true") return false;
  for (const std::string& v : values_of(text, "Hidden"))
    if (v == "true") return false;
  for (const std::string& v : values_of(text, "MimeType")) {
    std::string_view rest = v;
    while (!rest.empty()) {
      // For "text/plain;x-scheme-handler/quorvel;" semi is 10, 11 characters are dropped and the
      // next piece matches. Without a last semicolon, substr takes all that remains.
      const size_t semi = rest.find(';');
      if (rest.substr(0, semi) == kSchemeMime) return true;
      if (semi == std::string_view::npos) break;
      rest.remove_prefix(semi + 1);
    }
  }
  return false;
}

// The result is a view into the caller's text, which must outlive it. Dropping '\r' lets lines
// with CRLF endings compare equal.
std::string_view trim_ws(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

std::vector<std::string> values_of(const std::string& text, std::string_view key) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    const std::string_view t = trim_ws(line);
    const size_t eq = t.find('=');
    // Groups are not told apart: a matching key counts wherever it stands in the file. The value
    // is copied because t points into line, which the next getline overwrites.
    if (eq != std::string_view::npos && trim_ws(t.substr(0, eq)) == key) out.emplace_back(trim_ws(t.substr(eq + 1)));
  }
  return out;
}

}  // namespace

// Two layers of escaping, applied in order. The path /a b/$x is first quoted as "/a b/\$x", then
// its backslash is doubled, giving "/a b/\\$x". A '%' is doubled but does not by itself call for
// quotes, and an empty argument becomes a pair of quotes so that it is not lost.
std::string exec_argument(std::string_view arg) {
  static constexpr std::string_view reserved = " \t\n\"'\\><~|&;$*?#()`";
  bool quote = arg.empty() || arg.find_first_of(reserved) != std::string_view::npos;
  std::string quoted;
  for (char c : arg) {
    if (c == '%') {
      quoted += "%%";
    } else if (quote && (c == '"' || c == '`' || c == '$' || c == '\\')) {
      quoted += '\\';
      quoted += c;
    } else {
      quoted += c;
    }
  }
  if (quote) quoted = "\"" + quoted + "\"";
  // The value is itself a string value, whose own escape is the backslash.
  std::string out;
  // This pass must come last, since it also covers the backslashes added above: one backslash in
  // the argument ends up as four.
  for (char c : quoted) {
    if (c == '\\') out += "\\\\";
    else if (c == '\n') out += "\\n";
    else if (c == '\t') out += "\\t";
    else out += c;
  }
  return out;
}

std::string autostart_entry(const fs::path& program) {
  return entry(exec_argument(program.string()) + " --hidden", false);
}

std::string scheme_handler_entry(const fs::path& program) {
  // The field code is added after escaping; inside exec_argument it would become a literal "%%u".
  return entry(exec_argument(program.string()) + " %u", true);
}

// One pass over the lines, where done ensures that the wanted line is written once. Applying it to
// its own output changes nothing, so a repeated registration leaves the file alone.
std::string with_default_application(std::string_view mimeapps, std::string_view mime, std::string_view desktop_file) {
  std::vector<std::string> lines;
  {
    std::string text(mimeapps);
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
  }
  const std::string wanted = fmt::format("{}={}", mime, desktop_file);
  bool in_defaults = false, seen_section = false, done = false;
  std::vector<std::string> out;
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string_view t = trim_ws(lines[i]);
    if (!t.empty() && t.front() == '[') {
      // The section ends without the key, so the line goes in before the next header.
      if (in_defaults && !done) {
        out.push_back(wanted);
        done = true;
      }
      in_defaults = t == "[Default Applications]";
      seen_section = seen_section || in_defaults;
      out.push_back(lines[i]);
      continue;
    }
    if (in_defaults) {
      const size_t eq = t.find('=');
      if (eq != std::string_view::npos && trim_ws(t.substr(0, eq)) == mime) {
        // The first match is replaced in place; later ones are dropped, also in a second [Default
        // Applications] section.
        if (!done) out.push_back(wanted);
        done = true;
        continue;
      }
    }
    out.push_back(lines[i]);
  }
  // Reached when the section is the last in the file and lacks the key, or when there is no such
  // section, as with empty input.
  if (!done) {
    if (!seen_section) {
      if (!out.empty() && !trim_ws(out.back()).empty()) out.emplace_back();
      out.emplace_back("[Default Applications]");
    }
    out.push_back(wanted);
  }
  std::string text;
  for (const auto& l : out) text += l + "\n";
  return text;
}

fs::path config_home() {
  if (auto p = absolute_env("XDG_CONFIG_HOME"); !p.empty()) return p;
  if (auto home = absolute_env("HOME"); !home.empty()) return home / ".config";
  return {};
}

fs::path data_home() {
  if (auto p = absolute_env("XDG_DATA_HOME"); !p.empty()) return p;
  if (auto home = absolute_env("HOME"); !home.empty()) return home / ".local" / "share";
  return {};
}

base::Status write_file_atomic(const fs::path& path, std::string_view text, unsigned mode) {
  bool found = false;
  // Without found, writing empty text to a missing path would count as already done. Only the text
  // is compared, so an identical file keeps its present mode.
  if (read_all(path, found) == text && found) return {};
  return base::replace_durably(path, text, static_cast<mode_t>(mode));
}

XdgLoginItem::XdgLoginItem(fs::path config_home, fs::path program)
    : config_home_(std::move(config_home)), program_(std::move(program)) {}

fs::path XdgLoginItem::entry_path() const { return config_home_ / "autostart" / kDesktopFileName; }

base::Result<bool> XdgLoginItem::is_enabled() {
  // With an empty config_home_ the entry path would be relative and resolve against the working
  // directory.
  if (config_home_.empty()) return base::Err{"no config directory: neither XDG_CONFIG_HOME nor HOME is set"};
  bool found = false;
  const std::string text = read_all(entry_path(), found);
  if (!found) return false;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    const std::string_view t = trim_ws(line);
    const size_t eq = t.find('=');
    if (eq != std::string_view::npos && trim_ws(t.substr(0, eq)) == "Hidden" && trim_ws(t.substr(eq + 1)) == "true")
      return false;
  }
  return true;
}

base::Status XdgLoginItem::set_enabled(bool enabled) {
  if (config_home_.empty()) return base::Err{"no config directory: neither XDG_CONFIG_HOME nor HOME is set"};
  // The whole entry is replaced, so a Hidden=true line added to it disappears and is_enabled
  // answers true again.
  if (enabled) return write_file_atomic(entry_path(), autostart_entry(program_));
  std::error_code ec;
  // Removing a file that does not exist sets no error, so turning off twice succeeds.
  fs::remove(entry_path(), ec);
  if (ec) return base::Err{fmt::format("cannot remove {}: {}", entry_path().string(), ec.message())};
  return {};
}

std::vector<fs::path> data_dirs() {
  std::vector<fs::path> out;
  const char* v = std::getenv("XDG_DATA_DIRS");
  std::string_view rest = v ? v : "";
  while (!rest.empty()) {
    const size_t colon = rest.find(':');
    const fs::path dir(std::string(rest.substr(0, colon)));
    // Empty and relative parts are skipped: "share::/opt/share" yields only /opt/share. The
    // defaults apply when nothing is left.
    if (dir.is_absolute()) out.push_back(dir);
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  if (out.empty()) out = {"/usr/local/share", "/usr/share"};
  return out;
}

fs::path installed_launcher(const fs::path& data_home, const std::vector<fs::path>& data_dirs) {
  std::vector<fs::path> dirs;
  if (!data_home.empty()) dirs.push_back(data_home);
  dirs.insert(dirs.end(), data_dirs.begin(), data_dirs.end());
  // The user's folder comes first. A file there that is hidden or lacks the link type does not end
  // the search.
  for (const fs::path& dir : dirs) {
    const fs::path p = dir / "applications" / kDesktopFileName;
    if (is_launcher(p)) return p;
  }
  return {};
}

fs::path own_icon_path(const fs::path& data_home) {
  return data_home / "icons" / "hicolor" / "512x512" / "apps" / (std::string(kIconName) + ".png");
}

base::Status register_scheme_handler(const fs::path& data_home, const fs::path& config_home, const fs::path& program,
                                     const std::vector<fs::path>& data_dirs, std::string_view icon_png) {
  if (data_home.empty() || config_home.empty()) return base::Err{"no home directory"};
  const fs::path applications = data_home / "applications";
  std::error_code ec;
  bool found = false;
  // The old entry goes first, because it hides a launcher of the same name in data_dirs.
  if (is_old_own_entry(read_all(applications / kDesktopFileName, found)) && found)
    fs::remove(applications / kDesktopFileName, ec);
  std::string_view handler = kDesktopFileName;
  if (installed_launcher(data_home, data_dirs).empty()) {
    handler = kHandlerFileName;
    if (!icon_png.empty()) QV_TRY(write_file_atomic(own_icon_path(data_home), icon_png));
    // The entry is written before mimeapps.list names it, so the list does not point to a file
    // still to come.
    QV_TRY(write_file_atomic(applications / kHandlerFileName, scheme_handler_entry(program)));
  } else {
    // Usually neither file exists. Errors land in ec and are not reported, so a failed removal
    // does not stop the registration.
    fs::remove(applications / kHandlerFileName, ec);
    fs::remove(own_icon_path(data_home), ec);
  }
  const fs::path mimeapps = config_home / "mimeapps.list";
  // A missing list reads as empty and becomes a new file with just the section and its line.
  const std::string before = read_all(mimeapps, found);
  return write_file_atomic(mimeapps, with_default_application(before, kSchemeMime, handler));
}

base::Result<fs::path> current_program() {
  std::error_code ec;
  fs::path p = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return base::Err{fmt::format("cannot name the running program: {}", ec.message())};
  return p;
}

}  // namespace desktop
