// The real Secret Service: gnome-keyring under a private session bus.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdlib>

#include "base/dynlib.hpp"
#include "store/credential_store.hpp"
#include "store/crypto_fixture.hpp"
#include "store/keystore.hpp"

using crypto_test::read_file;
using crypto_test::set_env;
using testing_support::TempDir;

namespace {

// Goes by the shell's exit status. The name is put into the command unquoted, so pass plain tool
// names.
bool have(const char* tool) {
  const std::string cmd = std::string("command -v ") + tool + " >/dev/null 2>&1";
  return std::system(cmd.c_str()) == 0;
}

// Wraps s for a POSIX shell. A quote inside closes the string, adds an escaped quote and opens it
// again, so it's becomes 'it'\''s'.
std::string quoted(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

}  // namespace

TEST(SecretService, PassphraseStoredBySetupIsFoundByANewProcess) {
  if (!have("dbus-run-session") || !have("gnome-keyring-daemon"))
    GTEST_SKIP() << "dbus-run-session or gnome-keyring-daemon is not installed";
  TempDir dir;
  const auto home = dir.path() / "home";
  const auto run = dir.path() / "run";
  std::filesystem::create_directories(home);
  std::filesystem::create_directories(run);
  ::chmod(run.c_str(), 0700);
  const std::string pass = "it's a keyring \"test\" passphrase";
  const auto out = dir.path() / "found";

  // Each step exits with its own number, 90 for the daemon, 91 for storing and 92 for retrieving.
  // Both probe runs share one bus and keyring but no memory.
  const std::string script =
      "export HOME=" + quoted(home) + " XDG_RUNTIME_DIR=" + quoted(run) + " XDG_DATA_HOME=" +
      quoted(home / ".local/share") + "; unset FLATPAK_ID DISPLAY;" +
      " printf pw | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1 || exit 90;" +
      " QUORVEL_PROBE_PASS=" + quoted(pass) + " " + quoted(KEYRING_PROBE) + " store || exit 91;" + " " +
      quoted(KEYRING_PROBE) + " retrieve > " + quoted(out) + " || exit 92";
  // The script is quoted a second time as one argument of sh. The timeout turns a hang into a
  // status other than 0, which fails the test.
  const std::string cmd = "timeout 120 dbus-run-session -- sh -c " + quoted(script) + " 2>/dev/null";
  const int status = std::system(cmd.c_str());
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 90) GTEST_SKIP() << "gnome-keyring-daemon did not start";
  ASSERT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(read_file(out), pass);
  EXPECT_EQ(read_file(home / ".local/share/app.quorvel.Quorvel/.dbkey.keyring"), "in-step");
}

// libsecret is opened on the first lookup or store: without it the entry is
// unavailable with that text, as with no Secret Service.
TEST(SecretService, WithoutLibsecretTheEntryIsUnavailable) {
  base::dynlib::refuse_for_tests("libsecret-1.so");
  auto slot = crypto::os::keyring_slot_for("db-key:/nowhere/.dbkey");
  base::dynlib::refuse_for_tests("");
  ASSERT_FALSE(slot.ok());
  EXPECT_TRUE(slot.error().starts_with("could not load libsecret-1.so")) << slot.error();
  EXPECT_NE(slot.error().find("(needed for the credential store)"), std::string::npos) << slot.error();
}

// Closes the ways to a bus: no address, a runtime folder with no bus socket in it, and no DISPLAY
// through which D-Bus could launch one.
TEST(SecretService, NoSessionBusIsUnavailable) {
  TempDir run;
  set_env("XDG_RUNTIME_DIR", run.path().string());
  set_env("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
  set_env("DISPLAY", std::nullopt);
  auto slot = crypto::os::slot_for("db-key:/nowhere/.dbkey");
  EXPECT_FALSE(slot.ok());
}
