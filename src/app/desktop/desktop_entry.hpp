// The freedesktop entries the program writes for itself: the XDG autostart
// entry (start at login, with --hidden), the x-scheme-handler entry for
// quorvel:// links and its default-application line in mimeapps.list.
// An installed launcher (data/app.quorvel.Quorvel.desktop, put in place by
// the install step) takes the links itself; the program's own entry is only
// for a program run where it was built. Pure text builders plus small file
// writers; no GTK.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "app/desktop/host.hpp"
#include "base/result.hpp"

namespace desktop {

inline constexpr std::string_view kAppId = "app.quorvel.Quorvel";
inline constexpr std::string_view kDesktopFileName = "app.quorvel.Quorvel.desktop";
inline constexpr std::string_view kSchemeMime = "x-scheme-handler/quorvel";
// The program's own link entry has a name of its own: under the launcher's
// name it would shadow an installed launcher, and its NoDisplay would hide it.
inline constexpr std::string_view kHandlerFileName = "app.quorvel.Quorvel-links.desktop";
inline constexpr std::string_view kIconName = "app.quorvel.Quorvel";

// One Exec argument, quoted when it holds a reserved character, with '%'
// doubled and written escaped for a desktop entry's string value.
std::string exec_argument(std::string_view arg);

// The autostart entry that starts `program --hidden`.
std::string autostart_entry(const std::filesystem::path& program);
// The application entry that receives quorvel:// links as `program %u`.
std::string scheme_handler_entry(const std::filesystem::path& program);

// mimeapps.list text with `mime=desktop_file` set in [Default Applications]
// and everything else kept.
std::string with_default_application(std::string_view mimeapps, std::string_view mime, std::string_view desktop_file);

// $XDG_CONFIG_HOME, else ~/.config; $XDG_DATA_HOME, else ~/.local/share.
// Relative values are ignored; empty when neither names a directory.
std::filesystem::path config_home();
std::filesystem::path data_home();
// $XDG_DATA_DIRS's absolute entries, else /usr/local/share and /usr/share.
std::vector<std::filesystem::path> data_dirs();

// The installed launcher that takes quorvel:// links and is shown in menus:
// applications/app.quorvel.Quorvel.desktop under data_home, else the first
// of data_dirs that has one. Empty when there is none.
std::filesystem::path installed_launcher(const std::filesystem::path& data_home,
                                         const std::vector<std::filesystem::path>& data_dirs);

// Writes `text` to `path` through base::replace_durably (a flushed file
// renamed into place, its folder flushed), creating the parent folders;
// leaves an identical file untouched.
base::Status write_file_atomic(const std::filesystem::path& path, std::string_view text, unsigned mode = 0644);

// Start at login through ~/.config/autostart/app.quorvel.Quorvel.desktop.
class XdgLoginItem final : public LoginItem {
 public:
  XdgLoginItem(std::filesystem::path config_home, std::filesystem::path program);
  // On exactly when the entry exists and is not marked Hidden=true.
  base::Result<bool> is_enabled() override;
  base::Status set_enabled(bool enabled) override;
  std::filesystem::path entry_path() const;

 private:
  std::filesystem::path config_home_;
  std::filesystem::path program_;
};

// Registers the program for quorvel:// links in config_home/mimeapps.list:
// with an installed launcher, that launcher (and the program's own entry
// and icon go); without one, the program's own entry under
// data_home/applications, with `icon_png` (when given) as its icon in the
// user's hicolor theme. The entry older builds wrote under the launcher's
// name is removed either way.
base::Status register_scheme_handler(const std::filesystem::path& data_home, const std::filesystem::path& config_home,
                                     const std::filesystem::path& program,
                                     const std::vector<std::filesystem::path>& data_dirs,
                                     std::string_view icon_png = {});

// Where the program's own entry finds its icon: data_home's hicolor theme.
std::filesystem::path own_icon_path(const std::filesystem::path& data_home);

// The running executable (/proc/self/exe).
base::Result<std::filesystem::path> current_program();

}  // namespace desktop
