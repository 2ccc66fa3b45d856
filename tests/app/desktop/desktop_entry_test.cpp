// The freedesktop entries: Exec quoting, the autostart login item and the
// scheme handler with its mimeapps.list default.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "app/desktop/desktop_entry.hpp"
#include "testing/support.hpp"

namespace {

namespace fs = std::filesystem;

// Checks the desktop files the program writes and how they change across launches. Entry builders
// return text, and XdgLoginItem and register_scheme_handler put such text under temporary config
// and data directories, where slurp reads it back whole for exact comparison. The scheme tests
// also follow the default application in mimeapps.list, which depends on the launchers already
// installed. No test touches the user's real directories, though the last one changes
// XDG_DATA_DIRS and puts it back.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

TEST(DesktopEntry, ExecArgumentsAreQuotedAndEscaped) {
  struct Case {
    const char* arg;
    const char* exec;
  };
  // A space, dollar, quote or backslash makes the whole argument quoted; a percent sign is only
  // doubled, since a single one would start a field code like %u. Escapes are applied twice, once
  // for the quoting and once for the file's string values: a dollar gets two backslashes in front,
  // and one backslash becomes four.
  const std::vector<Case> cases = {
      {"/usr/bin/quorvel", "/usr/bin/quorvel"},
      {"/opt/my apps/quorvel", "\"/opt/my apps/quorvel\""},
      {"/opt/100%/quorvel", "/opt/100%%/quorvel"},
      {"/opt/a$b/quorvel", "\"/opt/a\\\\$b/quorvel\""},
      {"/opt/a\"b", "\"/opt/a\\\\\"b\""},
      {"/opt/back\\slash", "\"/opt/back\\\\\\\\slash\""},
  };
  for (const auto& c : cases) EXPECT_EQ(desktop::exec_argument(c.arg), c.exec) << c.arg;
}

TEST(DesktopEntry, EntriesStartHiddenOrTakeALink) {
  // The login entry passes --hidden so that logging in opens no window, while the scheme entry
  // passes %u, which the desktop replaces with the clicked link.
  EXPECT_EQ(desktop::autostart_entry("/usr/bin/quorvel"),
            "[Desktop Entry]\nType=Application\nName=quorvel\nComment=a private journal\n"
            "Exec=/usr/bin/quorvel --hidden\nTerminal=false\nStartupWMClass=app.quorvel.Quorvel\n");
  const std::string scheme = desktop::scheme_handler_entry("/usr/bin/quorvel");
  EXPECT_NE(scheme.find("Exec=/usr/bin/quorvel %u\n"), std::string::npos);
  EXPECT_NE(scheme.find("MimeType=x-scheme-handler/quorvel;\n"), std::string::npos);
}

TEST(DesktopEntry, DefaultApplicationIsSetAndTheRestKept) {
  const std::string line = "x-scheme-handler/quorvel=app.quorvel.Quorvel.desktop";
  struct Case {
    std::string before, after;
  };
  // The cases cover an empty file, a missing section, a section followed by another, an older
  // value, and a value already right. A new line goes at the end of its own section, not of the
  // file, and an old value is replaced where it stands. The last case comes back unchanged, so
  // repeated runs add no duplicates.
  const std::vector<Case> cases = {
      {"", "[Default Applications]\n" + line + "\n"},
      {"[Added Associations]\ntext/plain=a.desktop\n",
       "[Added Associations]\ntext/plain=a.desktop\n\n[Default Applications]\n" + line + "\n"},
      {"[Default Applications]\ntext/html=b.desktop\n[Added Associations]\nx=y\n",
       "[Default Applications]\ntext/html=b.desktop\n" + line + "\n[Added Associations]\nx=y\n"},
      {"[Default Applications]\nx-scheme-handler/quorvel=old.desktop\ntext/html=b.desktop\n",
       "[Default Applications]\n" + line + "\ntext/html=b.desktop\n"},
      {"[Default Applications]\n" + line + "\n", "[Default Applications]\n" + line + "\n"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(desktop::with_default_application(c.before, desktop::kSchemeMime, desktop::kDesktopFileName), c.after)
        << c.before;
}

TEST(DesktopEntry, LoginItemWritesAndRemovesTheAutostartEntry) {
  testing_support::TempDir dir;
  desktop::XdgLoginItem item(dir.path() / "config", "/usr/bin/quorvel");
  const fs::path entry = dir.path() / "config" / "autostart" / "app.quorvel.Quorvel.desktop";
  EXPECT_EQ(item.entry_path(), entry);
  // A missing entry is a successful answer of false, not an error; the dereference relies on that.
  EXPECT_FALSE(*item.is_enabled());
  ASSERT_TRUE(item.set_enabled(true).ok());
  EXPECT_TRUE(*item.is_enabled());
  EXPECT_EQ(slurp(entry), desktop::autostart_entry("/usr/bin/quorvel"));
  ASSERT_TRUE(item.set_enabled(false).ok());
  EXPECT_FALSE(fs::exists(entry));
  EXPECT_FALSE(*item.is_enabled());
  // Removing an entry that does not exist still counts as success, so callers need not ask first.
  ASSERT_TRUE(item.set_enabled(false).ok());  // already off

  // An entry the user turned off in the desktop's settings counts as off.
  std::ofstream(entry) << "[Desktop Entry]\nExec=/usr/bin/quorvel --hidden\nHidden=true\n";
  EXPECT_FALSE(*item.is_enabled());

  // With no config directory there is nowhere to look or write, so both calls report an error
  // instead of answering off.
  desktop::XdgLoginItem nowhere("", "/usr/bin/quorvel");
  EXPECT_FALSE(nowhere.is_enabled().ok());
  EXPECT_FALSE(nowhere.set_enabled(true).ok());
}

TEST(DesktopEntry, SchemeHandlerEntryAndDefaultAreWritten) {
  testing_support::TempDir dir;
  // The data directory is left uncreated on purpose of the call below, which has to make it along
  // with applications. The config directory is needed here already for the prepared mimeapps.list.
  const fs::path data = dir.path() / "data", config = dir.path() / "config";
  fs::create_directories(config);
  std::ofstream(config / "mimeapps.list") << "[Default Applications]\ntext/html=b.desktop\n";
  // This directory does not exist, so no installed launcher is found and the program's own links
  // entry becomes the default.
  const std::vector<fs::path> none = {dir.path() / "system"};
  ASSERT_TRUE(desktop::register_scheme_handler(data, config, "/usr/bin/quorvel", none).ok());
  EXPECT_EQ(slurp(data / "applications" / "app.quorvel.Quorvel-links.desktop"),
            desktop::scheme_handler_entry("/usr/bin/quorvel"));
  // The text/html default that was there before must survive.
  EXPECT_EQ(slurp(config / "mimeapps.list"),
            "[Default Applications]\ntext/html=b.desktop\nx-scheme-handler/quorvel=app.quorvel.Quorvel-links.desktop\n");
  // A second launch finds everything in place and leaves it.
  ASSERT_TRUE(desktop::register_scheme_handler(data, config, "/usr/bin/quorvel", none).ok());
  EXPECT_EQ(slurp(config / "mimeapps.list"),
            "[Default Applications]\ntext/html=b.desktop\nx-scheme-handler/quorvel=app.quorvel.Quorvel-links.desktop\n");
}

// The program's own link entry carries the icon and never takes the name a
// launcher has, so its NoDisplay hides nothing.
TEST(DesktopEntry, OwnLinkEntryCarriesTheIconUnderANameOfItsOwn) {
  const std::string scheme = desktop::scheme_handler_entry("/usr/bin/quorvel");
  // The newline in front ties the match to the start of a line, so a longer key ending in Icon
  // would not satisfy it.
  EXPECT_NE(scheme.find("\nIcon=app.quorvel.Quorvel\n"), std::string::npos);
  EXPECT_NE(std::string(desktop::kHandlerFileName), std::string(desktop::kDesktopFileName));
}

// Which entry takes the links, given what is installed where; the entry
// older builds wrote under the launcher's name goes in every case.
TEST(DesktopEntry, AnInstalledLauncherTakesTheLinksAndIsNeverHidden) {
  // A launcher that can take links: visible, with the scheme as the second item of its MimeType
  // list, so the list has to be searched and not compared whole.
  const std::string launcher =
      "[Desktop Entry]\nType=Application\nName=quorvel\nIcon=app.quorvel.Quorvel\nExec=/opt/q/bin/quorvel %u\n"
      "Categories=Office;\nMimeType=text/plain;x-scheme-handler/quorvel;\nStartupWMClass=app.quorvel.Quorvel\n";
  const std::string hidden = launcher + "NoDisplay=true\n";
  const std::string no_links = "[Desktop Entry]\nType=Application\nName=quorvel\nExec=quorvel\n";
  // Recognisable as the program's own by its text, although it has a launcher's file name. It must
  // be deleted, not counted as an installed launcher.
  const std::string old_own =
      "[Desktop Entry]\nType=Application\nName=quorvel\nComment=a private journal\nExec=/home/me/build/quorvel %u\n"
      "Terminal=false\nStartupWMClass=app.quorvel.Quorvel\nNoDisplay=true\nMimeType=x-scheme-handler/quorvel;\n";
  struct Case {
    const char* name;
    std::string user_launcher, system_launcher;  // "" when absent
    const char* taker;                           // the default application afterwards
  } cases[] = {
      {"nothing installed", "", "", "app.quorvel.Quorvel-links.desktop"},
      {"installed for everyone", "", launcher, "app.quorvel.Quorvel.desktop"},
      {"installed under the user's prefix", launcher, "", "app.quorvel.Quorvel.desktop"},
      {"an older build's own entry, nothing installed", old_own, "", "app.quorvel.Quorvel-links.desktop"},
      {"an older build's own entry over an installed launcher", old_own, launcher, "app.quorvel.Quorvel.desktop"},
      {"a hidden launcher does not count", "", hidden, "app.quorvel.Quorvel-links.desktop"},
      {"nor one without the links", "", no_links, "app.quorvel.Quorvel-links.desktop"},
  };
  for (const Case& c : cases) {
    // A new directory for each case keeps files written by one from deciding the next.
    testing_support::TempDir dir;
    const fs::path data = dir.path() / "data", config = dir.path() / "config", system = dir.path() / "system";
    const fs::path user_entry = data / "applications" / "app.quorvel.Quorvel.desktop";
    const fs::path own_entry = data / "applications" / "app.quorvel.Quorvel-links.desktop";
    fs::create_directories(data / "applications");
    fs::create_directories(system / "applications");
    // A stale own entry from an earlier launch without a launcher.
    std::ofstream(own_entry) << desktop::scheme_handler_entry("/home/me/build/quorvel");
    // An empty string means no file at all, which differs from an empty file.
    if (!c.user_launcher.empty()) std::ofstream(user_entry) << c.user_launcher;
    if (!c.system_launcher.empty()) std::ofstream(system / "applications" / "app.quorvel.Quorvel.desktop") << c.system_launcher;

    // An icon an earlier launch wrote beside its own entry.
    fs::create_directories(desktop::own_icon_path(data).parent_path());
    std::ofstream(desktop::own_icon_path(data)) << "old png";
    // The first system directory does not exist, so the search has to go on to the second to find
    // the launcher.
    ASSERT_TRUE(
        desktop::register_scheme_handler(data, config, "/usr/bin/quorvel", {dir.path() / "empty", system}, "png").ok())
        << c.name;
    // Neither mimeapps.list nor its directory existed before the call, so the exact text also
    // shows that both were created.
    EXPECT_EQ(slurp(config / "mimeapps.list"),
              std::string("[Default Applications]\nx-scheme-handler/quorvel=") + c.taker + "\n")
        << c.name;
    // The program's own entry and icon live or go together: both exist when the own entry takes
    // the links, and both stale copies are removed when a launcher does.
    const bool own = std::string(c.taker) == "app.quorvel.Quorvel-links.desktop";
    EXPECT_EQ(fs::exists(own_entry), own) << c.name;
    EXPECT_EQ(fs::exists(desktop::own_icon_path(data)), own) << c.name;
    if (own) {
      // The entry prepared above named /home/me/build/quorvel, so equality here proves it was
      // rewritten for the current executable; the icon likewise changes from old png to png.
      EXPECT_EQ(slurp(own_entry), desktop::scheme_handler_entry("/usr/bin/quorvel")) << c.name;
      EXPECT_EQ(slurp(desktop::own_icon_path(data)), "png") << c.name;
      EXPECT_EQ(desktop::own_icon_path(data), data / "icons/hicolor/512x512/apps/app.quorvel.Quorvel.png");
    }
    // The user's own launcher stays; the old own entry never does.
    EXPECT_EQ(fs::exists(user_entry), c.user_launcher == launcher) << c.name;
  }
}

TEST(DesktopEntry, DataDirsComeFromTheEnvironment) {
  // Empty and relative parts are dropped and the rest keep their order and spelling, trailing
  // slash included. If nothing is left, as with "relative" alone, the two standard directories are
  // used, just as when the variable is unset.
  struct Case {
    const char* value;  // null: unset
    std::vector<fs::path> dirs;
  } cases[] = {
      {nullptr, {"/usr/local/share", "/usr/share"}},
      {"", {"/usr/local/share", "/usr/share"}},
      {"/opt/share:relative::/usr/share/", {"/opt/share", "/usr/share/"}},
      {"relative", {"/usr/local/share", "/usr/share"}},
  };
  const char* before = std::getenv("XDG_DATA_DIRS");
  // Copied because the pointer from getenv may no longer be valid once setenv or unsetenv has run.
  const std::string saved = before ? before : "";
  for (const Case& c : cases) {
    if (c.value) ::setenv("XDG_DATA_DIRS", c.value, 1);
    else ::unsetenv("XDG_DATA_DIRS");
    EXPECT_EQ(desktop::data_dirs(), c.dirs) << (c.value ? c.value : "(unset)");
  }
  // An originally unset variable is unset again rather than left empty, so later tests see the
  // same environment.
  if (before) ::setenv("XDG_DATA_DIRS", saved.c_str(), 1);
  else ::unsetenv("XDG_DATA_DIRS");
}

}  // namespace
