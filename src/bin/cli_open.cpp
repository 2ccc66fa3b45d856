#include "bin/cli_open.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sodium.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <system_error>
#include <vector>

#include "base/durable.hpp"
#include "base/text.hpp"
#include "store/encryption.hpp"
#include "store/open.hpp"

namespace qcli {
namespace fs = std::filesystem;

namespace {

constexpr int kOpenFlags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX;  // never CREATE, never a URI
constexpr const char* kProbe = "SELECT count(*) FROM sqlite_master;";

fs::path absolute_env(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v) return {};
  fs::path p(v);
  return p.is_absolute() ? p : fs::path();
}

bool exists_at(const fs::path& path) {
  std::error_code ec;
  const auto st = fs::symlink_status(path, ec);
  // An unreadable folder is not proof of absence: let the open report it.
  if (ec && ec != std::errc::no_such_file_or_directory) return true;
  return fs::exists(st);
}

// Creates the missing folders above `path`, each 0700 and flushed into its
// parent, so a journal made there outlasts a power cut.
base::Status make_parents(const fs::path& path) {
  const fs::path parent = path.parent_path();
  if (parent.empty()) return {};
  std::vector<fs::path> missing;
  for (fs::path p = parent; !p.empty() && !exists_at(p); p = p.parent_path()) {
    missing.push_back(p);
    if (p == p.parent_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), 0700) != 0) {
      if (errno == EEXIST) continue;
      return base::Err{"failed to create data dir " + parent.string() + ": " + std::strerror(errno)};
    }
    if (const int e = base::sync_parent(*it))
      return base::Err{"failed to create data dir " + parent.string() + ": " + std::strerror(e)};
  }
  return {};
}

base::Status probe(sql::Connection& conn) { return conn.exec(kProbe); }

base::Result<sql::Connection> open_plain(const fs::path& path) {
  auto conn = sql::Connection::open(path.string(), kOpenFlags);
  if (!conn.ok()) return base::Err{"failed to open database: " + conn.error()};
  return conn;
}

// What the first bytes of a file that failed the unkeyed probe say it is.
// SQLCipher writes whole pages of at least 512 bytes that read as random
// from the first byte on (a salt, then ciphertext); 512 random bytes use
// about 220 distinct values, text a few dozen.
enum class Kind { MaybeEncrypted, PlainSqlite, Other };

Kind kind_of_file(const fs::path& path) {
  constexpr size_t kPage = 512;
  constexpr int kFewestValues = 128;
  static const char kHeader[16] = {'S', 'Q', 'L', 'i', 't', 'e', ' ', 'f', 'o', 'r', 'm', 'a', 't', ' ', '3', '\0'};
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  // Unreadable here: let the keyed open say why.
  if (fd < 0) return Kind::MaybeEncrypted;
  struct stat st {};
  unsigned char page[kPage];
  size_t got = 0;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    while (got < kPage) {
      const ssize_t n = ::read(fd, page + got, kPage - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
  }
  ::close(fd);
  if (!S_ISREG(st.st_mode)) return Kind::MaybeEncrypted;
  if (got >= sizeof kHeader && std::memcmp(page, kHeader, sizeof kHeader) == 0) return Kind::PlainSqlite;
  if (got < kPage || st.st_size % static_cast<off_t>(kPage) != 0) return Kind::Other;
  bool seen[256] = {};
  int values = 0;
  for (unsigned char c : page) {
    if (!seen[c]) ++values;
    seen[c] = true;
  }
  return values < kFewestValues ? Kind::Other : Kind::MaybeEncrypted;
}

// Echo stays off only while the passphrase is read; a signal that ends the
// program on the way puts the terminal back first.
struct termios g_saved_termios;
volatile sig_atomic_t g_echo_off = 0;
constexpr int kFatalSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

extern "C" void restore_echo_and_die(int sig) {
  if (g_echo_off) ::tcsetattr(STDIN_FILENO, TCSANOW, &g_saved_termios);
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

class EchoOff {
 public:
  EchoOff() {
    if (!::isatty(STDIN_FILENO) || ::tcgetattr(STDIN_FILENO, &g_saved_termios) != 0) return;
    struct sigaction sa {};
    sa.sa_handler = restore_echo_and_die;
    ::sigemptyset(&sa.sa_mask);
    for (size_t i = 0; i < std::size(kFatalSignals); ++i) ::sigaction(kFatalSignals[i], &sa, &old_[i]);
    struct termios quiet = g_saved_termios;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHOE | ECHOK | ECHONL);
    g_echo_off = 1;
    if (::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet) != 0) {
      g_echo_off = 0;
      restore_handlers();
      return;
    }
    active_ = true;
  }
  ~EchoOff() {
    if (!active_) return;
    ::tcsetattr(STDIN_FILENO, TCSANOW, &g_saved_termios);
    g_echo_off = 0;
    restore_handlers();
  }
  EchoOff(const EchoOff&) = delete;
  EchoOff& operator=(const EchoOff&) = delete;

 private:
  void restore_handlers() {
    for (size_t i = 0; i < std::size(kFatalSignals); ++i) ::sigaction(kFatalSignals[i], &old_[i], nullptr);
  }
  bool active_ = false;
  struct sigaction old_[std::size(kFatalSignals)] {};
};

// One line from standard input, its line ending included; end of input
// yields what was read (possibly nothing). Reads byte by byte so nothing
// after the line is taken from a pipe.
base::Result<std::string> read_line() {
  std::string line;
  for (;;) {
    char c;
    ssize_t n = ::read(STDIN_FILENO, &c, 1);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      const int e = errno;
      sodium_memzero(line.data(), line.size());
      return base::Err{"failed to read passphrase: " + std::string(std::strerror(e))};
    }
    line.push_back(c);
    if (c == '\n') break;
  }
  return line;
}

base::Result<std::string> read_passphrase(Passphrase how) {
  if (how == Passphrase::Prompt) {
    std::fputs(kPrompt, stderr);
    std::fflush(stderr);
  }
  base::Result<std::string> line = base::Err{""};
  {
    EchoOff quiet;
    line = read_line();
  }
  // The Enter that ended the unechoed answer: the next output starts below.
  if (how == Passphrase::Prompt) {
    std::fputs("\n", stderr);
    std::fflush(stderr);
  }
  return line;
}

// One keyed attempt on a fresh connection.
base::Result<sql::Connection> open_keyed(const fs::path& path, const std::string& passphrase, std::string& probe_error) {
  QV_ASSIGN(sql::Connection conn, open_plain(path));
  // An empty key sets nothing (SQLCipher refuses it): the probe then fails
  // as for any wrong passphrase.
  if (!passphrase.empty()) {
    if (auto st = crypto::apply_key(conn, passphrase); !st.ok())
      return base::Err{"failed to set encryption key: " + st.error()};
  }
  if (auto st = probe(conn); !st.ok()) {
    probe_error = st.error();
    return base::Err{""};
  }
  return conn;
}

// A passphrase buffer cleared when it goes.
struct Wiped {
  Wiped() = default;
  Wiped(const Wiped&) = delete;
  Wiped& operator=(const Wiped&) = delete;
  ~Wiped() { sodium_memzero(text.data(), text.capacity()); }
  std::string text;
};

}  // namespace

fs::path default_db_path() {
  fs::path base;
  if (auto xdg = absolute_env("XDG_DATA_HOME"); !xdg.empty())
    base = xdg;
  else if (auto home = absolute_env("HOME"); !home.empty())
    base = home / ".local" / "share";
  else
    base = ".";
  return base / kAppIdentifier / "vurorov.db";
}

std::string no_database_at(const fs::path& path) { return "no database at " + path.string(); }

base::Result<Journal> unlock_journal(sql::Connection plain, const fs::path& path, Passphrase how) {
  const base::Status unkeyed = probe(plain);
  if (unkeyed.ok()) return Journal{std::move(plain), false};
  plain.close();
  switch (kind_of_file(path)) {
    case Kind::Other: return base::Err{kNotAJournal};
    case Kind::PlainSqlite: return base::Err{"failed to open database: " + unkeyed.error()};
    case Kind::MaybeEncrypted: break;
  }

  Wiped typed;
  {
    auto line = read_passphrase(how);
    if (!line.ok()) return line.take_error();
    typed.text.swap(*line);
  }
  if (typed.text.ends_with('\n')) typed.text.pop_back();
  if (typed.text.ends_with('\r')) typed.text.pop_back();
  Wiped trimmed;
  trimmed.text = std::string(base::text::trim_white_space(typed.text));

  // The desktop program never trims a passphrase, so one set there with a
  // blank at either end only opens as typed.
  std::string probe_error;
  for (const std::string* candidate : {&trimmed.text, &typed.text}) {
    if (candidate == &typed.text && typed.text == trimmed.text) break;
    auto conn = open_keyed(path, *candidate, probe_error);
    if (conn.ok()) return Journal{std::move(*conn), true};
    if (!conn.error().empty()) return conn.take_error();
  }
  return base::Err{"wrong passphrase or corrupt database: " + probe_error};
}

base::Result<Journal> open_database(const fs::path& path, Missing missing, Passphrase how) {
  if (!exists_at(path)) {
    if (missing == Missing::Refuse) return base::Err{no_database_at(path)};
    QV_TRY(make_parents(path));
    QV_TRY(db::create_database(path));
  }
  QV_ASSIGN(sql::Connection conn, open_plain(path));
  return unlock_journal(std::move(conn), path, how);
}

}  // namespace qcli
