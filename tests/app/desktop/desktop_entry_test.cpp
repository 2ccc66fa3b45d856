// The freedesktop entries: Exec quoting, the autostart login item and the
// scheme handler with its mimeapps.list default.
#include <gtest/gtest.h>

#include <fstream>

#include "app/desktop/desktop_entry.hpp"
#include "testing/support.hpp"

namespace {

namespace fs = std::filesystem;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

TEST(DesktopEntry, ExecArgumentsAreQuotedAndEscaped) {
  struct Case {
    const char* arg;
    const char* exec;
  };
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
  EXPECT_FALSE(*item.is_enabled());
  ASSERT_TRUE(item.set_enabled(true).ok());
  EXPECT_TRUE(*item.is_enabled());
  EXPECT_EQ(slurp(entry), desktop::autostart_entry("/usr/bin/quorvel"));
  ASSERT_TRUE(item.set_enabled(false).ok());
  EXPECT_FALSE(fs::exists(entry));
  EXPECT_FALSE(*item.is_enabled());
  ASSERT_TRUE(item.set_enabled(false).ok());  // already off

  // An entry the user turned off in the desktop's settings counts as off.
  std::ofstream(entry) << "[Desktop Entry]\nExec=/usr/bin/quorvel --hidden\nHidden=true\n";
  EXPECT_FALSE(*item.is_enabled());

  desktop::XdgLoginItem nowhere("", "/usr/bin/quorvel");
  EXPECT_FALSE(nowhere.is_enabled().ok());
  EXPECT_FALSE(nowhere.set_enabled(true).ok());
}

TEST(DesktopEntry, SchemeHandlerEntryAndDefaultAreWritten) {
  testing_support::TempDir dir;
  const fs::path data = dir.path() / "data", config = dir.path() / "config";
  fs::create_directories(config);
  std::ofstream(config / "mimeapps.list") << "[Default Applications]\ntext/html=b.desktop\n";
  ASSERT_TRUE(desktop::register_scheme_handler(data, config, "/usr/bin/quorvel").ok());
  EXPECT_EQ(slurp(data / "applications" / "app.quorvel.Quorvel.desktop"),
            desktop::scheme_handler_entry("/usr/bin/quorvel"));
  EXPECT_EQ(slurp(config / "mimeapps.list"),
            "[Default Applications]\ntext/html=b.desktop\nx-scheme-handler/quorvel=app.quorvel.Quorvel.desktop\n");
  // A second launch finds everything in place and leaves it.
  ASSERT_TRUE(desktop::register_scheme_handler(data, config, "/usr/bin/quorvel").ok());
  EXPECT_EQ(slurp(config / "mimeapps.list"),
            "[Default Applications]\ntext/html=b.desktop\nx-scheme-handler/quorvel=app.quorvel.Quorvel.desktop\n");
}

}  // namespace
